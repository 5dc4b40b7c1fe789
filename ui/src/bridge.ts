// Client side of the shell's script message handlers: `invoke` carries a command to the native
// dispatcher (and `more` fetches the rest of a long list it answered with), `dialog` asks the shell
// for its folder or file chooser. Each answers with a promise.

// What a dialog answers: the chosen path, null when cancelled, a list when several were chosen.
export type DialogAnswer = string | string[] | null;

type HandlerName = 'invoke' | 'more' | 'dialog';

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Partial<Record<HandlerName, MessageHandler>> };
  }
}

// The shell rejects with whatever WebKit makes of its error message; the page only ever wants the text.
export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : String((e as { message?: unknown } | null | undefined)?.message ?? e);
}

function post(name: HandlerName, message: unknown): Promise<unknown> {
  // A missing handler (the page opened outside the shell) is a failure like any other, not a throw.
  return new Promise<unknown>((resolve) => {
    const handler = window.webkit?.messageHandlers?.[name];
    if (!handler) throw new Error(`message handler ${name} not available`);
    resolve(handler.postMessage(message));
  }).catch((e: unknown) => {
    throw errorText(e);
  });
}

// A reply that is a list of strings (a search's paths: a million of them is nothing unusual) comes
// in parts, because a JavaScript array of them would hold the shell's window up for seconds. Each
// part holds whole strings, each followed by a NUL, the number to ask for the next part by (0 after
// the last) and how many strings the whole list holds. Asking for a part past the last gets an
// empty last part.
interface ListPart {
  packedStrings: string;
  more: number;
  count: number;
}

function isListPart(reply: unknown): reply is ListPart {
  return (
    typeof reply === 'object' &&
    reply !== null &&
    typeof (reply as ListPart).packedStrings === 'string' &&
    typeof (reply as ListPart).more === 'number' &&
    typeof (reply as ListPart).count === 'number'
  );
}

// The strings of one part, in order.
export function unpackStrings(packed: string): string[] {
  const strings = packed.split('\0');
  strings.pop(); // the piece after the last NUL, always empty
  return strings;
}

// How many parts are asked for before they are needed: the shell makes one while the page takes
// in another, instead of waiting for each request to cross over.
const partsAhead = 2;

async function collectList(first: ListPart): Promise<string[]> {
  const parts: string[][] = [];
  const asked: Promise<unknown>[] = [];
  for (let part = first; ; ) {
    while (part.more && asked.length < partsAhead) {
      const next = post('more', part.more);
      next.catch(() => undefined); // a request past the end may go unread
      asked.push(next);
    }
    parts.push(unpackStrings(part.packedStrings));
    if (!part.more) {
      const list = parts.length === 1 ? parts[0] : parts.flat();
      if (list.length !== first.count) throw 'the reply broke off';
      return list;
    }
    const reply = await asked.shift();
    if (!isListPart(reply)) throw 'the reply broke off';
    part = reply;
  }
}

// Every reply that has arrived, settled or not: the shell answers invokes in the order they were
// made, and a reply settles only after those that arrived before it, even when a long list takes
// longer to collect than the replies after it.
let arrived: Promise<unknown> = Promise.resolve();

// Runs a native command; resolves with its reply, rejects with the plain error string.
export function invoke<T = unknown>(command: string, args: unknown): Promise<T> {
  return post('invoke', { command, args }).then((value) => {
    const own = isListPart(value) ? collectList(value) : value;
    const settled = arrived.then(() => own);
    arrived = settled.catch(() => undefined);
    return settled;
  }) as Promise<T>;
}

// Asks for one folder.
export function openFolderDialog(): Promise<DialogAnswer> {
  return post('dialog', { directory: true }) as Promise<DialogAnswer>;
}

// Asks for one file, the chooser starting at defaultPath.
export function openFileDialog(defaultPath: string): Promise<DialogAnswer> {
  return post('dialog', { defaultPath }) as Promise<DialogAnswer>;
}
