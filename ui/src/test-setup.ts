import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// A wait for the page (findBy…, waitFor) ends as soon as its condition holds; the deadline only
// fails a test whose condition never comes, and a busy machine takes seconds for what is at once
// on an idle one.
configure({ asyncUtilTimeout: 60_000 });

// The kit's responsive helpers ask for media queries, which jsdom does not answer.
if (!window.matchMedia) {
  window.matchMedia = (query: string): MediaQueryList =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => undefined,
      removeListener: () => undefined,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

afterEach(() => {
  cleanup();
  delete window.webkit;
  // The next test starts at the top, also after one that failed before it scrolled back.
  window.scrollTo(0, 0);
});

// jsdom lays nothing out and does not scroll; the result list scrolls the window, so scrolling moves
// the window's offset and tells the page afterwards, as a browser would.
window.scrollTo = ((x: number | ScrollToOptions, y?: number) => {
  const top = typeof x === 'object' ? (x.top ?? window.scrollY) : (y ?? 0);
  Object.defineProperty(window, 'scrollY', { value: top, configurable: true });
  Object.defineProperty(window, 'pageYOffset', { value: top, configurable: true });
  queueMicrotask(() => window.dispatchEvent(new Event('scroll')));
}) as typeof window.scrollTo;
