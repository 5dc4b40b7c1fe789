"""Drives the real Pathmole window on a virtual X screen, for end-to-end tests.

A test starts a `Display` (its own Xvfb), then an `App` on it. For the automation build the App
also starts WebKitWebDriver attached to the program's remote-automation port, so a test can run
scripts in the page (`run_script`, `run_async`, `invoke`); pointer and keyboard input goes through
xdotool into the X window (`click`, `type_text`, `key`), because WebDriver's own input commands
are not supported on GTK 4. Every wait is bounded, and everything started is stopped again, also
when a test fails.

    with Display() as display, App(display, automation_binary()) as app:
        app.wait_for(lambda: app.run_script("return document.readyState") == "complete")
        app.click(10, 10)
        app.screenshot(path)

Environment: PATHMOLE_E2E_APP (the automation-enabled executable), PATHMOLE_E2E_SHIPPED (the
executable as shipped), PATHMOLE_E2E_ARTIFACTS (where screenshots go), PATHMOLE_E2E_PAGE_DIR (the
page folder the executables embed, when known).
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional

TITLE = "Pathmole"
ORIGIN = "pathmole://localhost"


class HarnessError(AssertionError):
    """A step of the harness did not complete in time or failed outright."""


def setUpModule() -> None:
    """Starts the screen that the tests of a module share (`display`); a test module imports
    this and `tearDownModule` from here."""
    end_cleanly_on_sigterm()
    display.start()


def tearDownModule() -> None:
    display.stop()


def automation_binary() -> str:
    return _required_env("PATHMOLE_E2E_APP")


def shipped_binary() -> str:
    return _required_env("PATHMOLE_E2E_SHIPPED")


def artifacts_dir() -> Path:
    path = Path(os.environ.get("PATHMOLE_E2E_ARTIFACTS") or tempfile.gettempdir()) / "e2e-artifacts"
    path.mkdir(parents=True, exist_ok=True)
    return path


def page_dir() -> Optional[Path]:
    value = os.environ.get("PATHMOLE_E2E_PAGE_DIR")
    return Path(value) if value and Path(value, "index.html").is_file() else None


def _required_env(name: str) -> str:
    value = os.environ.get(name)
    if not value or not os.access(value, os.X_OK):
        raise HarnessError(f"{name} must name an executable (got {value!r})")
    return value


def wait_for(condition: Callable[[], Any], timeout: float = 10.0, interval: float = 0.1,
             what: str = "condition") -> Any:
    """Polls `condition` until it returns something truthy, which is returned; fails after
    `timeout` seconds. Exceptions inside `condition` count as not yet."""
    deadline = time.monotonic() + timeout
    last_error: Optional[BaseException] = None
    while True:
        try:
            result = condition()
            if result:
                return result
        except Exception as error:  # the thing polled may not be up yet
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise HarnessError(f"timed out after {timeout:.1f}s waiting for {what}{detail}")
        time.sleep(interval)


def colour_near(hex_colour: str, tolerance: float = 0.004) -> str:
    """An ImageMagick -fx condition (see App.window_share): the pixel's colour is `hex_colour`
    ("#3584E4"), each channel to within `tolerance` (0 to 1)."""
    channels = [int(hex_colour[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    return " && ".join(f"abs({name} - {value:.4f}) < {tolerance}"
                       for name, value in zip("rgb", channels))


def held_click(button: int) -> list[str]:
    """xdotool steps for a click with the button held for a moment, as a person clicks. This pause
    waits for nothing and nothing after it depends on its length: a press and release with no
    time at all between them is no click a person makes, and WebKit's menu on newer GTK (a
    sanitizer build) was seen to stop taking right clicks after an item was picked with one."""
    return ["mousedown", str(button), "sleep", "0.1", "mouseup", str(button)]


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _run(args: list[str], env: dict[str, str], timeout: float = 10.0,
         check: bool = True) -> subprocess.CompletedProcess:
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as error:
        raise HarnessError(f"{args[0]} did not finish in {timeout}s: {args}") from error
    if check and done.returncode != 0:
        raise HarnessError(f"{args} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def _die_with_harness() -> None:
    """Runs in each child before exec: a harness killed outright (a CTest timeout) takes its
    children with it (PR_SET_PDEATHSIG)."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)


def end_cleanly_on_sigterm() -> None:
    """Turns SIGTERM into SystemExit so that every `finally` and `with` in the tests still stops
    what it started."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))


def _stop_process(proc: Optional[subprocess.Popen], group: bool, grace: float = 5.0) -> None:
    """Ends `proc` (and its process group when `group`), politely first."""
    if proc is None:
        return

    def send(sig: int) -> None:
        try:
            if group:
                os.killpg(proc.pid, sig)
            else:
                proc.send_signal(sig)
        except ProcessLookupError:
            pass

    if proc.poll() is None:
        send(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            send(signal.SIGKILL)
            proc.wait(timeout=grace)
    if group:
        # Helpers of the process (WebKit's web and network processes) share its group.
        send(signal.SIGKILL)


USER_DIR_VARIABLES = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")


def user_dirs(home: Path) -> list[Path]:
    """The HOME and XDG folders that programs started with `home` get."""
    return [home / name.lower() for name in USER_DIR_VARIABLES]


def _x_sockets_in_use() -> set[str]:
    """The X sockets bound anywhere in this network namespace, other roots (chroots) included:
    their path names and abstract names (shown with a leading @)."""
    try:
        with open("/proc/net/unix") as table:
            return {fields[-1] for fields in (line.split() for line in table) if len(fields) > 7}
    except OSError:
        return set()


def _claim_display_number() -> tuple[int, Path]:
    """A display number that no X server on the machine uses, held by its lock file (the
    format X servers and xvfb-run honour) until the caller removes it. Xvfb does not do this
    itself when it picks the number (-displayfd): it takes no lock then and replaces another
    server's socket file of the same number, so two screens started side by side would get one
    number, and the first to end would take the other's socket with it."""
    in_use = _x_sockets_in_use()
    for number in range(20, 1000):
        socket_name = f"/tmp/.X11-unix/X{number}"
        if socket_name in in_use or "@" + socket_name in in_use or os.path.exists(socket_name):
            continue
        lock = Path(f"/tmp/.X{number}-lock")
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue  # held, or left by a run that was killed: the next number will do
        with os.fdopen(fd, "w") as out:
            out.write(f"{os.getpid():10d}\n")
        return number, lock
    raise HarnessError("no free X display number below 1000")


class Display:
    """A private Xvfb screen on a display number claimed for it."""

    def __init__(self, width: int = 1280, height: int = 1024) -> None:
        self.size = (width, height)
        self.name = ""
        self._proc: Optional[subprocess.Popen] = None
        self._lock: Optional[Path] = None
        self._home: Optional[tempfile.TemporaryDirectory] = None

    def __enter__(self) -> "Display":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def start(self) -> None:
        self._home = tempfile.TemporaryDirectory(prefix="pathmole-e2e-")
        number, self._lock = _claim_display_number()
        read_end, write_end = os.pipe()
        try:
            # The server's own messages are kept: when it ends early, they say why. It listens on
            # its socket file only: names in the abstract socket space are shared by every root on
            # the machine (a chroot's tests would reach another root's screens by them). With the
            # number given, -displayfd only tells when the server is ready.
            log = artifacts_dir() / f"xvfb-{os.getpid()}-{id(self)}.log"
            with open(log, "wb") as stderr:
                self._proc = subprocess.Popen(
                    ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                     f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp", "-nolisten", "local",
                     "-noreset"],
                    pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=stderr,
                    start_new_session=True, preexec_fn=_die_with_harness)
            os.close(write_end)
            write_end = -1
            # The server writes the number and its newline separately and ends itself if the
            # pipe is closed in between, so read up to the newline before closing.
            text = b""
            deadline = time.monotonic() + 15.0
            while not text.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                ready, _, _ = select.select([read_end], [], [], max(remaining, 0))
                chunk = os.read(read_end, 64) if ready else b""
                if not chunk:
                    break
                text += chunk
            if text.decode(errors="replace").strip() != str(number):
                raise HarnessError(f"Xvfb did not start on display :{number} (see {log})")
            self.name = f":{number}"
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def stop(self) -> None:
        _stop_process(self._proc, group=True)
        self._proc = None
        if self._lock:
            self._lock.unlink(missing_ok=True)
            self._lock = None
        if self._home:
            self._home.cleanup()
            self._home = None

    def env(self, extra: Optional[dict[str, str]] = None,
            home: Optional[Path] = None) -> dict[str, str]:
        """An environment for a program on this screen: no session bus (and no way to start one),
        no accessibility bus, and HOME and XDG folders under `home` (default: the display's own),
        so nothing of the user's is read or written."""
        # WebKit's sandbox switch passes: tools/test sets it only where the sandbox cannot start.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "WAYLAND_", "GTK_", "GDK_", "WEBKIT_"))
               or k == "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}
        assert self._home, "the display is not started"
        home = home or Path(self._home.name)
        runtime = home / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env.update({
            "DISPLAY": self.name,
            "GDK_BACKEND": "x11",
            # An address that cannot be reached: GLib would otherwise start a bus of its own.
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={home}/no-session-bus",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            "XDG_RUNTIME_DIR": str(runtime),
        })
        for key, folder in zip(USER_DIR_VARIABLES, user_dirs(home)):
            folder.mkdir(exist_ok=True)
            env[key] = str(folder)
        if extra:
            env.update(extra)
        return env

    def screenshot(self, path: Path) -> Path:
        _run(["import", "-display", self.name, "-window", "root", str(path)], self.env(),
             timeout=20)
        return path

    def selection_text(self, selection: str, timeout: float = 20.0) -> Optional[str]:
        """The text that the owner of `selection` gives out now (None when there is none). The
        owner answers in its own order of events: a program answers only after the input that
        came before the question, so a field's selection read this way is what the keys sent
        before left in it. An owner that has not answered within `timeout` fails the step."""
        try:
            done = subprocess.run(["xclip", "-selection", selection, "-o"], env=self.env(),
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the owner of the {selection} selection did not answer within "
                               f"{timeout:.1f}s") from None
        return done.stdout if done.returncode == 0 else None

    def wait_clipboard(self, texts: tuple[str, ...], what: str, timeout: float = 20.0) -> None:
        """Waits until the clipboard gives out one of `texts`; an owner that does not answer, or
        goes on giving out something else, fails the wait within `timeout`, saying which."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                held = self.selection_text("clipboard",
                                           max(deadline - time.monotonic(), 1.0))
            except HarnessError as error:
                raise HarnessError(f"waiting for {what}: {error}") from None
            if held in texts:
                return
            if time.monotonic() >= deadline:
                raise HarnessError(f"timed out after {timeout:.1f}s waiting for {what}: the "
                                   f"clipboard holds {held!r}")
            time.sleep(0.1)

    def xdotool(self, *args: str, timeout: float = 10.0, check: bool = True) -> str:
        return _run(["xdotool", *args], self.env(), timeout=timeout, check=check).stdout.strip()


class App:
    """One run of a Pathmole executable on `display`.

    With `automation` (the automation-enabled build), a WebDriver session is attached to the
    page. Without it only the X window is reachable (title, input, screenshots, exit status)."""

    def __init__(self, display: Display, binary: str, *, automation: bool = True,
                 env: Optional[dict[str, str]] = None, cwd: Optional[str] = None,
                 start_timeout: float = 60.0) -> None:
        self.display = display
        self.binary = binary
        self.automation = automation
        self.extra_env = env or {}
        self.cwd = cwd
        self.start_timeout = start_timeout
        self.proc: Optional[subprocess.Popen] = None
        self.window: Optional[str] = None
        self._driver: Optional[subprocess.Popen] = None
        self._driver_url = ""
        self._session = ""
        self._logs = tempfile.TemporaryDirectory(prefix="pathmole-e2e-log-")
        self._stderr_path = Path(self._logs.name) / "stderr.txt"
        self.home = Path(self._logs.name) / "home"
        self.home.mkdir()

    def __enter__(self) -> "App":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # --- life cycle

    def start(self) -> None:
        try:
            env = self.display.env(self.extra_env, home=self.home)
            inspector_port = free_port()
            if self.automation:
                # WebKit's remote automation listens here; WebKitWebDriver attaches to it.
                env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{inspector_port}"
            with open(self._stderr_path, "wb") as stderr:
                self.proc = subprocess.Popen([self.binary], env=env, cwd=self.cwd,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=stderr, start_new_session=True,
                                             preexec_fn=_die_with_harness)
            self.window = wait_for(self._find_window, self.start_timeout,
                                   what=f"the window titled {TITLE!r}")
            if self.automation:
                self._attach_driver(inspector_port)
                self.wait_for(lambda: self.run_script(
                    "return document.readyState === 'complete' && location.href"),
                    what="the page to load")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        if self._session:
            try:
                self._request("DELETE", f"/session/{self._session}", timeout=5)
            except Exception:
                pass  # the program may already be gone
            self._session = ""
        _stop_process(self._driver, group=True)
        self._driver = None
        # A program that ended by itself with a failure (a sanitizer's report, a crash) leaves
        # its standard error among the artifacts, where the run's log can point to it.
        if self.proc is not None and self.proc.poll() not in (None, 0) and \
                self._stderr_path.exists():
            kept = artifacts_dir() / f"pathmole-stderr-{self.proc.pid}.txt"
            shutil.copyfile(self._stderr_path, kept)
            tail = self._stderr_path.read_text(errors="replace").splitlines()[-40:]
            print(f"\n  the program ended with status {self.proc.returncode}; its standard error "
                  f"is in {kept}, ending:\n    " + "\n    ".join(tail), file=sys.stderr)
        _stop_process(self.proc, group=True)
        self._logs.cleanup()

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit status, once the program has ended by itself within `timeout`."""
        assert self.proc is not None
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired as error:
            raise HarnessError(f"the program did not end within {timeout}s") from error

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def user_dirs(self) -> list[Path]:
        """This run's HOME and XDG folders, empty at its start."""
        return user_dirs(self.home)

    def process_memory(self, name: str) -> list[dict[str, float]]:
        """VmRSS and VmHWM (resident and peak resident memory, in MB) of each process of this run
        whose command is `name` (WebKitWebProcess, say), read from /proc. The web view's helpers
        share the program's process group."""
        found = []
        assert self.proc is not None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getpgid(int(entry)) != self.proc.pid:
                    continue
                with open(f"/proc/{entry}/comm") as comm:
                    # The kernel keeps the first 15 bytes of a command's name.
                    if comm.read().strip() != name[:15]:
                        continue
                found.append(_memory_of(int(entry)))
            except (OSError, ValueError):
                continue  # the process ended meanwhile
        return found

    def own_memory(self) -> dict[str, float]:
        """VmRSS and VmHWM (in MB) of the program's own process, the one that runs the window
        and the searches."""
        assert self.proc is not None
        return _memory_of(self.proc.pid)

    def stderr_text(self) -> str:
        try:
            return self._stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def _find_window(self) -> Optional[str]:
        if self.proc is not None and self.proc.poll() is not None:
            raise HarnessError(f"the program ended with status {self.proc.returncode} before "
                               f"showing a window:\n{self.stderr_text()}")
        # GTK 4 sets no _NET_WM_PID, so the window is found by its title: run one program at a
        # time per display.
        found = self.display.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$",
                                     check=False)
        return found.splitlines()[-1] if found else None

    # --- WebDriver

    def _attach_driver(self, inspector_port: int) -> None:
        port = free_port()
        self._driver_url = f"http://127.0.0.1:{port}"
        self._driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector_port}"],
            env=self.display.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_harness)

        def new_session() -> str:
            reply = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
            return reply["sessionId"]

        self._session = wait_for(new_session, self.start_timeout, interval=0.25,
                                 what="a WebDriver session")

    def _request(self, method: str, path: str, body: Any = None, timeout: float = 60.0) -> Any:
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self._driver_url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            detail = json.load(error).get("value", {})
            raise HarnessError(f"WebDriver {method} {path}: {detail.get('error')}: "
                               f"{detail.get('message')}") from error

    def run_script(self, script: str, *args: Any, timeout: float = 30.0) -> Any:
        """Runs `script` (a function body; `arguments` holds `args`) in the page, returns its
        value."""
        return self._request("POST", f"/session/{self._session}/execute/sync",
                             {"script": script, "args": list(args)}, timeout=timeout)

    def run_async(self, script: str, *args: Any, timeout: float = 30.0) -> Any:
        """Runs `script` in the page; it finishes by calling its last argument with the result."""
        self._request("POST", f"/session/{self._session}/timeouts",
                      {"script": int(timeout * 1000)})
        return self._request("POST", f"/session/{self._session}/execute/async",
                             {"script": script, "args": list(args)}, timeout=timeout + 10)

    def invoke(self, command: str, args: Any = None, timeout: float = 30.0) -> dict:
        """Sends one invoke over the bridge, the way the page does: {'ok': value} when it
        resolves, {'error': text} when it rejects."""
        return self.post_message("invoke", {"command": command, "args": args}, timeout)

    def post_message(self, handler: str, message: Any, timeout: float = 30.0) -> dict:
        """Posts `message` to the shell's `handler` and waits for its reply. A list of strings,
        which the shell sends in parts, comes back as the list, as the page's bridge client
        collects it."""
        return self.run_async(
            """const [handler, message, done] = arguments;
            const post = (name, value) => window.webkit.messageHandlers[name].postMessage(value);
            const isPart = (value) => typeof value?.packedStrings === 'string';
            const collect = async (part) => {
              const strings = [];
              for (;;) {
                for (const s of part.packedStrings.split('\\0').slice(0, -1)) strings.push(s);
                if (!part.more) return strings;
                part = await post('more', part.more);
              }
            };
            post(handler, message).then(value => isPart(value) ? collect(value) : value).then(
              value => done({ok: value}),
              e => done({error: typeof e === 'string' ? e : (e && e.message) ?? String(e)}));""",
            handler, message, timeout=timeout)

    def wait_for(self, condition: Callable[[], Any], timeout: float = 10.0,
                 what: str = "condition") -> Any:
        return wait_for(condition, timeout, what=what)

    # --- the shell's choosers

    def start_dialog(self, options: Any) -> None:
        """Posts a `dialog` message without waiting: the chooser stays open for the test to
        drive; `dialog_result` gives the answer. As the page's bridge does, it takes the reply (a
        ticket, or null when no chooser shows) and then the answer that the shell hands to
        `window.pathmoleDialogAnswered` with that ticket; the page's own function still gets
        every answer."""
        self.run_script(
            """if (!window.e2eAnswers) {
              window.e2eAnswers = new Map();
              const page = window.pathmoleDialogAnswered;
              window.pathmoleDialogAnswered = (ticket, answer) => {
                window.e2eAnswers.set(ticket, answer);
                if (page) page(ticket, answer);
              };
            }
            window.e2eDialog = {replied: false};
            window.webkit.messageHandlers.dialog.postMessage(arguments[0]).then(
              ticket => window.e2eDialog = {replied: true, ticket},
              e => window.e2eDialog = {replied: true, error: String(e)});""", options)

    def dialog_result(self, timeout: float = 10.0) -> dict:
        """{'value': answer} or {'error': text} once the dialog has answered."""
        return self.wait_for(lambda: self.run_script(
            """const dialog = window.e2eDialog;
            if (!dialog.replied) return null;
            if ('error' in dialog) return {error: dialog.error};
            if (typeof dialog.ticket !== 'number') return {value: dialog.ticket};
            const answers = window.e2eAnswers;
            return answers.has(dialog.ticket) ? {value: answers.get(dialog.ticket)} : null;"""),
            timeout, what="the dialog's answer")

    def wait_window(self, title: str, timeout: float = 10.0) -> str:
        """The id of a shown window titled exactly `title` (a chooser, the about panel)."""
        return wait_for(lambda: self.display.xdotool("search", "--onlyvisible", "--name",
                                                     f"^{title}$", check=False).split()[-1:],
                        timeout, what=f"a window titled {title!r}")[0]

    def wait_window_gone(self, title: str, timeout: float = 60.0) -> None:
        """Waits until no window titled exactly `title` is shown. A window that is done with is
        unmapped in the program's own time, which on a loaded machine took more than 10 s."""
        wait_for(lambda: not self.display.xdotool("search", "--onlyvisible", "--name",
                                                  f"^{title}$", check=False),
                 timeout, what=f"the window titled {title!r} to close")

    def keys_to(self, window: str, *steps: "str | Copied") -> None:
        """Sends `steps` to `window`: key names, "type:" and text to type, or a `Copied` step: the
        text that the focused field must have copied to the clipboard (see `location`)."""
        self.display.xdotool("windowfocus", "--sync", window)
        for step in steps:
            if isinstance(step, Copied):
                self.display.wait_clipboard(step.texts, f"the field's copy of {step.texts[0]!r}")
            elif step.startswith("type:"):
                # "--": a text that starts with "-" is text, not an option.
                self.display.xdotool("type", "--delay", "30", "--", step[len("type:"):],
                                     timeout=30)
            else:
                self.display.xdotool("key", step)

    def copy_page_selection(self, timeout: float = 30.0) -> None:
        """Presses Ctrl+C in the page and waits until the page has been told of the copy: the web
        view writes the clipboard in the same step."""
        self.run_script("""window.e2eCopied = false;
            document.addEventListener('copy', () => { window.e2eCopied = true; }, {once: true});""")
        self.key("ctrl+c")
        self.wait_for(lambda: self.run_script("return window.e2eCopied"), timeout,
                      what="the copy")

    def clipboard_text(self, timeout: float = 60.0) -> str:
        """The clipboard's text, as the web view pastes it (Ctrl+V) into a field that this adds to
        the page for the purpose and takes away again. (Another X client cannot read a large text
        that the window offers: the transfer in parts never ends on this X server.)"""
        self.run_script(
            """const area = document.createElement('textarea');
            area.id = 'e2e-paste';
            Object.assign(area.style, {position: 'fixed', left: '10px', top: '10px'});
            document.body.append(area);
            window.e2ePasted = null;
            area.addEventListener('paste', (event) => {
              window.e2ePasted = event.clipboardData.getData('text/plain');
              event.preventDefault();
            });""")
        try:
            self.focus_element("#e2e-paste")
            self.key("ctrl+v")
            self.wait_for(lambda: self.run_script("return window.e2ePasted !== null"), timeout,
                          what="the pasted text")
            return self.run_script("return window.e2ePasted", timeout=timeout)
        finally:
            self.run_script("document.getElementById('e2e-paste').remove(); delete window.e2ePasted")

    # --- the X window

    def title(self) -> str:
        return self.display.xdotool("getwindowname", self.window)

    def geometry(self) -> dict[str, int]:
        out = self.display.xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def page_origin(self) -> tuple[int, int]:
        """Screen position of the page's top-left corner: the web view fills the window below
        the menu bar."""
        box = self.geometry()
        inner = self.run_script("return [window.innerWidth, window.innerHeight]")
        return box["X"] + box["WIDTH"] - inner[0], box["Y"] + box["HEIGHT"] - inner[1]

    def focus(self) -> None:
        self.display.xdotool("windowfocus", "--sync", self.window)

    def click(self, x: float, y: float) -> None:
        """Clicks at page coordinates (CSS pixels from the page's top-left)."""
        left, top = self.page_origin()
        self.focus()
        # No --sync: it waits for the pointer to move, forever when it is already there. The X
        # server hands the motion and the press to the window in the order they are sent.
        self.display.xdotool("mousemove", str(int(left + x)), str(int(top + y)), "click", "1")

    def hover(self, x: float, y: float) -> None:
        """Moves the pointer to page coordinates without clicking."""
        left, top = self.page_origin()
        self.focus()
        self.display.xdotool("mousemove", str(int(left + x)), str(int(top + y)))

    def element_centre(self, selector: str) -> tuple[float, float]:
        """Page coordinates of the centre of the first element matching `selector`."""
        box = self.run_script(
            """const r = document.querySelector(arguments[0]).getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];""", selector)
        return box[0], box[1]

    def click_element(self, selector: str) -> None:
        """Clicks the centre of the first element matching `selector`."""
        self.click(*self.element_centre(selector))

    def hover_element(self, selector: str) -> None:
        """Puts the pointer on the centre of the first element matching `selector`."""
        self.hover(*self.element_centre(selector))

    def focus_element(self, selector: str, timeout: float = 10.0) -> None:
        """Clicks the element matching `selector` and waits until the page has given it the
        focus (the click reaches the page asynchronously; keys typed before that are lost)."""
        self.click_element(selector)
        self.wait_for(lambda: self.run_script(
            "return document.activeElement === document.querySelector(arguments[0])", selector),
            timeout, what=f"focus on {selector}")

    def input_taken(self, timeout: float = 30.0) -> None:
        """Presses Shift into the window and waits until the page has seen it: the web view hands
        the page its input in order, so everything sent before has reached the page by then, and
        input goes to the page again (not to a menu that was closing)."""
        self.run_script("""window.e2eShift = false;
            addEventListener('keydown', (event) => {
              if (event.key === 'Shift') window.e2eShift = true;
            }, {capture: true, once: true});""")
        self.key("shift")
        wait_for(lambda: self.run_script("return window.e2eShift"), timeout,
                 what="the page to take the input sent before")

    def right_click(self, x: float, y: float) -> None:
        """Right-clicks at page coordinates: the web view's context menu, if any, opens."""
        left, top = self.page_origin()
        self.focus()
        self.display.xdotool("mousemove", str(int(left + x)), str(int(top + y)), *held_click(3))

    def right_click_here(self) -> None:
        """Right-clicks where the pointer is, without moving it: a hand that keeps the mouse still
        between two clicks sends no motion between them."""
        self.focus()
        self.display.xdotool(*held_click(3))

    def right_click_element(self, selector: str, index: int = 0) -> None:
        """Right-clicks the centre of the `index`-th element matching `selector`."""
        box = self.run_script(
            """const r = document.querySelectorAll(arguments[0])[arguments[1]]
              .getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];""", selector, index)
        self.right_click(box[0], box[1])

    def context_menus(self) -> list[list[str]]:
        """The item lists of every context menu shown so far, oldest first ("-" for a rule), as
        the automation build reports them on standard error; an empty list for a right click
        that showed no menu."""
        menus = []
        for line in self.stderr_text().splitlines():
            if line.startswith("pathmole: context menu: [") and line.endswith("]"):
                items = line[len("pathmole: context menu: ["):-1]
                menus.append(items.split("|") if items else [])
        return menus

    def wait_context_menu(self, shown_before: int, timeout: float = 30.0) -> list[str]:
        """The items of the next context menu after `shown_before` menus."""
        return wait_for(lambda: (lambda m: m[shown_before:] and [m[shown_before]])(
            self.context_menus()), timeout, what="a context menu")[0]

    def popup(self) -> Optional[dict[str, int]]:
        """The geometry of the program's shown pop-up surface (an open context menu), if any:
        GTK gives pop-ups no title, only the program's name."""
        name = os.path.basename(self.binary)
        for window in self.display.xdotool("search", "--onlyvisible", "--name", f"^{name}$",
                                           check=False).split():
            out = self.display.xdotool("getwindowgeometry", "--shell", window, check=False)
            values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            if window != self.window and values:
                return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}
        return None

    def wait_popup_drawn(self, what: str, timeout: float = 10.0) -> dict[str, int]:
        """Waits until a pop-up (a menu) is on screen and drawn, and returns its geometry: GTK
        maps a menu before it paints it and takes keys, and a slow (sanitizer) build shows it
        black for a while."""
        def drawn() -> Optional[dict[str, int]]:
            box = self.popup()
            return box if box and float(self._popup_pixels(box, "%[fx:mean]") or 0) > 0.2 else None
        return wait_for(drawn, timeout, what=what)

    def _popup_pixels(self, box: dict[str, int], measure: str) -> str:
        """An ImageMagick measure (-format) of the screen's pixels where the pop-up `box` is."""
        with tempfile.NamedTemporaryFile(suffix=".png") as shot:
            self.display.screenshot(Path(shot.name))
            return _run(["convert", shot.name, "-crop",
                         f"{box['WIDTH']}x{box['HEIGHT']}+{box['X']}+{box['Y']}", "+repage",
                         "-format", measure, "info:"], self.display.env()).stdout.strip()

    def popup_key(self, key: str, what: str, moved: bool = False) -> dict[str, int]:
        """Presses `key` once in the open pop-up menu, waits until the screen shows that it was
        taken and returns the pop-up's geometry then: with `moved`, another menu further right
        (the menu bar's next one), else a change in the pop-up's picture (an item highlighted).
        The menu is drawn first: GTK maps a menu before it paints it and takes keys."""
        before = self.wait_popup_drawn(f"the pop-up menu drawn before {what}")
        picture = "" if moved else self._popup_pixels(before, "%#")

        def taken() -> Optional[dict[str, int]]:
            box = self.popup()
            if box is None:
                return None
            if moved:
                return box if box["X"] > before["X"] else None
            return box if self._popup_pixels(box, "%#") != picture else None

        self.display.xdotool("key", key)
        return wait_for(taken, 30, what=what)

    def popup_choose(self, what: str) -> None:
        """Presses Return in the open pop-up menu and waits until it closes: the highlighted
        item's action runs."""
        self.display.xdotool("key", "Return")
        wait_for(lambda: self.popup() is None, 30, what=what)

    def application_menu_item(self, downs: int, what: str) -> None:
        """Opens the menu bar's first menu with F10, moves `downs` items down from its first and
        chooses that item, checking each key on screen before the next one is sent."""
        self.keys_to(self.window, "F10")
        self.wait_popup_drawn("the menu bar's first menu")
        for n in range(downs):
            self.popup_key("Down", f"item {n + 2} of the first menu highlighted")
        self.popup_choose(what)

    def click_popup_item(self, index: int, count: int) -> None:
        """Clicks the `index`-th of `count` evenly spaced items of the open pop-up menu."""
        box = wait_for(self.popup, what="the pop-up menu")
        padding = 4  # the menu's frame around its rows
        x = box["X"] + box["WIDTH"] // 2
        y = box["Y"] + padding + (index + 0.5) * (box["HEIGHT"] - 2 * padding) / count
        self.display.xdotool("mousemove", str(x), str(int(y)), *held_click(1))
        # A right click while the menu is still closing would only finish closing it.
        wait_for(lambda: self.popup() is None, what="the pop-up menu to close")

    def type_text(self, text: str) -> None:
        self.focus()
        self.display.xdotool("type", "--delay", "30", "--", text, timeout=30)

    def key(self, *keys: str) -> None:
        """Presses each of `keys` (xdotool names: ctrl+q, Return, End)."""
        self.focus()
        self.display.xdotool("key", "--delay", "50", *keys)

    def screenshot(self, name: str) -> Path:
        return self.display.screenshot(artifacts_dir() / name)

    def window_share(self, window: str, condition: str) -> float:
        """The share of the pixels of X window `window` for which `condition` (an ImageMagick -fx
        expression in r, g and b, from 0 to 1) holds, in a picture taken now."""
        with tempfile.NamedTemporaryFile(suffix=".png") as shot:
            _run(["import", "-display", self.display.name, "-window", str(window), shot.name],
                 self.display.env(), timeout=20)
            # One pixel in two each way is plenty for areas of a colour, and -fx is slow per pixel.
            out = _run(["convert", shot.name, "-sample", "50%", "-fx", f"{condition} ? 1 : 0",
                        "-format", "%[fx:mean]", "info:"], self.display.env(), timeout=60).stdout
        return float(out.split()[-1])

    def wait_window_pixels(self, window: str, condition: str, share: float, what: str,
                           timeout: float = 30.0) -> None:
        """Waits until more than `share` of the pixels of `window` meet `condition` (see
        `window_share`): something drawn, as a person would see it."""
        try:
            wait_for(lambda: self.window_share(window, condition) > share, timeout, what=what)
        except HarnessError as error:
            raise HarnessError(f"{error}: {self.window_share(window, condition):.4f} of the "
                               f"window, not more than {share}") from None

    def window_screenshot(self, name: str) -> Path:
        """A picture of the program's window alone (menu bar and page), in the artifacts folder."""
        path = artifacts_dir() / name
        _run(["import", "-display", self.display.name, "-window", str(self.window), str(path)],
             self.display.env(), timeout=20)
        return path


# The page's line that shows the chosen folder: its label, then the folder.
FOLDER_LABEL = "选择的文件夹(可不选): "
FOLDER_LINE = """return [...document.querySelectorAll('#basic div')]
  .find((div) => !div.childElementCount && div.textContent.startsWith(arguments[0]))
  ?.textContent ?? null"""


class SharedRunTest(unittest.TestCase):
    """Tests that share one run of the program, which the class's `setUpClass` starts with
    `start_shared`. It ends after the class's last test, or as soon as setting up fails; a test
    finding it ended fails at once."""

    app: App

    @classmethod
    def start_shared(cls, app: App) -> None:
        cls.app = app
        cls.addClassCleanup(app.stop)
        app.start()

    def setUp(self) -> None:
        self.assertTrue(self.app.running(), "the program ended during an earlier test")


@dataclass(frozen=True)
class Copied:
    """A step of App.keys_to: wait until the clipboard holds one of `texts`."""

    texts: tuple[str, ...]


def location(text: str, folder: bool = False) -> list["str | Copied"]:
    """The steps (for App.keys_to) that type `text` into a chooser's location field in place of
    what it held, and wait until the field holds exactly that; for a `folder`, that or the
    folder's name completed with "/", which Return accepts as the same folder."""
    # Ctrl+L shows the field and moves the keyboard focus there before GTK takes the next key, so
    # the text typed right after it lands in the field. Typed, not pasted: GTK pastes when the
    # clipboard's owner has answered, after keys sent later (Return) are taken. The field may
    # complete a name after what was typed (GTK 4.18's leaves the completion after the cursor):
    # Shift+End and Delete take it away. It completes once the chooser has listed the folder the
    # name is in, which may come after Delete; a folder's name typed whole then gains a "/" (a
    # file's name that no other name starts with gains nothing). Then the whole field is copied to
    # the clipboard, which is read back: the window answers after the keys before are taken, so
    # it tells what the field holds, and Return accepts exactly that.
    # Not the primary selection, which the field offers as soon as it is selected: GDK (GTK 4.18's
    # at least) gives the primary selection up when the field's selection goes (Delete) and takes
    # it again with Ctrl+A; when both fall in one millisecond of the X server's clock and GDK sees
    # the first change's notice only after the second, it takes itself for no longer the owner
    # while the server still names its window, and leaves every request for the selection
    # unanswered from then on.
    held = (text, text + "/") if folder else (text,)
    return ["ctrl+l", "ctrl+a", f"type:{text}", "shift+End", "Delete", "ctrl+a", "ctrl+c",
            Copied(held)]


def folder_line(app: App) -> Optional[str]:
    """The page's folder line, label included."""
    return app.run_script(FOLDER_LINE, FOLDER_LABEL)


def choose_folder(app: App, folder: str) -> None:
    """Chooses `folder` as a user does, with the page's folder button and the chooser's location
    field, and waits until the page's folder line shows it."""
    app.click_element("button:not([type])")
    chooser = app.wait_window("Choose a Folder")
    app.keys_to(chooser, *location(folder, folder=True), "Return")
    app.wait_window_gone("Choose a Folder")
    try:
        wait_for(lambda: folder_line(app) == FOLDER_LABEL + folder, timeout=20)
    except HarnessError:
        raise AssertionError(f"the chosen folder in the folder line: {folder_line(app)!r} != "
                             f"{FOLDER_LABEL + folder!r}") from None


def make_tree(root: Path, files: list[str]) -> Path:
    """Creates `files` (paths relative to `root`, parents made as needed) and returns `root`."""
    for relative in files:
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
    return root


def install_recorder(app: App, mime_types: list[str]) -> Path:
    """Makes a stand-in application the default for `mime_types` in `app`'s (not yet started)
    user folders: it appends each path or address it is opened with to the returned file, one a
    line."""
    log = app.home / "launched.txt"
    script = app.home / "record-launch"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{log}'\n")
    script.chmod(0o755)
    applications = app.home / "xdg_data_home" / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "e2e-recorder.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recorder\n"
        f"Exec={script} %u\nMimeType={';'.join(mime_types)};\n")
    config = app.home / "xdg_config_home"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=e2e-recorder.desktop\n" for t in mime_types))
    return log


def launched(log: Path) -> list[str]:
    """What the recorder of `install_recorder` has been opened with so far."""
    return log.read_text().splitlines() if log.exists() else []


class GatedFolders:
    """The gate-fs file system (gate_fs.c) mounted for a test: its folders `finite` (one file,
    released.txt) and `endless` (a tree no walk finishes while a test runs) list nothing until
    `open_gate`; a search of either is busy until the test says so. Needs libfuse3 at build time
    and /dev/fuse; without them a test that uses it is skipped.

        with GatedFolders() as gated:
            start a search of gated.finite ... check that it is busy ...
            gated.open_gate()
    """

    def __init__(self) -> None:
        program = os.environ.get("PATHMOLE_E2E_GATE_FS")
        if not program or not os.access(program, os.X_OK):
            raise unittest.SkipTest("no gate-fs (the build found no libfuse3)")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise unittest.SkipTest("no /dev/fuse to mount gate-fs with")
        self._program = program
        self._dir = tempfile.TemporaryDirectory(prefix="pathmole-gated-")
        self.root = Path(self._dir.name, "mnt")
        self.finite = str(self.root / "finite")
        self.endless = str(self.root / "endless")
        self._proc: Optional[subprocess.Popen] = None

    def __enter__(self) -> "GatedFolders":
        self.root.mkdir()
        log = Path(self._dir.name, "gate-fs.log")
        try:
            with open(log, "wb") as stderr:
                self._proc = subprocess.Popen([self._program, str(self.root)],
                                              stdin=subprocess.DEVNULL, stdout=stderr,
                                              stderr=stderr, start_new_session=True,
                                              preexec_fn=_die_with_harness)

            proc = self._proc
            wait_for(lambda: proc.poll() is not None or os.path.ismount(self.root), 30,
                     what="gate-fs to be mounted")
            if proc.poll() is not None:
                raise unittest.SkipTest(f"gate-fs could not mount here: {log.read_text()}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def held(self) -> int:
        """The listings that gate-fs holds now. A listing counts from when gate-fs has taken
        the request: from then on a kill leaves its process waiting for the answer."""
        return int(Path(self.root, "held").read_text())

    def open_gate(self) -> None:
        """Lets every listing through, those waiting now and those to come."""
        assert self._proc is not None
        self._proc.send_signal(signal.SIGUSR1)

    def __exit__(self, *exc: Any) -> None:
        if self._proc is not None and self._proc.poll() is None:
            # A listing still held would keep the file system busy; a lazy unmount lets it go
            # with the program that holds it, and the file system ends once unmounted.
            self.open_gate()
            subprocess.run(["fusermount3", "-u", "-z", str(self.root)], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            try:
                self._proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        _stop_process(self._proc, group=True)
        self._proc = None
        self._dir.cleanup()


def _memory_of(pid: int) -> dict[str, float]:
    """VmRSS and VmHWM of process `pid`, in MB."""
    fields: dict[str, float] = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def sanitized_build() -> bool:
    """Whether the programs under test are built with a sanitizer, whose allocator keeps freed
    memory a while on purpose (so that a use after free is caught), so that their memory says
    nothing about the program's."""
    return os.environ.get("PATHMOLE_E2E_SANITIZED") == "1"


def memory_tmp_dir(entries: int) -> Optional[str]:
    """A folder in memory (tmpfs) for a large tree of `entries` files and folders, when the system
    has one with room for them; otherwise None (the default temporary folder). The machine's
    tmpfs is shared: other runs' trees may take most of its inodes."""
    if not (os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK)):
        return None
    room = os.statvfs("/dev/shm")
    # Twice the entries, for what else is made there meanwhile; a tmpfs entry takes no block.
    return "/dev/shm" if room.f_favail >= 2 * entries else None


def make_wide_tree(root: Path, folders: int, files: int) -> Path:
    """`folders` folders d0000.. below `root`, each holding `files` empty files f0000.txt..: a tree
    of many matching files made as fast as a script can (a million files in about ten seconds in
    memory)."""
    for i in range(folders):
        folder = root / f"d{i:04}"
        folder.mkdir(parents=True)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for j in range(files):
                os.close(os.open(f"f{j:04}.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644,
                                 dir_fd=fd))
        finally:
            os.close(fd)
    return root


# The screen that the tests of a module share, started and stopped by the module's set-up.
display = Display()


def find_executable(name: str) -> Optional[str]:
    return shutil.which(name)
