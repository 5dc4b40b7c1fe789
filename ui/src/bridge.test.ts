import { describe, expect, it, vi } from 'vitest';
import { deepestArguments, errorText, invoke, openFileDialog, openFolderDialog, stoppedText, unpackStrings } from './bridge';
import { deferred, installBridge } from './test-utils';

// The shell's `more` handler beside the fake bridge: answers each request with the next of `parts`.
function installMore(...parts: unknown[]) {
  const more = vi.fn<(message: unknown) => Promise<unknown>>();
  for (const part of parts) more.mockImplementationOnce(() => (part instanceof Promise ? part : Promise.resolve(part)));
  window.webkit!.messageHandlers!.more = { postMessage: more };
  return more;
}

describe('errorText', () => {
  it.each([
    ['a string as it is', 'command x not found', 'command x not found'],
    ['an Error by its message', new Error('boom'), 'boom'],
    ['an error-like object by its message', { message: 'from the shell' }, 'from the shell'],
    ['an empty message as empty text', new Error(''), ''],
    ['null as text', null, 'null'],
    ['an object without a message as text', { code: 1 }, '[object Object]'],
  ])('turns %s', (_, rejection, text) => {
    expect(errorText(rejection)).toBe(text);
  });
});

describe('invoke', () => {
  it('posts the command and its arguments and resolves with the reply', async () => {
    const bridge = installBridge();
    bridge.invoke.mockResolvedValue(['/home/a.txt']);
    await expect(invoke('search_files', { name: 'a', dir: '/home' })).resolves.toEqual(['/home/a.txt']);
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: 'a', dir: '/home' } });
    expect(bridge.dialog).not.toHaveBeenCalled();
  });

  it.each([
    ['an Error', new Error('invalid args `dir`')],
    ['a string', 'invalid args `dir`'],
  ])('rejects with the plain error string when the shell rejects with %s', async (_, rejection) => {
    installBridge().invoke.mockRejectedValue(rejection);
    await expect(invoke('search_files', {})).rejects.toBe('invalid args `dir`');
  });

  it('rejects with a string outside the shell, where no handler exists', async () => {
    delete window.webkit;
    await expect(invoke('search_files', {})).rejects.toBeTypeOf('string');
  });
});

// An array nested `levels` deep: [[...[]...]].
function nested(levels: number): unknown[] {
  let array: unknown[] = [];
  for (let level = 1; level < levels; level++) array = [array];
  return array;
}

describe('invoke with what cannot be sent', () => {
  const cyclic: Record<string, unknown> = { a: { b: {} } };
  ((cyclic.a as Record<string, unknown>).b as Record<string, unknown>).c = cyclic.a;
  const holdsItself: unknown[] = [];
  holdsItself.push(holdsItself);
  const cannot = (where: string) => `invalid invoke message: ${where}, which cannot be sent`;
  const notText = (where: string) => `invalid invoke message: ${where} not valid Unicode text`;

  it.each<[string, unknown, string]>([
    ['a function', { name: () => 'x', dir: '/' }, cannot('the argument `name` is a function')],
    ['a symbol', { name: 'x', dir: Symbol('dir') }, cannot('the argument `dir` is a symbol')],
    ['a bigint', { name: 1n }, cannot('the argument `name` is a bigint')],
    ['a DOM node', { name: 'x', dir: document.body }, cannot('the argument `dir` is an object of type HTMLBodyElement')],
    ['a Map', { name: new Map() }, cannot('the argument `name` is an object of type Map')],
    ['NaN', { name: NaN }, cannot('the argument `name` is NaN')],
    ['an infinite number deeper down', { dir: [1, { x: -Infinity }] }, cannot('the argument `dir` at [1].x is -Infinity')],
    ['undefined in an array', { dir: ['/', undefined] }, cannot('the argument `dir` at [1] is undefined')],
    ['a function for the arguments', () => undefined, cannot('the arguments are a function')],
    ['a 100,000-deep array', { name: 'x', dir: nested(100_000) }, cannot('the arguments are nested deeper than 1000 levels')],
    ['one level too deep', nested(deepestArguments + 1), cannot('the arguments are nested deeper than 1000 levels')],
    ['a cycle', cyclic, cannot('the argument `a` at .b.c refers back to a value that holds it')],
    ['an array that holds itself', holdsItself, cannot('the arguments at [0] refers back to a value that holds it')],
    // No UTF-8 text (and so no path) can hold a lone surrogate.
    ['a lone surrogate in an argument', { name: 'a\udc00', dir: '/' }, notText('the argument `name` is')],
    ['a lone surrogate deeper down', { dir: ['/', { 'odd key': '\ud800' }] }, notText('the argument `dir` at [1]["odd key"] is')],
    ['arguments that are a lone surrogate', '\udc00', notText('the arguments are')],
    ['a lone surrogate in an argument name', { '\ud800': '/' }, notText('the name of an argument is')],
    ['a lone surrogate in a name deeper down', { dir: { '\udfff': 1 } }, notText('the argument `dir` holds a name that is')],
  ])('rejects %s at once and sends nothing', async (_, args, error) => {
    const bridge = installBridge();
    await expect(invoke('search_files', args)).rejects.toBe(error);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it.each([
    // The shell's reply names the command, and no error text can carry a NUL back whole.
    ['a NUL', 'search_files\0x', 'invalid invoke message: the command name holds a NUL character'],
    ['a NUL at the end', 'search_files\0', 'invalid invoke message: the command name holds a NUL character'],
    ['a lone surrogate', 'search_files\ud800', 'invalid invoke message: the command name is not valid Unicode text'],
  ])('rejects a command name with %s at once', async (_, command, error) => {
    const bridge = installBridge();
    await expect(invoke(command, { name: 'x', dir: '/' })).rejects.toBe(error);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it.each<[string, unknown]>([
    ['no arguments', undefined],
    ['null', null],
    ['an argument that is undefined, which JSON leaves out', { name: 'x', dir: undefined }],
    ['a value held twice without a cycle', (() => { const dir = ['/']; return { name: dir, dir }; })()],
    ['nesting as deep as allowed', nested(deepestArguments)],
    ['surrogate pairs and every other character', { name: '📄 \u0001 \uffff', dir: '/文件' }],
    ['an object without a prototype', Object.assign(Object.create(null) as object, { name: 'x' })],
  ])('sends %s', async (_, args) => {
    const bridge = installBridge();
    bridge.invoke.mockResolvedValue('sent');
    await expect(invoke('search_files', args)).resolves.toBe('sent');
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args });
  });
});

describe('unpackStrings', () => {
  it.each([
    ['the empty list', '', []],
    ['the empty string', '\0', ['']],
    ['empty strings around another', '\0/a\0\0', ['', '/a', '']],
    ['paths in order', '/home/u/b.txt\0/home/u/a b.md\0', ['/home/u/b.txt', '/home/u/a b.md']],
    ['characters that JSON escapes', '/t/"q"\\b\n\t\u0001\u007f.txt\0', ['/t/"q"\\b\n\t\u0001\u007f.txt']],
    // The shell has already put U+FFFD in place of bytes that were not UTF-8.
    ['replaced bytes and other scripts', '/t/a\ufffd.txt\0/文件/📄\0', ['/t/a\ufffd.txt', '/文件/📄']],
    ['a leading byte order mark', '\ufeff/a\0', ['\ufeff/a']],
  ])('splits %s', (_, packed, strings) => {
    expect(unpackStrings(packed)).toEqual(strings);
  });
});

describe('invoke with a list in parts', () => {
  it('resolves with the strings of a single part and asks for nothing more', async () => {
    const bridge = installBridge();
    const more = installMore();
    bridge.invoke.mockResolvedValue({ packedStrings: '/a.txt\0\0/b c.md\0', more: 0, count: 3 });
    await expect(invoke('search_files', {})).resolves.toEqual(['/a.txt', '', '/b c.md']);
    bridge.invoke.mockResolvedValue({ packedStrings: '', more: 0, count: 0 });
    await expect(invoke('search_files', {})).resolves.toEqual([]);
    expect(more).not.toHaveBeenCalled();
  });

  it('asks for the further parts by their number, two ahead, and joins them in order', async () => {
    const bridge = installBridge();
    const more = installMore(
      { packedStrings: '/b\0/c\0', more: 7, count: 4 },
      { packedStrings: '/d\0', more: 0, count: 4 },
      { packedStrings: '', more: 0, count: 4 }, // asked for past the end
    );
    bridge.invoke.mockResolvedValue({ packedStrings: '/a\0', more: 7, count: 4 });
    await expect(invoke('search_files', {})).resolves.toEqual(['/a', '/b', '/c', '/d']);
    expect(more.mock.calls).toEqual([[7], [7], [7]]);
  });

  it.each([
    ['the shell refuses the next part', () => Promise.reject(new Error('no such reply')), 'no such reply'],
    ['the next part is not one', () => Promise.resolve(null), 'the reply broke off'],
    ['strings are missing at the end', () => Promise.resolve({ packedStrings: '/b\0', more: 0, count: 3 }), 'the reply broke off'],
  ])('rejects with plain text when %s', async (_, next, error) => {
    const bridge = installBridge();
    installMore(next(), { packedStrings: '', more: 0, count: 3 });
    bridge.invoke.mockResolvedValue({ packedStrings: '/a\0', more: 3, count: 3 });
    await expect(invoke('search_files', {})).rejects.toBe(error);
  });

  it('settles a later reply only after a list that arrived before it', async () => {
    const bridge = installBridge();
    const second = deferred();
    const more = installMore(second.promise);
    bridge.invoke.mockResolvedValueOnce({ packedStrings: '/a\0', more: 1, count: 2 }).mockResolvedValueOnce('later');
    const order: unknown[] = [];
    const done = Promise.all([
      invoke('search_files', {}).then((v) => order.push(v)),
      invoke('other', {}).then((v) => order.push(v)),
    ]);
    // The list has arrived: it asks for its next part, which the test holds back.
    await vi.waitFor(() => expect(more).toHaveBeenCalledWith(1));
    // Both replies are promises resolved already, so everything the bridge does with them that
    // does not wait for the held part runs in promise callbacks; the event loop runs an immediate
    // only once no promise callback is left, those queued by other callbacks included. Had the
    // later reply not waited for the list, it would have settled by then.
    await new Promise((resolve) => setImmediate(resolve));
    expect(order).toEqual([]);
    second.resolve({ packedStrings: '/b\0', more: 0, count: 2 });
    await done;
    expect(order).toEqual([['/a', '/b'], 'later']);
  });
});

describe('dialogs', () => {
  it('asks for a folder with exactly {directory: true}', async () => {
    const bridge = installBridge();
    bridge.dialog.mockResolvedValue('/home/me');
    await expect(openFolderDialog()).resolves.toBe('/home/me');
    expect(bridge.dialog).toHaveBeenCalledExactlyOnceWith({ directory: true });
  });

  it('asks for a file with exactly {defaultPath}', async () => {
    const bridge = installBridge();
    bridge.dialog.mockResolvedValue(null);
    await expect(openFileDialog('/home/me/a b.txt')).resolves.toBeNull();
    expect(bridge.dialog).toHaveBeenCalledExactlyOnceWith({ defaultPath: '/home/me/a b.txt' });
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
  it('takes each answer by its ticket, whichever comes first, and null for a message not served', async () => {
    installBridge();
    const replies = [deferred(), deferred(), deferred()];
    const replyTo = vi.fn<(message: unknown) => Promise<unknown>>();
    for (const reply of replies) replyTo.mockImplementationOnce(() => reply.promise);
    window.webkit!.messageHandlers!.dialog = { postMessage: replyTo };
    const answered: unknown[] = [];
    const first = openFolderDialog().then((answer) => answered.push(['first', answer]));
    const second = openFileDialog('/a').then((answer) => answered.push(['second', answer]));
    const third = openFileDialog('/b').then((answer) => answered.push(['third', answer]));

    // The second chooser's answer arrives before its ticket; the first waits for its answer.
    window.pathmoleDialogAnswered!(8, '/chosen/b');
    replies[0].resolve(7);
    replies[1].resolve(8);
    replies[2].resolve(null);
    await Promise.all([second, third]);
    expect(answered).toEqual([
      ['second', '/chosen/b'],
      ['third', null],
    ]);
    window.pathmoleDialogAnswered!(7, null);
    await first;
    expect(answered.at(-1)).toEqual(['first', null]);
  });
});

describe('invoke with a stop signal', () => {
  it('numbers each call, and on an abort rejects at once, asks the shell to stop that call and drops its reply', async () => {
    const bridge = installBridge();
    const more = installMore();
    const first = deferred();
    const second = deferred();
    bridge.invoke.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const stop = new AbortController();
    const stopped = invoke('search_files', { name: 'a', dir: '/' }, { signal: stop.signal });
    const going = invoke('search_files', { name: 'b', dir: '/' }, { signal: new AbortController().signal });
    const [firstId, secondId] = bridge.invoke.mock.calls.map(([message]) => (message as { id: number }).id);
    expect(bridge.invoke.mock.calls[0][0]).toEqual({ command: 'search_files', args: { name: 'a', dir: '/' }, id: firstId });
    expect(secondId).toBeGreaterThan(firstId);

    stop.abort();
    await expect(stopped).rejects.toBe(stoppedText);
    expect(bridge.cancel).toHaveBeenCalledExactlyOnceWith(firstId);
    // The stopped call's list is not fetched, and the next reply does not wait for it.
    first.resolve({ packedStrings: 'a\0', more: 7, count: 2 });
    second.resolve(['/b.txt']);
    await expect(going).resolves.toEqual(['/b.txt']);
    expect(more).not.toHaveBeenCalled();
    stop.abort();
    expect(bridge.cancel).toHaveBeenCalledTimes(1);
  });

  it('settles as usual when the signal never aborts, and an abort afterwards asks nothing', async () => {
    const bridge = installBridge();
    bridge.invoke.mockResolvedValueOnce(['/a.txt']).mockRejectedValueOnce('command x not found');
    const stop = new AbortController();
    await expect(invoke('search_files', {}, { signal: stop.signal })).resolves.toEqual(['/a.txt']);
    await expect(invoke('x', {}, { signal: stop.signal })).rejects.toBe('command x not found');
    stop.abort();
    expect(bridge.cancel).not.toHaveBeenCalled();
  });

  it('sends nothing for a signal that has aborted already', async () => {
    const bridge = installBridge();
    await expect(invoke('search_files', {}, { signal: AbortSignal.abort() })).rejects.toBe(stoppedText);
    expect(bridge.invoke).not.toHaveBeenCalled();
    expect(bridge.cancel).not.toHaveBeenCalled();
  });
});
