import { act, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ENTRY_HEIGHT, LIST_TOP, copySelection, deferred, layOutEntries, renderPage, searchWith } from './test-utils';
import { foundText } from './SearchPage';

const folderLabel = '选择的文件夹(可不选): ';
const required = '请输入文件名!';

// The kit's blur class marks the content dimmed under the busy overlay.
const dimmed = (element: Element) => element.closest('.ant-spin-blur') !== null;

describe('SearchPage at start', () => {
  it('gives the file-name field the focus, so typing goes there at once', async () => {
    const page = renderPage();
    expect(page.field()).toHaveFocus();
    await page.user.keyboard('abc{Enter}');
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: 'abc', dir: '/home' }, id: expect.any(Number) });
  });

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
    // The status line's element is there from the start, empty until a search ends.
    expect(Array.from(content.children, (child) => child.tagName)).toEqual(['H1', 'FORM', 'DIV']);
    expect(content.lastElementChild).toBe(screen.getByRole('status'));
    expect(content.lastElementChild).toBeEmptyDOMElement();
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
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name, dir: '/home' }, id: expect.any(Number) });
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
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: '', dir: '/home' }, id: expect.any(Number) });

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

describe('the status line', () => {
  it.each([
    [0, '没有找到文件'],
    [1, '找到 1 个文件'],
    [999, '找到 999 个文件'],
    [1000, '找到 1,000 个文件'],
    [1234, '找到 1,234 个文件'],
    [100_000, '找到 100,000 个文件'],
    [1_000_000, '找到 1,000,000 个文件'],
  ])('reads, for %i files, %s', (count, text) => {
    expect(foundText(count)).toBe(text);
  });

  it('is empty before the first search, then tells how many files each search found, or none', async () => {
    const page = renderPage();
    const status = screen.getByRole('status');
    expect(status).toHaveAttribute('aria-live', 'polite');
    expect(status).toBeEmptyDOMElement();
    // The folder line's text, not an alert.
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();

    await searchWith(page, ['/home/a.txt']);
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 1 个文件$/);
    await searchWith(page, Array.from({ length: 1234 }, (_, i) => `/home/f${i}.txt`));
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 1,234 个文件$/);
    await searchWith(page, []);
    expect(screen.getByRole('status')).toHaveTextContent(/^没有找到文件$/);
    expect(page.entries()).toHaveLength(0);
    // Each reply's line is an element added to the region (WebKitGTK tells a screen reader of
    // added elements, not of changed text), the same text again too, so that it is read again.
    const said = screen.getByRole('status').firstElementChild;
    expect(said).toHaveTextContent(/^没有找到文件$/);
    await searchWith(page, []);
    expect(screen.getByRole('status')).toHaveTextContent(/^没有找到文件$/);
    expect(screen.getByRole('status').firstElementChild).toHaveTextContent(/^没有找到文件$/);
    expect(screen.getByRole('status').firstElementChild).not.toBe(said);
    // Between the form and the list.
    await searchWith(page, ['/home/b.txt']);
    const status2 = screen.getByRole('status');
    expect(status2.previousElementSibling!.tagName).toBe('FORM');
    expect(status2.nextElementSibling).toContainElement(page.entries()[0]);
  });

  it('keeps the last search\'s line, dimmed, while a search runs, and after a failed one', async () => {
    const page = renderPage();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await searchWith(page, ['/home/a.txt', '/home/b.txt']);

    const reply = deferred();
    page.bridge.invoke.mockReturnValueOnce(reply.promise);
    await page.user.click(page.searchButton());
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 2 个文件$/);
    expect(dimmed(screen.getByRole('status'))).toBe(true);
    await act(async () => reply.reject('walk failed'));
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 2 个文件$/);
    expect(dimmed(screen.getByRole('status'))).toBe(false);

    await searchWith(page, []);
    expect(screen.getByRole('status')).toHaveTextContent(/^没有找到文件$/);
  });

  it('stays empty when the first search fails', async () => {
    const page = renderPage();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    page.bridge.invoke.mockRejectedValueOnce('walk failed');
    await page.user.click(page.searchButton());
    await act(async () => undefined);
    expect(page.container.querySelector('[aria-busy="true"]')).toBeNull();
    expect(screen.getByRole('status')).toBeEmptyDOMElement();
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
    expect(page.bridge.invoke).toHaveBeenCalledWith({ command: 'search_files', args: { name: '', dir: chosen }, id: expect.any(Number) });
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
    expect(page.bridge.invoke).toHaveBeenCalledExactlyOnceWith({ command: 'search_files', args: { name: 'notes', dir: '/home' }, id: expect.any(Number) });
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

describe('while a search runs', () => {
  it('shows the overlay in the commit that starts the search, and ignores Enter until the reply', async () => {
    const page = renderPage();
    const first = deferred();
    page.bridge.invoke.mockReturnValueOnce(first.promise);
    await page.user.type(page.field(), 'a{Enter}');
    expect(page.container.querySelector('[aria-busy="true"]')).toHaveTextContent('搜索中，请耐心等待...');
    expect(page.container.querySelector('.ant-spin-container')).toHaveClass('ant-spin-blur');

    // Enter again, and the search button through the keyboard: neither starts a second search.
    await page.user.keyboard('b{Enter}');
    page.searchButton().focus();
    await page.user.keyboard('{Enter}');
    expect(page.bridge.invoke).toHaveBeenCalledTimes(1);
    expect(page.container.querySelector('[aria-busy="true"]')).not.toBeNull();

    await act(async () => first.resolve(['/home/a.txt']));
    expect(page.container.querySelector('[aria-busy="true"]')).toBeNull();
    expect(page.container.querySelector('.ant-spin-container')).not.toHaveClass('ant-spin-blur');
    expect(page.entries().map((a) => a.textContent)).toEqual(['/home/a.txt']);

    // Once the reply is in, Enter searches again, with the field as it stands.
    page.field().focus();
    await page.user.keyboard('{Enter}');
    expect(page.bridge.invoke).toHaveBeenLastCalledWith({ command: 'search_files', args: { name: 'ab', dir: '/home' }, id: expect.any(Number) });
  });

  it('searches again after a failed search', async () => {
    const page = renderPage();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    page.bridge.invoke.mockRejectedValueOnce('walk failed');
    await page.user.type(page.field(), '{Enter}');
    await act(async () => undefined);
    await page.user.keyboard('{Enter}');
    expect(page.bridge.invoke).toHaveBeenCalledTimes(2);
  });
});

// 10,000 paths in 100 folders.
const many = Array.from({ length: 10_000 }, (_, i) => `/home/d${Math.floor(i / 100)}/file${i}.txt`);
const text = (a: Element) => a.textContent;

describe('a long result list', () => {
  it('has only the entries in and near the window in the document, in order, each a div and link', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    const shown = page.entries();
    expect(shown.length).toBeGreaterThan(innerHeight / (ENTRY_HEIGHT + 5));
    expect(shown.length).toBeLessThan(200);
    expect(shown.map(text)).toEqual(many.slice(0, shown.length));
    // A list item that knows its place in the whole list, holding a link: the first entry is the
    // list's tab stop.
    shown.forEach((a, i) => {
      expect(a.outerHTML).toBe(`<a class="link" role="link" tabindex="${i ? -1 : 0}">${a.textContent}</a>`);
      expect(a.parentElement!.outerHTML).toBe(
        `<div role="listitem" aria-setsize="10000" aria-posinset="${i + 1}" style="margin-top: 5px;">${a.outerHTML}</div>`,
      );
    });
    // The list is as tall as all its entries: each 22 px high and 5 px below the one before.
    const list = shown[0].parentElement!.parentElement!;
    const heights = Array.from(list.children, (child) =>
      child.firstElementChild ? ENTRY_HEIGHT + 5 : parseFloat((child as HTMLElement).style.height),
    );
    expect(heights.reduce((sum, height) => sum + height, 0) - 5).toBe(10_000 * 27 - 5);
  });

  it.each([
    ['the middle', LIST_TOP + 5000 * 27, 5000],
    ['the end', LIST_TOP + 10_000 * 27 - 768, 9971],
  ])('shows the entries at %s once scrolled there', async (_, offset, firstInView) => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    await act(async () => window.scrollTo(0, offset));
    // The current entry, the first, stays in the document; then those at the window.
    const [current, ...shown] = page.entries().map(text);
    expect(current).toBe(many[0]);
    const first = many.indexOf(shown[0]!);
    expect(shown).toEqual(many.slice(first, first + shown.length));
    expect(shown).toContain(many[firstInView]);
    expect(shown).toContain(many[Math.min(firstInView + 27, 9999)]);
    expect(shown.length).toBeLessThan(200);
    // Between the first entry and the list's window a spacer as tall as the entries it stands for.
    const list = page.entries()[0].parentElement!.parentElement!;
    expect((list.children[1] as HTMLElement).style.height).toBe(`${(first - 1) * 27}px`);
    await act(async () => window.scrollTo(0, 0));
  });

  it('copies every path, one per line and in order, when everything is selected', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    await act(async () => window.scrollTo(0, LIST_TOP + 4000 * 27));
    act(() => {
      document.getSelection()!.selectAllChildren(page.container.querySelector('.container')!);
    });
    const copied = copySelection()!.split('\n');
    // The page's own text before the list comes first (jsdom's selection text has no line breaks).
    expect(copied[0]).toBe('寻找文件打开目录选择的文件夹(可不选): /home搜索找到 10,000 个文件');
    expect(copied.slice(1)).toEqual(many);
    await act(async () => window.scrollTo(0, 0));
  });

  it('copies a selection from one entry to another far below it, after scrolling between them', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    const selection = document.getSelection()!;
    const from = screen.getByText(many[3]).firstChild!;
    // jsdom does not tell the page of selection changes, as a browser does.
    act(() => {
      selection.setBaseAndExtent(from, 9, from, 12);
      document.dispatchEvent(new Event('selectionchange'));
    });
    await act(async () => window.scrollTo(0, LIST_TOP + 7000 * 27));
    // The entry that holds the selection's start stays in the document, where it belongs.
    expect(screen.getByText(many[3])).toBeInTheDocument();
    const to = screen.getByText(many[7010]).firstChild!;
    act(() => {
      selection.extend(to, 10);
      document.dispatchEvent(new Event('selectionchange'));
    });
    const copied = copySelection()!.split('\n');
    expect(copied[0]).toBe('file3.txt');
    expect(copied.slice(1, -1)).toEqual(many.slice(4, 7010));
    expect(copied.at(-1)).toBe('/home/d70/');
    await act(async () => window.scrollTo(0, 0));
  });

  it('leaves a selection within the rendered entries to the browser', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    const [a, , c] = page.entries();
    act(() => document.getSelection()!.setBaseAndExtent(a.firstChild!, 2, c.firstChild!, 4));
    expect(copySelection()).toBeNull();
  });
});

// What the web view does first for Select All (Edit > Select All, Ctrl+A): a cancellable
// selectstart at the body, or at the field when the selection is in it. True when the page cancelled it.
function askSelectAll(target: Element): boolean {
  const event = new Event('selectstart', { bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

describe('Select All', () => {
  it.each([
    ['rendered in full', ['/home/x.txt', '/home/ lead/y  z.txt ', '/home/a/b.txt'], 0],
    ['scrolled to its middle, most entries left out', many, LIST_TOP + 5000 * 27],
  ])('selects the result list alone, so that a copy is the paths, one per line: a list %s', async (_, paths, scroll) => {
    if (paths.length > 100) layOutEntries();
    const page = renderPage();
    await searchWith(page, paths);
    await act(async () => window.scrollTo(0, scroll));
    act(() => {
      document.getSelection()!.collapse(screen.getByRole('heading').firstChild, 1);
    });
    expect(askSelectAll(document.body)).toBe(true);
    expect(copySelection()).toBe(paths.join('\n'));
    // The entries that the selection's ends now keep rendered do not move the ends.
    act(() => document.dispatchEvent(new Event('selectionchange')));
    expect(copySelection()).toBe(paths.join('\n'));
    await act(async () => window.scrollTo(0, 0));
  });

  it('leaves Select All in the field, and a mouse press, to the browser', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt']);
    await page.user.type(page.field(), 'abc');
    expect(askSelectAll(page.field())).toBe(false);

    // A press on the page's margin asks at the body too: that starts a selection by the pointer.
    const press = (type: string, buttons: number) =>
      document.body.dispatchEvent(new MouseEvent(type, { bubbles: true, buttons }));
    press('mousedown', 1);
    expect(askSelectAll(document.body)).toBe(false);
    press('mouseup', 0);
    expect(askSelectAll(document.body)).toBe(true);
    // A right press opens a context menu, which takes its release; the menu's Select All is one.
    press('mousedown', 2);
    expect(askSelectAll(document.body)).toBe(true);
  });

  it('selects nothing of the dimmed content while a search runs', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt']);
    page.bridge.invoke.mockReturnValueOnce(deferred().promise);
    await page.user.click(page.searchButton());
    act(() => document.getSelection()!.removeAllRanges());
    // Left to the browser, which selects no text that takes no selection.
    expect(askSelectAll(document.body)).toBe(false);
    expect(document.getSelection()!.rangeCount).toBe(0);
  });

  it('selects nothing while there is no list', async () => {
    const page = renderPage();
    const heading = screen.getByRole('heading');
    const selectHeading = () =>
      act(() => {
        document.getSelection()!.selectAllChildren(heading);
      });
    selectHeading();
    expect(askSelectAll(document.body)).toBe(true);
    expect(document.getSelection()!.rangeCount).toBe(0);

    await searchWith(page, []);
    selectHeading();
    expect(askSelectAll(document.body)).toBe(true);
    expect(document.getSelection()!.rangeCount).toBe(0);
  });
});

describe('the whole job by keyboard', () => {
  const three = ['/home/a b.txt', '/home/c/d.md', '/home/e.log'];

  it('lists the entries as links in a list, each item telling its place in the whole list', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    const list = screen.getByRole('list');
    const items = screen.getAllByRole('listitem');
    expect(items.length).toBeLessThan(200);
    items.forEach((item, i) => {
      expect(item.parentElement).toBe(list);
      expect(item).toHaveAttribute('aria-setsize', '10000');
      expect(item).toHaveAttribute('aria-posinset', String(i + 1));
    });
    expect(screen.getAllByRole('link').map((a) => a.textContent)).toEqual(many.slice(0, items.length));
    // Scrolled to the middle, an item still says which of the 10,000 it is.
    await act(async () => window.scrollTo(0, LIST_TOP + 5000 * 27));
    const item = screen.getByRole('link', { name: many[5000] }).parentElement!;
    expect(item).toHaveAttribute('aria-posinset', '5001');
    expect(item).toHaveAttribute('aria-setsize', '10000');
    await act(async () => window.scrollTo(0, 0));
  });

  it('makes the list one tab stop after the search button, and Tab goes round the page', async () => {
    const page = renderPage();
    await searchWith(page, three);
    const link = (i: number) => screen.getByRole('link', { name: three[i] });
    expect(three.map((_, i) => link(i).tabIndex)).toEqual([0, -1, -1]);

    page.field().focus();
    const forward = [page.searchButton(), link(0), page.folderButton(), page.field(), page.searchButton()];
    for (const stop of forward) {
      await page.user.tab();
      expect(stop).toHaveFocus();
    }
    const backward = [page.field(), page.folderButton(), link(0), page.searchButton()];
    for (const stop of backward) {
      await page.user.tab({ shift: true });
      expect(stop).toHaveFocus();
    }

    // The stop stays on the entry moved to: Tab leaves it and comes back to it.
    link(0).focus();
    await page.user.keyboard('{ArrowDown}{ArrowDown}');
    expect(link(2)).toHaveFocus();
    expect(three.map((_, i) => link(i).tabIndex)).toEqual([-1, -1, 0]);
    await page.user.tab({ shift: true });
    expect(page.searchButton()).toHaveFocus();
    await page.user.tab();
    expect(link(2)).toHaveFocus();

    // A new reply starts at its first entry again.
    await searchWith(page, [...three].reverse());
    expect(screen.getAllByRole('link').map((a) => a.tabIndex)).toEqual([0, -1, -1]);
  });

  it('marks the field focused by a click, which the style sheet gives no ring, and not by Tab', async () => {
    const page = renderPage();
    page.field().blur();
    await page.user.click(page.field());
    expect(page.field()).toHaveFocus();
    expect(page.field()).toHaveAttribute('data-pointer-focus');
    // A click in the field that has the focus already changes nothing; leaving it clears the mark.
    await page.user.click(page.field());
    await page.user.tab();
    expect(page.field()).not.toHaveAttribute('data-pointer-focus');
    await page.user.tab({ shift: true });
    expect(page.field()).toHaveFocus();
    expect(page.field()).not.toHaveAttribute('data-pointer-focus');
  });

  it('goes round without a list too, and from a click on text to the next stop after it', async () => {
    const page = renderPage();
    page.searchButton().focus();
    await page.user.tab();
    expect(page.folderButton()).toHaveFocus();
    await page.user.tab({ shift: true });
    expect(page.searchButton()).toHaveFocus();

    // A click on the folder line leaves the focus on nothing and a caret in the line.
    page.searchButton().blur();
    getSelection()!.collapse(page.folderLine().firstChild, 2);
    await page.user.tab();
    expect(page.field()).toHaveFocus();
    page.field().blur();
    getSelection()!.collapse(page.folderLine().firstChild, 2);
    await page.user.tab({ shift: true });
    expect(page.folderButton()).toHaveFocus();
  });

  // Makes entry `index` of `many` the current one as a click would: with the window where it shows
  // the entry, the entry takes the focus.
  async function focusEntry(page: ReturnType<typeof renderPage>, index: number) {
    await act(async () => window.scrollTo(0, Math.max(LIST_TOP + 27 * index - 300, 0)));
    const link = page.entries().find((a) => a.textContent === many[index])!;
    await act(async () => link.focus());
    expect(document.activeElement).toBe(link);
  }

  it.each([
    ['Down', '{ArrowDown}', 0, 1],
    ['Down at the last entry', '{ArrowDown}', 9999, 9999],
    ['Up', '{ArrowUp}', 5, 4],
    ['Up at the first entry', '{ArrowUp}', 0, 0],
    ['End', '{End}', 0, 9999],
    ['Home', '{Home}', 9999, 0],
    // A window of 768 px holds 28 entries of 27 px: a page moves by the window less the entry.
    ['PageDown', '{PageDown}', 0, 27],
    ['PageUp', '{PageUp}', 100, 73],
    ['PageUp near the top', '{PageUp}', 3, 0],
    ['Down twice', '{ArrowDown}{ArrowDown}', 40, 42],
  ])('moves the focus by %s, the entry moved to in the window', async (_, keys, from, to) => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    await focusEntry(page, from);

    await page.user.keyboard(keys);
    const focused = document.activeElement as HTMLElement;
    expect(focused).toHaveClass('link');
    expect(focused.textContent).toBe(many[to]);
    expect(focused.tabIndex).toBe(0);
    expect(page.entries().filter((a) => a.tabIndex === 0)).toEqual([focused]);
    // Whole in the window: entry i's text is at LIST_TOP + 27 i in the document.
    const top = LIST_TOP + 27 * to;
    expect(top).toBeGreaterThanOrEqual(window.scrollY);
    expect(top + ENTRY_HEIGHT).toBeLessThanOrEqual(window.scrollY + innerHeight);
  });

  // The web view hands the page each key as it comes; on a busy machine several come before the
  // page has had any time between them. Each acts from the entry that the one before moved to:
  // nothing the page does later (a render, a scroll event, a measurement) decides where a key goes.
  it('acts from the entry each key of a burst finds current, with no time between the keys', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    await focusEntry(page, 0);
    const burst: [string, number][] = [
      ['ArrowDown', 1],
      ['ArrowDown', 2],
      ['PageDown', 29],
      ['ArrowUp', 28],
      ['End', 9999],
      ['PageUp', 9972],
      ['ArrowUp', 9971],
      ['Home', 0],
      ['PageDown', 27],
      ['ArrowDown', 28],
    ];
    const landed: string[] = [];
    // Outside act(), whose end would carry out the page's deferred work between the keys: React
    // runs it on its own schedule, as in the web view.
    const environment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = environment.IS_REACT_ACT_ENVIRONMENT;
    environment.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      for (const [key] of burst) {
        document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        landed.push(document.activeElement!.textContent!);
      }
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    } finally {
      environment.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
    expect(landed).toEqual(burst.map(([, index]) => many[index]));
    expect(page.bridge.dialog).toHaveBeenCalledExactlyOnceWith({ defaultPath: many[28] });
    await act(async () => undefined);
    expect(document.activeElement).toHaveTextContent(many[28]);
    expect(page.entries().filter((a) => a.tabIndex === 0)).toEqual([document.activeElement]);
  });

  it('keeps the current entry in the document wherever the window is', async () => {
    layOutEntries();
    const page = renderPage();
    await searchWith(page, many);
    await focusEntry(page, 0);
    await page.user.keyboard('{End}');
    await act(async () => window.scrollTo(0, LIST_TOP + 5000 * 27));
    const last = page.entries().at(-1)!;
    expect(last).toHaveTextContent(many[9999]);
    expect(last).toHaveFocus();
    expect(last.tabIndex).toBe(0);
    await act(async () => window.scrollTo(0, 0));
    expect(page.entries().at(-1)).toBe(last);
    expect(last).toHaveFocus();
    expect(page.entries()[0]).toHaveAttribute('tabindex', '-1');
  });

  it.each([
    ['Enter', '{Enter}'],
    ['Space', ' '],
  ])('opens the file chooser at the entry with %s, as a click does', async (_, key) => {
    const page = renderPage();
    await searchWith(page, three);
    screen.getByRole('link', { name: three[1] }).focus();
    await page.user.keyboard(key);
    expect(page.bridge.dialog).toHaveBeenCalledExactlyOnceWith({ defaultPath: three[1] });
    // Neither key scrolled the page.
    expect(window.scrollY).toBe(0);
  });

  it('opens nothing with Enter while a search runs, as a click cannot either', async () => {
    const page = renderPage();
    await searchWith(page, three);
    await page.user.click(page.searchButton());
    expect(dimmed(page.entries()[0])).toBe(true);
    // The kit's style, which jsdom does not load: the dimmed content takes no pointer.
    const style = document.createElement('style');
    style.textContent = '.ant-spin-blur { pointer-events: none; }';
    document.head.append(style);
    try {
      page.entries()[0].focus();
      await page.user.keyboard('{Enter}');
      expect(page.bridge.dialog).not.toHaveBeenCalled();
    } finally {
      style.remove();
    }
  });

  it('copies the focused entry’s path when nothing is selected, and a selection as before', async () => {
    const page = renderPage();
    await searchWith(page, three);
    const entry = screen.getByRole('link', { name: three[2] });
    entry.focus();
    expect(copySelection()).toBe(three[2]);
    // A caret, as a click leaves, selects nothing either.
    getSelection()!.collapse(entry.firstChild, 3);
    expect(copySelection()).toBe(three[2]);
    // Selected text is the browser's to copy, focused entry or not.
    getSelection()!.selectAllChildren(screen.getByRole('link', { name: three[0] }));
    expect(copySelection()).toBeNull();
    getSelection()!.removeAllRanges();
    // Without a focused entry there is nothing to copy.
    entry.blur();
    expect(copySelection()).toBeNull();
  });
});

describe('stopping a search', () => {
  const tip = '搜索中，请耐心等待...';
  const stopButton = () => screen.queryByRole('button', { name: '停止' });
  // The number the page gave its latest call, by which it stops it.
  const lastCallId = (page: ReturnType<typeof renderPage>) => (page.bridge.invoke.mock.lastCall![0] as { id: number }).id;

  // Starts a search whose reply waits for the test, from the search button or by Enter in the field.
  async function startHeldSearch(page: ReturnType<typeof renderPage>, by: 'button' | 'Enter') {
    const reply = deferred();
    page.bridge.invoke.mockReturnValueOnce(reply.promise);
    if (by === 'button') await page.user.click(page.searchButton());
    else await page.user.type(page.field(), '{Enter}');
    expect(page.container.querySelector('[aria-busy="true"]')).not.toBeNull();
    return reply;
  }

  it('shows a 停止 button under the tip, beside the busy layer, whose own text stays the tip', async () => {
    const page = renderPage();
    await startHeldSearch(page, 'button');
    const layer = page.container.querySelector('[aria-busy="true"]')!;
    expect(layer.querySelector('.ant-spin-text')).toHaveTextContent(new RegExp(`^${tip.replace(/\./g, '\\.')}$`));
    const button = stopButton()!;
    expect(button.tagName).toBe('BUTTON');
    expect(button).toHaveAttribute('type', 'button');
    expect(layer).not.toContainElement(button);
    expect(dimmed(button)).toBe(false);
  });

  it.each([
    ['Escape, focus in the field', 'Enter', async (page: ReturnType<typeof renderPage>) => page.user.keyboard('{Escape}')],
    ['Escape, focus on the search button', 'button', async (page: ReturnType<typeof renderPage>) => page.user.keyboard('{Escape}')],
    ['the 停止 button', 'button', async (page: ReturnType<typeof renderPage>) => page.user.click(stopButton()!)],
    ['the 停止 button by keyboard', 'Enter', async (page: ReturnType<typeof renderPage>) => {
      stopButton()!.focus();
      await page.user.keyboard(' ');
    }],
  ] as const)('by %s takes the overlay away at once and leaves the list, the line and the focus as they were', async (_, by, stop) => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt', '/home/b.txt']);
    const focused = by === 'button' ? page.searchButton() : page.field();
    await startHeldSearch(page, by);
    expect(focused).toHaveFocus();

    await stop(page);
    expect(page.container.querySelector('[aria-busy="true"]')).toBeNull();
    expect(stopButton()).toBeNull();
    expect(page.container.querySelector('.container .ant-spin-blur')).toBeNull();
    expect(page.entries().map((entry) => entry.textContent)).toEqual(['/home/a.txt', '/home/b.txt']);
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 2 个文件$/);
    expect(focused).toHaveFocus();
    // The shell is asked to stop that call, by its number, once.
    expect(page.bridge.cancel).toHaveBeenCalledExactlyOnceWith(lastCallId(page));
  });

  it.each([
    ['a list', (reply: ReturnType<typeof deferred>) => reply.resolve(['/home/late.txt'])],
    ['the stop\'s rejection', (reply: ReturnType<typeof deferred>) => reply.reject('search_files was stopped')],
    ['another failure', (reply: ReturnType<typeof deferred>) => reply.reject('search_files ran out of memory')],
  ])('drops %s that the stopped search answers afterwards, also while the next search runs', async (_, answer) => {
    const page = renderPage();
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await searchWith(page, ['/home/a.txt']);
    const stopped = await startHeldSearch(page, 'button');
    await page.user.keyboard('{Escape}');

    const next = await startHeldSearch(page, 'button');
    await act(async () => answer(stopped));
    // The late answer neither ends the next search's busy state nor touches the list.
    expect(page.container.querySelector('[aria-busy="true"]')).not.toBeNull();
    expect(page.entries().map((entry) => entry.textContent)).toEqual(['/home/a.txt']);
    // Nothing reported but the kit's warnings: a stopped search's end is no failure.
    expect(consoleError.mock.calls.filter(([first]) => !String(first).startsWith('Warning:'))).toEqual([]);

    await act(async () => next.resolve(['/home/next.txt']));
    expect(page.container.querySelector('[aria-busy="true"]')).toBeNull();
    expect(page.entries().map((entry) => entry.textContent)).toEqual(['/home/next.txt']);
    expect(screen.getByRole('status')).toHaveTextContent(/^找到 1 个文件$/);
    expect(page.bridge.cancel).toHaveBeenCalledTimes(1);
  });

  it('leaves Escape alone while no search runs', async () => {
    const page = renderPage();
    await searchWith(page, ['/home/a.txt']);
    await page.user.keyboard('{Escape}');
    expect(page.bridge.cancel).not.toHaveBeenCalled();
    expect(page.entries()).toHaveLength(1);
    expect(page.searchButton()).toHaveFocus();
  });
});
