// Copying a selection out of the result list, of which only some entries are in the document: the
// entries that a selection runs over are known by their index, and the copied text is built from the
// paths themselves, as the web view would have copied the list rendered in full.

// Where a selection boundary lies: before the list, after it, or in an entry at a character offset.
export type ListPoint = { kind: 'before' } | { kind: 'after' } | { kind: 'entry'; index: number; offset: number };

// The rendered entries of a list element are those of its children with an index here; the other
// children are spacers standing for entries that are not rendered.
export type RowIndex = WeakMap<Element, number>;

function directChild(list: Element, node: Node): Node {
  let child = node;
  while (child.parentNode !== list) child = child.parentNode!;
  return child;
}

// A point on a spacer, or between children: at the end of the entry before it, or at the list's start.
function pointBefore(list: Element, rows: RowIndex, paths: readonly string[], child: Node | null): ListPoint {
  if (child instanceof Element && rows.has(child)) return { kind: 'entry', index: rows.get(child)!, offset: 0 };
  let previous = child ? child.previousSibling : list.lastChild;
  while (previous && !(previous instanceof Element && rows.has(previous))) previous = previous.previousSibling;
  if (!previous) return child === list.firstChild ? { kind: 'entry', index: 0, offset: 0 } : lastPoint(paths);
  const index = rows.get(previous as Element)!;
  // Past the last rendered entry stands the spacer for all the rest of the list.
  if (!child) return lastPoint(paths);
  return { kind: 'entry', index, offset: paths[index].length };
}

function lastPoint(paths: readonly string[]): { kind: 'entry'; index: number; offset: number } {
  const index = paths.length - 1;
  return { kind: 'entry', index, offset: paths[index].length };
}

// Where the boundary point (node, offset) lies relative to `list`.
export function locateInList(
  list: Element,
  rows: RowIndex,
  paths: readonly string[],
  node: Node,
  offset: number,
): ListPoint {
  const around = list.ownerDocument.createRange();
  around.selectNode(list);
  const side = around.comparePoint(node, offset);
  if (side < 0) return { kind: 'before' };
  if (side > 0) return { kind: 'after' };
  if (paths.length === 0) return { kind: 'before' };
  if (!list.contains(node))
    return node.childNodes[offset] === list ? { kind: 'entry', index: 0, offset: 0 } : lastPoint(paths);
  if (node === list) return pointBefore(list, rows, paths, list.childNodes[offset] ?? null);
  const child = directChild(list, node);
  if (!(child instanceof Element && rows.has(child))) return pointBefore(list, rows, paths, child);
  const index = rows.get(child)!;
  const head = list.ownerDocument.createRange();
  head.setStart(child, 0);
  head.setEnd(node, offset);
  return { kind: 'entry', index, offset: Math.min(head.toString().length, paths[index].length) };
}

// Whether `point` is the end of the last rendered entry while entries that are not rendered follow:
// the web view puts the end of a selection of everything (Select All, Shift+Ctrl+End) there, at the
// last place in the document that holds text.
export function isRenderedEnd(list: Element, rows: RowIndex, paths: readonly string[], point: ListPoint): boolean {
  if (point.kind !== 'entry' || point.offset !== paths[point.index].length) return false;
  const last = list.lastElementChild;
  if (!last || rows.has(last)) return false;
  const row = last.previousElementSibling;
  return !!row && rows.get(row) === point.index;
}

// The text of the paths from point `from` to point `to`, one path per line.
export function pathsText(
  paths: readonly string[],
  from: { index: number; offset: number },
  to: { index: number; offset: number },
): string {
  if (from.index === to.index) return paths[from.index].slice(from.offset, to.offset);
  return [
    paths[from.index].slice(from.offset),
    ...paths.slice(from.index + 1, to.index),
    paths[to.index].slice(0, to.offset),
  ].join('\n');
}

// The text that the selection's range would copy from the list rendered in full, or null when the
// range runs over no entry that is left out of the document and is not the whole list (the web
// view's own copy is right then).
export function copiedText(
  list: Element,
  rows: RowIndex,
  paths: readonly string[],
  selection: Selection,
): string | null {
  if (paths.length === 0 || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  const start = locateInList(list, rows, paths, range.startContainer, range.startOffset);
  const end = locateInList(list, rows, paths, range.endContainer, range.endOffset);
  if (start.kind === end.kind && start.kind !== 'entry') return null;
  const spacers = Array.from(list.children).filter((child) => !rows.has(child));
  const endsAtRenderedEnd = isRenderedEnd(list, rows, paths, end);
  const leftOut = spacers.some((spacer) => range.intersectsNode(spacer)) || endsAtRenderedEnd;
  // The whole list and nothing else (the page's Select All) copies as its paths alone, rendered in
  // full or not, without the line break that the web view may add after the list's last block.
  const last = lastPoint(paths);
  const wholeList =
    start.kind === 'entry' &&
    start.index === 0 &&
    start.offset === 0 &&
    end.kind === 'entry' &&
    end.index === last.index &&
    end.offset === last.offset;
  if (!leftOut && !wholeList) return null;

  const from = start.kind === 'entry' ? start : { index: 0, offset: 0 };
  const to = end.kind === 'entry' && !endsAtRenderedEnd ? end : last;
  const parts: string[] = [];
  if (start.kind === 'before') {
    const head = range.cloneRange();
    head.setEndBefore(list);
    parts.push(plainText(selection, head, range).replace(/\n+$/, ''));
  }
  parts.push(pathsText(paths, from, to));
  if (end.kind === 'after') {
    const tail = range.cloneRange();
    tail.setStartAfter(list);
    parts.push(plainText(selection, tail, range).replace(/^\n+/, ''));
  }
  return parts.filter((part) => part !== '').join('\n');
}

// The web view's own text for `part` (with its line breaks between blocks, which a range's own text
// lacks), taken by selecting it for a moment; the selection is `whole` again afterwards.
function plainText(selection: Selection, part: Range, whole: Range): string {
  const backward =
    selection.anchorNode === whole.endContainer && selection.anchorOffset === whole.endOffset && !whole.collapsed;
  selection.removeAllRanges();
  selection.addRange(part);
  const text = selection.toString();
  selection.removeAllRanges();
  if (backward)
    selection.setBaseAndExtent(whole.endContainer, whole.endOffset, whole.startContainer, whole.startOffset);
  else selection.addRange(whole);
  return text;
}
