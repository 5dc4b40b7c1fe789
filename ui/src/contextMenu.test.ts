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
