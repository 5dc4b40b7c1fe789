import { Fragment, useCallback, useMemo, useState } from 'react';
import type { ChangeEvent, KeyboardEvent, MouseEvent } from 'react';
import { Form, Spin } from 'antd';
import { invoke, openFileDialog, openFolderDialog } from './bridge';
import type { DialogAnswer } from './bridge';

// The folder under which the users' home folders live on the platform this page was built on.
declare const __HOME_ROOT__: string;

// A dialog's answer becomes the folder only when it is a single path.
function chosenPath(answer: DialogAnswer): string | null {
  return typeof answer === 'string' ? answer : null;
}

// The whole page: choose a folder, type a fragment of a file name, search, list the paths found.
export function SearchPage() {
  const [fragment, setFragment] = useState('');
  const [folder, setFolder] = useState<string>(__HOME_ROOT__);
  const [results, setResults] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  // Counts the replies shown; it keys the entry list so that each reply mounts a fresh list.
  const [replyCount, setReplyCount] = useState(0);

  const search = async () => {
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

  // The entries are rebuilt only when a reply replaces the list, not on every keystroke or busy change.
  // A fresh key per reply makes React mount the new entries as one insertion: updating a live list
  // in place places each new row on its own, which costs time quadratic in the row count.
  const entries = useMemo(
    () => (
      <Fragment key={replyCount}>
        {results.map((path, index) => (
          <div key={index} style={{ marginTop: 5 }}>
            <a className="link" onClick={onResultClick}>
              {path}
            </a>
          </div>
        ))}
      </Fragment>
    ),
    [results, replyCount, onResultClick],
  );

  return (
    <div className="container">
      <Spin spinning={busy} tip="搜索中，请耐心等待..." delay={0}>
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
        {entries}
      </Spin>
    </div>
  );
}
