import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { vi } from 'vitest';
import type { Mock } from 'vitest';
import { SearchPage } from './SearchPage';

type PostMessage = Mock<(message: unknown) => Promise<unknown>>;

// Stand-ins for the shell's two message handlers; tests decide how each message is answered.
export interface FakeBridge {
  invoke: PostMessage;
  dialog: PostMessage;
}

// Installs fresh handlers on window.webkit.messageHandlers; every message stays unanswered until a
// test gives the mock an implementation or a resolved value.
export function installBridge(): FakeBridge {
  const bridge: FakeBridge = {
    invoke: vi.fn<(message: unknown) => Promise<unknown>>(() => new Promise<unknown>(() => undefined)),
    dialog: vi.fn<(message: unknown) => Promise<unknown>>(() => new Promise<unknown>(() => undefined)),
  };
  window.webkit = {
    messageHandlers: { invoke: { postMessage: bridge.invoke }, dialog: { postMessage: bridge.dialog } },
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

// Renders the page against a fake bridge and hands back the handles that tests use.
export function renderPage() {
  const bridge = installBridge();
  const user = userEvent.setup();
  const view = render(<SearchPage />);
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
