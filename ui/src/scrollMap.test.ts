import { describe, expect, it } from 'vitest';
import { ANIMATION_MS, ScrollAnimation, ScrollMap, keyScroll, wheelPixels } from './scrollMap';

// A list of 2,700,000 px in a document that gives it 1,000,000 px, starting at 300 px, in a
// window 600 px high; the body's 8 px margin lies below the list. The map is one to one up to
// two windows below the list's top (1,500) and from two windows above the document's end
// (998,508); between, 998,508 - 1,500 px of scroll bar stand for 1,700,000 px more of list.
function tallList() {
  const map = new ScrollMap();
  map.geometry = {
    origin: 300,
    total: 2_700_000,
    height: 1_000_000,
    viewport: 600,
    maxScroll: 300 + 1_000_000 + 8 - 600,
  };
  return map;
}

describe('ScrollMap', () => {
  it('maps nothing for a list that fits, and leaves the page’s moves where they are', () => {
    const map = new ScrollMap();
    map.geometry = { origin: 300, total: 50_000, height: 50_000, viewport: 600, maxScroll: 49_708 };
    expect(map.fits()).toBe(true);
    for (const scroll of [0, 300, 20_000, 49_708]) expect(map.scrolled(scroll)).toEqual({ offset: scroll, own: false });
    expect(map.moveTo(12_345.5)).toBe(12_345.5);
    expect(map.shift).toBe(0);
  });

  it.each([
    ['the top', 0, 0],
    ['the form above the list', 200, 200],
    ['two windows into the list', 1_500, 1_500],
    ['the middle', 500_004, 500_004 + 850_000],
    ['two windows before the end', 998_508, 998_508 + 1_700_000],
    ['the end: the list’s last entry at the window’s bottom', 999_708, 2_699_708],
  ])('puts the list at the scroll bar’s fraction when it moves the window to %s', (_, scroll, offset) => {
    const map = tallList();
    expect(map.scrolled(scroll)).toEqual({ offset, own: false });
    expect(map.scrollFor(offset)).toBeCloseTo(scroll, 6);
  });

  // Each case: the page's moves and the scroll events that follow, each with the list offset
  // and scroll position it must give.
  type Step =
    | { move: number; scroll: number; offset: number }
    | { event: number; offset: number; own: boolean };
  it.each<[string, Step[]]>([
    [
      'a move from the middle: one to one in the list, by the fraction in the document',
      [
        { event: 500_004, offset: 1_350_004, own: false },
        { move: 1_350_004 + 525, scroll: 500_198, offset: 1_350_529 },
        // The web view's scroll event for it, however late it comes.
        { event: 500_198, offset: 1_350_529, own: true },
        { move: 1_350_529 - 40, scroll: 500_183, offset: 1_350_489 },
        { event: 500_183, offset: 1_350_489, own: true },
      ],
    ],
    [
      'a scroll event a pixel off the page’s position (the web view rounds) is still the page’s',
      [
        { move: 1_350_529, scroll: 500_198, offset: 1_350_529 },
        { event: 500_199, offset: 1_350_529, own: true },
      ],
    ],
    [
      'a scroll after the page’s that lands elsewhere is the scroll bar’s, and maps without a jump',
      [
        { move: 1_350_529, scroll: 500_198, offset: 1_350_529 },
        { event: 500_210, offset: 500_210 + (1_700_000 * (500_210 - 1_500)) / 997_008, own: false },
        // The page's position again, now that the scroll bar moved the window, maps by fraction.
        { event: 500_198, offset: 500_198 + (1_700_000 * (500_198 - 1_500)) / 997_008, own: false },
      ],
    ],
    [
      'moves near the ends stay one to one, so the page above and below the list stands in place',
      [
        { move: 600, scroll: 600, offset: 600 },
        { move: 1_100, scroll: 1_100, offset: 1_100 },
        { move: 2_699_708 - 100, scroll: 999_608, offset: 2_699_608 },
      ],
    ],
    [
      'moves past the list’s ends stop at them',
      [
        { move: -300, scroll: 0, offset: 0 },
        { move: 3_000_000, scroll: 999_708, offset: 2_699_708 },
      ],
    ],
  ])('%s', (_, steps) => {
    const map = tallList();
    for (const step of steps) {
      if ('move' in step) {
        const scroll = map.moveTo(step.move);
        expect({ scroll, offset: map.offset(scroll) }).toEqual({ scroll: step.scroll, offset: step.offset });
      } else {
        const seen = map.scrolled(step.event);
        expect(seen.own).toBe(step.own);
        expect(seen.offset).toBeCloseTo(step.offset, 6);
      }
    }
  });

  it('maps a scroll of the document anew when the list grew under the page’s last move', () => {
    const map = tallList();
    map.moveTo(1_350_529);
    // Entries measured taller make the list longer; the window stays where the page put it and
    // shows the same entries.
    map.geometry = { ...map.geometry, total: 2_800_000 };
    expect(map.scrolled(500_198)).toEqual({ offset: 1_350_529, own: true });
    // The next move starts from there, and the document takes the new fraction.
    const scroll = map.moveTo(1_350_529 + 525);
    expect(map.offset(scroll)).toBe(1_351_054);
    expect(scroll).toBe(Math.round(map.scrollFor(1_351_054)));
  });
});

describe('the page’s scrolls', () => {
  it.each([
    ['ArrowDown', false, { by: 71 }],
    ['ArrowUp', false, { by: -71 }],
    ['PageDown', false, { by: 480 }],
    ['PageUp', false, { by: -480 }],
    [' ', false, { by: 480 }],
    [' ', true, { by: -480 }],
    ['Home', false, { to: 'start' }],
    ['End', false, { to: 'end' }],
    ['PageDown', true, null], // Shift selects
    ['Enter', false, null],
    ['a', false, null],
  ])('%j with Shift %s scrolls %j in a window of 600 px', (key, shift, scroll) => {
    expect(keyScroll(key, { shift, other: false }, 600)).toEqual(scroll);
  });

  it('leaves keys with Ctrl, Alt or Meta to the web view', () => {
    for (const key of ['PageDown', 'End', ' ', 'ArrowDown']) expect(keyScroll(key, { shift: false, other: true }, 600)).toBeNull();
  });

  it.each([
    ['pixels', 0, 53, 53],
    ['pixels, upward and fractional', 0, -2.5, -2.5],
    ['lines', 1, 3, 213],
    ['pages', 2, -1, -480],
  ])('turns a wheel delta in %s into pixels', (_, mode, delta, pixels) => {
    expect(wheelPixels(delta, mode, 600)).toBe(pixels);
  });
});

describe('ScrollAnimation', () => {
  it('ends a PageDown at its whole distance however far apart its frames come', () => {
    const animation = new ScrollAnimation();
    animation.start(1_000, 1_525, 0);
    const first = animation.at(16);
    expect(first.done).toBe(false);
    expect(first.offset).toBeGreaterThan(1_000);
    expect(first.offset).toBeLessThan(1_525);
    // A loaded machine paints the next frame seconds later: it shows the end, not more.
    expect(animation.at(2_000)).toEqual({ offset: 1_525, done: true });
    expect(animation.target()).toBeNull();
  });

  it('eases out toward the end without passing it', () => {
    const animation = new ScrollAnimation();
    animation.start(0, 1_000, 0);
    const offsets = [0, 30, 60, 90, 120, ANIMATION_MS - 1].map((t) => animation.at(t).offset);
    for (let i = 1; i < offsets.length; i++) expect(offsets[i]).toBeGreaterThan(offsets[i - 1]);
    expect(offsets.at(-1)).toBeLessThan(1_000);
    expect(offsets[1] - offsets[0]).toBeGreaterThan(offsets.at(-1)! - offsets.at(-2)!);
  });

  it('takes a new target from where the list is and follows the list’s offsets as they change', () => {
    const animation = new ScrollAnimation();
    animation.start(0, 500, 0);
    const shown = animation.at(50).offset;
    animation.start(shown, 1_000, 50);
    expect(animation.target()).toBe(1_000);
    expect(animation.at(50).offset).toBe(shown);
    animation.offsetBy(27);
    expect(animation.target()).toBe(1_027);
    expect(animation.at(50 + ANIMATION_MS)).toEqual({ offset: 1_027, done: true });
  });
});
