import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ResultList } from './ResultList';
import { LIST_TOP, copySelection, layOutEntries } from './test-utils';

const many = Array.from({ length: 10_000 }, (_, i) => `/home/d${Math.floor(i / 100)}/file${i}.txt`);

describe('a list taller than the document it is given', () => {
  it('knows which entry each rendered row shows when a kept entry has no room', async () => {
    layOutEntries();
    render(
      <div className="ant-spin-container">
        <p>before the list</p>
        <ResultList paths={many} onEntryClick={() => undefined} estimate={27} maxHeight={20_000} />
      </div>,
    );
    const selection = document.getSelection()!;
    // A selection in entry 3 keeps that entry, which the document, scrolled to the list's middle,
    // has no room for above the window.
    const kept = screen.getByText(many[3]).firstChild!;
    act(() => {
      selection.setBaseAndExtent(kept, 9, kept, 12);
      document.dispatchEvent(new Event('selectionchange'));
    });
    await act(async () => window.scrollTo(0, LIST_TOP + 10_000));
    const shown = Array.from(document.querySelectorAll('a.link'), (a) => a.textContent!);
    expect(shown).not.toContain(many[3]);
    const target = shown[10];
    const index = many.indexOf(target);
    expect(index).toBeGreaterThan(1000);
    // From the text before the list to the middle of an entry in view: every path up to it.
    const head = screen.getByText('before the list').firstChild!;
    act(() => selection.setBaseAndExtent(head, 0, screen.getByText(target).firstChild!, 10));
    const copied = copySelection()!.split('\n');
    expect(copied[0]).toBe('before the list');
    expect(copied.slice(1, -1)).toEqual(many.slice(0, index));
    expect(copied.at(-1)).toBe(target.slice(0, 10));
    await act(async () => window.scrollTo(0, 0));
  });
});
