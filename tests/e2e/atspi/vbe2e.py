"""Whole-system rows: the real velbox, started by scripts/launch beside the simulated box and
cloud, driven the way a user drives it, through the desktop's accessibility bus (AT-SPI).

One private X display (Xvfb) and one private session bus serve a test program; every row
starts its own scripts/launch on a fresh HOME with its own inquiry port, so no row sees
another's box, nor the box of a demo (scripts/run) running beside the tests.

To add a row:
  1. In a test_*.py file beside this one, subclass `Row` (quick rows) or a class whose name
     ends in "Slow" (long rows: CTest runs those under the label `slow`).
  2. Write `def test_<what>(self):`, and in it:
        run = self.launch(route="lan")      # scripts/launch on a fresh HOME (ends with the row)
        app = run.app()                     # velbox on the accessibility bus
        run.click(app.find("局域网扫描"))    # controls by accessible name: visible text or
        run.type_into(app.find("passwordTextField"), "velbox2024")   # the outlet name
        run.wait_for(lambda: ..., 20, "what we wait for")
        run.shot("what_it_shows")           # <artifacts>/e2e/<row>_<what_it_shows>.png
        self.assert_loopback_only(run)      # nothing of the run listens beyond loopback
     The steps most rows share (scan and log in, import the QR picture, answer an alert, log
     in through the form, choose in a file dialog) are methods of `Run`; add new shared steps
     there, not in a row. What Qt does not offer on the bus the way a user meets it:
        run.mouse_click(node)               # what a user clicks (a checkable button, which Qt
                                            # tells as a check box, offers a toggle, not a press)
        menu = run.open_menu(button)        # a popup menu is no window of the application on
        run.click(menu.find(name="退出"))    # the bus: caught by the event that it shows
        run.close_window("sweep.avi")       # the title bar's close (no window manager here)
     The backup list's lines are objects named after their folders, holding their texts and
     buttons (test_backup.py's line_of, state_of).
  3. Look at the row's screenshots before calling it done.
Everything a row starts ends when the row ends (Run.stop), whatever the outcome.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("VB_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.environ.get("VB_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "release")
ARTIFACTS = os.path.join(os.environ.get("VB_ARTIFACTS_DIR") or os.path.join(BUILD_DIR,
                                                                             "artifacts"), "e2e")
USER, PASSWORD = "admin", "velbox2024"  # the demo box's account (boxsim's defaults)

_session = None


def deadline_loop(seconds, step=0.2):
    """Yields until `seconds` of real time have passed (bounded in count and time)."""
    end = time.monotonic() + seconds
    for _ in range(int(seconds / step) + 2):
        if time.monotonic() >= end:
            return
        yield
        time.sleep(step)


class Session:
    """The private display and session bus of one test program."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="vb-e2e-")
        self.procs = []
        try:
            self._start()
        except BaseException:
            self.close()  # what started so far ends (a missing binding, a bus that failed)
            raise

    def _start(self):
        self.display = self._start_xvfb()
        # Before the bus: the services it starts (the accessibility registry, which makes the
        # pointer's clicks) take the display from its environment.
        os.environ["DISPLAY"] = self.display
        bus_path = os.path.join(self.tmp, "bus")
        # The accessibility bus launcher puts its socket under XDG_RUNTIME_DIR (else in the
        # shared ~/.cache): a folder of this session's own.
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        r, w = os.pipe()
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=unix:path=" + bus_path, "--print-address=%d" % w],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(w)
        self.procs.append(bus)
        self.bus = os.read(r, 512).decode().strip().splitlines()[0]
        os.close(r)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        os.environ.pop("WAYLAND_DISPLAY", None)
        # The accessibility bus comes up on demand (at-spi-bus-launcher, activated on the
        # session bus); asking for its address starts it.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20,
                       check=False)
        import pyatspi  # after the bus is set: it connects on import
        self.atspi = pyatspi

    def _start_xvfb(self):
        """A display number nobody uses (its lock file and its abstract socket both free: a
        server of another machine user or sandbox may hold the socket without a lock file
        here), then Xvfb on it; a few numbers are tried."""
        import random
        for _ in range(20):
            n = random.randint(200, 899)
            if os.path.exists("/tmp/.X%d-lock" % n):
                continue
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect("\0/tmp/.X11-unix/X%d" % n)
                probe.close()
                continue  # someone listens there
            except OSError:
                probe.close()
            xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            for _ in deadline_loop(10, 0.05):
                if xvfb.poll() is not None:
                    break
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    c.connect("\0/tmp/.X11-unix/X%d" % n)
                    c.close()
                    self.procs.append(xvfb)
                    return ":%d" % n
                except OSError:
                    c.close()
            if xvfb.poll() is None:
                xvfb.terminate()
                xvfb.wait()
        raise RuntimeError("no display for Xvfb")

    def close(self):
        # The bus first: the accessibility bus launcher and registry end with it.
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def session():
    """The display and bus of this test program: one for all its modules, since the
    accessibility library binds to the bus of its first import for good. They end when the
    program ends."""
    global _session
    if _session is None:
        import atexit
        _session = Session()
        atexit.register(_end_session)
    return _session


def _end_session():
    global _session
    if _session is not None:
        _session.close()
        _session = None


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Node:
    """An accessible object of velbox, found by name (visible text or outlet name)."""

    def __init__(self, acc):
        self.acc = acc

    @property
    def name(self):
        try:
            return self.acc.name or ""
        except Exception:
            return ""

    @property
    def role(self):
        try:
            return self.acc.getRoleName()
        except Exception:
            return ""

    def showing(self):
        try:
            st = self.acc.getState()
            return st.contains(session().atspi.STATE_SHOWING)
        except Exception:
            return False

    def enabled(self):
        try:
            return self.acc.getState().contains(session().atspi.STATE_ENABLED)
        except Exception:
            return False

    def children(self):
        out = []
        try:
            for i in range(min(self.acc.childCount, 2000)):
                c = self.acc.getChildAtIndex(i)
                if c is not None:
                    out.append(Node(c))
        except Exception:
            pass
        return out

    def walk(self, limit=6000):
        todo, seen = [self], 0
        while todo and seen < limit:
            n = todo.pop(0)
            seen += 1
            yield n
            todo.extend(n.children())

    def find_all(self, name=None, role=None, showing=True, contains=None):
        out = []
        for n in self.walk():
            if name is not None and n.name != name:
                continue
            if contains is not None and contains not in n.name and contains not in n.text():
                continue
            if role is not None and n.role != role:
                continue
            if showing and not n.showing():
                continue
            out.append(n)
        return out

    def find(self, name=None, role=None, contains=None):
        found = self.find_all(name=name, role=role, contains=contains)
        return found[0] if found else None

    def text(self):
        try:
            t = self.acc.queryText()
            return t.getText(0, t.characterCount) or ""
        except Exception:
            return ""


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XDisplay:
    """The few Xlib calls the rows need, through ctypes (no Python binding of Xlib is among
    the packages): the top-level windows by title, and the message that asks one to close."""

    CLIENT_MESSAGE = 33

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError("cannot open the display %s" % display)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.x.XCloseDisplay(self.dpy)

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def title(self, window):
        """The window's _NET_WM_NAME (UTF-8), or ""."""
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.dpy, window, self.atom("_NET_WM_NAME"), 0, 4096, 0, 0,
                                     ctypes.byref(kind), ctypes.byref(fmt),
                                     ctypes.byref(count), ctypes.byref(left),
                                     ctypes.byref(data)) != 0 or not data.value:
            return ""
        try:
            if fmt.value != 8:
                return ""
            return ctypes.string_at(data.value, count.value).decode(errors="replace")
        finally:
            self.x.XFree(data)

    def top_levels(self):
        """(window, title) of every top-level window."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.x.XDefaultRootWindow(self.dpy),
                                 ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return []
        try:
            return [(children[i], self.title(children[i])) for i in range(min(n.value, 4096))]
        finally:
            if children:
                self.x.XFree(children)

    def windows_named(self, title):
        """The windows of that title; Qt adds the program's name ("<title> — VelBox")."""
        return [w for w, t in self.top_levels() if t == title or t.startswith(title + " — ")]

    def ask_to_close(self, window):
        e = _XEvent()
        e.xclient.type = XDisplay.CLIENT_MESSAGE
        e.xclient.window = window
        e.xclient.message_type = self.atom("WM_PROTOCOLS")
        e.xclient.format = 32
        e.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        e.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(e))
        self.x.XFlush(self.dpy)


class Run:
    """One scripts/launch on a fresh HOME: the simulated box and cloud and velbox."""

    def __init__(self, row, route="lan", home=None, inquiry_port=None):
        self.row = row
        self.route = route
        self.home = home or tempfile.mkdtemp(prefix="home-", dir=session().tmp)
        self.state = os.path.join(self.home, "launch")
        self.log_path = os.path.join(self.home, "launch-%d.log" % int(time.time() * 1000))
        self.inquiry_port = inquiry_port or free_port()
        self.extra = []  # processes the row started itself (a box started again)
        self.last_app = None  # velbox on the accessibility bus, once found
        env = dict(os.environ)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                  "QT_QPA_PLATFORM", "VB_CLOUD_HOST"):
            env.pop(k, None)
        env.update({
            "HOME": self.home,
            "VB_BUILD_DIR": BUILD_DIR,
            "VB_DEMO_ROOT": os.path.join(self.home, "demo-box"),
            "VB_LAUNCH_DIR": self.state,
            "VB_ROUTE": route,
            "VB_INQUIRY_PORT": str(self.inquiry_port),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            # The sanitizers' leak report is the unit tests' business, not this run's.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        self.env = env
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "launch")], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        # The doubles make their certificates at start: slow on a loaded machine.
        self.wait_for(lambda: self.velbox_pid() is not None, 180,
                      "scripts/launch starts velbox")

    # --- processes ---
    def launch_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def state_file(self, name):
        try:
            with open(os.path.join(self.state, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def group(self):
        """(pid, name, cmdline) of every process of the run."""
        out = []
        pgids = {self.proc.pid} | {p.pid for p in self.extra}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    stat = f.read()
                rest = stat[stat.rfind(")") + 2:].split()
                if rest[0] == "Z" or int(rest[2]) not in pgids:
                    continue
                name = stat[stat.find("(") + 1:stat.rfind(")")]
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    cmd = f.read().split(b"\0")
                out.append((int(d), name, [c.decode(errors="replace") for c in cmd if c]))
            except (OSError, IndexError, ValueError):
                continue
        return out

    def velbox_pid(self):
        for pid, name, cmd in self.group():
            # Under a wrapper (valgrind) the process has the wrapper's name, velbox's path.
            if name == "velbox" or any(c.endswith("/shell/velbox") for c in cmd[1:]):
                return pid
        return None

    def box_pid(self):
        """The simulated box itself (not its M2M host or NETC device)."""
        for pid, name, cmd in self.group():
            if name == "boxsim" and "--ports-file" in cmd:
                return pid
        return None

    def stop_box(self):
        pid = self.box_pid()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.box_cmd = [c.decode() for c in f.read().split(b"\0") if c]
        os.kill(pid, signal.SIGTERM)
        self.wait_for(lambda: self.box_pid() is None, 20, "the box stops")

    def start_box(self):
        """Starts the box again exactly as launch started it (it keeps its ports)."""
        with open(os.path.join(self.state, "boxsim-again.log"), "w") as log:
            self.extra.append(subprocess.Popen(self.box_cmd, stdout=log,
                                               stderr=subprocess.STDOUT,
                                               start_new_session=True))
        self.wait_for(lambda: "boxsim: uid" in self.state_file("boxsim-again.log"), 20,
                      "the box starts again")

    def stop(self):
        """Ends velbox as the user would (launch then ends everything it started)."""
        pid = self.velbox_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for p in self.extra:
            try:
                os.killpg(p.pid, signal.SIGTERM)
                p.wait(timeout=20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        self.extra = []
        self.log.close()

    # --- waiting, looking ---
    def wait_for(self, pred, seconds, what):
        for _ in deadline_loop(seconds):
            try:
                if pred():
                    return
            except Exception:
                pass
            if self.proc.poll() is not None:
                break
            self.forget_cache()
        name = "failed_" + re.sub(r"\W+", "_", what)[:40]
        self.shot(name)
        # The run's logs beside the picture: the folder goes with the session.
        try:
            shutil.copy(self.log_path, os.path.join(ARTIFACTS, "%s_%s.log" % (self.row, name)))
            for f in ("boxsim.log", "cloudsim.log", "boxsim-m2m.log", "boxsim-netc.log"):
                if os.path.exists(os.path.join(self.state, f)):
                    shutil.copy(os.path.join(self.state, f),
                                os.path.join(ARTIFACTS, "%s_%s_%s" % (self.row, name, f)))
        except OSError:
            pass
        raise AssertionError("timed out (%ss): %s\n--- launch log ---\n%s" %
                             (seconds, what, self.launch_log()[-4000:]))

    def shot(self, what):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, "%s_%s.png" % (self.row, what))
        try:
            from PIL import ImageGrab
            ImageGrab.grab(xdisplay=session().display).save(path)
        except Exception as e:  # a missing picture must not hide the row's own outcome
            print("screenshot %s failed: %s" % (path, e))
        return path

    def app(self, seconds=60):
        """velbox's application on the accessibility bus."""
        box = {}

        def find():
            pid = self.velbox_pid()
            desktop = session().atspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                try:
                    if a is not None and a.get_process_id() == pid:
                        box["app"] = Node(a)
                        return True
                except Exception:
                    continue
            return False

        self.wait_for(find, seconds, "velbox on the accessibility bus")
        self.last_app = box["app"]
        return box["app"]

    def forget_cache(self):
        """Drops what the accessibility library keeps of velbox's controls (names, states,
        children): it is kept up to date by velbox's change events, and a look that found
        nothing asks velbox itself the next time, whatever an event missed."""
        if self.last_app is not None:
            try:
                self.last_app.acc.clearCache()
            except Exception:
                pass

    def wait_control(self, name, seconds=30, role=None, contains=None):
        box = {}

        def look():
            n = self.app().find(name=name, role=role, contains=contains)
            if n is not None:
                box["n"] = n
                return True
            return False

        self.wait_for(look, seconds, "control %r" % (name or contains))
        return box["n"]

    # --- acting ---
    def click(self, node):
        action = node.acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        index = 0
        for want in ("Press", "press", "Toggle", "toggle", "click"):
            if want in names:
                index = names.index(want)
                break
        action.doAction(index)

    def mouse_click(self, node, double=False):
        """Clicks the middle of a control with the pointer, as a user does (a checkable button
        offers only a toggle as its accessible action)."""
        atspi = session().atspi
        x, y, w, h = node.acc.queryComponent().getExtents(atspi.DESKTOP_COORDS)
        if w <= 0 or h <= 0:
            raise AssertionError("%s has no place on the screen" % node.name)
        atspi.Registry.generateMouseEvent(x + w // 2, y + h // 2,
                                          atspi.MOUSE_B1D if double else atspi.MOUSE_B1C)

    def open_folder(self, name=None, contains=None, seconds=30, tries=3):
        """Double-clicks a folder of the browser in front and returns once the browser asks the
        box for its listing ("列表请求" in the log). A double click that comes while the grid
        is still settling from the listing before (its loading overlay takes the pointer until
        it goes) opens nothing, as for a user, who clicks again: so does this, `tries` times at
        most."""
        for attempt in range(tries):
            asked = self.launch_log().count("列表请求 ")
            self.mouse_click(self.wait_control(name, seconds, role="list item", contains=contains),
                             double=True)
            try:
                self.wait_for(lambda: self.launch_log().count("列表请求 ") > asked, 5,
                              "the listing of %r asked for" % (name or contains))
                return
            except AssertionError:
                if attempt + 1 == tries:
                    raise

    def press_key(self, keysym=0xff0d):
        """Presses and releases a key (by its X keysym; Return unless told) where the keyboard
        focus is."""
        atspi = session().atspi
        atspi.Registry.generateKeyboardEvent(keysym, None, atspi.KEY_SYM)

    def context_menu(self, node, seconds=10):
        """Right-clicks a control with the pointer and returns the menu that pops up."""
        atspi = session().atspi
        x, y, w, h = node.acc.queryComponent().getExtents(atspi.DESKTOP_COORDS)
        if w <= 0 or h <= 0:
            raise AssertionError("%s has no place on the screen" % node.name)
        return self.open_menu(None, seconds, press=lambda: atspi.Registry.generateMouseEvent(
            x + w // 2, y + h // 2, "b3c"))

    def open_menu(self, button, seconds=10, press=None):
        """Presses a button that pops up a menu and returns the menu. Qt leaves popup menus out
        of the application's windows on the bus, so the menu is caught by the event that tells
        it shows."""
        atspi = session().atspi
        from gi.repository import GLib
        menus = []

        def heard(event):
            try:
                if event.detail1 == 1 and event.source.getRoleName() in ("popup menu", "menu"):
                    menus.append(Node(event.source))
            except Exception:
                pass

        def pump():
            ctx = GLib.MainContext.default()
            for _ in range(1000):
                if not ctx.iteration(False):
                    break

        kind = "object:state-changed:showing"
        atspi.Registry.registerEventListener(heard, kind)
        try:
            pump()
            del menus[:]
            if press is not None:
                press()
            else:
                self.click(button)
            self.wait_for(lambda: pump() or menus, seconds,
                          "the menu of %s" % (button.name if button is not None else "a click"))
        finally:
            atspi.Registry.deregisterEventListener(heard, kind)
        return menus[-1]

    def close_window(self, title):
        """Closes a top-level window of velbox the way a window manager's close button does:
        the ICCCM's WM_DELETE_WINDOW message (the display has no window manager)."""
        with XDisplay(session().display) as x:
            windows = x.windows_named(title)
            if not windows:
                raise AssertionError("no window titled %r on the display (%s)" %
                                     (title, [t for _, t in x.top_levels()]))
            for w in windows:
                x.ask_to_close(w)

    def type_into(self, node, text):
        """Sets a field's text (a combo box: its editable part)."""
        for n in node.walk(limit=20):
            try:
                n.acc.queryEditableText().setTextContents(text)
                return
            except NotImplementedError:
                continue
        raise AssertionError("%s takes no text" % node.name)

    def alert_text(self):
        """The texts of the alert in front, or "" while none shows."""
        for n in self.app().find_all(role="alert") + self.app().find_all(role="dialog"):
            texts = [c.name + " " + c.text() for c in n.walk(limit=60) if c.role == "label"]
            if texts:
                return " ".join(texts)
        return ""

    def answer_alert(self, button="确定", seconds=30):
        """Waits for an alert, returns its text and presses its button."""
        self.wait_for(lambda: self.alert_text() != "", seconds, "an alert")
        text = self.alert_text()
        self.shot("alert_" + str(len(os.listdir(ARTIFACTS)) if os.path.isdir(ARTIFACTS) else 0))
        for n in self.app().find_all(role="alert") + self.app().find_all(role="dialog"):
            b = n.find(name=button, role="push button")
            if b is not None:
                self.click(b)
                break
        self.wait_for(lambda: self.alert_text() == "", 20, "the alert goes")
        return text

    def login_window_showing(self):
        return self.app().find(name="loginButton") is not None or \
            self.app().find(name="登录", role="push button") is not None

    def status_text(self):
        """The connection status strip's text (its description), or "" while none shows."""
        n = self.app().find(name="连接状态")
        if n is None:
            return ""
        try:
            return n.acc.description or n.text()
        except Exception:
            return n.text()

    def main_window_showing(self):
        """The main window is up and the login window gone."""
        frames = [f for f in self.app().children() if f.showing()]
        return bool(frames) and not self.login_window_showing() and not self.alert_text()

    def fill_login(self, user=USER, password=PASSWORD, auto=True):
        self.type_into(self.field("userComboBox"), user)
        self.type_into(self.field("passwordTextField"), password)
        if auto:
            box = self.wait_control("自动登录")
            if not box.acc.getState().contains(session().atspi.STATE_CHECKED):
                self.click(box)

    def press_login(self):
        button = self.wait_control("登录", role="push button")
        self.wait_for(button.enabled, 10, "the login button is enabled")
        self.click(button)

    def scan_and_choose(self):
        """局域网扫描: finds the box, takes it (下一步, 马上体验); the form then names it."""
        self.click(self.wait_control("局域网扫描", role="push button"))
        self.wait_control(None, 30, contains="共搜索到")
        self.shot("scan_found")
        self.click(self.wait_control("下一步", role="push button"))
        self.click(self.wait_control("马上体验", role="push button", seconds=30))
        self.wait_for(lambda: "VB5M00001" in self.field_text("ipComboBox"), 20,
                      "the chosen box in the device field")

    def log_in_over_lan(self, auto=True, seconds=60):
        """局域网扫描, the form, 登录: returns when the main window shows."""
        self.scan_and_choose()
        # After a restart the device field names the box before the choice is taken, and taking
        # it sets the form again (the remembered user, no password): what was typed meanwhile
        # is gone, and a user types it again. So does this, three times at most.
        for attempt in range(3):
            self.fill_login(auto=auto)
            button = self.wait_control("登录", role="push button")
            try:
                self.wait_for(button.enabled, 5, "the login button is enabled")
                break
            except AssertionError:
                if attempt + 1 == 3:
                    raise
        self.press_login()
        self.wait_for(self.main_window_showing, seconds, "the main window after a LAN login")

    # An editable combo box is named by the text it shows once it shows one, so the form's two
    # combo boxes are found by their place: the device field first, the user field second.
    COMBOS = {"ipComboBox": 0, "userComboBox": 1}

    def field(self, name, seconds=30):
        if name not in self.COMBOS:
            return self.wait_control(name, seconds)
        box = {}

        def look():
            combos = self.app().find_all(role="combo box")
            if len(combos) > self.COMBOS[name]:
                box["n"] = combos[self.COMBOS[name]]
                return True
            return False

        self.wait_for(look, seconds, "the form's %s" % name)
        return box["n"]

    def field_text(self, name):
        n = self.field(name)
        return " ".join(c.text() for c in n.walk(limit=10))

    def import_qr(self):
        """扫描二维码: opens the QR picture launch wrote and answers "二维码扫描成功"."""
        qr = os.path.join(self.state, "box-qrcode.png")
        self.wait_for(lambda: os.path.exists(qr), 10, "launch wrote the QR picture")
        self.click(self.wait_control("扫描二维码", role="push button"))
        self.choose_in_file_dialog(qr, "qr_dialog")
        text = self.answer_alert()
        if "二维码扫描成功" not in text:
            raise AssertionError("QR import said: " + text)

    def file_dialog_field(self):
        """The name field of Qt's own file dialog (its label "文件名称" / "目录", or "File
        name" / "Directory" without Qt's Chinese texts), or None while no file dialog shows."""
        for n in self.app().find_all(role="text"):
            if n.name.startswith(("文件名称", "目录", "File name", "Directory")) or \
                    n.name == "fileNameEdit":
                return n
        return None

    def choose_in_file_dialog(self, path, shot="file_dialog", accept=None):
        """Types a path into the file dialog in front and presses its button that takes it:
        `accept` when the caller renamed it, else 打开 (files) or 选择 (folders). Returns
        when the dialog has gone."""
        self.wait_for(lambda: self.file_dialog_field() is not None, 30, "a file dialog")
        self.type_into(self.file_dialog_field(), path)
        self.shot(shot)
        # The dialog's own button (a window behind may have one of the same name).
        dialogs = [w for w in self.app().children()
                   if w.showing() and w.find(name=self.file_dialog_field().name, role="text")]
        dialog = dialogs[0] if dialogs else self.app()
        for name in ([accept] if accept else []) + ["打开(O)", "选择(C)", "打开", "选择",
                                                     "Open", "Choose"]:
            b = dialog.find(name=name, role="push button")
            if b is not None:
                self.wait_for(b.enabled, 10, "the file dialog's %s button is enabled" % name)
                self.click(b)
                break
        else:
            raise AssertionError("no %s button in the file dialog" % (accept or "Open or Choose"))
        self.wait_for(lambda: self.file_dialog_field() is None, 20, "the file dialog closes")

    def defaults(self):
        import json
        path = os.path.join(self.home, ".config", "velbox", "defaults.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def listening(self):
        """(proto, local address, process name) of every socket of the run that listens."""
        out = subprocess.run(["ss", "-ltnupH"], capture_output=True, text=True).stdout
        pids = {}
        for pid, name, cmd in self.group():
            # The box's roles apart: the box, its M2M host, its NETC device.
            role = "-m2m" if "--m2m-host" in cmd else "-netc" if "--netc-uid" in cmd else ""
            pids[pid] = name + role
        rows = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 6:
                continue
            for pid in re.findall(r"pid=(\d+)", line):
                if int(pid) in pids:
                    rows.append((parts[0], parts[4], pids[int(pid)]))
                    break
        return rows

    def connections_to(self, port):
        """velbox's established TCP connections to 127.0.0.1:port."""
        out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True,
                             text=True).stdout
        pid = self.velbox_pid()
        return [l for l in out.splitlines()
                if "pid=%d," % pid in l and re.search(r"\s127\.0\.0\.1:%d\s" % port, l + " ")]


# Sockets that must take traffic from other hosts, and so bind every address: the
# peer-to-peer kits' UDP sockets. A NETC or M2M session's socket receives the hole-punching
# and tunnel datagrams from the peer's public address (which no loopback socket would hear),
# and the NETC device's LAN search socket (UDP 32761) hears clients' broadcasts on the LAN.
ALL_ADDRESSES_ALLOWED = {("udp", "velbox"), ("udp", "boxsim-netc"), ("udp", "boxsim-m2m")}


class Row(unittest.TestCase):
    runs = None

    def setUp(self):
        session()
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.stop()

    def launch(self, route="lan", home=None, inquiry_port=None):
        run = Run(self.row_name(), route=route, home=home, inquiry_port=inquiry_port)
        self.runs.append(run)
        return run

    def row_name(self):
        return self.id().split(".")[-1]

    def assert_loopback_only(self, run):
        rows = run.listening()
        self.assertTrue(any(name == "velbox" for _, _, name in rows) or rows,
                        "ss shows the run's sockets")
        for proto, local, name in rows:
            address = local.rsplit(":", 1)[0].strip("[]")
            if address.startswith("127.") or address == "::ffff:127.0.0.1" or \
                    address.startswith("::ffff:127."):
                continue
            if (proto, name) in ALL_ADDRESSES_ALLOWED and address in ("0.0.0.0", "*"):
                continue
            self.fail("%s listens on %s (%s)" % (name, local, proto))
