// Tells the shell what a right click lands on, so that its context menu can offer the result items:
// the result entries have no address that the web view could report itself. The page itself is left
// alone: the event goes on, and nothing is shown or changed. And asks the shell for a result entry's
// menu when a menu key comes to the entry.

interface TargetHandler {
  postMessage(message: { path?: string }): unknown;
}

function targetHandler(): TargetHandler | undefined {
  const handlers = (window.webkit as { messageHandlers?: { contextMenu?: TargetHandler } } | undefined)
    ?.messageHandlers;
  return handlers?.contextMenu;
}

// The result entry that a menu key came to, with its box in the window's coordinates: where the
// shell shows the entry's menu.
export interface MenuCall {
  path: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

interface MenuHandler {
  postMessage(message: MenuCall): unknown;
}

function menuHandler(): MenuHandler | undefined {
  const handlers = (window.webkit as { messageHandlers?: { resultMenu?: MenuHandler } } | undefined)
    ?.messageHandlers;
  return handlers?.resultMenu;
}

// The keyboard's menu keys: the Menu key, and Shift+F10.
function isMenuKey(event: KeyboardEvent): boolean {
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  return event.shiftKey ? event.key === 'F10' : event.key === 'ContextMenu';
}

// Asks the shell for the result menu when a menu key comes to a result entry. The web view shows
// no menu for these keys; the shell hands them to the page alone, in order with every key before
// them, so the menu is for the entry that those keys left focused. Returns the function that
// stops asking.
export function askResultMenuByKey(root: Document = document): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.isComposing || !isMenuKey(event)) return;
    const entry = event.target instanceof HTMLElement && event.target.matches('a.link') ? event.target : null;
    if (!entry) return;
    event.preventDefault();
    const box = entry.getBoundingClientRect();
    try {
      menuHandler()?.postMessage({
        path: entry.textContent ?? '',
        x: box.left,
        y: box.top,
        width: box.width,
        height: box.height,
      });
    } catch {
      // Outside the shell there is no menu to show.
    }
  };
  root.addEventListener('keydown', onKey, true);
  return () => root.removeEventListener('keydown', onKey, true);
}

// Reports every right click on `root`: `{path}` on a result entry, `{}` anywhere else, so a report
// never lingers from an earlier click. Returns the function that stops reporting.
export function reportContextTargets(root: Document = document): () => void {
  const report = (event: MouseEvent) => {
    const entry = event.target instanceof Element ? event.target.closest('a.link') : null;
    const message = entry ? { path: entry.textContent ?? '' } : {};
    try {
      targetHandler()?.postMessage(message);
    } catch {
      // Outside the shell there is no menu to tell.
    }
  };
  // Capturing, so that no handler of the page can stop the report.
  root.addEventListener('contextmenu', report, true);
  return () => root.removeEventListener('contextmenu', report, true);
}
