// Client side of the shell's two script message handlers: `invoke` carries a command to the native
// dispatcher, `dialog` asks the shell for its folder or file chooser. Both answer with a promise.

// What a dialog answers: the chosen path, null when cancelled, a list when several were chosen.
export type DialogAnswer = string | string[] | null;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Partial<Record<'invoke' | 'dialog', MessageHandler>> };
  }
}

// The shell rejects with whatever WebKit makes of its error message; the page only ever wants the text.
export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : String((e as { message?: unknown } | null | undefined)?.message ?? e);
}

function post(name: 'invoke' | 'dialog', message: unknown): Promise<unknown> {
  // A missing handler (the page opened outside the shell) is a failure like any other, not a throw.
  return new Promise<unknown>((resolve) => {
    const handler = window.webkit?.messageHandlers?.[name];
    if (!handler) throw new Error(`message handler ${name} not available`);
    resolve(handler.postMessage(message));
  }).catch((e: unknown) => {
    throw errorText(e);
  });
}

// Runs a native command; resolves with its reply, rejects with the plain error string.
export function invoke<T = unknown>(command: string, args: unknown): Promise<T> {
  return post('invoke', { command, args }) as Promise<T>;
}

// Asks for one folder.
export function openFolderDialog(): Promise<DialogAnswer> {
  return post('dialog', { directory: true }) as Promise<DialogAnswer>;
}

// Asks for one file, the chooser starting at defaultPath.
export function openFileDialog(defaultPath: string): Promise<DialogAnswer> {
  return post('dialog', { defaultPath }) as Promise<DialogAnswer>;
}
