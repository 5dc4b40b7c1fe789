// Where in a list taller than the document can be the window shows, for a given scroll position.
//
// The web view paints a document no taller than about 2^24 px right: past that its layers stop being
// repainted and the window shows stale entries (a million entries of 27 px are 27,000,000 px). A
// longer list therefore gets a shorter document, and the window's scroll position maps onto the list:
// - wheel and keys (PageDown, arrows, space) move the list exactly as far as the window scrolls, as
//   they would with every entry in the document;
// - any other scrolling (dragging the scroll bar, Home, End, a click in the scroll bar's track) puts
//   the list at the same fraction of its length as the document's, so the scroll bar tells where in
//   the list the window is;
// - when relative scrolling nears an end of the document while the list goes on, the document is
//   scrolled back by a stretch and the list is moved with it, so nothing on screen moves.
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

// How long after a wheel turn or a key press, or after a scroll that counted as theirs, a scroll
// counts as that input's. The web view animates the scroll of a key or a wheel turn in steps, and a
// loaded machine can paint them far apart (seen: the second step of a PageDown 450 ms after the key).
export const RELATIVE_INPUT_MS = 500;

export class ScrollMap {
  // The offset into the list that a scroll position shows is the position plus this.
  shift = 0;
  private relativeUntil = -Infinity;
  private expected: number | null = null;
  geometry: ScrollGeometry = { origin: 0, total: 0, height: 0, viewport: 0, maxScroll: 0 };

  // A wheel turn or a scrolling key was pressed at `now`.
  relativeInput(now: number) {
    this.relativeUntil = now + RELATIVE_INPUT_MS;
  }

  // The scroll position that the page itself is about to set; it moves nothing by mapping.
  expect(scroll: number) {
    this.expected = Math.round(scroll);
  }

  // The offset into the list that the scroll position `scroll` stands for, assuming no recentring.
  proportional(scroll: number): number {
    const { origin, total, height, maxScroll } = this.geometry;
    const extra = total - height;
    if (extra <= 0 || scroll <= origin || maxScroll <= origin) return scroll;
    return scroll + (extra * Math.min(scroll - origin, maxScroll - origin)) / (maxScroll - origin);
  }

  // Takes the window's new scroll position; returns the list offset it shows, and a scroll position
  // to move the document to when it has to be recentred.
  scrolled(scroll: number, now: number): { offset: number; recentre?: number } {
    const { origin, total, height, viewport, maxScroll } = this.geometry;
    const extra = total - height;
    const expected = this.expected !== null && Math.abs(scroll - this.expected) <= 1;
    this.expected = null;
    if (extra <= 0) {
      this.shift = 0;
      return { offset: scroll };
    }
    if (!expected) {
      if (now > this.relativeUntil) {
        this.shift = this.proportional(scroll) - scroll;
        return { offset: scroll + this.shift };
      }
      // A step of the input's animated scroll: the steps after it are the input's too.
      this.relativeUntil = now + RELATIVE_INPUT_MS;
    }
    // Relative: the shift stays, so the list moves with the window, within the list's bounds.
    this.shift = Math.min(Math.max(this.shift, 0), extra);
    const edge = 2 * viewport;
    const stretch = Math.max(height / 10, 4 * viewport);
    let recentre: number | undefined;
    if (scroll < origin + edge && this.shift > 0) {
      const by = Math.min(this.shift, stretch);
      recentre = scroll + by;
    } else if (scroll > maxScroll - edge && this.shift < extra) {
      const by = Math.min(extra - this.shift, stretch);
      recentre = scroll - by;
    }
    const offset = scroll + this.shift;
    if (recentre !== undefined) {
      this.shift = offset - recentre;
      this.expect(recentre);
    }
    return { offset, recentre };
  }
}
