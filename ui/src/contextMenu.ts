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
