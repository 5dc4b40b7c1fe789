import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ENTRY_GAP, ResultList } from './ResultList';
import { ENTRY_HEIGHT, LIST_TOP, copySelection, layOutEntries, throwIfEnded } from './test-utils';

const many = Array.from({ length: 10_000 }, (_, i) => `/home/d${Math.floor(i / 100)}/file${i}.txt`);
const ENTRY = ENTRY_HEIGHT + ENTRY_GAP;

// The list of `many` in a document that gives it `maxHeight` px (270,000 px of entries in 20,000 by
// default), below a line of text and above a field and a button, in jsdom's window of 768 px; with
// the test's key helper, which acts for this test only (`throwIfEnded`).
function renderList(maxHeight = 20_000) {
  layOutEntries();
  const { container } = render(
    <div className="ant-spin-container">
      <p>before the list</p>
      <ResultList paths={many} onEntryClick={() => undefined} estimate={ENTRY} maxHeight={maxHeight} />
      <form>
        <input aria-label="field" />
        <button>button</button>
      </form>
    </div>,
  );
  const press = (key: string, target?: Element, init?: KeyboardEventInit) => pressIn(container, key, target, init);
  return { press };
}

// The list offset at the window's top, as the rendered entries stand: the first rendered entry's
// place in the list less its place in the document, plus the scroll position.
function shownOffset(): number {
  const list = document.querySelector('.ant-spin-container > div')!;
  const first = list.firstElementChild as HTMLElement;
  if (first.firstElementChild) return window.scrollY + many.indexOf(first.textContent!) * ENTRY;
  const index = many.indexOf(first.nextElementSibling!.textContent!);
  return window.scrollY + index * ENTRY - parseFloat(first.style.height) - ENTRY_GAP;
}

// The frames of the page's animation, run when a test says, at the time it says.
let frames: FrameRequestCallback[] = [];
let now = 0;
function frame(at: number) {
  now = at;
  const due = frames;
  frames = [];
  act(() => due.forEach((callback) => callback(at)));
}
async function settle() {
  await act(async () => undefined);
}

// Sends a key to `target` as the web view would, and says whether the page took it; throws instead
// once the test that rendered `container` has ended.
async function pressIn(container: Element, key: string, target: Element = document.body, init: KeyboardEventInit = {}) {
  throwIfEnded(container);
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  await settle();
  return event.defaultPrevented;
}

function reduceMotion(reduce: boolean) {
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) => ({ matches: reduce && query.includes('reduce'), media: query }) as MediaQueryList,
  );
}

beforeEach(() => {
  frames = [];
  now = 0;
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', () => {
    frames = [];
  });
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  reduceMotion(false);
});

afterEach(async () => {
  vi.unstubAllGlobals();
  await act(async () => window.scrollTo(0, 0));
});

// jsdom's window: 768 px high, so a page is 614 px and a line 83 px; the document's largest scroll position is
// 295 + 20,000 - 768 = 19,527, where the list's end (270,295 in the list) stands at the window's
// bottom: a list offset of 269,527.
const PAGE = 614;
const LINE = 83;
const END = 269_527;

describe('a list taller than the document it is given', () => {
  it('knows which entry each rendered row shows when a kept entry has no room', async () => {
    renderList();
    const selection = document.getSelection()!;
    // A selection in entry 3 keeps that entry, which the document, scrolled to the list's middle,
    // has no room for above the window.
    const kept = screen.getByText(many[3]).firstChild!;
    act(() => {
      selection.setBaseAndExtent(kept, 9, kept, 12);
      document.dispatchEvent(new Event('selectionchange'));
    });
    await act(async () => window.scrollTo(0, LIST_TOP + 10_000));
    const shown = Array.from(document.querySelectorAll('a.link'), (a) => a.textContent!);
    expect(shown).not.toContain(many[3]);
    const target = shown[10];
    const index = many.indexOf(target);
    expect(index).toBeGreaterThan(1000);
    // From the text before the list to the middle of an entry in view: every path up to it.
    const head = screen.getByText('before the list').firstChild!;
    act(() => selection.setBaseAndExtent(head, 0, screen.getByText(target).firstChild!, 10));
    const copied = copySelection()!.split('\n');
    expect(copied[0]).toBe('before the list');
    expect(copied.slice(1, -1)).toEqual(many.slice(0, index));
    expect(copied.at(-1)).toBe(target.slice(0, 10));
  });

  it('puts the list at the scroll bar’s fraction when the page did not make the scroll', async () => {
    renderList();
    // The middle of the stretch between the map's bends (two windows from either end).
    await act(async () => window.scrollTo(0, (295 + 1536 + 19_527 - 1536) / 2));
    expect(shownOffset()).toBeCloseTo(9_911 + 250_000 / 2, 0);
    expect(screen.getByText(many[Math.floor((9_911 + 125_000 - 295) / ENTRY) + 1])).toBeInTheDocument();
  });

  it('moves the list by a whole page for a PageDown whose animation frames come seconds apart', async () => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    now = 1_000;
    expect(await press('PageDown')).toBe(true);
    frame(1_000);
    frame(1_016);
    const between = shownOffset();
    expect(between).toBeGreaterThan(before);
    expect(between).toBeLessThan(before + PAGE);
    // The web view's scroll events for the frames come late, and the next frame later still.
    await settle();
    frame(4_000);
    await settle();
    expect(shownOffset()).toBeCloseTo(before + PAGE, 6);
    expect(frames).toEqual([]);
  });

  it('moves the list by fifty pages for fifty PageDowns in a row, each from where the last one heads', async () => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    for (let i = 0; i < 50; i++) {
      expect(await press('PageDown')).toBe(true);
      if (i % 3 === 0) frame(1_000 + 40 * i);
    }
    frame(60_000);
    await settle();
    expect(shownOffset()).toBeCloseTo(before + 50 * PAGE, 6);
  });

  it.each([
    ['ArrowDown', {}, LINE],
    ['ArrowUp', {}, -LINE],
    ['PageUp', {}, -PAGE],
    [' ', {}, PAGE],
    [' ', { shiftKey: true }, -PAGE],
  ])('moves the list by exactly what %j scrolls (%j)', async (key, init, by) => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    expect(await press(key, document.body, init)).toBe(true);
    frame(5_000);
    await settle();
    expect(shownOffset()).toBeCloseTo(before + by, 6);
  });

  it.each([
    ['Home', 0],
    ['End', END],
  ])('takes %s to the list’s end', async (key, offset) => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    expect(await press(key)).toBe(true);
    frame(5_000);
    await settle();
    expect(shownOffset()).toBeCloseTo(offset, 6);
    expect(window.scrollY).toBe(offset === 0 ? 0 : 19_527);
    const last = key === 'End' ? many.at(-1)! : many[0];
    expect(screen.getByText(last)).toBeInTheDocument();
  });

  it('jumps without animating when the user asked for less motion', async () => {
    reduceMotion(true);
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    expect(await press('PageDown')).toBe(true);
    expect(frames).toEqual([]);
    expect(shownOffset()).toBeCloseTo(before + PAGE, 6);
  });

  it('lets a drag of the scroll bar during the animation take the window', async () => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    now = 1_000;
    await press('PageDown');
    frame(1_016);
    expect(frames).toHaveLength(1);
    await act(async () => window.scrollTo(0, 12_000));
    const dragged = shownOffset();
    frame(5_000);
    await settle();
    expect(window.scrollY).toBe(12_000);
    expect(shownOffset()).toBe(dragged);
  });

  it.each([
    ['pixels', 0, 120, 120],
    ['lines', 1, 3, 3 * LINE],
    ['pages', 2, 1, PAGE],
    ['pixels, upward', 0, -53, -53],
    // Too little to bring another entry into the document: the entries still move.
    ['pixels, less than an entry', 0, 2, 2],
  ])('moves the list by what a wheel turn in %s says', async (_, deltaMode, deltaY, by) => {
    renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    const event = new WheelEvent('wheel', { deltaY, deltaMode, bubbles: true, cancelable: true });
    act(() => {
      screen.getByText('before the list').dispatchEvent(event);
    });
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(frames).toEqual([]);
    expect(shownOffset()).toBeCloseTo(before + by, 6);
  });

  it('leaves to the web view the keys and wheel turns that scroll nothing of the page', async () => {
    const { press } = renderList();
    await act(async () => window.scrollTo(0, 10_000));
    const before = shownOffset();
    const field = screen.getByRole('textbox');
    const button = screen.getByRole('button');
    expect(await press('PageDown', field)).toBe(false);
    expect(await press('End', field)).toBe(false);
    expect(await press(' ', button)).toBe(false);
    expect(await press('End', document.body, { ctrlKey: true })).toBe(false);
    expect(await press('PageDown', document.body, { shiftKey: true })).toBe(false);
    // An element that handles a key itself marks it handled before it reaches the window.
    const own = (event: KeyboardEvent) => event.preventDefault();
    button.addEventListener('keydown', own);
    expect(await press('ArrowDown', button)).toBe(true);
    button.removeEventListener('keydown', own);
    const zoom = new WheelEvent('wheel', { deltaY: 100, ctrlKey: true, bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(zoom);
    });
    expect(zoom.defaultPrevented).toBe(false);
    frame(5_000);
    await settle();
    expect(shownOffset()).toBe(before);
  });
});

describe('a list that fits in the document', () => {
  it('leaves every key and wheel turn to the web view', async () => {
    const { press } = renderList(1_000_000);
    for (const key of ['PageDown', 'End', ' ', 'ArrowDown']) expect(await press(key)).toBe(false);
    const wheel = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(wheel);
    });
    expect(wheel.defaultPrevented).toBe(false);
    expect(frames).toEqual([]);
  });
});

describe('the keys of a focused entry in a list taller than the document', () => {
  it('moves the focus to the ends and the window with it, by the page’s own move', async () => {
    const { press } = renderList();
    const rendered = () => Array.from(document.querySelectorAll('a.link'), (a) => a.textContent);
    act(() => screen.getByText(many[0]).focus());
    expect(await press('End', document.activeElement!)).toBe(true);
    expect(document.activeElement).toHaveTextContent(many[9999]);
    // The window is at the list's end: the entries before the last are rendered around it.
    expect(rendered()).toContain(many[9990]);
    expect(await press('Home', document.activeElement!)).toBe(true);
    expect(document.activeElement).toHaveTextContent(many[0]);
    expect(window.scrollY).toBeLessThanOrEqual(LIST_TOP);
    expect(rendered()).toContain(many[5]);
    expect(rendered()).not.toContain(many[9990]);
  });
});

describe('the key helper of these tests', () => {
  it('throws once its test has ended, and the key reaches nothing of the test after it', async () => {
    const { press } = renderList();
    cleanup();
    renderList();
    const heard = vi.fn();
    window.addEventListener('keydown', heard, true);
    try {
      await expect(press('PageDown')).rejects.toThrow('the test that rendered this page has ended');
      expect(heard).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', heard, true);
    }
  });
});
