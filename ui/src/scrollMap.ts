// Where in a list taller than the document can be the window shows, and the scrolls that the page
// carries out itself for such a list.
//
// The web view paints a document no taller than about 2^24 px right: past that its layers stop being
// repainted and the window shows stale entries (a million entries of 27 px are 27,000,000 px). A
// longer list therefore gets a shorter document, and the window's scroll position maps onto the list:
// - a scroll whose size the page knows (the wheel, the scrolling keys) the page makes itself: it
//   moves the list by exactly that much, and puts the document where the scroll bar's fraction
//   stands for the list's new place;
// - every other scroll (dragging the scroll bar, a click in its track) is the scroll bar's: it puts
//   the list at the same fraction of its length as the document's.
// Both follow one map from scroll position to list offset, so the scroll bar always tells where in
// the list the window is, and a drag of it after the keys starts where they left the list. Near the
// document's ends the map is one to one, so that the page above the list and the body's margin
// below it stand where the list's ends do.
// No rule here looks at the time: a scroll is the page's when it ends where the page put the window.
// For a list that fits, the list's offset is the scroll position itself.

export interface ScrollGeometry {
  // The list's top in the document.
  origin: number;
  // The list's full height and the height the document gives it.
  total: number;
  height: number;
  // The window's height and the largest scroll position.
  viewport: number;
  maxScroll: number;
}

// The web view's own steps (WebKitGTK's, measured in this window), so that a key scrolls a tall list
// as far as it scrolls one that fits: a page is four fifths of the window, and an arrow or a wheel
// step the window's height to the power of two thirds, as GTK scrolls (71 px in a window of 600 px).
export function pageStep(viewport: number): number {
  return Math.max(Math.trunc(viewport * 0.8), 1);
}
export function lineStep(viewport: number): number {
  return Math.max(Math.trunc(viewport ** (2 / 3)), 1);
}

// A scroll that the page carries out: by a distance, or to an end of the list.
export type PageScroll = { by: number } | { to: 'start' | 'end' };

// What a key pressed on the page scrolls, or null for a key that scrolls nothing. Shift only turns
// space into a scroll up; the other keys with a modifier are left to the web view (they select).
export function keyScroll(
  key: string,
  modifiers: { shift: boolean; other: boolean },
  viewport: number,
): PageScroll | null {
  if (modifiers.other || (modifiers.shift && key !== ' ')) return null;
  const page = pageStep(viewport);
  switch (key) {
    case 'ArrowDown':
      return { by: lineStep(viewport) };
    case 'ArrowUp':
      return { by: -lineStep(viewport) };
    case 'PageDown':
      return { by: page };
    case 'PageUp':
      return { by: -page };
    case ' ':
      return { by: modifiers.shift ? -page : page };
    case 'Home':
      return { to: 'start' };
    case 'End':
      return { to: 'end' };
    default:
      return null;
  }
}

// How far a wheel event's vertical delta scrolls, in pixels, for each of its delta modes.
export function wheelPixels(deltaY: number, deltaMode: number, viewport: number): number {
  if (deltaMode === 1) return deltaY * lineStep(viewport); // lines
  if (deltaMode === 2) return deltaY * pageStep(viewport); // pages
  return deltaY;
}

export class ScrollMap {
  // The offset into the list that a scroll position shows is the position plus this.
  shift = 0;
  geometry: ScrollGeometry = { origin: 0, total: 0, height: 0, viewport: 0, maxScroll: 0 };
  // The scroll position the page last put the window at, and the list offset it shows there; null
  // once a scroll the page did not make has moved the window.
  private placed: { scroll: number; offset: number } | null = null;

  // Whether the whole list fits in the document, so that nothing is mapped.
  fits(): boolean {
    return this.geometry.total <= this.geometry.height;
  }

  // The largest offset into the list: the list's end at the window's bottom.
  maxOffset(): number {
    const { total, height, maxScroll } = this.geometry;
    return maxScroll + Math.max(total - height, 0);
  }

  // Where the map turns from one to one at the document's top to the scroll bar's fraction, and
  // back at its bottom: two windows from either end, so that neither the page above the list nor
  // an entry the list leaves out for want of room is ever in the window while the list is shifted.
  private bends(): { top: number; bottom: number } {
    const { origin, viewport, maxScroll } = this.geometry;
    const edge = Math.min(2 * viewport, (maxScroll - origin) / 4);
    return { top: origin + edge, bottom: maxScroll - edge };
  }

  // The offset into the list that the scroll bar's position `scroll` stands for.
  offsetAt(scroll: number): number {
    const extra = this.geometry.total - this.geometry.height;
    if (extra <= 0) return scroll;
    const { top, bottom } = this.bends();
    if (scroll <= top || bottom <= top) return scroll;
    return scroll + (extra * Math.min(scroll - top, bottom - top)) / (bottom - top);
  }

  // The scroll position that stands for the list offset `offset`: the inverse of `offsetAt`.
  scrollFor(offset: number): number {
    const extra = this.geometry.total - this.geometry.height;
    if (extra <= 0) return offset;
    const { top, bottom } = this.bends();
    if (offset <= top || bottom <= top) return offset;
    if (offset >= bottom + extra) return offset - extra;
    return top + ((offset - top) * (bottom - top)) / (bottom - top + extra);
  }

  // The page moves the list to `offset` (kept within the list): returns the scroll position to put
  // the window at, where the list shows exactly that offset.
  moveTo(offset: number): number {
    if (this.fits()) {
      this.shift = 0;
      this.placed = null;
      return offset;
    }
    const target = Math.min(Math.max(offset, 0), this.maxOffset());
    const scroll = Math.min(Math.max(Math.round(this.scrollFor(target)), 0), this.geometry.maxScroll);
    this.shift = target - scroll;
    this.placed = { scroll, offset: target };
    return scroll;
  }

  // The list offset shown now.
  offset(scroll: number): number {
    return scroll + this.shift;
  }

  // Takes the window's new scroll position; returns the list offset it shows, and whether the page
  // put the window there (a scroll position within a pixel of the page's last: the web view rounds).
  scrolled(scroll: number): { offset: number; own: boolean } {
    if (this.fits()) {
      this.shift = 0;
      return { offset: scroll, own: false };
    }
    if (this.placed && Math.abs(scroll - this.placed.scroll) <= 1) {
      this.shift = this.placed.offset - scroll;
      return { offset: this.placed.offset, own: true };
    }
    this.placed = null;
    this.shift = this.offsetAt(scroll) - scroll;
    return { offset: scroll + this.shift, own: false };
  }
}

// How long the page's own animated scroll of a key takes; a loaded machine shows fewer frames of
// it, never a different end.
export const ANIMATION_MS = 150;

// The page's animated scroll from one list offset to another, eased out. Time only decides how far
// along the way a frame shows the list; the way's end is fixed when the scroll starts, and a scroll
// started during another one starts at the list's current place and heads for the other's end
// moved on by its own distance, so that each input moves the list by its whole amount.
export class ScrollAnimation {
  private from = 0;
  private to = 0;
  private started = 0;
  private running = false;

  // Where the running animation ends, or null when none runs.
  target(): number | null {
    return this.running ? this.to : null;
  }

  // Starts (or redirects) the animation toward `to` from `from` at time `now`.
  start(from: number, to: number, now: number) {
    this.from = from;
    this.to = to;
    this.started = now;
    this.running = true;
  }

  // Moves the whole way by `delta`: the list's offsets changed under it.
  offsetBy(delta: number) {
    this.from += delta;
    this.to += delta;
  }

  stop() {
    this.running = false;
  }

  // The offset to show at `now`, and whether the animation has ended with it.
  at(now: number): { offset: number; done: boolean } {
    const t = Math.min(Math.max((now - this.started) / ANIMATION_MS, 0), 1);
    if (t >= 1) {
      this.running = false;
      return { offset: this.to, done: true };
    }
    const eased = 1 - (1 - t) ** 3;
    return { offset: this.from + (this.to - this.from) * eased, done: false };
  }
}
