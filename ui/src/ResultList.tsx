import { memo, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { FocusEvent, KeyboardEvent as ReactKeyboardEvent, MouseEventHandler, ReactNode, Ref } from 'react';
import { defaultRangeExtractor, useWindowVirtualizer } from '@tanstack/react-virtual';
import type { Range, Virtualizer } from '@tanstack/react-virtual';
import { ScrollAnimation, ScrollMap, keyScroll, wheelPixels } from './scrollMap';
import type { PageScroll } from './scrollMap';
import { copiedText, isRenderedEnd, locateInList } from './listCopy';
import type { ListPoint, RowIndex } from './listCopy';

// Every entry's top margin; it is also the space between two entries, so it counts in each entry's size.
export const ENTRY_GAP = 5;

// Entries rendered beyond each edge of the window. The web view scrolls ahead of the script that
// renders the next entries, so more than a screen's worth on both sides keeps scrolling at a normal
// speed from ever showing a blank stretch.
const OVERSCAN = 40;

// The tallest the list may make the document: the web view stops repainting layers past 2^24 px.
export const MAX_LIST_HEIGHT = 15_000_000;

// Whether the element a key goes to takes that key itself: a text field takes every key, a button
// or link takes space (it presses it).
function handlesKeys(target: EventTarget | null, key: string): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])')) return true;
  return key === ' ' && target.closest('button, a[href], summary, [role="button"]') !== null;
}

// Whether a wheel turn over `target` scrolls an element inside the page rather than the page.
function scrollsItself(target: EventTarget | null, deltaY: number): boolean {
  let node = target instanceof Element ? target : null;
  for (; node && node !== document.body; node = node.parentElement) {
    const { overflowY } = getComputedStyle(node);
    if (overflowY !== 'auto' && overflowY !== 'scroll') continue;
    if (deltaY > 0 ? node.scrollTop + node.clientHeight < node.scrollHeight : node.scrollTop > 0) return true;
  }
  return false;
}

// The entry (its link) that `target` is or lies in, with its index, when it is one of `list`'s rows.
function entryOf(list: Element, rows: RowIndex, target: EventTarget | null): { link: HTMLElement; index: number } | null {
  if (!(target instanceof HTMLElement) || !target.classList.contains('link')) return null;
  const row = target.parentElement;
  if (!row || row.parentElement !== list || !rows.has(row)) return null;
  return { link: target, index: rows.get(row)! };
}

// Focus moved by a key, which the browser rings as keyboard focus only when told so: after a click
// it takes the focus that a script gives for a pointer's (WebKit's rule).
export const KEY_FOCUS = { focusVisible: true } as FocusOptions;

// Whether the user asked for less motion: the page's scrolls then jump, as the web view's own do.
function reducedMotion(): boolean {
  return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

interface ResultListProps {
  paths: readonly string[];
  // Shared by every entry; it reads the path from the clicked link.
  onEntryClick: MouseEventHandler<HTMLAnchorElement>;
  // The height of an entry of one line, with its gap: what every entry not yet measured counts as.
  estimate: number;
  // Told the height of the smallest measured entry, with its gap, for the next list's estimate.
  onMeasured?: (size: number) => void;
  // The tallest the list makes the document (tests make it small).
  maxHeight?: number;
  // Set to the list's controls for the page.
  control?: Ref<ResultListControl>;
}

// What the page may ask of the list.
export interface ResultListControl {
  // Selects the whole list, every path, whichever entries are rendered; a copy then gives the paths.
  selectAll(): void;
}

// The result entries, of which only those in and near the window are in the document. Spacers stand
// for the others, each exactly as tall as the entries it replaces, so the document is as tall as the
// whole list and the page scrolls as if every entry were there. An entry's height is measured once it
// is rendered (long paths wrap); the others count as one line until then.
//
// With no spacer needed (a list that fits), the entries are plain siblings in one block, as a list
// rendered in full: the first entry's top margin collapses into the form's bottom margin either way.
// A spacer stops that collapse, which is why a spacer at the top is one gap shorter.
//
// A list taller than the document can be gets a document of `maxHeight`, onto which the window's
// scroll position is mapped (see scrollMap.ts).
export const ResultList = memo(function ResultList({
  paths,
  onEntryClick,
  estimate,
  onMeasured,
  maxHeight = MAX_LIST_HEIGHT,
  control,
}: ResultListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  // Which entry each rendered row shows; kept off the element, so that an entry is only its div and link.
  const [rows] = useState<RowIndex>(() => new WeakMap());
  // Where entry 0's top margin starts, in document coordinates: a gap above the list's own top.
  const [origin, setOrigin] = useState(0);
  // The entries holding the ends of a text selection stay rendered, so that a selection begun on one
  // entry survives scrolling far away from it and can still be copied.
  const [pinned, setPinned] = useState<readonly number[]>([]);
  // The entry that the list's one tab stop is on (roving tabindex): the first until the keys or a
  // click move it. It stays rendered wherever the window is, as the selection's ends do, so that
  // the focus is never lost by scrolling. Kept in a ref as well, set at once, because the keys act
  // from it: a key acts on the entry that the key before it made current, whether or not the
  // page has rendered anything between the two.
  const [currentEntry, setCurrentEntry] = useState(0);
  const current = useRef(0);
  const makeCurrent = (index: number) => {
    current.current = index;
    setCurrentEntry(index);
  };
  // The entry that a key moved to and that is to take the focus once it is rendered, when the key
  // could not give it the focus at once.
  const focusWanted = useRef<number | null>(null);
  const [, remeasure] = useReducer((n: number) => n + 1, 0);
  // The shift the entries in the document stand at.
  const placedShift = useRef(0);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      const extra = [...new Set([...pinned, currentEntry])].filter(
        (index) => index < range.count && (index < indexes[0] || index > indexes[indexes.length - 1]),
      );
      return extra.length ? [...indexes, ...extra].sort((a, b) => a - b) : indexes;
    },
    [pinned, currentEntry],
  );

  const [scrollMap] = useState(() => new ScrollMap());
  const [animation] = useState(() => new ScrollAnimation());
  // Carries out a scroll of the wheel or of a key, while the list observes the window.
  const carry = useRef<((scroll: PageScroll, animate: boolean) => void) | null>(null);
  // How much of the document lies below the list (the body's margin).
  const tail = useRef(0);

  // The virtualizer's offsets are list offsets; the window's scroll position maps onto them. For a
  // list taller than the document, the page carries out the wheel's and the keys' scrolls itself.
  const observeOffset = useCallback(
    (_: Virtualizer<Window, Element>, report: (offset: number, isScrolling: boolean) => void) => {
      let settle = 0;
      let frame = 0;
      // Tells the list of its new offset; once the window holds still, that it is no longer scrolling
      // (which only lets the virtualizer measure as at rest).
      const tell = (offset: number) => {
        report(offset, true);
        // The virtualizer renders anew only for a new range of entries; a new shift moves every
        // entry in the document, and must be rendered before the frame is painted too.
        if (placedShift.current !== scrollMap.shift) flushSync(remeasure);
        clearTimeout(settle);
        settle = window.setTimeout(() => report(window.scrollY + scrollMap.shift, false), 150);
      };
      const onScroll = () => {
        const { offset, own } = scrollMap.scrolled(window.scrollY);
        // The scroll bar took the window from the page's animation.
        if (!own && animation.target() !== null) stopAnimation();
        tell(offset);
      };
      // Puts the list at `offset`, and the window where the map has it, in one go: the entries are
      // rendered for the new place before the frame is painted.
      const show = (offset: number) => {
        window.scrollTo(0, scrollMap.moveTo(offset));
        tell(scrollMap.offset(window.scrollY));
      };
      const stopAnimation = () => {
        animation.stop();
        cancelAnimationFrame(frame);
        frame = 0;
      };
      const step = (now: number) => {
        frame = 0;
        const { offset, done } = animation.at(now);
        show(offset);
        if (!done) frame = requestAnimationFrame(step);
      };
      // Carries out `scroll`, from where the running animation ends, if one runs: presses in a row
      // each move the list by their whole amount.
      const carryOut = (scroll: PageScroll, animate: boolean) => {
        const shown = scrollMap.offset(window.scrollY);
        const from = animation.target() ?? shown;
        const to =
          'by' in scroll
            ? Math.min(Math.max(from + scroll.by, 0), scrollMap.maxOffset())
            : scroll.to === 'start'
              ? 0
              : scrollMap.maxOffset();
        if (animation.target() === null && (!animate || reducedMotion())) {
          show(to);
          return;
        }
        // From what the window shows, so that the next frame goes on from there.
        animation.start(shown, to, performance.now());
        if (!frame) frame = requestAnimationFrame(step);
      };

      carry.current = carryOut;

      window.addEventListener('scroll', onScroll, { passive: true });
      return () => {
        carry.current = null;
        clearTimeout(settle);
        stopAnimation();
        window.removeEventListener('scroll', onScroll);
      };
    },
    [scrollMap, animation],
  );
  const scrollToOffset = useCallback(
    (offset: number, { adjustments = 0, behavior }: { adjustments?: number; behavior?: ScrollBehavior }) => {
      // Entries above the window measured anew move the list's offsets: the page's animation moves with
      // them.
      if (adjustments && animation.target() !== null) animation.offsetBy(adjustments);
      window.scrollTo({ top: scrollMap.moveTo(offset + adjustments), behavior });
    },
    [scrollMap, animation],
  );

  const virtualizer = useWindowVirtualizer({
    count: paths.length,
    estimateSize: () => estimate,
    overscan: OVERSCAN,
    scrollMargin: origin,
    rangeExtractor,
    observeElementOffset: observeOffset,
    scrollToFn: scrollToOffset,
    initialOffset: () => window.scrollY + scrollMap.shift,
  });
  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const height = Math.min(total, maxHeight);
  scrollMap.geometry = {
    origin,
    total,
    height,
    viewport: window.innerHeight,
    maxScroll: origin + height + tail.current - window.innerHeight,
  };

  // The entries this render puts into the document, in order: those of `items` less any kept entry
  // that the document has no room for.
  const rendered: number[] = [];

  // Measures the rendered entries after every commit, before the frame is painted. An entry whose
  // height differs from what the list assumed moves the entries and spacers after it.
  useLayoutEffect(() => {
    placedShift.current = shift;
    const list = listRef.current!;
    const box = list.getBoundingClientRect();
    const top = box.top + window.scrollY - ENTRY_GAP;
    if (Math.abs(top - origin) > 0.25) setOrigin(top);
    tail.current = Math.max(document.documentElement.scrollHeight - (box.bottom + window.scrollY), 0);
    let next = 0;
    const sizes: [number, number][] = [];
    for (const row of list.children) {
      if (!row.firstElementChild) continue; // a spacer
      const index = rendered[next++];
      rows.set(row, index);
      sizes.push([index, row.getBoundingClientRect().height + ENTRY_GAP]);
    }
    if (sizes.length === 0) return;
    // Handed over in a microtask: still before the frame is painted, but after this commit, so that
    // the list can re-render at once for what it learnt.
    queueMicrotask(() => {
      for (const [index, size] of sizes) virtualizer.resizeItem(index, size);
    });
    const smallest = Math.min(...sizes.map(([, size]) => size));
    if (onMeasured && smallest > ENTRY_GAP) onMeasured(smallest);
  });

  // A new width rewraps long paths, and a new height moves the list (the page's top padding follows it).
  useEffect(() => {
    window.addEventListener('resize', remeasure);
    return () => window.removeEventListener('resize', remeasure);
  }, []);

  // Only a list taller than the document takes the wheel and the keys; a list that fits leaves them
  // to the web view untouched (a wheel handler that may cancel makes the web view wait for it).
  const tall = total > height;
  useEffect(() => {
    if (!tall) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      if (handlesKeys(event.target, event.key)) return;
      const scroll = keyScroll(
        event.key,
        { shift: event.shiftKey, other: event.ctrlKey || event.altKey || event.metaKey },
        scrollMap.geometry.viewport,
      );
      const carryOut = carry.current;
      if (!scroll || !carryOut) return;
      event.preventDefault();
      carryOut(scroll, true);
    };
    const onWheel = (event: WheelEvent) => {
      // Ctrl with the wheel zooms; a sideways turn scrolls nothing here.
      if (event.defaultPrevented || event.ctrlKey || event.deltaY === 0) return;
      const carryOut = carry.current;
      if (!carryOut || scrollsItself(event.target, event.deltaY)) return;
      event.preventDefault();
      carryOut({ by: wheelPixels(event.deltaY, event.deltaMode, scrollMap.geometry.viewport) }, false);
    };
    // On the window and bubbling: an element that handles a key or the wheel itself has had it first
    // and marked it handled.
    window.addEventListener('wheel', onWheel, { passive: false });
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('wheel', onWheel);
      window.removeEventListener('keydown', onKey);
    };
  }, [tall, scrollMap]);

  const shownPaths = useRef(paths);
  shownPaths.current = paths;
  useEffect(() => {
    const locate = (node: Node | null, offset: number): ListPoint | null =>
      node ? locateInList(listRef.current!, rows, shownPaths.current, node, offset) : null;

    const onSelectionChange = () => {
      const selection = document.getSelection();
      if (!selection || selection.rangeCount === 0) return;
      const anchor = locate(selection.anchorNode, selection.anchorOffset);
      const focus = locate(selection.focusNode, selection.focusOffset);
      // A selection of everything ends where the rendered text ends; it means the end of the list.
      if (
        anchor &&
        focus &&
        anchor.kind === 'before' &&
        isRenderedEnd(listRef.current!, rows, shownPaths.current, focus)
      ) {
        const root = document.body;
        selection.setBaseAndExtent(selection.anchorNode!, selection.anchorOffset, root, root.childNodes.length);
        return;
      }
      // A caret holds nothing to copy: only a selection of text keeps its entries.
      const ends = selection.isCollapsed
        ? []
        : [anchor, focus].flatMap((end) => (end && end.kind === 'entry' ? [end.index] : []));
      const next = [...new Set(ends)].sort((a, b) => a - b);
      setPinned((old) => (old.length === next.length && old.every((v, i) => v === next[i]) ? old : next));
    };

    // A selection over entries that are not rendered copies their paths too: one per line, in order,
    // with the page's own text before and after the list as the web view gives it.
    // With nothing selected, a copy (Ctrl+C, Edit > Copy) on a focused entry gives its path.
    const onCopy = (event: ClipboardEvent) => {
      const selection = document.getSelection();
      if (!event.clipboardData) return;
      if (!selection || selection.isCollapsed) {
        // The focus on an entry: the current one, which the focus is on or is coming to.
        if (!entryOf(listRef.current!, rows, document.activeElement)) return;
        event.clipboardData.setData('text/plain', shownPaths.current[current.current]);
        event.preventDefault();
        return;
      }
      const text = copiedText(listRef.current!, rows, shownPaths.current, selection);
      if (text === null) return;
      event.clipboardData.setData('text/plain', text);
      event.preventDefault();
    };

    document.addEventListener('selectionchange', onSelectionChange);
    document.addEventListener('copy', onCopy);
    return () => {
      document.removeEventListener('selectionchange', onSelectionChange);
      document.removeEventListener('copy', onCopy);
    };
  }, [rows]);

  // The link of entry `index`, when it is rendered.
  const linkAt = (index: number): HTMLElement | null => {
    for (const row of listRef.current?.children ?? []) {
      if (rows.get(row) === index) return row.firstElementChild as HTMLElement;
    }
    return null;
  };

  // Gives the focus to entry `index` when it is in the document; without scrolling, which the list
  // does itself (the browser's scroll into view of a list taller than the document would be mapped
  // by the scroll bar's fraction and land elsewhere).
  const focusEntry = (index: number): boolean => {
    const link = linkAt(index);
    if (!link) return false;
    if (document.activeElement !== link) link.focus({ ...KEY_FOCUS, preventScroll: true });
    return true;
  };
  // An entry that a key made current while it could not be rendered takes the focus once it is,
  // unless the focus has left the list meanwhile.
  useLayoutEffect(() => {
    const wanted = focusWanted.current;
    if (wanted === null) return;
    if (wanted !== current.current || !listRef.current!.contains(document.activeElement)) {
      focusWanted.current = null;
      return;
    }
    if (focusEntry(wanted)) focusWanted.current = null;
  });

  // Brings entry `index` whole into the window with the least scroll, by the page's own move.
  const reveal = (index: number) => {
    const item = virtualizer.measurementsCache[index];
    const move = carry.current;
    if (!item || !move) return;
    const top = scrollMap.offset(window.scrollY);
    const bottom = top + window.innerHeight;
    // The entry's text starts one gap below where its item does.
    if (item.start + ENTRY_GAP < top) move({ by: item.start - top }, false);
    else if (item.end > bottom) move({ by: Math.min(item.end - bottom, item.start - top) }, false);
  };

  // Where a key moves the current entry from `index`, or null for a key that does not move it.
  const moveTarget = (key: string, index: number): number | null => {
    const last = paths.length - 1;
    switch (key) {
      case 'ArrowDown':
        return Math.min(index + 1, last);
      case 'ArrowUp':
        return Math.max(index - 1, 0);
      case 'Home':
        return 0;
      case 'End':
        return last;
      case 'PageDown':
      case 'PageUp': {
        // A window's worth less the entry itself, so that the entry left stays in view at the edge.
        const item = virtualizer.measurementsCache[index];
        if (!item) return index;
        const page = Math.max(window.innerHeight - item.size, item.size);
        const down = key === 'PageDown';
        // The entry that starts at or before a page down, at or after a page up.
        const offset = item.start + (down ? page : -page);
        const found = virtualizer.getVirtualItemForOffset(offset);
        const landed = !found ? index : !down && found.start < offset ? found.index + 1 : found.index;
        const to = landed === index ? index + (down ? 1 : -1) : landed;
        return Math.min(Math.max(to, 0), last);
      }
      default:
        return null;
    }
  };

  // The keys of a focused entry: moving between entries and opening one (a copy is the copy event's,
  // in onCopy above, since the window's Ctrl+C is the Edit menu's and never reaches the page). Handled
  // keys are marked so, which leaves them alone for the page's own scrolling of a tall list.
  //
  // A key acts on the current entry, which is the focused one once the page has caught up; the
  // current entry is state, set by the key before, so that keys in a quick row each go on from
  // where the last one went, whatever has been rendered or scrolled between them.
  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (!entryOf(listRef.current!, rows, event.target) || event.nativeEvent.isComposing) return;
    const { key, ctrlKey, altKey, metaKey, shiftKey } = event;
    if (ctrlKey || altKey || metaKey || shiftKey) return;
    const from = Math.min(current.current, paths.length - 1);
    if (key === 'Enter' || key === ' ') {
      event.preventDefault();
      // As a click does, and only where a click could land (not under the busy overlay).
      const link = linkAt(from);
      if (link && getComputedStyle(link).pointerEvents !== 'none') link.click();
      return;
    }
    const target = moveTarget(key, from);
    if (target === null) return;
    event.preventDefault();
    // Rendered with the entry kept, then brought into the window (which renders the entries there),
    // then focused: all before the next key can come.
    flushSync(() => makeCurrent(target));
    reveal(target);
    focusWanted.current = focusEntry(target) ? null : target;
  };

  // An entry that takes the focus (by Tab, a click, a key) becomes the current one; one that took it
  // from the keyboard is brought into view, which the page does itself (see the keys above).
  const pressed = useRef(false);
  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const entry = entryOf(listRef.current!, rows, event.target);
    if (!entry) return;
    makeCurrent(entry.index);
    if (!pressed.current) reveal(entry.index);
    pressed.current = false;
  };
  const onMouseDown = () => {
    pressed.current = true;
  };
  const onMouseUp = () => {
    pressed.current = false;
  };

  // The selection's ends lie just outside the list element, in its parent, so that no entry rendered
  // or left out later moves them; a copy reads them as the list's first and last character.
  useImperativeHandle(
    control,
    () => ({
      selectAll() {
        const list = listRef.current!;
        const parent = list.parentNode!;
        const at = Array.prototype.indexOf.call(parent.childNodes, list) as number;
        document.getSelection()?.setBaseAndExtent(parent, at, parent, at + 1);
      },
    }),
    [],
  );

  // Entries stand at their list offset less the shift, relative to the list's origin.
  const shift = scrollMap.shift;
  const at = origin + shift;
  // Which of `items` go into the document, and where the list's tab stop is: on the current entry,
  // or, while that one is left out, on the first entry rendered in the window, so that the list can
  // still be reached with Tab.
  let next = 0; // the first index not yet in the document
  let placed = ENTRY_GAP; // where the children so far end, from the origin; the first has no margin above
  const placedItems: { item: (typeof items)[number]; spacerTo: number | null }[] = [];
  for (const item of items) {
    // An entry kept for a selection may lie where a document shorter than the list has no room for
    // it, and so may the first entry while the list is shifted; it is left out then.
    const away = item.index > next || (item.index === 0 && Math.abs(shift) >= 0.5);
    if (away && (item.start - at < placed || item.end - at > height)) continue;
    placedItems.push({ item, spacerTo: item.index > next ? item.start - at : null });
    rendered.push(item.index);
    next = item.index + 1;
    placed = item.end - at;
  }
  const windowTop = scrollMap.offset(window.scrollY);
  const stop = rendered.includes(currentEntry)
    ? currentEntry
    : (placedItems.find(({ item }) => item.end > windowTop)?.item.index ?? rendered[0]);

  const children: ReactNode[] = [];
  placed = ENTRY_GAP;
  for (const { item, spacerTo } of placedItems) {
    if (spacerTo !== null) {
      children.push(<div key={`before-${item.index}`} aria-hidden="true" style={{ height: Math.max(spacerTo - placed, 0) }} />);
    }
    children.push(
      <div
        key={item.index}
        role="listitem"
        aria-setsize={paths.length}
        aria-posinset={item.index + 1}
        style={{ marginTop: ENTRY_GAP }}
      >
        <a className="link" role="link" tabIndex={item.index === stop ? 0 : -1} onClick={onEntryClick}>
          {paths[item.index]}
        </a>
      </div>,
    );
    placed = item.end - at;
  }
  if (next < paths.length) {
    children.push(<div key="end" aria-hidden="true" style={{ height: Math.max(height - placed, 0) }} />);
  }

  return (
    <div
      ref={listRef}
      role="list"
      onKeyDown={onKeyDown}
      onFocus={onFocus}
      onMouseDown={onMouseDown}
      onMouseUp={onMouseUp}
    >
      {children}
    </div>
  );
});
