import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reportContextTargets } from './contextMenu';

describe('reportContextTargets', () => {
  let postMessage: ReturnType<typeof vi.fn>;
  let stop: () => void;

  beforeEach(() => {
    postMessage = vi.fn();
    (window as { webkit?: unknown }).webkit = { messageHandlers: { contextMenu: { postMessage } } };
    document.body.innerHTML =
      '<div class="container"><h1>寻找文件</h1>' +
      '<div><a class="link">/home/a b/报告.txt</a></div><div><a class="link">/home/x.md</a></div></div>';
    stop = reportContextTargets();
  });

  afterEach(() => {
    stop();
    document.body.innerHTML = '';
  });

  const rightClick = (element: Element) => {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    element.dispatchEvent(event);
    return event;
  };

  it('reports the path of the result entry under the pointer, and nothing for anywhere else', () => {
    const [first, second] = document.querySelectorAll('a.link');
    rightClick(first);
    rightClick(document.querySelector('h1')!);
    rightClick(second);
    expect(postMessage.mock.calls).toEqual([[{ path: '/home/a b/报告.txt' }], [{}], [{ path: '/home/x.md' }]]);
  });

  it('leaves the event to the page and the web view, even when the page stops it', () => {
    const link = document.querySelector('a.link')!;
    link.addEventListener('contextmenu', (e) => e.stopPropagation());
    const event = rightClick(link);
    expect(event.defaultPrevented).toBe(false);
    expect(postMessage).toHaveBeenCalledExactlyOnceWith({ path: '/home/a b/报告.txt' });
  });

  it('stays quiet outside the shell and after it is stopped', () => {
    delete (window as { webkit?: unknown }).webkit;
    expect(() => rightClick(document.body)).not.toThrow();
    (window as { webkit?: unknown }).webkit = { messageHandlers: { contextMenu: { postMessage } } };
    stop();
    rightClick(document.body);
    expect(postMessage).not.toHaveBeenCalled();
  });
});

describe('pathmoleMenuTarget', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('names the focused result entry and its box for a menu asked for by key, and nothing else', () => {
    document.body.innerHTML = '<input id="greet-input"><div><a class="link" tabindex="0">/home/x.md</a></div>';
    const stop = reportContextTargets();
    const link = document.querySelector<HTMLElement>('a.link')!;
    vi.spyOn(link, 'getBoundingClientRect').mockReturnValue(new DOMRect(40, 300, 120, 22));
    link.focus();
    expect(window.pathmoleMenuTarget?.()).toEqual({ path: '/home/x.md', x: 40, y: 300, width: 120, height: 22 });
    document.querySelector<HTMLElement>('#greet-input')!.focus();
    expect(window.pathmoleMenuTarget?.()).toBeNull();
    stop();
    expect(window.pathmoleMenuTarget).toBeUndefined();
  });
});
