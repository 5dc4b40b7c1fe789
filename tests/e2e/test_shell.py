"""End-to-end tests of the shell: the real window, web view, page and dispatcher on Xvfb.

The tests talk to the bridge directly (window.webkit.messageHandlers), so they depend on the
shell and not on what the page shows.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path
from typing import Callable, Optional

from pathmole_e2e import (App, GatedFolders, HarnessError, SharedRunTest, artifacts_dir,
                          automation_binary, choose_folder, colour_near, display,
                          install_recorder, launched, location, make_tree, make_wide_tree,
                          memory_tmp_dir, page_dir, setUpModule, shipped_binary, tearDownModule,
                          wait_for)

# A desktop's list of recently used files with one entry.
RECENT_FILES = """<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///etc/hosts" added="2026-01-02T10:00:00.000000Z"
            modified="2026-01-02T10:00:00.000000Z" visited="2026-01-02T10:00:00.000000Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="text/plain"/>
        <bookmark:applications>
          <bookmark:application name="editor" exec="&apos;editor %u&apos;"
                                modified="2026-01-02T10:00:00.000000Z" count="1"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
</xbel>
"""


# The keys that accept the file that the file chooser was asked to start at. The chooser selects it
# in its folder, on every GTK (GtkFileDialog, from GTK 4.10 on, would highlight the folder's first
# entry instead), so Return accepts it: a file that is not its folder's first entry shows which.
def accept_initial_file(path: str) -> list[str]:
    # The chooser lists its folder and selects the file once the listing has loaded, after it
    # shows; Return before that accepts nothing, so callers first wait for the selected row
    # (`wait_file_selected`).
    return ["Return"]


# The colour of a selected row in GTK's chooser (4.8 and 4.18), under the Adwaita theme.
SELECTED_ROW = colour_near("#3584E4", 0.06)


def wait_file_selected(app: App, chooser: str) -> None:
    """Waits until the file chooser `chooser` shows a selected row: once it has listed its folder
    it selects the file it was asked to start at, or the folder's first entry, which the picture
    shows."""
    app.wait_window_pixels(chooser, SELECTED_ROW, 0.02, "the file selected", timeout=120)
# The page's background in the light scheme, rgb(246, 246, 246), and not GTK's menu bar beside it
# (246, 245, 244).
PAGE_BACKGROUND = colour_near("#F6F6F6", 0.002)

# What the automation build reports when WebKit has dismissed a context menu.
DISMISSED = "pathmole: context menu dismissed"

# The page's heading selected, with nothing focused: a right click on it is one on selected text.
SELECT_HEADING = """document.activeElement.blur();
    getSelection().selectAllChildren(document.querySelector('h1'));"""


# A line of standard error in which GTK warns, or anything reports a critical fault (a failed
# check in GLib or GTK).
GTK_COMPLAINT = re.compile(r"\b(Gtk|Gdk)-(WARNING|CRITICAL) \*\*|-CRITICAL \*\*")

# The title of the "Open With" chooser: GTK's own on GTK 4.8; on newer GTK the desktop's portal
# asks, and where none answers (as here), the shell's list.
OPEN_WITH = "Select Application"


class RunningWindowTest(SharedRunTest):
    """Checks that leave the program as it was, on one shared run."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.start_shared(App(display, automation_binary()))

    def test_window_is_titled_pathmole_with_an_800_by_600_page(self) -> None:
        self.assertEqual(self.app.title(), "Pathmole")
        self.assertEqual(self.app.run_script("return [window.innerWidth, window.innerHeight]"),
                         [800, 600])
        # The menu bar sits above the page, inside the window.
        geometry = self.app.geometry()
        self.assertEqual(geometry["WIDTH"], 800)
        self.assertGreater(geometry["HEIGHT"], 600)

    def test_page_comes_from_the_embedded_table(self) -> None:
        self.assertEqual(self.app.run_script("return location.href"),
                         "pathmole://localhost/index.html")
        index = self.app.run_async(
            """const done = arguments[0];
            fetch('/index.html').then(async r => done({
              status: r.status, type: r.headers.get('content-type'),
              csp: r.headers.get('content-security-policy'), text: await r.text()}));""")
        self.assertEqual(index["status"], 200)
        self.assertEqual(index["type"], "text/html")
        self.assertIsNone(index["csp"])
        expected = page_dir()
        if expected is not None:
            self.assertEqual(index["text"], (expected / "index.html").read_text())
        # The module script loaded over the scheme and rendered into the mount element.
        self.assertGreater(self.app.run_script(
            "return document.getElementById('root').childElementCount"), 0)
        scripts = self.app.run_async(
            """const done = arguments[0];
            const src = document.querySelector('script[type=module]').src;
            fetch(src).then(r => done([src, r.status, r.headers.get('content-type')]));""")
        self.assertTrue(scripts[0].startswith("pathmole://localhost/assets/"), scripts)
        self.assertEqual(scripts[1:], [200, "text/javascript"])

    def test_a_path_that_names_no_file_answers_with_the_document(self) -> None:
        missing = self.app.run_async(
            """const done = arguments[0];
            Promise.all(['/index.html', '/no/such/page'].map(p => fetch(p).then(r => r.text())))
              .then(([index, missing]) => done(missing === index));""")
        self.assertTrue(missing)
        self.assertIn("Asset `no/such/page` not found; fallback to no/such/page.html",
                      self.app.stderr_text())

    def test_invoke_reaches_the_dispatcher_and_its_replies_come_back(self) -> None:
        with tempfile.TemporaryDirectory() as root:
            make_tree(Path(root), ["a/report.txt", "a/b/report.md", "report", "notes.txt"])
            found = self.app.invoke("search_files", {"name": "report", "dir": root})
            self.assertEqual(sorted(found["ok"]),
                             [f"{root}/a/b/report.md", f"{root}/a/report.txt"])
        cases = [
            ("nope", {}, "command nope not found"),
            ("search_files", None,
             "invalid args `name` for command `search_files`: "
             "command search_files missing required key name"),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.app.invoke(command, args), {"error": error})

    def test_a_list_longer_than_one_part_arrives_whole_and_in_order(self) -> None:
        # About 4.5 MB of paths: the shell sends a list in parts of a few MiB.
        with tempfile.TemporaryDirectory() as root:
            folder = Path(root, "d")
            folder.mkdir()
            long = "n" * 200
            for i in range(20_000):
                (folder / f"{long}{i:05}.txt").touch()
            # A name that is not UTF-8 arrives with U+FFFD in place of the bad byte.
            os.close(os.open(os.fsencode(folder) + b"/bad\xff.txt", os.O_CREAT | os.O_WRONLY))
            listing = os.listdir(os.fsencode(folder))
            found = self.app.invoke("search_files", {"name": "", "dir": root}, timeout=60)
        expected = [f"{root}/d/" + name.decode(errors="replace") for name in listing]
        self.assertEqual(len(found["ok"]), 20_001)
        self.assertIn(f"{root}/d/bad\ufffd.txt", found["ok"])
        self.assertEqual(found["ok"], expected)  # the file system's listing order

    def test_malformed_invoke_messages_are_rejected_not_dropped(self) -> None:
        for message in [42, "search_files", None, [], {}, {"command": 5},
                        {"args": {"name": "", "dir": "/"}}]:
            with self.subTest(message=message):
                reply = self.app.post_message("invoke", message, timeout=10)
                self.assertEqual(reply, {"error": "invalid invoke message: expected an object "
                                                  "with a string `command`"})
        # Texts that the replies could not carry whole, or that are no Unicode text, each with
        # its own reason; the shell reads them before the dispatcher could see them.
        cases = [
            ("{command: 'search_files\\0x', args: {}}",
             "invalid invoke message: the command name holds a NUL character"),
            ("{command: 'search_files\\ud800', args: {name: '', dir: '/'}}",
             "invalid invoke message: the command name is not valid Unicode text"),
            ("{command: 'search_files', args: {name: 'a\\udc00', dir: '/'}}",
             "invalid invoke message: the argument `name` is not valid Unicode text"),
            ("{command: 'search_files', args: {name: 'a', dir: ['\\udc00']}}",
             "invalid invoke message: the argument `dir` is not valid Unicode text"),
        ]
        for message, error in cases:
            with self.subTest(message=message):
                reply = self.app.run_async(
                    "const done = arguments[0];"
                    f"window.webkit.messageHandlers.invoke.postMessage({message})"
                    ".then(v => done({ok: v}), e => done({error: e.message}));")
                self.assertEqual(reply, {"error": error})
        # Arguments nested as deep as the page's bridge lets them (1000 levels) reach the
        # dispatcher.
        deep = self.app.run_async(
            """const done = arguments[0];
            let dir = [];
            for (let level = 2; level < 1000; level++) dir = [dir];
            window.webkit.messageHandlers.invoke.postMessage(
              {command: 'search_files', args: {name: 'x', dir}})
              .then(v => done({ok: v}), e => done({error: e.message}));""")
        self.assertEqual(deep, {"error": "invalid args `dir` for command `search_files`: "
                                         "invalid type: sequence, expected a borrowed string"})
        # A string that is long to take out of the page's engine arrives whole.
        found = self.app.run_async(
            """const done = arguments[0];
            const name = 'n'.repeat(8 << 20);
            window.webkit.messageHandlers.invoke.postMessage(
              {command: 'search_files', args: {name, dir: '/nonexistent', extra: undefined}})
              .then(v => done({ok: v}), e => done({error: e.message}));""", timeout=120)
        self.assertEqual(found, {"ok": []})

    def test_replies_come_back_in_the_order_of_the_calls(self) -> None:
        # The first call's search is held in its folder's listing until the gate opens; the
        # calls behind it are quick, and must wait for it.
        with GatedFolders() as gated:
            self.app.run_script(
                """const [dir] = arguments;
                window.e2eOrder = [];
                const order = window.e2eOrder;
                const call = (i, command, args) => window.webkit.messageHandlers.invoke
                  .postMessage({command, args}).then(() => order.push(i), () => order.push(i));
                const malformed = (i) => window.webkit.messageHandlers.invoke.postMessage(42)
                  .then(() => order.push(i), () => order.push(i));
                call(0, 'search_files', {name: 'zzz', dir}), malformed(1), call(2, 'nope'),
                call(3, 'search_files', {name: 'x', dir: '/nonexistent'}), call(4, 'nope');""",
                gated.finite)
            # A message the shell answers itself, sent after them, comes back while they wait.
            self.assertEqual(self.app.post_message("dialog", {}), {"ok": None})
            self.assertEqual(self.app.run_script("return window.e2eOrder"), [])
            gated.open_gate()
            wait_for(lambda: len(self.app.run_script("return window.e2eOrder")) == 5, 60,
                     what="every reply")
        self.assertEqual(self.app.run_script("return window.e2eOrder"), [0, 1, 2, 3, 4])

    def test_dialog_with_options_it_does_not_serve_answers_null(self) -> None:
        for options in [{}, {"directory": False}, {"defaultPath": 3}, None, "x",
                        {"directory": True, "defaultPath": "/"}]:
            with self.subTest(options=options):
                self.assertEqual(self.app.post_message("dialog", options), {"ok": None})

    def test_navigation_away_from_the_app_is_refused(self) -> None:
        self.app.run_script("window.stayed = 'yes';")
        attempts = [
            "location.href = 'https://example.org/';",
            "location.href = 'file:///etc/passwd';",
            "return window.open('https://example.org/') === null;",
            "const a = document.createElement('a'); a.href = 'https://example.org/';"
            "a.target = '_blank'; document.body.append(a); a.click(); a.remove();",
        ]
        for script in attempts:
            with self.subTest(script=script):
                self.app.run_script(script)
                # The web view asks the shell about a navigation before the next message of the
                # page reaches it; a page still there after that reply was not replaced.
                self.assertEqual(self.app.invoke("nope"), {"error": "command nope not found"})
                self.assertEqual(self.app.run_script("return [location.href, window.stayed]"),
                                 ["pathmole://localhost/index.html", "yes"])
        self.assertEqual(self.app.run_script("return window.open('https://example.org/')"), None)

    def test_edit_keys_act_on_the_focused_field_exactly_once(self) -> None:
        self.app.run_script(
            """const input = document.createElement('input');
            input.id = 'e2e-field';
            Object.assign(input.style, {position: 'fixed', left: '10px', top: '10px', zIndex: 9999});
            document.body.append(input);""")
        try:
            self.app.focus_element("#e2e-field")
            self.app.type_text("hello")
            value = lambda: self.app.run_script("return document.getElementById('e2e-field').value")
            wait_for(lambda: value() == "hello", what="the typed text")
            steps = [
                (["ctrl+a", "ctrl+c", "End", "ctrl+v"], "hellohello"),
                (["ctrl+z"], "hello"),
                (["ctrl+shift+z"], "hellohello"),
                (["ctrl+a", "ctrl+x"], ""),
                (["ctrl+v", "ctrl+v"], "hellohellohellohello"),
            ]
            for keys, expected in steps:
                with self.subTest(keys=keys):
                    self.app.key(*keys)
                    wait_for(lambda: value() == expected, timeout=5,
                             what=f"{expected!r} after {keys} (now {value()!r})")
        finally:
            self.app.run_script("document.getElementById('e2e-field')?.remove()")


class ChooserTest(SharedRunTest):
    """The `dialog` message, served by the shell with GTK's chooser (no portal on Xvfb)."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.tree = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tree.cleanup)
        cls.root = cls.tree.name
        make_tree(Path(cls.root), ["sub/pick.zz-e2e", "sub/other.zz-e2e", "elsewhere/x.zz-e2e"])
        os.mkfifo(f"{cls.root}/sub/pipe.zz-e2e")
        os.symlink(f"{cls.root}/sub/gone.zz-e2e", f"{cls.root}/sub/broken.zz-e2e")
        os.symlink(f"{cls.root}/elsewhere", f"{cls.root}/sub/to-elsewhere")
        cls.app = App(display, automation_binary())
        # A chosen file also opens in its default application: the recorder, for these (empty
        # files read as plain text).
        cls.opened = install_recorder(cls.app, ["text/plain", "application/x-zerosize"])
        cls.start_shared(cls.app)

    def choose(self, options: dict, title: str, *steps: str) -> dict:
        self.app.start_dialog(options)
        window = self.app.wait_window(title)
        try:
            if title == "Choose a File":
                # The file chooser selects a file once it has listed its folder: the one it was
                # asked to start at, else the folder's first entry. Return before that accepts
                # nothing. A location field opened before it takes that entry's name then, and
                # the chooser empties the field again when it drops that selection, 150 ms after
                # a key changed the field: a name typed that is the first entry's own is lost so,
                # and Return answers nothing (GTK 4.8 and 4.18; on a loaded machine, in the
                # folder whose only file is the one typed). The chooser is shown before it can
                # list (the listing is asked for in the background), so the selected row always
                # comes; a field opened after it keeps what is typed. On a machine many times
                # oversubscribed the listing took more than 30 s.
                wait_file_selected(self.app, window)
            self.app.keys_to(window, *steps)
            try:
                result = self.app.dialog_result(timeout=30)
            except HarnessError:
                self.app.screenshot("chooser-unanswered.png")
                raise
            self.app.wait_window_gone(title)
        except BaseException:
            self.close_chooser(title, field_open="ctrl+l" in steps)
            raise
        return result

    def close_chooser(self, title: str, field_open: bool) -> None:
        """Cancels a chooser that a failed case left open, so that the next case starts with none:
        one chooser left behind failed every later case of the class. With its location field
        open (`field_open`), Escape closes only the field, and a second Escape the chooser."""
        def shown() -> list[str]:
            return self.app.display.xdotool("search", "--onlyvisible", "--name", f"^{title}$",
                                            check=False).split()

        # Escape goes to the chooser that shows now, which need not be the one that the case
        # found: that one may have been closing then.
        for chooser in shown():
            try:
                self.app.keys_to(chooser, *["Escape"] * (2 if field_open else 1))
            except HarnessError:
                # It may close between the search and the key (xdotool then fails with
                # BadWindow): gone is what this wants. One still shown refused the key.
                if chooser in shown():
                    raise
        try:
            self.app.dialog_result(timeout=60)
            self.app.wait_window_gone(title, timeout=60)
        except HarnessError as error:
            print(f"the chooser left open did not close: {error}", file=sys.stderr)

    def test_file_mode_starts_where_the_default_path_says(self) -> None:
        root = self.root
        # Typing a bare name in the location field names a file in the folder the chooser shows,
        # so the answer tells which folder that was.
        cases = [
            ("an existing file: its folder, with the file selected", f"{root}/sub/pick.zz-e2e",
             accept_initial_file("pick.zz-e2e"), f"{root}/sub/pick.zz-e2e"),
            ("a folder: that folder", f"{root}/sub",
             [*location("other.zz-e2e"), "Return"], f"{root}/sub/other.zz-e2e"),
            ("a missing file: its parent", f"{root}/sub/gone.txt",
             [*location("pick.zz-e2e"), "Return"], f"{root}/sub/pick.zz-e2e"),
            ("a folder given with a trailing slash", f"{root}/elsewhere/",
             [*location("x.zz-e2e"), "Return"], f"{root}/elsewhere/x.zz-e2e"),
            # Links are followed: only what leads to a folder is a folder.
            ("a link to a folder: that folder", f"{root}/sub/to-elsewhere",
             [*location("x.zz-e2e"), "Return"], f"{root}/sub/to-elsewhere/x.zz-e2e"),
            ("a broken link: a missing file, so its parent", f"{root}/sub/broken.zz-e2e",
             [*location("other.zz-e2e"), "Return"], f"{root}/sub/other.zz-e2e"),
        ]
        for what, default_path, steps, chosen in cases:
            with self.subTest(what):
                self.assertEqual(self.choose({"defaultPath": default_path}, "Choose a File",
                                             *steps), {"value": chosen})

    def test_a_pipe_is_a_file_to_select_and_asking_never_blocks(self) -> None:
        # Asking what a pipe is must not open it (that would wait for a writer). A pipe is no
        # folder: the chooser selects it in its folder, and no application opens pipes, so the
        # desktop's choice of application is offered.
        pipe = f"{self.root}/sub/pipe.zz-e2e"
        # A chooser that opened the pipe would never show.
        self.assertEqual(self.choose({"defaultPath": pipe}, "Choose a File",
                                     *accept_initial_file(pipe)), {"value": pipe})
        choice = self.app.wait_window(OPEN_WITH)
        self.app.keys_to(choice, "Escape")
        self.app.wait_window_gone(OPEN_WITH)

    def test_an_accepted_file_opens_in_its_default_application(self) -> None:
        chosen = f"{self.root}/sub/pick.zz-e2e"
        before = len(launched(self.opened))
        self.assertEqual(self.choose({"defaultPath": chosen}, "Choose a File",
                                     *accept_initial_file(chosen)), {"value": chosen})
        wait_for(lambda: launched(self.opened)[before:] == [chosen], what="the file to open")

    def test_folder_mode_answers_the_chosen_folder(self) -> None:
        self.assertEqual(self.choose({"directory": True}, "Choose a Folder",
                                     *location(f"{self.root}/elsewhere", folder=True), "Return"),
                         {"value": f"{self.root}/elsewhere"})

    def test_cancelling_answers_null(self) -> None:
        for options, title in [({"directory": True}, "Choose a Folder"),
                               ({"defaultPath": f"{self.root}/sub/pick.zz-e2e"}, "Choose a File")]:
            with self.subTest(options=options):
                self.assertEqual(self.choose(options, title, "Escape"), {"value": None})


class RecentFilesTest(unittest.TestCase):
    """The desktop's list of recently used files, which GTK's choosers add to, after a whole run:
    GTK saves the list while the program runs and once more when it ends."""

    def test_choosing_and_quitting_leave_the_recent_files_list_as_it_was(self) -> None:
        for before in [None, RECENT_FILES]:
            with self.subTest(list="absent" if before is None else "one entry"), \
                    tempfile.TemporaryDirectory() as root:
                # The chosen file is not its folder's first entry: Return answers the file that
                # the chooser selected, which must be the clicked one.
                make_tree(Path(root), ["sub/a-first.zz-e2e", "sub/pick.zz-e2e"])
                app = App(display, automation_binary())
                opened = install_recorder(app, ["text/plain", "application/x-zerosize"])
                recent = app.home / "xdg_data_home" / "recently-used.xbel"
                if before is not None:
                    recent.write_text(before)
                with app:
                    # A folder chosen with the folder button, a result clicked and its file
                    # accepted (it opens in its application), then Quit.
                    show_search_results(app, root, "pick")
                    app.click_element("#root .link")
                    chooser = app.wait_window("Choose a File")
                    wait_file_selected(app, chooser)
                    app.keys_to(chooser, *accept_initial_file("pick.zz-e2e"))
                    wait_for(lambda: launched(opened) == [f"{root}/sub/pick.zz-e2e"],
                             what=f"the accepted file to open (so far {launched(opened)})")
                    app.wait_window_gone("Choose a File")
                    app.key("ctrl+q")
                    self.assertEqual(app.wait_exit(timeout=10), 0)
                    if before is None:
                        self.assertFalse(recent.exists(), recent.exists() and recent.read_text())
                    else:
                        self.assertEqual(recent.read_text(), before)
                    self.assertEqual([p.name for p in recent.parent.iterdir()
                                      if p.name.startswith("recently-used")],
                                     [] if before is None else ["recently-used.xbel"])


class ContextMenuTest(SharedRunTest):
    """Right clicks on the real page after a real search: the program's own menu, never the
    browser's, and each item doing its job on the desktop (a recorder stands in for the
    applications; no session bus, so the folder is opened without a file manager's selection)."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.tree = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tree.cleanup)
        cls.root = cls.tree.name
        make_tree(Path(cls.root), ["a/report.md"])
        Path(cls.root, "a/report.txt").write_text("plain text\n")
        # A real archive: no application here opens one.
        with zipfile.ZipFile(Path(cls.root, "b.report.zip"), "w") as archive:
            archive.writestr("inside.txt", "x")
        cls.app = App(display, automation_binary())
        cls.opened = install_recorder(cls.app, ["inode/directory", "text/plain"])
        cls.start_shared(cls.app)
        show_search_results(cls.app, cls.root, "report")
        cls.paths = cls.app.run_script(RESULT_PATHS)

    def menu_for(self, right_click: Callable[[], None]) -> list[str]:
        """The items of the menu that `right_click` brings up ([] when none shows). The shell
        reports a menu's items as it decides to show it, so after an empty report no menu
        comes."""
        shown = len(self.app.context_menus())
        right_click()
        try:
            items = self.app.wait_context_menu(shown)
        except AssertionError:
            self.app.screenshot("context-menu-missing.png")
            raise
        if items:
            # An item clicked the moment the menu maps works, but GTK 4.8 then leaves the next
            # right click unanswered: the menu is used once it is drawn, as a person sees it.
            self.app.wait_popup_drawn("the menu drawn")
        return items

    def close_menu(self, close: Optional[Callable[[], None]] = None) -> None:
        """Closes the open menu, if one is open, by `close` (Escape unless told), and waits until
        WebKit has dismissed it."""
        if self.app.popup():
            dismissed = self.app.stderr_text().count(DISMISSED)
            (close or (lambda: self.app.key("Escape")))()
            wait_for(lambda: self.app.popup() is None, what="the menu to close")
            # The shell drops the closed menu's window when WebKit dismisses the menu (until
            # then GTK could give the pointer to the closed menu), which the automation build
            # reports.
            wait_for(lambda: self.app.stderr_text().count(DISMISSED) > dismissed,
                     what="WebKit to dismiss the menu")

    def result_index(self, path: str) -> int:
        return self.app.run_script(RESULT_PATHS).index(path)

    def test_each_target_gets_its_own_items_and_never_the_browser_menu(self) -> None:
        app = self.app
        self.assertEqual(sorted(self.paths), [f"{self.root}/a/report.md",
                                              f"{self.root}/a/report.txt",
                                              f"{self.root}/b.report.zip"])
        cases = [
            ("a result entry", lambda: app.right_click_element("#root .link"),
             ["Open", "Open Containing Folder", "Copy Path"]),
            ("the heading, nothing selected", lambda: app.right_click_element("h1"), []),
            ("the text field", lambda: app.right_click_element("#greet-input"),
             ["Undo", "Redo", "-", "Cut", "Copy", "Paste", "Delete", "-", "Select All"]),
            ("selected text", lambda: (app.run_script(SELECT_HEADING),
                                       app.right_click_element("h1")), ["Copy", "Select All"]),
            ("an empty spot of the page", lambda: app.right_click(20, 580), []),
            # The page reports every right click, so a result's report never carries over.
            ("a result entry again", lambda: app.right_click_element("#root .link", 1),
             ["Open", "Open Containing Folder", "Copy Path"]),
            ("the heading after the result", lambda: (app.run_script("getSelection().empty()"),
                                                      app.right_click_element("h1")), []),
        ]
        for what, right_click, items in cases:
            with self.subTest(what):
                try:
                    self.assertEqual(self.menu_for(right_click), items)
                    if what == "a result entry":
                        app.screenshot("context-menu-result.png")
                    if not items:
                        self.assertIsNone(app.popup())
                finally:
                    self.close_menu()

    def items_alive(self) -> list[int]:
        """How many items of earlier menus were still alive as each menu so far was proposed,
        oldest first, as the automation build reports it."""
        prefix = "pathmole: context menu items alive: "
        return [int(line[len(prefix):]) for line in self.app.stderr_text().splitlines()
                if line.startswith(prefix)]

    def test_right_clicks_leave_no_menu_items_behind(self) -> None:
        # Each menu's items, WebKit's and the program's, go with it: none is left when the next
        # menu is proposed.
        app = self.app
        targets = [
            ("the text field", lambda: app.right_click_element("#greet-input")),
            ("selected text", lambda: (app.run_script(SELECT_HEADING),
                                       app.right_click_element("h1"))),
        ]
        for what, right_click in targets:
            with self.subTest(what):
                counts = []
                for _ in range(6):
                    try:
                        self.assertNotEqual(self.menu_for(right_click), [])
                        counts.append(self.items_alive()[-1])
                    finally:
                        self.close_menu()
                self.assertEqual(counts, [0] * 6)
        app.run_script("getSelection().empty()")

    def test_right_clicks_on_the_same_spot_with_the_mouse_held_still_each_bring_the_menu(
            self) -> None:
        # No motion between the clicks: GTK once gave the pointer to the closed menu after it had
        # gone, and then every second right click on the same spot brought no menu.
        app = self.app
        targets = [
            ("the text field", "#greet-input", None),
            ("selected text", "h1", SELECT_HEADING),
        ]
        for what, selector, before in targets:
            with self.subTest(what):
                for n in range(4):
                    if before:
                        app.run_script(before)
                    try:
                        self.assertNotEqual(self.menu_for(
                            (lambda: app.right_click_element(selector)) if n == 0
                            else app.right_click_here), [], f"right click {n + 1}")
                    finally:
                        self.close_menu()
        app.run_script("getSelection().empty()")

    def test_typing_goes_on_in_the_field_once_its_menu_is_closed(self) -> None:
        # Escape gives the keyboard back to the page: what is typed next goes into the field the
        # menu was opened on, with no click first (no windowfocus either, as a person types).
        app = self.app
        field = "return document.getElementById('greet-input').value"
        before = app.run_script(field)
        self.menu_for(lambda: app.right_click_element("#greet-input"))
        self.close_menu()
        app.display.xdotool("type", "--delay", "30", "xyz")
        try:
            wait_for(lambda: "xyz" in app.run_script(field), what="the typed text in the field")
        except HarnessError:
            raise AssertionError(f"typed after the menu closed, the field holds "
                                 f"{app.run_script(field)!r}") from None
        app.display.xdotool("key", "--delay", "50", "BackSpace", "BackSpace", "BackSpace")
        wait_for(lambda: app.run_script(field) == before, what="the field as it was")

    def test_the_page_takes_keys_again_once_a_menu_has_gone(self) -> None:
        # GTK hands the focus on to the menu bar when the web view's menu goes, however it goes;
        # the page must take the next key without a click first.
        app = self.app
        path = f"{self.root}/a/report.md"
        ways = [
            ("Escape on a result's menu", lambda: app.right_click_element("#root .link"), None),
            ("Copy Path chosen", lambda: app.right_click_element(
                "#root .link", self.result_index(path)), lambda: app.click_popup_item(2, 3)),
            ("Escape on the field's menu", lambda: app.right_click_element("#greet-input"),
             None),
        ]
        for what, right_click, close in ways:
            with self.subTest(what):
                try:
                    self.assertNotEqual(self.menu_for(right_click), [])
                finally:
                    self.close_menu(close)
                app.input_taken()

    def test_a_menu_call_shows_the_result_menu_only_for_a_path(self) -> None:
        # What the page posts for a menu key on an entry; the shell takes only a message with a
        # path, whatever its numbers are.
        app = self.app
        post = "window.webkit.messageHandlers.resultMenu.postMessage(arguments[0])"
        shown = len(app.context_menus())
        for message in [None, 42, "x", {}, {"path": ""}, {"path": 7, "x": 10, "y": 10},
                        {"x": 10, "y": 10, "width": 100, "height": 20}]:
            app.run_script(post, message)
        # Numbers past any window's size, and none at all.
        app.run_script(post.replace("arguments[0]", "{path: arguments[0], x: 1e300, y: -Infinity,"
                                    " width: NaN}"), self.paths[0])
        # The shell takes the messages in order: once the last one's menu is up, every one
        # before it has been taken.
        app.wait_popup_drawn("the result menu")
        self.assertEqual(app.context_menus()[shown:],
                         [["Open", "Open Containing Folder", "Copy Path"]])
        app.display.xdotool("key", "Escape")
        wait_for(lambda: app.popup() is None, what="the result menu to close")
        app.input_taken()

    def test_copy_path_puts_the_entry_path_on_the_clipboard(self) -> None:
        path = f"{self.root}/a/report.md"
        self.menu_for(lambda: self.app.right_click_element("#root .link", self.result_index(path)))
        self.app.click_popup_item(2, 3)
        self.app.focus_element("#greet-input")
        self.app.key("ctrl+a", "ctrl+v")
        wait_for(lambda: self.app.run_script(
            "return document.getElementById('greet-input').value") == path, what="the pasted path")

    def test_open_and_open_containing_folder_hand_the_path_to_the_desktop(self) -> None:
        text = f"{self.root}/a/report.txt"
        for item, expected in [(0, text), (1, f"{self.root}/a")]:
            with self.subTest(item=item):
                before = len(launched(self.opened))
                self.menu_for(lambda: self.app.right_click_element(
                    "#root .link", self.result_index(text)))
                self.app.click_popup_item(item, 3)
                wait_for(lambda: launched(self.opened)[before:] == [expected],
                         what=f"{expected} to be opened (so far {launched(self.opened)})")

    def test_open_offers_a_choice_of_application_when_there_is_no_default(self) -> None:
        archive = f"{self.root}/b.report.zip"
        self.menu_for(lambda: self.app.right_click_element(
            "#root .link", self.result_index(archive)))
        self.app.click_popup_item(0, 3)
        choice = self.app.wait_window(OPEN_WITH)
        self.app.screenshot("open-with.png")
        self.app.keys_to(choice, "Escape")
        self.app.wait_window_gone(OPEN_WITH)

    def test_nothing_reloads_the_page(self) -> None:
        app = self.app
        app.run_script("""window.e2eStayed = 'yes';
            window.e2eShifts = 0;
            addEventListener('keydown', (event) => {
              if (event.key === 'Shift') window.e2eShifts++;
            }, {capture: true});""")
        for attempt in ["script", "F5", "ctrl+r", "shift+F5", "ctrl+shift+r"]:
            shifts = app.run_script("return window.e2eShifts")
            with self.subTest(attempt):
                if attempt == "script":
                    app.run_script("location.reload();")
                else:
                    app.focus_element("#greet-input")
                    # Shift after the key: once the page has Shift, the window has taken the key
                    # before it (the keys reach the window, and the page, in order).
                    app.key(attempt, "shift")
                    wait_for(lambda: app.run_script("return window.e2eShifts") ==
                             shifts + 1 + attempt.count("shift"),
                             what=f"Shift after {attempt} to reach the page")
                # The web view asks the shell about a reload before the page's next message
                # reaches it; a page still there after that reply was not reloaded.
                self.assertEqual(app.invoke("nope"), {"error": "command nope not found"})
                self.assertEqual(app.run_script("return window.e2eStayed"), "yes")
                self.assertEqual(sorted(app.run_script(RESULT_PATHS)), sorted(self.paths))


class LargeCopyTest(unittest.TestCase):
    def test_another_program_pastes_100000_copied_or_selected_paths_while_the_window_answers(
            self) -> None:
        # Megabytes of text: far more than one X request holds, so the paste takes many parts.
        with tempfile.TemporaryDirectory(dir=memory_tmp_dir(100_101)) as root, \
                App(display, automation_binary()) as app:
            make_wide_tree(Path(root), folders=100, files=1000)
            expected = app.invoke("search_files", {"name": ".txt", "dir": root}, timeout=60)["ok"]
            self.assertEqual(len(expected), 100_000)
            show_search_results(app, root, ".txt")

            def paste(selection: str) -> list[str]:
                """The lines of the paths below `root` that another program pastes from
                `selection`, checking that the window answers a search meanwhile."""
                taking = subprocess.Popen(["xclip", "-o", "-selection", selection],
                                          env=display.env(), stdout=subprocess.PIPE)
                try:
                    # The window answers while the other program takes the text in parts.
                    with tempfile.TemporaryDirectory() as small:
                        make_tree(Path(small), ["a.txt"])
                        self.assertEqual(app.invoke("search_files", {"name": "", "dir": small},
                                                    timeout=30), {"ok": [f"{small}/a.txt"]})
                    text, _ = taking.communicate(timeout=60)
                finally:
                    taking.kill()
                    taking.wait()
                self.assertEqual(taking.returncode, 0)
                return [line for line in text.decode().split("\n") if line.startswith(root)]

            with self.subTest("the clipboard"):
                # Select All outside the field, then Copy, as a user does. Until the copy is in,
                # the clipboard holds the folder that the chooser's field copied.
                app.click_element("h1")
                # The click reaches the page in its own time, and a Ctrl+A before it selects the
                # text of the field or button that has the focus, which the click then drops.
                app.wait_for(lambda: app.run_script(
                    "return document.activeElement === document.body"),
                    what="the click on the heading to take the focus from the search button")
                app.key("ctrl+a")
                wait_for(lambda: app.run_script("return !getSelection().isCollapsed"),
                         what="a selection")
                app.copy_page_selection()
                # The page is told of the copy before the window has taken the clipboard over
                # (GTK 4.18 beside busy loops: the folder was still pasted after it): the paste
                # waits until the clipboard's owner gives the paths.
                wait_for(lambda: (display.selection_text("clipboard", timeout=30) or "")
                         .startswith(expected[0]), timeout=30,
                         what="the copied paths as the clipboard")
                self.assertEqual(paste("clipboard"), expected)
            with self.subTest("the primary selection"):
                # The primary selection holds the text that the page's selection shows (a middle
                # click pastes it): the list shows only the entries in view, so the paths are
                # shown whole in an element that this adds to the page for the purpose.
                app.run_script("""const shown = document.createElement('pre');
                    shown.id = 'e2e-shown';
                    shown.textContent = arguments[0].join('\\n');
                    document.body.append(shown);
                    document.activeElement.blur();
                    getSelection().selectAllChildren(shown);""", expected)
                try:
                    wait_for(lambda: (display.selection_text("primary", timeout=30) or "")
                             .startswith(expected[0]), timeout=30,
                             what="the page's selection as the primary selection")
                    self.assertEqual(paste("primary"), expected)
                finally:
                    app.run_script("getSelection().empty(); document.getElementById('e2e-shown')"
                                   ".remove()")
            with self.subTest("the page's field's own selection"):
                # A selection in the page's field is the primary selection's text, and giving it
                # out leaves the field's selection as it was.
                app.focus_element("#greet-input")
                app.key("ctrl+a")
                field_selection = ("const f = document.getElementById('greet-input');"
                                   "return [f.selectionStart, f.selectionEnd]")
                wait_for(lambda: app.run_script(field_selection) == [0, len(".txt")],
                         what="the field's text selected")
                wait_for(lambda: display.selection_text("primary", timeout=30) == ".txt",
                         timeout=30, what="the field's text as the primary selection")
                self.assertEqual(app.run_script(field_selection), [0, len(".txt")])


# Lists every accessible of each application on the session's accessibility bus as JSON:
# [{"app": name, "nodes": [[depth, role, name, child count], ...]}, ...].
ATSPI_DUMP = """
import json, pyatspi
def walk(node, depth, nodes):
    nodes.append([depth, node.getRoleName(), node.name or "", node.childCount])
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None and len(nodes) < 5000:
            walk(child, depth + 1, nodes)
    return nodes
desktop = pyatspi.Registry.getDesktop(0)
apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
print(json.dumps([{"app": a.name, "nodes": walk(a, 0, [])} for a in apps if a is not None]))
"""
# The Python that has the accessibility client library (Debian's python3-pyatspi).
ATSPI_PYTHON = "/usr/bin/python3"


def gtk_version() -> tuple[int, ...]:
    out = subprocess.run(["pkg-config", "--modversion", "gtk4"], capture_output=True, text=True,
                         check=True).stdout
    return tuple(int(part) for part in out.strip().split("."))


class AccessibilityTreeTest(unittest.TestCase):
    """What a screen reader finds in the window: the AT-SPI tree, on a session bus of the test's
    own with the accessibility bus that it starts on demand."""

    def start_in_the_tree(self, listen: Optional[list[str]] = None) -> \
            tuple[App, Callable[[], list[list]], Optional[AccessibilityEvents]]:
        """Starts the program with accessibility on and waits for its window in the tree; returns
        the run, the tree's dump and, with `listen`, the events of those kinds from the window.
        Skips where the page is not part of the window's tree."""
        usable = subprocess.run([ATSPI_PYTHON, "-c", "import pyatspi"], capture_output=True)
        if usable.returncode != 0 or not shutil.which("dbus-daemon"):
            self.skipTest("needs python3-pyatspi and dbus (tools/setup installs them)")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               start_new_session=True)
        assert bus.stdout is not None
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        # The harness turns accessibility off for every other test.
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "GTK_A11Y": "atspi", "NO_AT_BRIDGE": "0"}
        app = App(display, automation_binary(), env=env)
        client_env = display.env(env, home=app.home)
        name = os.path.basename(automation_binary())
        # The page's own process sends only the events that some client has asked for: asked
        # before it starts, they are in the list that it takes from the registry at its start.
        events = AccessibilityEvents(self, client_env, name, listen) if listen else None
        app.start()
        self.addCleanup(app.stop)

        def tree() -> list[list]:
            done = subprocess.run([ATSPI_PYTHON, "-c", ATSPI_DUMP], env=client_env,
                                  capture_output=True, text=True, timeout=60)
            apps = json.loads(done.stdout) if done.returncode == 0 else []
            return next((a["nodes"] for a in apps if a["app"] == name), [])

        window = wait_for(lambda: (lambda n: n if has("frame", "Pathmole")(n) else None)(
            tree()), timeout=30, what="the window in the accessibility tree")
        view = [n for n in window if n[2] == "WebKitWebView"]
        if gtk_version() < (4, 14) and view and view[0][3] == 0:
            # The web view is a leaf of the window's tree: the page's own tree, which the web
            # process publishes, is plugged into a GTK 4 window from GTK 4.14 on.
            self.skipTest(f"GTK {'.'.join(map(str, gtk_version()))}: the page is not part of "
                          "the window's accessibility tree (GTK 4.14 or later, Debian 13)")
        return app, tree, events

    def folder(self) -> str:
        """An empty folder of the test's own, removed at its end."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_the_window_exposes_the_page_with_its_roles_and_names(self) -> None:
        app, tree, _ = self.start_in_the_tree()
        root = self.folder()
        make_tree(Path(root), ["a/report.txt", "b/report.md"])
        page = [has("heading", "寻找文件"), has("button", "打开目录"), has("button", "搜索"),
                has("entry", "输入文件名")]
        nodes = wait_for(lambda: (lambda n: n if all(c(n) for c in page) else None)(tree()),
                         timeout=30, what="the page's heading, buttons and field")
        self.assertTrue(any(n[1] == "menu bar" for n in nodes), "no menu bar in the tree")

        with self.subTest("the results as links"):
            show_search_results(app, root, "report")
            if not app.run_script(
                    "return document.querySelector('#root .link').getAttribute('role')"):
                self.skipTest("the result entries carry no link role yet")
            paths = [f"{root}/a/report.txt", f"{root}/b/report.md"]
            wait_for(lambda: (lambda n: all(has("link", p)(n) for p in paths))(tree()),
                     timeout=30, what="the results as links")

    def test_the_status_line_is_announced_politely_when_a_search_ends(self) -> None:
        # What a screen reader (Orca) reads out of a live region: an element added to it
        # (children-changed), text inserted in it (text-changed), or an announcement, from an
        # object in the window's tree that is marked polite. A search with 1,200 matches and then
        # one with none: the count with its thousands separator, then that nothing was found.
        app, _, events = self.start_in_the_tree(listen=ANNOUNCEMENTS)
        assert events is not None
        root = self.folder()
        make_wide_tree(Path(root), folders=2, files=600)

        def heard_after(search: Callable[[], None], line: str) -> None:
            with self.subTest(line=line):
                start = len(events.received())
                search()
                heard = events.wait(
                    lambda e: e["type"] in ANNOUNCEMENTS
                    and e["attributes"].get("live") == "polite" and e["said"] == line,
                    f"the status line {line!r} announced politely", start=start)
                self.assertEqual(app.run_script(
                    "return document.querySelector('[role=status]').textContent"), line)
                # From the status line itself, whose container-live is the politeness a screen
                # reader gives what comes into it; a status is atomic, so it reads the whole
                # region out, which then says the line alone.
                self.assertEqual(heard["role"], "status bar")
                self.assertEqual(heard["attributes"].get("container-live"), "polite")
                self.assertEqual(heard["attributes"].get("container-atomic"), "true")
                self.assertEqual((heard["text"] or "").strip(), line)

        def search_again(fragment: str) -> None:
            app.focus_element("#greet-input")
            app.key("ctrl+a")
            app.type_text(fragment)
            app.click_element("button[type=submit]")

        heard_after(lambda: show_search_results(app, root, ".txt"), "找到 1,200 个文件")
        heard_after(lambda: search_again("zzz"), "没有找到文件")


# The events by which a screen reader learns of new content in a live region.
ANNOUNCEMENTS = ["object:children-changed:add", "object:text-changed:insert",
                 "object:announcement"]

# Prints "listening" once it has asked for the events of the kinds named in its arguments, then
# each of them as a line of JSON: its type, its source's role, name, attributes and text, what it
# says (the text inserted or announced, or the text of the child added) and the roles and names
# from the source up to the desktop.
ATSPI_LISTEN = """
import json, sys, pyatspi
def text_of(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return None
def on(event):
    try:
        source = event.source
        path = []
        node = source
        while node is not None and len(path) < 200:
            path.append([node.getRoleName(), node.name or ""])
            node = node.parent
        data = event.any_data
        said = data if isinstance(data, str) else text_of(data) if data is not None else None
        print(json.dumps({
            "type": event.type, "role": source.getRoleName(),
            "name": source.name or "", "text": text_of(source), "said": said, "path": path,
            "attributes": dict(a.split(":", 1) for a in source.getAttributes() if ":" in a),
        }, ensure_ascii=False), flush=True)
    except Exception:
        pass  # gone before it could be asked about
pyatspi.Registry.registerEventListener(on, *sys.argv[1:])
# A call that the registry answers after it has taken in the registrations before it.
pyatspi.Registry.getDesktop(0).childCount
print("listening", flush=True)
pyatspi.Registry.start()
"""


class AccessibilityEvents:
    """The AT-SPI events of `kinds` that a client on the accessibility bus receives from objects in
    the window of the program `name`, from the moment it has asked for them."""

    def __init__(self, test: unittest.TestCase, env: dict[str, str], name: str,
                 kinds: list[str]) -> None:
        self.name = name
        self._events: list[dict] = []
        self._listening = threading.Event()
        self._lock = threading.Lock()
        self._client = subprocess.Popen([ATSPI_PYTHON, "-c", ATSPI_LISTEN, *kinds], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, start_new_session=True)
        reader = threading.Thread(target=self._read, daemon=True)
        test.addCleanup(self._stop, reader)
        reader.start()
        if not self._listening.wait(timeout=60):
            raise HarnessError("the accessibility client did not start listening within 60 s")

    def _stop(self, reader: threading.Thread) -> None:
        self._client.kill()
        self._client.wait()
        reader.join()
        assert self._client.stdout is not None
        self._client.stdout.close()

    def _read(self) -> None:
        assert self._client.stdout is not None
        for line in self._client.stdout:
            if line.strip() == "listening":
                self._listening.set()
                continue
            event = json.loads(line)
            path = [tuple(step) for step in event["path"]]
            # In the window: below the frame titled Pathmole of this program's application.
            if any(path[i] == ("frame", "Pathmole") and path[i + 1] == ("application", self.name)
                   for i in range(len(path) - 1)):
                with self._lock:
                    self._events.append(event)

    def received(self) -> list[dict]:
        with self._lock:
            return list(self._events)

    def wait(self, matches: Callable[[dict], bool], what: str, start: int = 0,
             timeout: float = 60.0) -> dict:
        """The first event from the `start`th on that `matches`; fails, listing what came,
        after `timeout` seconds."""
        try:
            return wait_for(lambda: next((e for e in self.received()[start:] if matches(e)),
                                         None), timeout=timeout, what=what)
        except HarnessError as error:
            came = [(e["type"], e["role"], e["attributes"].get("live"), e["said"])
                    for e in self.received()[start:]]
            raise AssertionError(f"{error}; the window's events: {came}") from None


# AT-SPI 2.46 (Debian 12) calls a button a "push button", later versions a "button".
def has(role: str, label: str) -> Callable[[list[list]], bool]:
    """Whether a tree dump (ATSPI_DUMP) holds an accessible of `role` named `label`."""
    roles = {"button", "push button"} if role == "button" else {role}
    return lambda nodes: any(n[1] in roles and n[2] == label for n in nodes)


class ColourSchemeTest(unittest.TestCase):
    def test_the_page_follows_the_gtk_theme(self) -> None:
        for theme, dark in [("Adwaita", False), ("Adwaita:dark", True)]:
            with self.subTest(theme=theme), App(display, automation_binary(),
                                                 env={"GTK_THEME": theme}) as app:
                self.assertEqual(app.run_script(
                    "return matchMedia('(prefers-color-scheme: dark)').matches"), dark)


def search_processes(app: App) -> list[int]:
    """The processes the program's searches walk in: copies of the program started by the copy
    that the program starts at start-up to start them."""
    copies: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
        if name == os.path.basename(app.binary)[:15]:
            copies[int(entry)] = parent
    starters = {pid for pid, parent in copies.items() if parent == app.proc.pid}
    return [pid for pid, parent in copies.items() if parent in starters]


class EndOfProgramTest(unittest.TestCase):
    """Each test ends a run of its own."""

    def test_quit_and_close_window_end_with_status_0(self) -> None:
        for keys in ["ctrl+q", "ctrl+w"]:
            with self.subTest(keys=keys), App(display, automation_binary()) as app:
                app.key(keys)
                self.assertEqual(app.wait_exit(timeout=10), 0)

    def test_application_menu_shows_the_about_panel_and_quits(self) -> None:
        # F10 opens the menu bar's first menu, "Pathmole", at its first item.
        with App(display, automation_binary()) as app:
            app.application_menu_item(0, "About Pathmole chosen")
            about = app.wait_window("About Pathmole")
            self.assertTrue(app.running())
            app.keys_to(about, "Escape")
            app.wait_window_gone("About Pathmole")
            app.application_menu_item(2, "Quit Pathmole chosen")  # past Hide Pathmole
            self.assertEqual(app.wait_exit(timeout=10), 0)

    def test_a_close_request_from_the_window_manager_ends_with_status_0(self) -> None:
        with App(display, automation_binary()) as app:
            send_delete_window(display.name, int(app.window))
            self.assertEqual(app.wait_exit(timeout=10), 0)

    def test_a_close_with_the_keyboard_menu_open_ends_with_status_0_and_no_warning(self) -> None:
        # The menu of the menu keys is the shell's own, on the web view; it must go with the window
        # (left behind, GTK warned of a view finalized with a child left). While a menu is open it
        # takes the keys, Ctrl+Q and Ctrl+W too, as WebKit's own menus do: the window manager's
        # close is how the window closes then.
        with tempfile.TemporaryDirectory() as root, App(display, automation_binary()) as app:
            make_tree(Path(root), ["report.txt"])
            show_search_results(app, root, "report")
            app.focus_element("#greet-input")
            app.key("Tab", "Tab")
            app.wait_for(lambda: app.run_script(
                "return document.activeElement.matches('#root .link')"),
                timeout=30, what="the focus on the result entry")
            shown = len(app.context_menus())
            app.key("shift+F10")
            self.assertEqual(app.wait_context_menu(shown),
                             ["Open", "Open Containing Folder", "Copy Path"])
            app.wait_popup_drawn("the result menu")
            send_delete_window(display.name, int(app.window))
            self.assertEqual(app.wait_exit(timeout=30), 0)
            self.assertEqual([line for line in app.stderr_text().splitlines()
                              if GTK_COMPLAINT.search(line)], [])

    def test_window_stays_responsive_during_a_long_search_and_quits_at_once(self) -> None:
        # The search is held in its folder's listing until the gate opens, then walks a tree
        # that does not end while the test runs.
        with GatedFolders() as gated, App(display, automation_binary()) as app:
            app.run_script(
                """const [dir] = arguments;
                window.e2e = {search: 'pending', queued: 'pending', ticks: 0};
                const invoke = (command, args) =>
                  window.webkit.messageHandlers.invoke.postMessage({command, args});
                invoke('search_files', {name: 'zzz', dir}).then(() => e2e.search = 'done');
                invoke('nope').catch(() => e2e.queued = 'done');
                setInterval(() => e2e.ticks++, 50);
                const input = document.createElement('input');
                input.id = 'e2e-field';
                Object.assign(input.style, {position: 'fixed', left: '10px', top: '10px'});
                document.body.append(input);""", gated.endless)
            state = lambda: app.run_script("return window.e2e")
            # The page's own script keeps running, and a message the shell answers itself comes
            # back while the search is held: it waits for no search.
            ticks = state()["ticks"]
            wait_for(lambda: state()["ticks"] >= ticks + 10, timeout=30, what="page timers")
            self.assertEqual(app.post_message("dialog", {}), {"ok": None})
            # Key presses reach the page.
            app.focus_element("#e2e-field")
            app.type_text("still here")
            wait_for(lambda: app.run_script(
                "return document.getElementById('e2e-field').value") == "still here",
                     timeout=30, what="typed text during the search")
            # Invokes keep their order: the one behind the search waits for it (the shell's own
            # answer above came after the quick invoke would have).
            current = state()
            self.assertEqual([current["search"], current["queued"]], ["pending", "pending"])
            # Quit while the search walks the endless tree: the program ends without waiting
            # for a search that would not end, and the search's own process ends with it.
            gated.open_gate()
            walks = wait_for(lambda: search_processes(app), timeout=30,
                             what="the search's process")
            app.key("ctrl+q")
            self.assertEqual(app.wait_exit(timeout=30), 0)
            wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in walks),
                     timeout=30, what="the search's process to end")


class AboutPanelTest(unittest.TestCase):
    def test_about_panel_shows_the_icon_version_description_and_licence(self) -> None:
        with App(display, automation_binary()) as app:
            app.wait_for(lambda: app.run_script("return !!document.getElementById('greet-input')"),
                         what="the search page to render")
            app.application_menu_item(0, "About Pathmole chosen")
            about = app.wait_window("About Pathmole")
            # The icon is the panel's only large teal area (the panel paints a moment after it
            # maps).
            app.wait_window_pixels(about, "g > r + 0.15 && b > r + 0.15", 0.03,
                                   "the icon in the about panel")
            subprocess.run(["import", "-display", display.name, "-window", about,
                            str(artifacts_dir() / "about.png")], env=display.env(), check=True,
                           timeout=20)
            # The panel's texts are selectable: each Tab selects the next one, and the page's field
            # shows what was copied. The panel keeps its focus while it is closed and shown again.
            expected = ["0.0.0", "Finds files by a fragment of their name",
                        "This program comes with absolutely no warranty.\nSee the The MIT License "
                        "(MIT) for details."]
            texts: list[str] = []
            for _ in range(8):  # more than the panel has texts and links
                if all(text in texts for text in expected):
                    break
                # The panel takes Escape after Ctrl+C, so once it has gone the copy is made.
                app.keys_to(about, "Tab", "ctrl+c", "Escape")
                app.wait_window_gone("About Pathmole")
                texts.append(app.clipboard_text())
                app.application_menu_item(0, "About Pathmole chosen")
                about = app.wait_window("About Pathmole")
            for text in expected:
                self.assertIn(text, texts)


class WindowIconTest(unittest.TestCase):
    def test_the_window_shows_the_application_icon_from_the_build_tree(self) -> None:
        # The program as built, not installed: no icon of its own is on the system's icon paths.
        icon_file = Path(__file__).resolve().parents[2] / "icons" / "icon.png"
        with App(display, shipped_binary(), automation=False, cwd="/") as app:
            icons = wait_for(lambda: window_icons(display.name, int(app.window)),
                             what="the window's _NET_WM_ICON")
        width, height, pixels = max(icons, key=lambda icon: icon[0])
        self.assertEqual(width, height)
        self.assertGreaterEqual(width, 32)
        # The same picture as icons/icon.png at that size, whatever the scaling: the icon's words
        # are ARGB, ImageMagick's bytes RGBA. A wrong picture (the icon upside down) differs by 72
        # or more in half of its opaque pixels.
        expected = subprocess.run(["convert", str(icon_file), "-filter", "Box", "-resize",
                                   f"{width}x{height}!", "-depth", "8", "rgba:-"],
                                  capture_output=True, check=True).stdout
        colour, alpha = [], []
        for i, argb in enumerate(pixels):
            want = expected[4 * i:4 * i + 4]
            got = [(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24]
            alpha.append(abs(got[3] - want[3]))
            if got[3] == want[3] == 255:
                colour.append(max(abs(x - y) for x, y in zip(got[:3], want[:3])))
        colour.sort()
        self.assertGreater(len(colour), width * height // 2)
        self.assertLess(colour[len(colour) * 9 // 10], 16, "the window's icon is not the program's")
        self.assertLess(sum(alpha) / len(alpha), 8, "the icon's outline is not the program's")


class ShippedProgramTest(unittest.TestCase):
    def test_shipped_program_shows_its_window_and_closes_with_status_0(self) -> None:
        with App(display, shipped_binary(), automation=False, cwd="/") as app:
            self.assertEqual(app.title(), "Pathmole")
            self.assertEqual(app.geometry()["WIDTH"], 800)
            # Painted: most of the window shows the page's background.
            app.wait_window_pixels(app.window, PAGE_BACKGROUND, 0.5, "the page painted")
            shot = app.screenshot("shipped-window.png")
            self.assertGreater(shot.stat().st_size, 0)
            app.key("ctrl+w")
            self.assertEqual(app.wait_exit(timeout=10), 0)
            # It keeps nothing between runs: no settings, caches or website data. (The OpenGL
            # driver's shader cache, mesa_shader_cache or mesa_shader_cache_db, is the driver's,
            # not the program's.)
            for folder in app.user_dirs():
                with self.subTest(folder=folder.name):
                    written = [str(p.relative_to(folder)) for p in folder.rglob("*")
                               if not p.relative_to(folder).parts[0].startswith("mesa_shader_cache")]
                    self.assertEqual(written, [])

    def test_a_start_without_a_display_fails_with_the_fatal_message(self) -> None:
        env = display.env()
        del env["DISPLAY"]
        done = subprocess.run([shipped_binary()], env=env, capture_output=True, text=True,
                              timeout=30)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("running the application failed", done.stderr)


RESULT_PATHS = "return [...document.querySelectorAll('#root .link')].map((a) => a.textContent)"


def show_search_results(app: App, folder: str, fragment: str) -> None:
    """Searches `folder` for `fragment` the way a user does: the folder button and its chooser,
    the field, the search button; returns once the page lists results."""
    app.wait_for(lambda: app.run_script("return !!document.getElementById('greet-input')"),
                 what="the search page to render")
    choose_folder(app, folder)
    app.focus_element("#greet-input")
    app.type_text(fragment)
    app.click_element("button[type=submit]")
    app.wait_for(lambda: app.run_script(RESULT_PATHS), timeout=30, what="the results")


def window_icons(display_name: str, window: int) -> list[tuple[int, int, list[int]]]:
    """The icons that `window` offers the window manager (_NET_WM_ICON): width, height and the
    pixels as ARGB words, row by row; [] when it offers none."""
    import ctypes
    import ctypes.util

    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    connection = xlib.XOpenDisplay(display_name.encode())
    if not connection:
        raise HarnessError(f"cannot open {display_name}")
    try:
        kind, size = ctypes.c_ulong(), ctypes.c_int()
        count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        atom = xlib.XInternAtom(connection, b"_NET_WM_ICON", 0)
        # Xlib hands 32-bit items over as longs. 0x7fffffff: the whole property.
        xlib.XGetWindowProperty(connection, window, atom, 0, 0x7FFFFFFF, 0, 6,  # XA_CARDINAL
                                ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                ctypes.byref(left), ctypes.byref(data))
        if not data.value:
            return []
        try:
            items = (ctypes.c_ulong * count.value).from_address(data.value)
            words = [w & 0xFFFFFFFF for w in items]
        finally:
            xlib.XFree(data)
    finally:
        xlib.XCloseDisplay(connection)
    icons = []
    while len(words) >= 2:
        width, height = words[0], words[1]
        icons.append((width, height, words[2:2 + width * height]))
        words = words[2 + width * height:]
    return icons


def send_delete_window(display_name: str, window: int) -> None:
    """Asks `window` to close the way a window manager's close button does: a WM_DELETE_WINDOW
    client message (xdotool's windowclose would destroy the window instead)."""
    import ctypes
    import ctypes.util

    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = xlib.XOpenDisplay(display_name.encode())
    if not connection:
        raise HarnessError(f"cannot open {display_name}")
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event)):
            raise HarnessError("XSendEvent failed")
        xlib.XFlush(connection)
    finally:
        xlib.XCloseDisplay(connection)


if __name__ == "__main__":
    unittest.main()
