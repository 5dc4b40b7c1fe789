// Client side of the shell's script message handlers: `invoke` carries a command to the native
// dispatcher (and `more` fetches the rest of a long list it answered with, `cancel` stops one the
// page no longer wants), `dialog` asks the shell for its folder or file chooser. Each but `cancel`
// answers with a promise.

// What a dialog answers: the chosen path, or null when cancelled.
export type DialogAnswer = string | null;

type HandlerName = 'invoke' | 'more' | 'dialog' | 'cancel';

interface MessageHandler {
  // A handler that answers returns a promise; `cancel` returns nothing.
  postMessage(message: unknown): Promise<unknown> | undefined;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Partial<Record<HandlerName, MessageHandler>> };
    // Called by the shell with a chooser's answer and the ticket its `dialog` message got.
    pathmoleDialogAnswered?: (ticket: number, answer: DialogAnswer) => void;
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

// How deep arrays and objects may nest in the arguments of an invoke: far deeper than any command's
// arguments, and shallow enough for the web view to carry.
export const deepestArguments = 1000;

// A text holding a lone surrogate, which no UTF-8 text (and so no path) can hold.
const loneSurrogate = /\p{Cs}/u;

function isPlainObject(value: object): boolean {
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// Where a value lies in the arguments, as the error texts name it: "the arguments", "the argument
// `dir`", "the argument `dir` at [0].x".
function place(path: (string | number)[]): { name: string; is: string } {
  if (path.length === 0) return { name: 'the arguments', is: 'are' };
  const steps = (from: (string | number)[]) =>
    from
      .map((step) =>
        typeof step === 'number' ? `[${step}]` : /^[A-Za-z_$][\w$]*$/.test(step) ? `.${step}` : `[${JSON.stringify(step)}]`,
      )
      .join('');
  // Arguments that are an array have no names: a place in them is counted from the arguments.
  const [first, ...rest] = path;
  if (typeof first === 'number') return { name: `the arguments at ${steps(path)}`, is: 'is' };
  return { name: `the argument \`${first}\`${rest.length ? ` at ${steps(rest)}` : ''}`, is: 'is' };
}

// What a value that JSON cannot carry is, for the error text; null for a value it can.
function kindOf(value: unknown): string | null {
  switch (typeof value) {
    case 'function':
      return 'a function';
    case 'symbol':
      return 'a symbol';
    case 'bigint':
      return 'a bigint';
    case 'undefined':
      return 'undefined';
    case 'number':
      return Number.isFinite(value) ? null : String(value);
    case 'object':
      if (value === null || Array.isArray(value) || isPlainObject(value)) return null;
      return `an object of type ${Object.prototype.toString.call(value).slice(8, -1)}`;
    default:
      return null;
  }
}

// Why `args` cannot go as the arguments of an invoke, or null when they can: they must be what
// JSON holds (null, booleans, finite numbers, strings, arrays and plain objects; a property that is
// undefined counts as absent, as JSON leaves it out), nest at most `deepestArguments` deep, contain
// no cycle and hold only valid Unicode text. The web view would otherwise never answer some of them
// (a function, a DOM node, a very deep array) and change others on the way (a cycle, NaN, a lone
// surrogate).
export function unsendableArguments(args: unknown): string | null {
  const holding: object[] = [];
  const check = (value: unknown, path: (string | number)[]): string | null => {
    const { name, is } = place(path);
    if (typeof value === 'string') {
      return loneSurrogate.test(value) ? `${name} ${is} not valid Unicode text` : null;
    }
    const kind = kindOf(value);
    if (kind !== null) return `${name} ${is} ${kind}, which cannot be sent`;
    if (typeof value !== 'object' || value === null) return null;
    if (holding.includes(value)) return `${name} refers back to a value that holds it, which cannot be sent`;
    if (holding.length === deepestArguments) {
      return `the arguments are nested deeper than ${deepestArguments} levels, which cannot be sent`;
    }
    holding.push(value);
    try {
      if (Array.isArray(value)) {
        for (let i = 0; i < value.length; i++) {
          const problem = check(value[i], [...path, i]);
          if (problem) return problem;
        }
        return null;
      }
      for (const key of Object.keys(value)) {
        if (loneSurrogate.test(key)) {
          return path.length === 0
            ? 'the name of an argument is not valid Unicode text'
            : `${name} holds a name that is not valid Unicode text`;
        }
        const property = (value as Record<string, unknown>)[key];
        if (property === undefined) continue;
        const problem = check(property, [...path, key]);
        if (problem) return problem;
      }
      return null;
    } finally {
      holding.pop();
    }
  };
  return args === undefined ? null : check(args, []);
}

// Why `command` cannot go as a command name, or null when it can.
function unsendableCommand(command: string): string | null {
  // The shell's error texts name the command, and no error text can carry a NUL back.
  if (command.includes('\0')) return 'the command name holds a NUL character';
  if (loneSurrogate.test(command)) return 'the command name is not valid Unicode text';
  return null;
}

// What a stopped call rejects with.
export const stoppedText = 'the invoke was stopped';

// The number of the last call made: the shell knows each call by its number, by which `cancel`
// names it.
let lastCall = 0;

// Asks the shell to stop call `id`; nothing comes back, and nothing is to be done if it fails.
function cancel(id: number): void {
  try {
    void window.webkit?.messageHandlers?.cancel?.postMessage(id);
  } catch {
    // The call's promise is settled already; the shell's answer to it will be dropped.
  }
}

// Runs a native command; resolves with its reply, rejects with the plain error string. A call that
// cannot be sent is rejected at once, with the reason. When `signal` aborts before the call has
// settled, the call rejects at once with `stoppedText`, the shell is asked to stop it, and
// whatever the shell answers for it afterwards is dropped.
export function invoke<T = unknown>(command: string, args: unknown, options: { signal?: AbortSignal } = {}): Promise<T> {
  const problem = unsendableCommand(command) ?? unsendableArguments(args);
  if (problem) return Promise.reject(`invalid invoke message: ${problem}`);
  const { signal } = options;
  if (signal?.aborted) return Promise.reject(stoppedText);
  // Only a call that can be stopped needs a number.
  const id = signal ? ++lastCall : 0;
  const reply = post('invoke', signal ? { command, args, id } : { command, args }).then((value) => {
    // A list the page no longer wants is not fetched, and holds up no later reply.
    if (signal?.aborted) return undefined;
    const own = isListPart(value) ? collectList(value) : value;
    const settled = arrived.then(() => own);
    arrived = settled.catch(() => undefined);
    return settled;
  }) as Promise<T>;
  if (!signal) return reply;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => {
      reject(stoppedText);
      cancel(id);
    };
    signal.addEventListener('abort', onAbort, { once: true });
    reply.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// A chooser's answer does not come as the reply to its `dialog` message: the shell replies at once,
// with null when it shows no chooser for the message or else with a ticket, a number, and calls
// `window.pathmoleDialogAnswered(ticket, answer)` once the user has chosen. Answers wait here for
// their ticket's reply, should one come first.
const waitingForAnswers = new Map<number, (answer: DialogAnswer) => void>();
const answersAhead = new Map<number, DialogAnswer>();

window.pathmoleDialogAnswered = (ticket, answer) => {
  const waiting = waitingForAnswers.get(ticket);
  if (!waiting) {
    answersAhead.set(ticket, answer);
    return;
  }
  waitingForAnswers.delete(ticket);
  waiting(answer);
};

async function askDialog(options: object): Promise<DialogAnswer> {
  const ticket = await post('dialog', options);
  if (typeof ticket !== 'number') return null;
  if (answersAhead.has(ticket)) {
    const answer = answersAhead.get(ticket)!;
    answersAhead.delete(ticket);
    return answer;
  }
  return new Promise<DialogAnswer>((resolve) => waitingForAnswers.set(ticket, resolve));
}

// Asks for one folder.
export function openFolderDialog(): Promise<DialogAnswer> {
  return askDialog({ directory: true });
}

// Asks for one file, the chooser starting at defaultPath.
export function openFileDialog(defaultPath: string): Promise<DialogAnswer> {
  return askDialog({ defaultPath });
}
