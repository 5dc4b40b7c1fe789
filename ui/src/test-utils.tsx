import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { vi } from 'vitest';
import type { Mock } from 'vitest';
import { SearchPage } from './SearchPage';

type PostMessage = Mock<(message: unknown) => Promise<unknown>>;

// Stand-ins for the shell's message handlers; tests decide how each message is answered (a dialog
// message by the chooser's answer). `cancel` answers nothing, as the shell's.
export interface FakeBridge {
  invoke: PostMessage;
  dialog: PostMessage;
  cancel: Mock<(message: unknown) => undefined>;
}

// Installs fresh handlers on window.webkit.messageHandlers; every message stays unanswered until a
// test gives the mock an implementation or a resolved value.
export function installBridge(): FakeBridge {
  const bridge: FakeBridge = {
    invoke: vi.fn<(message: unknown) => Promise<unknown>>(() => new Promise<unknown>(() => undefined)),
    dialog: vi.fn<(message: unknown) => Promise<unknown>>(() => new Promise<unknown>(() => undefined)),
    cancel: vi.fn<(message: unknown) => undefined>(() => undefined),
  };
  // The shell replies to a dialog message with a ticket and calls the page with the chooser's answer;
  // here the answer comes first, as it may when the user is quick.
  let tickets = 0;
  const dialog = (message: unknown) =>
    bridge.dialog(message).then((answer) => {
      const ticket = ++tickets;
      window.pathmoleDialogAnswered?.(ticket, answer as string | null);
      return ticket;
    });
  window.webkit = {
    messageHandlers: {
      invoke: { postMessage: bridge.invoke },
      dialog: { postMessage: dialog },
      cancel: { postMessage: bridge.cancel },
    },
  };
  return bridge;
}

// A promise with its settle functions, for replies that a test releases at a moment of its choosing.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A test's actions act for that test only: once the test has ended (what it rendered, `container`,
// is unmounted), this throws, and its helpers call it before every key or click. A test that ran
// past its deadline goes on running while the next test runs, and its keys would otherwise land on
// the next test's page, as an error of that test.
export function throwIfEnded(container: Element | null) {
  if (container && !container.isConnected) throw new Error('the test that rendered this page has ended');
}

// Renders the page against a fake bridge and hands back the handles that tests use. The page's
// user acts for its own test only (`throwIfEnded`).
export function renderPage() {
  const bridge = installBridge();
  let container: HTMLElement | null = null;
  const user = userEvent.setup({
    // Called before every key and pointer action, and after each call.
    advanceTimers: () => throwIfEnded(container),
  });
  const view = render(<SearchPage />);
  container = view.container;
  return {
    ...view,
    bridge,
    user,
    field: () => screen.getByPlaceholderText('输入文件名') as HTMLInputElement,
    folderButton: () => screen.getByRole('button', { name: '打开目录' }),
    searchButton: () => screen.getByRole('button', { name: '搜索' }),
    folderLine: () => screen.getByText(/^选择的文件夹\(可不选\): /),
    entries: () => Array.from(view.container.querySelectorAll<HTMLAnchorElement>('a.link')),
  };
}

// Runs one search whose reply is `paths` and lets the page take the reply in.
export async function searchWith(page: ReturnType<typeof renderPage>, paths: string[]) {
  const reply = deferred();
  page.bridge.invoke.mockReturnValueOnce(reply.promise);
  await page.user.click(page.searchButton());
  await act(async () => reply.resolve(paths));
}

// Where the result list starts in the document, and how tall one entry is, in the layout that
// `layOutEntries` makes up.
export const LIST_TOP = 300;
export const ENTRY_HEIGHT = 22;

// jsdom lays nothing out; this gives each rendered entry ENTRY_HEIGHT and the result list its place
// at LIST_TOP in the document, so the list's windowing works as in a browser window of jsdom's size.
export function layOutEntries() {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const entry = this.firstElementChild?.classList.contains('link') ?? false;
    const list = !entry && (this.parentElement?.classList.contains('ant-spin-container') ?? false) && this.tagName === 'DIV';
    const top = list ? LIST_TOP - window.scrollY : 0;
    const height = entry ? ENTRY_HEIGHT : 0;
    return { x: 0, y: top, top, left: 0, right: 800, bottom: top + height, width: 800, height, toJSON: () => ({}) };
  });
}

// The text a copy of the current selection puts on the clipboard, or null when the page leaves the
// copy to the browser.
export function copySelection(): string | null {
  const data = new Map<string, string>();
  const event = new Event('copy', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', {
    value: { setData: (type: string, text: string) => data.set(type, text), getData: (type: string) => data.get(type) ?? '' },
  });
  document.dispatchEvent(event);
  return event.defaultPrevented ? (data.get('text/plain') ?? '') : null;
}
