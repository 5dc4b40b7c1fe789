import { describe, expect, it } from 'vitest';
import { RELATIVE_INPUT_MS, ScrollMap } from './scrollMap';

// A list of 2,700,000 px in a document that gives it 1,000,000 px, starting at 300 px, in a
// window 600 px high; the body's 8 px margin lies below the list.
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
  it('maps nothing for a list that fits', () => {
    const map = new ScrollMap();
    map.geometry = { origin: 300, total: 50_000, height: 50_000, viewport: 600, maxScroll: 49_708 };
    for (const scroll of [0, 300, 20_000, 49_708]) expect(map.scrolled(scroll, 0)).toEqual({ offset: scroll });
  });

  it.each([
    ['the top', 0, 0],
    ['the form above the list', 200, 200],
    ['the middle', 300 + 499_704, 300 + 1_349_704],
    ['the end', 999_708, 300 + 2_699_408],
  ])('puts the list at the document’s fraction when the scroll bar moves it to %s', (_, scroll, offset) => {
    const map = tallList();
    expect(map.scrolled(scroll, 0).offset).toBeCloseTo(offset, 0);
  });

  it('moves the list one to one for the wheel and keys, and recentres the document near its ends', () => {
    const map = tallList();
    const middle = map.scrolled(500_000, 0).offset;
    map.relativeInput(1000);
    // PageDown: the list moves by what the window scrolled.
    expect(map.scrolled(500_540, 1100)).toEqual({ offset: middle + 540 });
    map.relativeInput(1200);
    expect(map.scrolled(500_000, 1300)).toEqual({ offset: middle });

    // Near the document's end, with the list going on, the document is scrolled back by a stretch;
    // that scroll, when it comes, shows the same place of the list.
    map.relativeInput(2000);
    const near = map.scrolled(999_000, 2000);
    expect(near.recentre).toBe(999_000 - 100_000);
    expect(map.scrolled(899_000, 2001)).toEqual({ offset: near.offset });

    // Without a wheel or key shortly before, a scroll is the scroll bar's again.
    expect(map.scrolled(999_708, 2001 + RELATIVE_INPUT_MS + 1).offset).toBeCloseTo(300 + 2_699_408, 0);
  });

  it('keeps every step of an animated scroll relative, however far apart, until the steps stop', () => {
    const map = tallList();
    const middle = map.scrolled(500_000, 0).offset;
    map.relativeInput(1000);
    // Each step comes a little sooner than RELATIVE_INPUT_MS after the one before; the last one
    // comes later than that after the key.
    const steps = [1025, 1025 + RELATIVE_INPUT_MS - 50, 1025 + 2 * (RELATIVE_INPUT_MS - 50)];
    expect(steps[2]).toBeGreaterThan(1000 + RELATIVE_INPUT_MS);
    expect(map.scrolled(500_060, steps[0])).toEqual({ offset: middle + 60 });
    expect(map.scrolled(500_300, steps[1])).toEqual({ offset: middle + 300 });
    expect(map.scrolled(500_480, steps[2])).toEqual({ offset: middle + 480 });
    // A scroll that comes longer than that after the last step is the scroll bar's.
    expect(map.scrolled(600_000, steps[2] + RELATIVE_INPUT_MS + 1).offset).toBeCloseTo(
      map.proportional(600_000),
      0,
    );
  });
});
