// Tells the shell what a right click lands on, so that its context menu can offer the result items:
// the result entries have no address that the web view could report itself. The page itself is left
// alone: the event goes on, and nothing is shown or changed.

interface TargetHandler {
  postMessage(message: { path?: string }): unknown;
}

function targetHandler(): TargetHandler | undefined {
  const handlers = (window.webkit as { messageHandlers?: { contextMenu?: TargetHandler } } | undefined)
    ?.messageHandlers;
  return handlers?.contextMenu;
}

// Where a menu asked for from the keyboard (Shift+F10, the Menu key) applies: the focused result
// entry, with its box in the window's coordinates, or null. The web view shows no menu for those
// keys; the shell asks the page through `pathmoleMenuTarget` and shows the entry's menu itself.
export interface MenuTarget {
  path: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export function menuTarget(root: Document = document): MenuTarget | null {
  const focused = root.activeElement;
  if (!(focused instanceof HTMLElement) || !focused.matches('a.link')) return null;
  const box = focused.getBoundingClientRect();
  return { path: focused.textContent ?? '', x: box.left, y: box.top, width: box.width, height: box.height };
}

declare global {
  interface Window {
    pathmoleMenuTarget?: () => MenuTarget | null;
  }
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
  const view = root.defaultView;
  if (view) view.pathmoleMenuTarget = () => menuTarget(root);
  return () => {
    root.removeEventListener('contextmenu', report, true);
    if (view) delete view.pathmoleMenuTarget;
  };
}
