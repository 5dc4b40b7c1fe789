import { describe, expect, it } from 'vitest';
import { errorText, invoke, openFileDialog, openFolderDialog } from './bridge';
import { installBridge } from './test-utils';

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
});
