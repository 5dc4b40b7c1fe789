import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { askResultMenuByKey, reportContextTargets } from './contextMenu';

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

describe('askResultMenuByKey', () => {
  let postMessage: ReturnType<typeof vi.fn>;
  let stop: () => void;

  beforeEach(() => {
    postMessage = vi.fn();
    (window as { webkit?: unknown }).webkit = { messageHandlers: { resultMenu: { postMessage } } };
    document.body.innerHTML = '<input id="greet-input"><div><a class="link" tabindex="0">/home/x.md</a></div>';
    stop = askResultMenuByKey();
  });

  afterEach(() => {
    stop();
    document.body.innerHTML = '';
  });

  const press = (target: Element, init: KeyboardEventInit) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it('asks for the menu of the entry a menu key comes to, with its box, and takes the key', () => {
    const link = document.querySelector<HTMLElement>('a.link')!;
    vi.spyOn(link, 'getBoundingClientRect').mockReturnValue(new DOMRect(40, 300, 120, 22));
    expect(press(link, { key: 'ContextMenu' })).toBe(true);
    expect(press(link, { key: 'F10', shiftKey: true })).toBe(true);
    const call = { path: '/home/x.md', x: 40, y: 300, width: 120, height: 22 };
    expect(postMessage.mock.calls).toEqual([[call], [call]]);
  });

  it.each([
    ['F10 alone', { key: 'F10' }],
    ['Ctrl+Shift+F10', { key: 'F10', shiftKey: true, ctrlKey: true }],
    ['Shift and the Menu key', { key: 'ContextMenu', shiftKey: true }],
    ['Alt and the Menu key', { key: 'ContextMenu', altKey: true }],
    ['Shift+F9', { key: 'F9', shiftKey: true }],
  ])('leaves %s alone', (_, init) => {
    expect(press(document.querySelector('a.link')!, init)).toBe(false);
    expect(postMessage).not.toHaveBeenCalled();
  });

  it('asks for nothing on anything but an entry, and stays quiet outside the shell and once stopped', () => {
    expect(press(document.querySelector('#greet-input')!, { key: 'ContextMenu' })).toBe(false);
    expect(press(document.body, { key: 'F10', shiftKey: true })).toBe(false);
    expect(postMessage).not.toHaveBeenCalled();
    delete (window as { webkit?: unknown }).webkit;
    expect(press(document.querySelector('a.link')!, { key: 'ContextMenu' })).toBe(true);
    (window as { webkit?: unknown }).webkit = { messageHandlers: { resultMenu: { postMessage } } };
    stop();
    expect(press(document.querySelector('a.link')!, { key: 'ContextMenu' })).toBe(false);
    expect(postMessage).not.toHaveBeenCalled();
  });
});
