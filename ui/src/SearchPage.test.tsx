import { act, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { deferred, renderPage, searchWith } from './test-utils';

const folderLabel = '选择的文件夹(可不选): ';
const required = '请输入文件名!';

// The kit's blur class marks the content dimmed under the busy overlay.
const dimmed = (element: Element) => element.closest('.ant-spin-blur') !== null;

describe('SearchPage at start', () => {
  it('shows the heading, the folder line at the home root, an empty required field and nothing else', () => {
    const page = renderPage();
    expect(screen.getByRole('heading', { level: 1, name: '寻找文件' })).toBeInTheDocument();
    expect(page.folderLine().textContent).toBe(`${folderLabel}/home`);

    const form = page.container.querySelector('form');
    expect(form).toHaveAttribute('id', 'basic');
    expect(form).toHaveAttribute('autocomplete', 'off');

    const field = page.field();
    expect(field).toHaveAttribute('id', 'greet-input');
    expect(field).not.toHaveAttribute('type');
    expect(field).toHaveValue('');
    expect(field).toHaveAttribute('aria-required', 'true');
    expect(field).not.toHaveAttribute('aria-invalid');

    expect(page.folderButton()).not.toHaveAttribute('type');
    expect(page.searchButton()).toHaveAttribute('type', 'submit');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(page.entries()).toHaveLength(0);
    expect(page.container.querySelector('[aria-busy="true"]')).toBeNull();
  });

  it('lays out the tree in order inside the busy wrapper', () => {
    const page = renderPage();
    const outer = page.container.firstElementChild!;
    expect(outer).toHaveClass('container');
    const content = outer.querySelector('.ant-spin-nested-loading > .ant-spin-container')!;
    expect(Array.from(content.children, (child) => child.tagName)).toEqual(['H1', 'FORM']);
    const rows = content.querySelectorAll('form > .ant-form-item');
    expect(rows).toHaveLength(3);
    expect(rows[0]).toContainElement(page.folderButton());
    expect(rows[0]).toContainElement(page.folderLine());
    expect(rows[1]).toContainElement(page.field());
    expect(rows[2]).toContainElement(page.searchButton());
  });
});

describe('search', () => {
  it.each([
    ['an untouched field', null, ''],
    ['a field of spaces', '   ', '   '],
    ['a fragment with inner and outer spaces', ' a b ', ' a b '],
  ])('sends %s as it stands, with the folder, and shows no message', async (_, typed, name) => {
    const page = renderPage();
    if (typed !== null) await page.user.type(page.field(), typed);
    await page.user.click(page.searchButton());
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name, dir: '/home' } });
    expect(page.bridge.dialog).not.toHaveBeenCalled();
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows the required message when an edit empties the field, removes it at the next text, and still searches', async () => {
    const page = renderPage();
    page.bridge.invoke.mockResolvedValue([]);
    await page.user.type(page.field(), 'x{Backspace}');
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent(required);
    expect(page.field()).toHaveAttribute('aria-invalid', 'true');
    expect(page.field().getAttribute('aria-describedby')).toBeTruthy();
    expect(alert.closest(`[id="${page.field().getAttribute('aria-describedby')}"]`)).not.toBeNull();

    await page.user.click(page.searchButton());
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: '', dir: '/home' } });

    await page.user.type(page.field(), 'y');
    await waitFor(() => expect(screen.queryByText(required)).not.toBeInTheDocument());
    expect(page.field()).not.toHaveAttribute('aria-invalid');
  });

  it('keeps the previous entries dimmed and unclickable while busy, then replaces them with the reply', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt', '/home/b.txt']);
    expect(page.entries().map((a) => a.textContent)).toEqual(['/home/a.txt', '/home/b.txt']);

    const reply = deferred();
    page.bridge.invoke.mockReturnValueOnce(reply.promise);
    await page.user.click(page.searchButton());

    // The overlay comes up after one zero-length timer.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const overlay = screen.getByText('搜索中，请耐心等待...');
    expect(overlay.closest('[aria-busy="true"]')).toHaveAttribute('aria-live', 'polite');
    const [first] = page.entries();
    expect(page.entries()).toHaveLength(2);
    expect(dimmed(first)).toBe(true);
    expect(getComputedStyle(first.closest('.ant-spin-blur')!).pointerEvents).toBe('none');
    // user-event refuses to click through pointer-events: none, as a real pointer cannot.
    await expect(page.user.click(first)).rejects.toThrow(/pointer-events/);
    await expect(page.user.click(page.searchButton())).rejects.toThrow(/pointer-events/);
    expect(page.bridge.dialog).not.toHaveBeenCalled();
    expect(page.bridge.invoke).toHaveBeenCalledTimes(2);

    await act(async () => reply.resolve(['/home/c/d.md']));
    expect(page.entries().map((a) => a.textContent)).toEqual(['/home/c/d.md']);
    expect(dimmed(page.entries()[0])).toBe(false);
    expect(screen.queryByText('搜索中，请耐心等待...')).not.toBeInTheDocument();
  });

  it('renders every path, exactly and in order, as a plain link without href under a div with a 5px top margin', async () => {
    const page = renderPage();
    const paths = ['/home/x.txt', '/home/ lead/y  z.txt ', '/home/a/<b>&amp;.txt'];
    await searchWith(page, paths);
    expect(page.entries().map((a) => a.textContent)).toEqual(paths);
    for (const a of page.entries()) {
      expect(a).not.toHaveAttribute('href');
      expect(a.parentElement!.tagName).toBe('DIV');
      expect(a.parentElement).toHaveStyle({ marginTop: '5px' });
    }
    expect(page.entries()[1].parentElement!.previousElementSibling).toBe(page.entries()[0].parentElement);
  });

  it('removes all entries on an empty reply', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt']);
    await searchWith(page, []);
    expect(page.entries()).toHaveLength(0);
  });

  it('ends the busy state and keeps the entries when the search fails, reporting only to the console', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt']);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    const reply = deferred();
    page.bridge.invoke.mockReturnValueOnce(reply.promise);
    await page.user.click(page.searchButton());
    await screen.findByText('搜索中，请耐心等待...');
    await act(async () => reply.reject(new Error('invalid args `dir` for command `search_files`')));

    expect(screen.queryByText('搜索中，请耐心等待...')).not.toBeInTheDocument();
    expect(page.entries().map((a) => a.textContent)).toEqual(['/home/a.txt']);
    expect(dimmed(page.entries()[0])).toBe(false);
    expect(screen.queryByText(/invalid args/)).not.toBeInTheDocument();
    expect(consoleError).toHaveBeenCalledWith('invalid args `dir` for command `search_files`');
  });
});

describe('folder chooser', () => {
  it.each([
    ['a cancelled chooser', () => Promise.resolve(null)],
    ['a list of paths', () => Promise.resolve(['/a', '/b'])],
    ['a failed chooser', () => Promise.reject(new Error('no window'))],
  ])('changes nothing for %s', async (_, answer) => {
    const page = renderPage();
    page.bridge.dialog.mockImplementationOnce(answer);
    await page.user.click(page.folderButton());
    await act(async () => undefined);
    expect(page.bridge.dialog).toHaveBeenCalledExactlyOnceWith({ directory: true });
    expect(page.folderLine().textContent).toBe(`${folderLabel}/home`);
    expect(page.bridge.invoke).not.toHaveBeenCalled();
  });

  it('shows the chosen folder exactly and searches under it', async () => {
    const page = renderPage();
    const chosen = ' /tmp/two  spaces/ ';
    page.bridge.dialog.mockResolvedValueOnce(chosen);
    await page.user.click(page.folderButton());
    await waitFor(() => expect(page.folderLine().textContent).toBe(folderLabel + chosen));
    await page.user.click(page.searchButton());
    expect(page.bridge.invoke).toHaveBeenCalledWith({ command: 'search_files', args: { name: '', dir: chosen } });
  });
});

describe('result entries', () => {
  it('open the file chooser at their path, never navigate and leave the folder as it is', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt', '/home/me/b c.txt']);
    page.bridge.dialog.mockResolvedValueOnce('/home/other/file.txt');
    const clicks: MouseEvent[] = [];
    document.addEventListener('click', (e) => clicks.push(e));

    await page.user.click(screen.getByText('/home/me/b c.txt'));
    await act(async () => undefined);

    expect(page.bridge.dialog).toHaveBeenCalledExactlyOnceWith({ defaultPath: '/home/me/b c.txt' });
    expect(clicks.at(-1)!.defaultPrevented).toBe(true);
    expect(page.folderLine().textContent).toBe(`${folderLabel}/home`);
    expect(page.bridge.invoke).toHaveBeenCalledTimes(1);
  });
});

describe('the form', () => {
  it('starts a search on Enter in the field without opening the folder chooser', async () => {
    const page = renderPage();
    await page.user.type(page.field(), 'notes{Enter}');
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: 'notes', dir: '/home' } });
    expect(page.bridge.dialog).not.toHaveBeenCalled();
  });

  it('is never submitted, by Enter or by either button', async () => {
    const page = renderPage();
    page.bridge.invoke.mockResolvedValue([]);
    const submits = vi.fn((e: Event) => e.preventDefault());
    page.container.querySelector('form')!.addEventListener('submit', submits);
    await page.user.type(page.field(), 'a{Enter}');
    await page.user.click(page.searchButton());
    await act(async () => undefined);
    await page.user.click(page.folderButton());
    expect(submits).not.toHaveBeenCalled();
  });
});
