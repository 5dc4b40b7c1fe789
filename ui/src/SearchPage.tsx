import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ChangeEvent, FocusEvent, KeyboardEvent, MouseEvent } from 'react';
import { Form } from 'antd';
import { invoke, openFileDialog, openFolderDialog, stoppedText } from './bridge';
import type { DialogAnswer } from './bridge';
import { BusyOverlay, BusyWarmup } from './BusyOverlay';
import { ENTRY_GAP, KEY_FOCUS, ResultList } from './ResultList';
import type { ResultListControl } from './ResultList';

// The folder under which the users' home folders live on the platform this page was built on.
declare const __HOME_ROOT__: string;

// A dialog's answer becomes the folder only when it is a path; anything else the shell might
// answer changes nothing.
function chosenPath(answer: unknown): string | null {
  return typeof answer === 'string' ? answer : null;
}

// What the status line says after a search that found `count` files; the count is grouped by
// thousands with commas whatever the system's language.
export function foundText(count: number): string {
  if (count === 0) return '没有找到文件';
  return `找到 ${String(count).replace(/\B(?=(\d{3})+$)/g, ',')} 个文件`;
}

// The page's tab stops in order: its controls and the result list's one stop.
function tabStops(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>('button, input, [tabindex]')).filter(
    (element) => element.tabIndex >= 0 && !element.matches(':disabled') && !element.closest('[aria-hidden="true"]'),
  );
}

// The whole page: choose a folder, type a fragment of a file name, search, list the paths found.
export function SearchPage() {
  const [fragment, setFragment] = useState('');
  const [folder, setFolder] = useState<string>(__HOME_ROOT__);
  const [results, setResults] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  // How many files the last successful search found; null until a search has ended.
  const [found, setFound] = useState<number | null>(null);
  // Counts the replies shown; it keys the entry list, so that each reply starts a list of its own
  // (the heights measured for one list say nothing about another's entries).
  const [replyCount, setReplyCount] = useState(0);
  // Set while a search runs, so that Enter pressed again before the page has re-rendered is ignored.
  const searching = useRef(false);
  // The running search's stop, and what had the focus when it started (it gets it back on a stop).
  const running = useRef<{ stop: AbortController; focused: Element | null } | null>(null);
  const content = useRef<HTMLDivElement>(null);
  // The height of a one-line entry with its gap, from the page's line height until one is measured.
  const entrySize = useRef(22 + ENTRY_GAP);
  const resultList = useRef<ResultListControl>(null);

  useLayoutEffect(() => {
    // The entries take the kit's text style, which starts at the busy wrapper's content.
    const inner = content.current!.querySelector('.ant-spin-container') ?? content.current!;
    const lineHeight = parseFloat(getComputedStyle(inner).lineHeight);
    if (lineHeight > 0) entrySize.current = lineHeight + ENTRY_GAP;
  }, []);

  // Select All outside the field (Edit > Select All, Ctrl+A, the context menu's item) selects the
  // result list alone, so that a copy gives the paths without the heading and the controls' labels.
  // The web view asks the page first with a cancellable selectstart: at the body for a Select All of
  // the page, at the field for one inside it (left alone). A press of the main button asks too, at
  // what it lands on, which can be the body: a selectstart while that button is held is the
  // pointer's. The other buttons start no selection, and the release of a right press goes to the
  // context menu that it opens, not to the page. While a search runs the content takes no
  // selection, and Select All is left to the web view, which then selects none of it.
  useEffect(() => {
    let held = false;
    const onMouse = (event: globalThis.MouseEvent) => {
      held = (event.buttons & 1) !== 0;
    };
    const onSelectStart = (event: Event) => {
      if (event.target !== document.body || held || searching.current) return;
      event.preventDefault();
      if (resultList.current) resultList.current.selectAll();
      else document.getSelection()?.removeAllRanges();
    };
    const events = ['mousedown', 'mousemove', 'mouseup'] as const;
    for (const name of events) window.addEventListener(name, onMouse, { capture: true, passive: true });
    document.addEventListener('selectstart', onSelectStart);
    return () => {
      for (const name of events) window.removeEventListener(name, onMouse, { capture: true });
      document.removeEventListener('selectstart', onSelectStart);
    };
  }, []);

  // Tab goes round the page: from its last stop to its first, and Shift+Tab back, instead of out of
  // the web view, from where the window's other widgets never give the focus back to the page. With
  // the focus on no stop (after a click on text), Tab goes to the next stop after the click, as the
  // web view's own would. A result entry takes the focus without the browser's scroll into view,
  // which a list taller than the document maps elsewhere: the list brings it into view itself.
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Tab' || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
      const stops = tabStops(content.current!);
      if (stops.length === 0) return;
      const back = event.shiftKey;
      const active = document.activeElement;
      const at = stops.indexOf(active as HTMLElement);
      let to: HTMLElement | undefined;
      if (at >= 0) {
        to = stops[(at + (back ? stops.length - 1 : 1)) % stops.length];
      } else if (!active || active === document.body) {
        const from = document.getSelection()?.anchorNode;
        const follows = (stop: HTMLElement) =>
          !!from && (from.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
        const precedes = (stop: HTMLElement) =>
          !!from && (from.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_PRECEDING) !== 0;
        to = back ? [...stops].reverse().find(precedes) : stops.find(follows);
        to ??= back ? stops[stops.length - 1] : stops[0];
      } else {
        return;
      }
      event.preventDefault();
      to.focus({ ...KEY_FOCUS, preventScroll: to.classList.contains('link') });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const search = async () => {
    // A second search while one runs would end the busy state with the first reply: the page only
    // starts a search when none is running (the overlay keeps the buttons from being clicked then).
    if (searching.current) return;
    searching.current = true;
    const search = { stop: new AbortController(), focused: document.activeElement };
    running.current = search;
    setBusy(true);
    try {
      const reply = await invoke<unknown>('search_files', { name: fragment, dir: folder }, { signal: search.stop.signal });
      if (!Array.isArray(reply)) throw new Error('search_files replied with something other than a list');
      setResults(reply as string[]);
      setFound(reply.length);
      setReplyCount((count) => count + 1);
    } catch (e) {
      // The page has no error text of its own; the previous entries stay. A stop is no failure.
      if (e !== stoppedText) console.error(e);
    } finally {
      // A stopped search has handed the page back already, maybe to the next search.
      if (running.current === search) {
        running.current = null;
        searching.current = false;
        setBusy(false);
      }
    }
  };

  // Stops the running search: the overlay goes at once, the previous entries stay as they were,
  // and whatever the search answers later is dropped. The focus goes back to where it was when
  // the search started (the field or the search button), or to the field.
  const stopSearch = useCallback(() => {
    const search = running.current;
    if (!search) return;
    running.current = null;
    searching.current = false;
    search.stop.abort();
    setBusy(false);
    const back = search.focused instanceof HTMLElement && search.focused.isConnected ? search.focused : null;
    (back && back !== document.body ? back : document.getElementById('greet-input'))?.focus();
  }, []);

  // Escape stops a running search, wherever the focus is.
  useEffect(() => {
    if (!busy) return;
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== 'Escape' || event.isComposing) return;
      event.preventDefault();
      stopSearch();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [busy, stopSearch]);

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

  // A field that a click focuses shows no focus ring (the style sheet's rule for the mark); one
  // reached with the keyboard does.
  const onFieldMouseDown = (e: MouseEvent<HTMLInputElement>) => {
    if (document.activeElement !== e.currentTarget) e.currentTarget.dataset.pointerFocus = '';
  };
  const onFieldBlur = (e: FocusEvent<HTMLInputElement>) => {
    delete e.currentTarget.dataset.pointerFocus;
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
        <BusyOverlay busy={busy} tip="搜索中，请耐心等待..." onStop={stopSearch}>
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
                onMouseDown={onFieldMouseDown}
                onBlur={onFieldBlur}
              />
            </Form.Item>
            <Form.Item>
              <button type="submit" style={{ marginLeft: 5 }} onClick={onSearchClick}>
                搜索
              </button>
            </Form.Item>
          </Form>
          {/* Empty until the first search ends, so that the region is in the page before the text
              that a screen reader is to hear arrives in it. Each reply's text comes in an element
              of its own: WebKitGTK tells assistive technology of an element added to a live region
              (children-changed), but of no change to the text of one outside editing, so bare
              text here was never read out. A new element per reply makes a search that finds as
              many files as the last one heard too. */}
          <div className="status" role="status" aria-live="polite">
            {found === null ? null : <div key={replyCount}>{foundText(found)}</div>}
          </div>
          {results.length > 0 && (
            <ResultList
              key={replyCount}
              control={resultList}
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
