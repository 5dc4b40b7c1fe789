import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import type { ChangeEvent, KeyboardEvent, MouseEvent } from 'react';
import { Form } from 'antd';
import { invoke, openFileDialog, openFolderDialog } from './bridge';
import type { DialogAnswer } from './bridge';
import { BusyOverlay, BusyWarmup } from './BusyOverlay';
import { ENTRY_GAP, ResultList } from './ResultList';

// The folder under which the users' home folders live on the platform this page was built on.
declare const __HOME_ROOT__: string;

// A dialog's answer becomes the folder only when it is a path; anything else the shell might
// answer changes nothing.
function chosenPath(answer: unknown): string | null {
  return typeof answer === 'string' ? answer : null;
}

// The whole page: choose a folder, type a fragment of a file name, search, list the paths found.
export function SearchPage() {
  const [fragment, setFragment] = useState('');
  const [folder, setFolder] = useState<string>(__HOME_ROOT__);
  const [results, setResults] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  // Counts the replies shown; it keys the entry list, so that each reply starts a list of its own
  // (the heights measured for one list say nothing about another's entries).
  const [replyCount, setReplyCount] = useState(0);
  // Set while a search runs, so that Enter pressed again before the page has re-rendered is ignored.
  const searching = useRef(false);
  const content = useRef<HTMLDivElement>(null);
  // The height of a one-line entry with its gap, from the page's line height until one is measured.
  const entrySize = useRef(22 + ENTRY_GAP);

  useLayoutEffect(() => {
    // The entries take the kit's text style, which starts at the busy wrapper's content.
    const inner = content.current!.querySelector('.ant-spin-container') ?? content.current!;
    const lineHeight = parseFloat(getComputedStyle(inner).lineHeight);
    if (lineHeight > 0) entrySize.current = lineHeight + ENTRY_GAP;
  }, []);

  const search = async () => {
    // A second search while one runs would end the busy state with the first reply: the page only
    // starts a search when none is running (the overlay keeps the buttons from being clicked then).
    if (searching.current) return;
    searching.current = true;
    setBusy(true);
    try {
      const reply = await invoke<unknown>('search_files', { name: fragment, dir: folder });
      if (!Array.isArray(reply)) throw new Error('search_files replied with something other than a list');
      setResults(reply as string[]);
      setReplyCount((count) => count + 1);
    } catch (e) {
      // The page has no error text of its own; the previous entries stay.
      console.error(e);
    } finally {
      searching.current = false;
      setBusy(false);
    }
  };

  // A failed or cancelled dialog leaves the page as it was.
  const chooseFolder = async (open: () => Promise<DialogAnswer>) => {
    try {
      const path = chosenPath(await open());
      if (path !== null) setFolder(path);
    } catch {
      // Nothing to show: the page is simply unchanged.
    }
  };

  const onFolderClick = (e: MouseEvent<HTMLButtonElement>) => {
    // The button is a submit button; the form must never submit.
    e.preventDefault();
    void chooseFolder(openFolderDialog);
  };

  const onSearchClick = (e: MouseEvent<HTMLButtonElement>) => {
    e.preventDefault();
    void search();
  };

  const onFieldKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    // Enter searches; without this the browser's implicit submission would click the folder button.
    // Enter that ends an input-method composition only confirms the composed text.
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void search();
  };

  // One handler shared by every entry, so a long list costs no closure per row. The click opens the
  // file chooser at the entry's path; the search folder stays as it is.
  const onResultClick = useCallback((e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    const path = e.currentTarget.textContent ?? '';
    void openFileDialog(path).catch(() => undefined);
  }, []);

  const onMeasured = useCallback((size: number) => {
    entrySize.current = size;
  }, []);

  return (
    <>
      <div className="container" ref={content}>
        <BusyOverlay busy={busy} tip="搜索中，请耐心等待...">
          <h1>寻找文件</h1>
          <Form name="basic" autoComplete="off" layout="horizontal">
            <Form.Item name="directory">
              <button style={{ marginLeft: 5 }} onClick={onFolderClick}>
                打开目录
              </button>
              <div>选择的文件夹(可不选): {folder}</div>
            </Form.Item>
            <Form.Item
              name="username"
              rules={[{ required: true, message: '请输入文件名!' }]}
              validateTrigger="onChange"
            >
              <input
                id="greet-input"
                placeholder="输入文件名"
                autoFocus
                onChange={(e: ChangeEvent<HTMLInputElement>) => setFragment(e.target.value)}
                onKeyDown={onFieldKeyDown}
              />
            </Form.Item>
            <Form.Item>
              <button type="submit" style={{ marginLeft: 5 }} onClick={onSearchClick}>
                搜索
              </button>
            </Form.Item>
          </Form>
          {results.length > 0 && (
            <ResultList
              key={replyCount}
              paths={results}
              onEntryClick={onResultClick}
              estimate={entrySize.current}
              onMeasured={onMeasured}
            />
          )}
        </BusyOverlay>
      </div>
      <BusyWarmup />
    </>
  );
}
