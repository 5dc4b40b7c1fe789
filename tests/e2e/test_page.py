"""End-to-end tests of the search page as a user meets it: the real window, web view, choosers,
dispatcher and search on Xvfb, driven with the pointer and the keyboard (xdotool). Scripts in
the page only read what it shows: the DOM and the computed styles.
"""

from __future__ import annotations

import os
import stat
import sys
import tempfile
import time
import unittest
from pathlib import Path

from pathmole_e2e import (FOLDER_LABEL, App, GatedFolders, HarnessError, SharedRunTest,
                          automation_binary, choose_folder, display, folder_line, make_tree,
                          make_wide_tree, memory_tmp_dir, sanitized_build, setUpModule,
                          tearDownModule, wait_for)

TIP = "搜索中，请耐心等待..."
REQUIRED = "请输入文件名!"

# Files on both sides of each subdirectory and enough names in one folder that the listing
# order is unlikely to be the alphabetical one; names the search must leave out (no extension,
# a leading dot only, a folder that looks like a file) sit among them.
FIXTURE = [
    "report-top.txt", "notes.", "Makefile", ".profile", "zeta.report.md",
    "a/report.md", "a/b/report.tar.gz", "a/b/c/deep-report.log", "a/after-report.txt",
    "photos.2023/report.jpg", "photos.2023/plain",
    "m/Report.txt", "m/reports.", *[f"m/many{i:02}.report" for i in range(12)],
    "z/x-report.c", "z/y.txt",
]

ENTRIES = "return [...document.querySelectorAll('#root .link')].map((a) => a.textContent)"
# Resolves, once the page has painted a frame in which neither the scroll position nor the entries
# in the window (at least partly inside it) moved since the frame before, with the scroll position
# and those entries, each with its top in the window. The list renders the entries for a new scroll
# position in the scroll event, before the frame is painted, and the page's own animated scroll
# moves the list in every frame until it ends; a look taken in between finds the old entries, or
# none, in view.
SETTLED_VIEW = """const done = arguments[arguments.length - 1];
const look = () => JSON.stringify([scrollY, [...document.querySelectorAll('#root .link')]
  .map((a) => [a.textContent, a.getBoundingClientRect()])
  .filter(([, r]) => r.bottom > 0 && r.top < innerHeight)
  .map(([text, r]) => [text, r.top])]);
let last = look();
const frame = () => {
  const now = look();
  if (now === last && JSON.parse(now)[1].length) done(JSON.parse(now));
  else {
    last = now;
    requestAnimationFrame(frame);
  }
};
requestAnimationFrame(frame);"""
# Records the keys and wheel turns that reach the page, in order, as they reach it (before the
# page's own handlers): a test waits for its input to have arrived before it looks at what the
# input did.
RECORD_INPUT = """window.e2eInput = [];
addEventListener('keydown', (e) => e2eInput.push(['key', e.key]), {capture: true});
addEventListener('wheel', (e) => e2eInput.push(['wheel', e.deltaY, e.deltaMode]),
  {capture: true, passive: true});"""


def settled_view(app: App) -> list[tuple[str, float]]:
    """The entries in the window, each with its top, once a painted frame shows them where the
    frame before did (SETTLED_VIEW)."""
    return [(text, top) for text, top in app.run_async(SETTLED_VIEW)[1]]


def input_arrived(app: App, count: int, what: str) -> list[list]:
    """Waits until the page has had `count` recorded keys and wheel turns (RECORD_INPUT) and
    returns them."""
    return wait_for(lambda: (lambda seen: seen if len(seen) >= count else None)(
        app.run_script("return e2eInput")), timeout=30, what=what)


def found_text(paths: list[str]) -> str:
    """The status line after a search that found `paths`."""
    return f"找到 {len(paths):,} 个文件" if paths else "没有找到文件"


STATUS = "return document.querySelector('[role=status]')?.textContent ?? null"


def contrast(color: str, background: str) -> float:
    """The WCAG contrast ratio of a computed colour (rgb or rgba, its alpha laid over the
    background) on an opaque background."""
    def channels(text: str) -> list[float]:
        return [float(v) for v in text[text.index("(") + 1:-1].split(",")]

    def luminance(rgb: list[float]) -> float:
        linear = [c / 255 / 12.92 if c / 255 <= 0.04045 else ((c / 255 + 0.055) / 1.055) ** 2.4
                  for c in rgb]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]

    back = channels(background)[:3]
    fore = channels(color)
    alpha = fore[3] if len(fore) == 4 else 1.0
    laid = [alpha * f + (1 - alpha) * b for f, b in zip(fore[:3], back)]
    lighter, darker = sorted((luminance(laid), luminance(back)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def expected_results(start: str, fragment: str) -> list[str]:
    """What the search must return, found the way it walks: depth first, each folder in its
    listing order (os.listdir reads the listing in readdir order), links followed."""
    found: list[str] = []

    def walk(folder: str) -> None:
        try:
            names = os.listdir(folder)
        except OSError:
            return
        for name in names:
            path = folder + name if folder.endswith("/") else f"{folder}/{name}"
            try:
                is_folder = stat.S_ISDIR(os.stat(path).st_mode)
            except OSError:
                is_folder = False
            if is_folder:
                walk(path)
            elif name.rfind(".") > 0 and fragment in name:
                found.append(path)

    walk(start)
    return found


class PageSession:
    """What a user does on the page, as pointer and key input into one running program."""

    def __init__(self, app: App) -> None:
        self.app = app
        # The document can be complete before React has rendered into it.
        app.wait_for(lambda: app.run_script("return !!document.getElementById('greet-input')"),
                     what="the search page to render")

    def folder_line(self) -> str:
        return folder_line(self.app)

    def entries(self) -> list[str]:
        return self.app.run_script(ENTRIES)

    def status_line(self) -> str | None:
        """The text of the line that tells what a search found ('' before the first search),
        or None when the page has no such line."""
        return self.app.run_script(STATUS)

    def busy(self) -> bool:
        return self.app.run_script("return !!document.querySelector('[aria-busy=true]')")

    def choose_folder(self, folder: str) -> None:
        """The folder button, then the chooser's location field, as a user would."""
        if self.folder_line() != FOLDER_LABEL + folder:
            choose_folder(self.app, folder)

    def set_fragment(self, text: str) -> None:
        """Replaces the field's text by typing."""
        self.app.focus_element("#greet-input")
        self.app.key("ctrl+a", "BackSpace")
        if text:
            self.app.type_text(text)
        wait_for(lambda: self.app.run_script(
            "return document.getElementById('greet-input').value") == text,
            what=f"the field to read {text!r}")

    def wait_until(self, condition, state, expected, what: str, timeout: float = 10.0) -> None:
        """Waits for `condition`; on a timeout fails by comparing `state()` with `expected`, so
        that the failure shows what the page showed instead."""
        try:
            wait_for(condition, timeout, what=what)
        except HarnessError:
            assert state() == expected, f"{what}: {state()!r} != {expected!r}"
            raise

    def search_and_wait(self, start, expected: list[str], timeout: float = 30.0) -> None:
        """Starts a search with `start()` and waits until the page lists `expected`."""
        start()
        self.wait_until(lambda: not self.busy() and self.entries() == expected, self.entries,
                        expected, what="the entries of the search", timeout=timeout)

    def click_search(self) -> None:
        self.app.click_element("button[type=submit]")

    def focus_page(self) -> None:
        """Clicks a blank place of the page, left of the centred content, so that no control
        has the focus and keys act on the page."""
        self.app.click(4, self.app.run_script("return innerHeight") - 4)
        wait_for(lambda: self.app.run_script("return document.activeElement === document.body"),
                 what="the focus on the page")

    def select_all_and_copy(self, menu: bool = False) -> str:
        """Selects everything (Ctrl+A, or Edit > Select All), copies it with Ctrl+C and returns
        the clipboard's text."""
        self.focus_page()
        if menu:
            # F10 opens the first menu; Edit is the third, Select All its last item (Up from none
            # highlighted). Each key is checked on screen before the next one is sent.
            self.app.keys_to(self.app.window, "F10")
            self.app.wait_popup_drawn("the menu bar's first menu")
            self.app.popup_key("Right", "the File menu", moved=True)
            self.app.popup_key("Right", "the Edit menu", moved=True)
            self.app.wait_popup_drawn("the Edit menu drawn")
            self.app.popup_key("Up", "Select All highlighted")
            self.app.popup_choose("Select All chosen")
        else:
            self.app.key("ctrl+a")
        wait_for(lambda: self.app.run_script("return !getSelection().isCollapsed"),
                 what="a selection")
        self.app.copy_page_selection()
        return self.app.clipboard_text()

    def input_taken(self) -> None:
        self.app.input_taken()

    def link_at_rest(self, colour: str = "rgb(0, 0, 0)") -> None:
        """Moves the pointer off the page's content and waits until the links' colour has faded
        back from the hover colour (a transition) to `colour`, for a picture of the page at
        rest."""
        self.app.hover(5, 5)
        wait_for(lambda: all(c == colour for c in self.app.run_script(
            "return [...document.querySelectorAll('#root .link')]"
            ".map((a) => getComputedStyle(a).color)")), what="the links' colour at rest")

    def press_enter_in_field(self) -> None:
        self.app.focus_element("#greet-input")
        self.app.key("Return")

    def computed(self, selector: str, *properties: str) -> dict[str, str]:
        return self.app.run_script(
            """const [selector, properties] = arguments;
            const style = getComputedStyle(document.querySelector(selector));
            return Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)]));""",
            selector, list(properties))

    def hover_link_style(self) -> dict[str, str]:
        """The first result link's colour and decoration once the pointer rests on it (its
        colour change has a transition)."""
        self.app.hover_element("#root .link")
        wanted = {"color": "rgb(90, 191, 193)", "text-decoration-line": "underline"}
        try:
            return wait_for(lambda: (lambda s: s if s == wanted else None)(
                self.computed("#root .link", *wanted)), timeout=5, what="the hover style")
        except AssertionError:
            return self.computed("#root .link", *wanted)
        finally:
            self.app.hover(5, 5)


class Fixture:
    """A small tree of named files, made once per test class."""

    def __init__(self) -> None:
        self._dir = tempfile.TemporaryDirectory(prefix="pathmole-page-")
        self.root = self._dir.name
        make_tree(Path(self.root), FIXTURE)

    def cleanup(self) -> None:
        self._dir.cleanup()


def folder_line_style(app: App, properties: list[str]) -> dict[str, str]:
    """The folder line's computed `properties`."""
    return app.run_script(
        """const [label, properties] = arguments;
        const line = [...document.querySelectorAll('#basic div')]
          .find((div) => !div.childElementCount && div.textContent.startsWith(label));
        const style = getComputedStyle(line);
        return Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)]));""",
        FOLDER_LABEL, properties)


class LightSchemeTest(SharedRunTest):
    """One run of the program in the default (light) theme, shared by the tests below; each
    test sets up the folder and the field it needs."""

    page: PageSession
    tree: Fixture

    @classmethod
    def setUpClass(cls) -> None:
        cls.tree = Fixture()
        cls.addClassCleanup(cls.tree.cleanup)
        cls.start_shared(App(display, automation_binary(), env={"GTK_THEME": "Adwaita"}))
        cls.page = PageSession(cls.app)
        cls.initial_folder_line = cls.page.folder_line()
        cls.initial_status_line = cls.page.status_line()

    def test_choose_a_folder_type_a_fragment_and_search_with_enter_and_the_button(self) -> None:
        page, root = self.page, self.tree.root
        # The folder starts as the folder of the users' home folders (the build's platform's).
        self.assertIn(self.initial_folder_line, [FOLDER_LABEL + "/home", FOLDER_LABEL + "/Users"])
        # Before the first search the status line is there for a screen reader, but says nothing.
        self.assertEqual(self.initial_status_line, "")
        # Cancelling the chooser leaves the folder as it was.
        before = page.folder_line()
        self.app.click_element("button:not([type])")
        chooser = self.app.wait_window("Choose a Folder")
        self.app.keys_to(chooser, "Escape")
        self.app.wait_window_gone("Choose a Folder")
        self.assertEqual(page.folder_line(), before)
        page.choose_folder(root)

        steps = [
            ("Enter in the field", "report", page.press_enter_in_field),
            ("the search button", "txt", page.click_search),
            ("the search button with an empty field", "", page.click_search),
            ("Enter, nothing found", "no-such-name", page.press_enter_in_field),
        ]
        for what, fragment, start in steps:
            with self.subTest(what, fragment=fragment):
                expected = expected_results(root, fragment)
                self.assertEqual(len(expected) > 0, fragment != "no-such-name")
                if len(expected) > 3:
                    # Otherwise a page that sorted its entries would pass too.
                    self.assertNotEqual(expected, sorted(expected), "the fixture lists sorted")
                page.set_fragment(fragment)
                # Each step's entries differ from the last, so that a search that did not run
                # cannot pass.
                self.assertNotEqual(page.entries(), expected)
                page.search_and_wait(start, expected)
                # The status line tells what the search found: a count, or that it found none.
                self.assertEqual(page.status_line(), found_text(expected))
                # Searching changes neither the field nor the folder.
                self.assertEqual(page.folder_line(), FOLDER_LABEL + root)
                self.assertEqual(self.app.run_script(
                    "return document.getElementById('greet-input').value"), fragment)

        # Each entry: a div with a 5 px top margin holding a link without an address.
        page.set_fragment("report")
        page.search_and_wait(page.click_search, expected_results(root, "report"))
        shapes = self.app.run_script(
            """return [...document.querySelectorAll('#root .link')].map((a) => [
              a.parentElement.tagName, a.parentElement.getAttribute('style'),
              a.hasAttribute('href'), a.parentElement.parentElement.className]);""")
        self.assertEqual({tuple(s) for s in shapes}, {("DIV", "margin-top: 5px;", False, "")})
        self.assertEqual(self.app.run_script(
            "return document.querySelector('#root .link').parentElement.parentElement"
            ".parentElement.className"), "ant-spin-container")

        # Ctrl+A in the field selects the field's text.
        self.app.focus_element("#greet-input")
        self.app.key("ctrl+a")
        wait_for(lambda: self.app.run_script(
            "const f = document.getElementById('greet-input');"
            "return [f.selectionStart, f.selectionEnd]") == [0, len("report")],
            what="the field's text selected")
        # Outside the field Select All, by Ctrl+A or the Edit menu, selects the result list
        # alone: a copy gives every entry on a line of its own, and nothing else.
        paths = "\n".join(expected_results(root, "report"))
        for menu in (False, True):
            with self.subTest("Edit > Select All" if menu else "Ctrl+A"):
                self.assertEqual(page.select_all_and_copy(menu=menu), paths)
        with self.subTest("the context menu's Select All, on selected text"):
            self.app.run_script("""document.activeElement.blur();
                getSelection().selectAllChildren(document.querySelector('h1'));""")
            shown = len(self.app.context_menus())
            self.app.right_click_element("h1")
            self.assertEqual(self.app.wait_context_menu(shown), ["Copy", "Select All"])
            self.app.click_popup_item(1, 2)
            wait_for(lambda: self.app.run_script("return getSelection().toString()") == paths,
                     what="the result list alone selected")

    def folder_line_style(self, properties: list[str]) -> dict[str, str]:
        return folder_line_style(self.app, properties)

    def test_emptying_the_field_shows_the_required_message_which_blocks_nothing(self) -> None:
        page = self.page
        page.choose_folder(self.tree.root)
        alerts = lambda: self.app.run_script(
            "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent)")
        page.set_fragment("x")
        wait_for(lambda: alerts() == [], what="no message while the field has text")
        self.app.key("BackSpace")
        wait_for(lambda: alerts() == [REQUIRED], what=f"the message {REQUIRED!r}")
        self.assertEqual(self.app.run_script(
            "return document.getElementById('greet-input').getAttribute('aria-invalid')"), "true")
        page.search_and_wait(page.click_search, expected_results(self.tree.root, ""))
        self.app.focus_element("#greet-input")
        self.app.type_text("r")
        wait_for(lambda: alerts() == [], what="the message to go")

    def test_busy_overlay_covers_the_old_entries_until_a_long_search_returns(self) -> None:
        page = self.page
        # The search is held in its folder's listing until the test opens the gate.
        with GatedFolders() as gated:
            page.choose_folder(self.tree.root)
            page.set_fragment("report")
            old = expected_results(self.tree.root, "report")
            page.search_and_wait(page.click_search, old)
            self.assertFalse(self.app.run_script("return !!document.querySelector('.ant-spin')"))

            page.choose_folder(gated.finite)
            page.set_fragment("released")
            page.click_search()
            overlay = wait_for(lambda: self.app.run_script(
                """const spin = document.querySelector('.ant-spin-spinning');
                if (!spin) return null;
                const layer = spin.closest('[aria-busy=true]');
                const r = spin.getBoundingClientRect();
                const content = document.querySelector('.ant-spin-container');
                return {tip: spin.textContent, live: layer?.getAttribute('aria-live'),
                        shown: r.width > 0 && r.height > 0 &&
                               getComputedStyle(spin).visibility === 'visible',
                        dots: spin.querySelectorAll('.ant-spin-dot-item').length,
                        pointer: getComputedStyle(content).pointerEvents,
                        opacity: getComputedStyle(content).opacity};"""),
                timeout=30, what="the busy overlay")
            self.assertEqual({k: overlay[k] for k in ("tip", "live", "shown", "dots", "pointer")},
                             {"tip": TIP, "live": "polite", "shown": True, "dots": 4,
                              "pointer": "none"})
            # The previous entries stay, dimmed under a white veil, both fading in over 0.3 s,
            # and take no clicks.
            veil = """const content = document.querySelector('.ant-spin-container');
            const own = getComputedStyle(content), after = getComputedStyle(content, '::after');
            return [[own.opacity, own.transitionProperty, own.transitionDuration],
                    [after.opacity, after.backgroundColor, after.transitionDuration]];"""
            dimmed = [["0.5", "opacity", "0.3s"], ["0.4", "rgb(255, 255, 255)", "0.3s"]]
            page.wait_until(lambda: self.app.run_script(veil) == dimmed,
                            lambda: self.app.run_script(veil), dimmed,
                            what="the entries to dim", timeout=30)
            self.assertEqual(page.entries(), old)
            # The dimmed content takes no selection, neither by Select All nor by a drag.
            self.assertEqual(page.computed(".ant-spin-container", "-webkit-user-select"),
                             {"-webkit-user-select": "none"})
            page.focus_page()
            self.app.key("ctrl+a")
            page.input_taken()
            self.assertFalse(self.app.run_script(
                "return getSelection().containsNode(document.querySelector('#root .link'), true)"),
                "Select All selected entries under the overlay")
            # A drag that starts on selected text (Select All takes the overlay's tip) would drag
            # that text instead of selecting, so the drag starts from no selection.
            by_select_all = self.app.run_script(
                "const text = getSelection().toString(); getSelection().removeAllRanges();"
                "return text")
            x, y = self.app.element_centre("h1")
            left, top = self.app.page_origin()
            display.xdotool("mousemove", str(int(left + x - 60)), str(int(top + y)), "mousedown",
                            "1", "mousemove", str(int(left + x + 200)),
                            str(int(top + y + 400)), "mouseup", "1")
            page.input_taken()
            by_drag = self.app.run_script("return getSelection().toString()")
            for how, selected in [("Select All", by_select_all), ("a drag", by_drag)]:
                with self.subTest(how):
                    self.assertNotIn("寻找文件", selected)
                    self.assertFalse([path for path in old if path in selected], selected)
            # A click on an entry reaches the veil, not the entry, so nothing opens.
            self.app.run_script("""window.e2eClicked = null;
                document.addEventListener('click', (event) => {
                  window.e2eClicked = !!event.target.closest('.link');
                }, {capture: true, once: true});""")
            self.app.click_element("#root .link")
            self.assertIs(wait_for(lambda: (lambda c: None if c is None else [c])(
                self.app.run_script("return window.e2eClicked")), what="the click")[0], False)
            self.assertTrue(page.busy())
            self.assertEqual(display.xdotool("search", "--onlyvisible", "--name",
                                             "^Choose a File$", check=False), "")

            gated.open_gate()
            page.wait_until(lambda: not page.busy() and page.entries() != old, page.entries,
                            [f"{gated.finite}/released.txt"], what="the search to return",
                            timeout=60)
            self.assertEqual(page.entries(), [f"{gated.finite}/released.txt"])
            self.assertFalse(self.app.run_script("return !!document.querySelector('.ant-spin')"))
            self.assertEqual(page.computed(".ant-spin-container", "pointer-events"),
                             {"pointer-events": "auto"})
            self.assertEqual(display.xdotool("search", "--onlyvisible", "--name",
                                             "^Choose a File$", check=False), "")

    def test_clicking_an_entry_opens_the_file_chooser_and_cancelling_changes_nothing(self) -> None:
        page, root = self.page, self.tree.root
        page.choose_folder(root)
        page.set_fragment("deep")
        page.search_and_wait(page.press_enter_in_field, [f"{root}/a/b/c/deep-report.log"])
        self.app.click_element("#root .link")
        chooser = self.app.wait_window("Choose a File")
        self.app.keys_to(chooser, "Escape")
        self.app.wait_window_gone("Choose a File")
        self.assertEqual(page.folder_line(), FOLDER_LABEL + root)
        self.assertEqual(page.entries(), [f"{root}/a/b/c/deep-report.log"])
        self.assertEqual(self.app.run_script("return location.href"),
                         "pathmole://localhost/index.html")

    def test_the_whole_job_by_keyboard(self) -> None:
        page, root = self.page, self.tree.root
        page.choose_folder(root)
        page.set_fragment("report")
        expected = expected_results(root, "report")
        page.search_and_wait(lambda: self.app.key("Return"), expected)
        focused = lambda: self.app.run_script(
            """const a = document.activeElement;
            return [a.tagName, a.textContent, a.tabIndex, a.matches(':focus-visible'),
                    getComputedStyle(a).outlineStyle];""")

        def press(key: str, tag: str, text: str) -> None:
            self.app.key(key)
            page.wait_until(lambda: focused()[:2] == [tag, text], lambda: focused()[:2],
                            [tag, text], what=f"the focus after {key} on {text!r}")

        # Tab from the field: the search button, then the list's one stop, its first entry; the
        # arrows move along the list; a ring shows where the focus is.
        press("Tab", "BUTTON", "搜索")
        press("Tab", "A", expected[0])
        press("Down", "A", expected[1])
        self.assertEqual(focused(), ["A", expected[1], 0, True, "solid"])
        self.assertEqual(self.app.run_script(
            "return [...document.querySelectorAll('#root .link')].map((a) => a.tabIndex)"),
            [-1, 0] + [-1] * (len(expected) - 2))
        press("End", "A", expected[-1])
        press("Home", "A", expected[0])
        press("Down", "A", expected[1])
        # Tab goes round the page and never out of it.
        press("Tab", "BUTTON", "打开目录")
        press("shift+Tab", "A", expected[1])
        press("shift+Tab", "BUTTON", "搜索")
        press("Tab", "A", expected[1])

        # Shift+F10 and the Menu key open the result menu, below the entry.
        entry = self.app.run_script(
            """const r = document.activeElement.getBoundingClientRect();
            return [r.left, r.bottom];""")
        left, top = self.app.page_origin()
        for key in ("shift+F10", "Menu"):
            with self.subTest(key):
                shown = len(self.app.context_menus())
                self.app.key(key)
                self.assertEqual(self.app.wait_context_menu(shown),
                                 ["Open", "Open Containing Folder", "Copy Path"])
                box = self.app.wait_popup_drawn(f"the result menu of {key}")
                # GTK draws a menu's shadow around it: its box starts a few pixels off.
                self.assertAlmostEqual(box["X"], left + entry[0], delta=12)
                self.assertAlmostEqual(box["Y"], top + entry[1], delta=12)
                self.app.display.xdotool("key", "Escape")
                wait_for(lambda: self.app.popup() is None, what="the result menu to close")
                page.wait_until(lambda: focused()[:2] == ["A", expected[1]],
                                lambda: focused()[:2], ["A", expected[1]],
                                what="the focus back on the entry")

        # Keys sent in a row with no wait between them, the menu key last, to a page that takes
        # a quarter of a second for each key (as on a busy machine, the web view holds the next
        # keys meanwhile): the menu is for the entry they lead to, and its items are for the keys
        # too.
        self.app.run_script("""window.e2eSlowKeys = () => {
              const until = performance.now() + 250;
              while (performance.now() < until);
            };
            addEventListener('keydown', window.e2eSlowKeys, true);""")
        shown = len(self.app.context_menus())
        self.app.key("Down", "Down", "Down", "Up", "Menu")
        self.assertEqual(self.app.wait_context_menu(shown),
                         ["Open", "Open Containing Folder", "Copy Path"])
        self.app.run_script("removeEventListener('keydown', window.e2eSlowKeys, true)")
        self.app.popup_key("Down", "Open Containing Folder highlighted")
        self.app.popup_key("Down", "Copy Path highlighted")
        self.app.popup_choose("the result menu to close on Copy Path")
        wait_for(lambda: self.app.display.selection_text("clipboard") == expected[3],
                 what=f"Copy Path to put {expected[3]!r} on the clipboard")
        page.wait_until(lambda: focused()[:2] == ["A", expected[3]], lambda: focused()[:2],
                        ["A", expected[3]], what="the focus back on the entry")

        # Enter opens the file chooser at the entry, as a click does.
        press("Up", "A", expected[2])
        self.app.key("Return")
        chooser = self.app.wait_window("Choose a File")
        self.app.keys_to(chooser, "Escape")
        self.app.wait_window_gone("Choose a File")
        self.assertEqual(page.folder_line(), FOLDER_LABEL + root)
        page.wait_until(lambda: focused()[:2] == ["A", expected[2]], lambda: focused()[:2],
                        ["A", expected[2]], what="the focus back on the entry")

        # Ctrl+C copies the entry's path.
        self.app.key("ctrl+c")
        self.assertEqual(self.app.clipboard_text(), expected[2])

    def test_look_in_the_light_scheme(self) -> None:
        page, root = self.page, self.tree.root
        page.choose_folder(root)
        page.set_fragment("-report")
        page.search_and_wait(page.click_search, expected_results(root, "-report"))
        self.assertEqual(page.computed("#root .link", "color", "text-decoration-line",
                                       "font-weight"),
                         {"color": "rgb(0, 0, 0)", "text-decoration-line": "none",
                          "font-weight": "500"})
        self.assertEqual(page.hover_link_style(),
                         {"color": "rgb(90, 191, 193)", "text-decoration-line": "underline"})
        self.assertEqual(page.computed("html", "background-color"),
                         {"background-color": "rgb(246, 246, 246)"})

        # The status line is set as the folder line is (the form's text), between the form and
        # the list.
        text_style = ["color", "font-family", "font-size", "font-weight", "line-height",
                      "text-align", "text-decoration-line"]
        self.assertEqual(page.status_line(), found_text(expected_results(root, "-report")))
        self.assertEqual(page.computed("[role=status]", *text_style),
                         self.folder_line_style(text_style))
        self.assertEqual(self.folder_line_style(["color"]), {"color": "rgba(0, 0, 0, 0.88)"})
        self.assertEqual(self.app.run_script(
            """const top = (e) => e.getBoundingClientRect().top;
            const status = document.querySelector('[role=status]');
            return top(document.getElementById('basic')) < top(status) &&
              status.getBoundingClientRect().bottom <= top(document.querySelector('#root .link'));
            """), True)

        # A click gives the field the focus without a ring; the keyboard gives the search button
        # one (the style of neither changes otherwise).
        self.app.focus_element("#greet-input")
        self.assertEqual(page.computed("#greet-input", "outline-style"), {"outline-style": "none"})
        self.app.key("Tab")
        wait_for(lambda: self.app.run_script(
            "return document.activeElement.getAttribute('type')") == "submit",
            what="the focus on the search button")
        self.assertEqual(page.computed("button[type=submit]", "outline-style", "outline-color"),
                         {"outline-style": "solid", "outline-color": "rgb(57, 108, 216)"})
        self.assertEqual(page.computed("button:not([type])", "outline-style"),
                         {"outline-style": "none"})
        self.app.run_script("document.activeElement.blur()")

        # The content starts 10 % of the 600 px height below the body's 8 px margin.
        self.assertEqual(self.app.run_script("return innerHeight"), 600)
        self.assertEqual(page.computed(".container", "padding-top"), {"padding-top": "60px"})
        self.assertEqual(self.app.run_script(
            "return document.querySelector('.container').firstChild.getBoundingClientRect().top"),
            68)
        # The heading, every control and the entries' text stand centred in the page.
        centres = self.app.run_script(
            """const centre = (r) => r.left + r.width / 2;
            const text = (element) => {
              const range = document.createRange();
              range.selectNodeContents(element);
              return centre(range.getBoundingClientRect());
            };
            const folder = [...document.querySelectorAll('#basic div')]
              .find((div) => !div.childElementCount && div.textContent.startsWith(arguments[0]));
            return {
              page: document.body.getBoundingClientRect().left +
                    document.body.getBoundingClientRect().width / 2,
              heading: text(document.querySelector('h1')),
              folderButton: centre(document.querySelector('button:not([type])')
                .getBoundingClientRect()),
              folderLine: text(folder),
              // The field keeps a 5 px right margin, which shifts its box left by half of it.
              field: centre(document.getElementById('greet-input').getBoundingClientRect()) + 2.5,
              searchButton: centre(document.querySelector('button[type=submit]')
                .getBoundingClientRect()),
              entries: [...document.querySelectorAll('#root .link')]
                .map((a) => centre(a.getBoundingClientRect())),
            };""", FOLDER_LABEL)
        middle = centres.pop("page")
        entries = centres.pop("entries")
        for name, x in [*centres.items(), *(("entry", x) for x in entries)]:
            with self.subTest(name):
                self.assertAlmostEqual(x, middle, delta=3.5)  # the buttons' 5 px left margin
        self.assertEqual(page.computed("h1", "text-align"), {"text-align": "center"})

        page.link_at_rest()
        shot = self.app.window_screenshot("page-light.png")
        self.assertGreater(shot.stat().st_size, 0)


def held_walks(app: App) -> list[int]:
    """The processes of this run that wait inside a listing (getdents64) that the kernel holds:
    a search's own processes, held in gate-fs."""
    held = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) != app.proc.pid or int(entry) == app.proc.pid:
                continue
            with open(f"/proc/{entry}/syscall") as syscall:
                if syscall.read().split()[:1] == ["217"]:  # getdents64 on x86-64
                    held.append(int(entry))
        except (OSError, ValueError):
            continue  # ended meanwhile, or not ours to read
    return held


class StopTest(unittest.TestCase):
    """Stopping searches held in a folder the kernel never answers (gate-fs, gate closed), in a run
    of its own that ends with Quit while they are still held."""

    def test_escape_and_the_stop_button_bring_the_page_back_while_the_walks_stay_held(self) -> None:
        tree = Fixture()
        self.addCleanup(tree.cleanup)
        with GatedFolders() as gated, App(display, automation_binary(),
                                          env={"GTK_THEME": "Adwaita"}) as app:
            page = PageSession(app)
            page.choose_folder(tree.root)
            page.set_fragment("report")
            old = expected_results(tree.root, "report")
            page.search_and_wait(page.click_search, old)
            line = page.status_line()

            # Stopped by Escape, the focus on the search button that started it.
            page.choose_folder(gated.finite)
            page.click_search()
            overlay = wait_for(lambda: app.run_script(
                """const button = [...document.querySelectorAll('button')]
                  .find((b) => b.textContent === '停止');
                const tip = document.querySelector('[aria-busy=true] .ant-spin-text');
                if (!button || !tip) return null;
                const b = button.getBoundingClientRect(), t = tip.getBoundingClientRect();
                return {tip: tip.textContent, type: button.type, under: b.top >= t.bottom,
                        shown: b.width > 0 && getComputedStyle(button).visibility === 'visible'};"""),
                timeout=30, what="the overlay's stop button")
            self.assertEqual(overlay, {"tip": TIP, "type": "button", "under": True, "shown": True})
            app.screenshot("stop-button-light.png")
            wait_for(lambda: held_walks(app) and gated.held() == 1, timeout=30,
                     what="the search held in its listing")
            app.key("Escape")
            page.wait_until(lambda: not page.busy(), page.entries, old, what="the overlay to go")
            self.assertEqual(page.entries(), old)
            self.assertEqual(page.status_line(), line)
            self.assertTrue(app.run_script(
                "return document.activeElement === document.querySelector('button[type=submit]')"))

            # The next search works while the stopped one's walk is still held in the kernel.
            page.choose_folder(tree.root)
            page.set_fragment("notes")
            notes = expected_results(tree.root, "notes")
            page.search_and_wait(page.press_enter_in_field, notes)
            self.assertEqual(len(held_walks(app)), 1)

            # Stopped by the button, a second walk held beside the first.
            page.choose_folder(gated.finite)
            page.press_enter_in_field()
            wait_for(lambda: len(held_walks(app)) == 2, timeout=30, what="a second held search")
            app.click_element(".busy-stop button")
            page.wait_until(lambda: not page.busy(), page.entries, notes, what="the overlay to go")
            self.assertEqual(page.entries(), notes)
            self.assertTrue(app.run_script(
                "return document.activeElement === document.getElementById('greet-input')"))

            # Quit ends the program and its window at once, the walks still held.
            app.key("ctrl+q")
            self.assertEqual(app.wait_exit(timeout=10), 0)
            self.assertEqual(display.xdotool("search", "--onlyvisible", "--name", "^Pathmole$",
                                             check=False), "")
            self.assertEqual(os.path.ismount(gated.root), True)


class StartTest(unittest.TestCase):
    def test_typing_at_start_goes_into_the_field(self) -> None:
        with App(display, automation_binary()) as app:
            PageSession(app)
            app.type_text("notes")
            wait_for(lambda: app.run_script(
                "return document.getElementById('greet-input').value") == "notes",
                what="the typed text in the field")


class MillionPathsTest(unittest.TestCase):
    """A reply of a million paths, from a tree of a thousand folders of a thousand files (made in
    memory where the system has a tmpfs): the page lists them all, scrolls through them, opens the
    chooser at one near the end, copies them all, and keeps its web process under 1 GB; the main
    process lets go of the reply once the page has it."""

    def setUp(self) -> None:
        folder = tempfile.TemporaryDirectory(prefix="pathmole-million-",
                                             dir=memory_tmp_dir(1_001_001))
        self.addCleanup(folder.cleanup)
        started = time.monotonic()
        self.root = str(make_wide_tree(Path(folder.name), folders=1000, files=1000))
        made = time.monotonic()
        self.expected = expected_results(self.root, "")
        print(f"\n  tree made in {made - started:.1f} s, its {len(self.expected)} expected paths "
              f"listed in {time.monotonic() - made:.1f} s", file=sys.stderr)
        self.assertEqual(len(self.expected), 1_000_000)

    def test_a_million_paths(self) -> None:
        expected = self.expected
        with App(display, automation_binary(), env={"GTK_THEME": "Adwaita"}) as app:
            page = PageSession(app)
            page.choose_folder(self.root)
            page.set_fragment("")
            idle = app.own_memory()["VmRSS"]
            started = time.monotonic()
            page.press_enter_in_field()
            page.wait_until(lambda: not page.busy() and page.entries()[:1] == expected[:1],
                            lambda: page.entries()[:1], expected[:1],
                            what="the first entries", timeout=120)
            print(f"  Enter to entries shown: {time.monotonic() - started:.1f} s",
                  file=sys.stderr)
            self.assertEqual(page.status_line(), "找到 1,000,000 个文件")

            with self.subTest("the main process lets go of the reply"):
                # The list is made, packed and handed to the page in parts by the main process;
                # once the page has every part, the main process keeps at most twice the reply's
                # size above what it held before the search (it lets go of the strings on the
                # invoke worker meanwhile, which may finish a little after the last part).
                if sanitized_build():
                    self.skipTest("a sanitizer's allocator keeps freed memory on purpose")
                reply_mb = sum(len(path.encode()) + 1 for path in expected) / 2 ** 20
                bound = idle + 2 * reply_mb
                held = [idle]

                def within_bound() -> bool:
                    held[0] = app.own_memory()["VmRSS"]
                    return held[0] <= bound

                try:
                    wait_for(within_bound, timeout=60, what="the main process's memory")
                    let_go = True
                except HarnessError:
                    let_go = False
                self.assertTrue(let_go, f"the main process holds {held[0]:.0f} MB, {idle:.0f} MB "
                                f"before the search: {(held[0] - idle) / reply_mb:.1f}x the "
                                f"{reply_mb:.0f} MB reply above it, more than 2x")
                print(f"  main process: {idle:.0f} MB resident before the search, {held[0]:.0f} MB "
                      f"after ({(held[0] - idle) / reply_mb:.1f}x the {reply_mb:.0f} MB reply "
                      f"above it)", file=sys.stderr)

            # Only the entries at the window's place are in the document, in the reply's order,
            # and the page is as tall as all of them.
            shown = page.entries()
            self.assertEqual(shown, expected[:len(shown)])
            self.assertLess(len(shown), 300)
            # A million entries are taller than the web view can paint (2^24 px): the document
            # stops at 15,000,000 px for the list, and the scroll position maps onto the list.
            self.assertGreater(app.run_script("return document.documentElement.scrollHeight"),
                               14_000_000)
            self.assertLess(app.run_script("return document.documentElement.scrollHeight"),
                            2 ** 24)

            index = {path: i for i, path in enumerate(expected)}
            app.run_script(RECORD_INPUT)
            inner = app.run_script("return innerHeight")
            # The web view's own PageDown scrolls by four fifths of the window; the page scrolls a
            # tall list by as much.
            page_step = int(inner * 0.8)

            def view() -> tuple[int, float]:
                """The first entry in the window, in the reply's order with those after it, and
                the list's offset at the window's top: how far from the list's first entry the
                window's top lies, every entry being one line and so as far from the next."""
                visible = settled_view(app)
                texts = [text for text, _ in visible]
                first = index[texts[0]]
                self.assertEqual(texts, expected[first:first + len(texts)])
                self.assertGreater(len(texts), 10)
                pitches = {round(b[1] - a[1], 3) for a, b in zip(visible, visible[1:])}
                self.assertEqual(len(pitches), 1, f"entries apart by {pitches}")
                return first, first * pitches.pop() - visible[0][1]

            def input_count() -> int:
                return len(app.run_script("return e2eInput"))

            with self.subTest("the middle"):
                # A click on the page first leaves a caret among the entries.
                page.focus_page()
                app.run_script(
                    "scrollTo(0, (document.documentElement.scrollHeight - innerHeight) / 2)")
                first, _ = view()
                self.assertAlmostEqual(first, 500_000, delta=1000)
                app.window_screenshot("million-middle.png")

            with self.subTest("PageDown and the wheel move the list by what they scroll"):
                page.focus_page()
                _, before = view()
                seen = input_count()
                app.key("Next")
                input_arrived(app, seen + 1, "PageDown in the page")
                _, after = view()
                self.assertAlmostEqual(after - before, page_step, delta=1)

                # One wheel step down at a time, each sent once the page has had the one before,
                # so that each comes as an event of its own whatever the web view does with turns
                # that come while the page is busy.
                before, seen = after, input_count()
                app.focus()
                for turn in range(1, 4):
                    display.xdotool("click", "5")
                    turns = input_arrived(app, seen + turn, f"wheel turn {turn} in the page")[seen:]
                self.assertEqual({(kind, mode) for kind, _, mode in turns}, {("wheel", 0)})
                _, after = view()
                self.assertAlmostEqual(after - before, sum(delta for _, delta, _ in turns),
                                       delta=1)

            with self.subTest("fifty PageDowns in a row move the list fifty pages"):
                # As a held key sends them: each press moves the list a page on from where the
                # last one's scroll ends, however far the window has got.
                page.focus_page()
                _, before = view()
                seen = input_count()
                app.focus()
                display.xdotool("key", "--delay", "40", *["Next"] * 50)
                input_arrived(app, seen + 50, "fifty PageDowns in the page")
                _, after = view()
                print(f"  fifty PageDowns moved the list {after - before:.0f} px "
                      f"(a page: {page_step} px)", file=sys.stderr)
                self.assertAlmostEqual(after - before, 50 * page_step, delta=50)

            with self.subTest("the end, by the End key"):
                page.focus_page()
                seen = input_count()
                app.key("End")
                input_arrived(app, seen + 1, "End in the page")
                view()
                # The last entry stands whole in the window, at the document's end.
                self.assertEqual(app.run_script(
                    "const links = document.querySelectorAll('#root .link');"
                    "return [links[links.length - 1].textContent,"
                    "  links[links.length - 1].getBoundingClientRect().bottom <= innerHeight,"
                    "  document.documentElement.scrollHeight - (scrollY + innerHeight) <= 1];"),
                    [expected[-1], True, True])
                app.window_screenshot("million-end.png")

            with self.subTest("a click on an entry near the end opens the chooser"):
                app.run_script("""const links = [...document.querySelectorAll('#root .link')];
                  links[links.length - 3].id = 'e2e-near-end';""")
                near_end = app.run_script(
                    "return document.getElementById('e2e-near-end').textContent")
                self.assertEqual(near_end, expected[-3])
                app.click_element("#e2e-near-end")
                chooser = app.wait_window("Choose a File")
                # The chooser over the window, open in the entry's folder with its file selected.
                self.assertGreater(app.screenshot("million-chooser.png").stat().st_size, 0)
                app.keys_to(chooser, "Escape")
                app.wait_window_gone("Choose a File")

            with self.subTest("the web process's memory"):
                memory = max(app.process_memory("WebKitWebProcess"),
                             key=lambda m: m["VmRSS"])
                print(f"  web process: {memory['VmRSS']:.0f} MB resident, peak "
                      f"{memory['VmHWM']:.0f} MB", file=sys.stderr)
                self.assertLess(memory["VmRSS"], 1024)

            with self.subTest("Select All and Copy take every path"):
                copied = page.select_all_and_copy(menu=True)
                self.assertEqual(copied.count("\n"), 999_999)
                self.assertTrue(copied == "\n".join(expected),
                                "the clipboard's text differs from the paths")


class DarkSchemeTest(unittest.TestCase):
    """Under a dark GTK theme the page takes its dark rules; the result links, the folder line
    and the status line are light there, readable on the dark background."""

    def test_look_in_the_dark_scheme(self) -> None:
        tree = Fixture()
        self.addCleanup(tree.cleanup)
        with App(display, automation_binary(), env={"GTK_THEME": "Adwaita:dark"}) as app:
            page = PageSession(app)
            self.assertTrue(app.run_script(
                "return matchMedia('(prefers-color-scheme: dark)').matches"))
            page.choose_folder(tree.root)
            page.set_fragment("-report")
            page.search_and_wait(page.click_search, expected_results(tree.root, "-report"))
            checks = [
                ("html", {"background-color": "rgb(47, 47, 47)"}),
                ("h1", {"color": "rgb(246, 246, 246)"}),
                ("#root .link", {"text-decoration-line": "none"}),
                ("#greet-input", {"color": "rgb(255, 255, 255)",
                                  "background-color": "rgba(15, 15, 15, 0.596)"}),
                ("button:not([type])", {"color": "rgb(255, 255, 255)",
                                        "background-color": "rgba(15, 15, 15, 0.596)"}),
                ("button[type=submit]", {"color": "rgb(255, 255, 255)",
                                         "background-color": "rgba(15, 15, 15, 0.596)"}),
            ]
            for selector, wanted in checks:
                with self.subTest(selector):
                    self.assertEqual(page.computed(selector, *wanted), wanted)

            # Text at least 4.5 times as bright as the background, or as dark (WCAG's AA ratio
            # for body text), measured from the colours the web view computed.
            background = page.computed("html", "background-color")["background-color"]
            colours = {
                "result link": page.computed("#root .link", "color")["color"],
                "folder line": folder_line_style(app, ["color"])["color"],
                "status line": page.computed("[role=status]", "color")["color"],
            }
            for what, colour in colours.items():
                with self.subTest(what, colour=colour):
                    self.assertGreaterEqual(contrast(colour, background), 4.5)
            # The status line is set as the folder line is, in this scheme too.
            self.assertEqual(colours["status line"], colours["folder line"])
            self.assertEqual(page.status_line(), found_text(expected_results(tree.root, "-report")))
            with self.subTest("link under the pointer"):
                hover = page.hover_link_style()
                self.assertEqual(hover, {"color": "rgb(90, 191, 193)",
                                         "text-decoration-line": "underline"})
                self.assertGreaterEqual(contrast(hover["color"], background), 4.5)
            page.link_at_rest(colours["result link"])
            shot = app.window_screenshot("page-dark.png")
            self.assertGreater(shot.stat().st_size, 0)

            with self.subTest("keyboard focus ring"):
                # The search button was clicked last: Tab takes the focus to the first entry.
                app.key("Tab")
                wait_for(lambda: app.run_script(
                    "return document.activeElement.classList.contains('link')"),
                    what="the focus on the first entry")
                ring = page.computed("#root .link", "outline-style", "outline-color")
                self.assertEqual(ring["outline-style"], "solid")
                # WCAG's minimum for what marks a control's state: 3:1.
                self.assertGreaterEqual(contrast(ring["outline-color"], background), 3)
                # The picture once the page has painted the ring: two frames after the focus.
                app.run_async("""const done = arguments[0];
                    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));""")
                app.window_screenshot("page-dark-focus.png")


if __name__ == "__main__":
    unittest.main()
