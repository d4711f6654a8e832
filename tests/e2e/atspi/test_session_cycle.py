"""Leaving the main window and coming back, as a user does it many times in one sitting: after a
LAN login, each way back to the login window of the user's menu (切换账号, 切换设备, 退出) and a
new login, five rounds in one process, then 退出 of the menu strip ends the program with status
0. Each login must leave exactly one main window. The Release build (what scripts/run gives a
user) and the sanitized one both run this row (`run.py slow SessionCycleSlow` picks it alone);
the valgrind variant runs one round of the cycle under memcheck, which sees the freed memory
that an optimised build's allocator hides.
See vbe2e.py for how to add a row."""

import os
import re
import shutil
import unittest

import vbe2e
from vbe2e import Row

WAYS_BACK = ("切换账号", "切换设备", "退出")


class CycleSteps:
    rounds = 5
    login_seconds = 60

    def log_in_again(self, run):
        """The login window is back: the form names the box (else it is chosen again), 登录."""
        run.wait_control("登录", role="push button", seconds=self.login_seconds)
        if "VB5M00001" not in run.field_text("ipComboBox"):
            run.scan_and_choose()
        run.fill_login(auto=False)
        run.press_login()
        run.wait_for(run.main_window_showing, self.login_seconds, "the main window after a login")
        self.assert_one_main_window(run)

    def assert_one_main_window(self, run):
        def one():
            return len([f for f in run.app().children() if f.showing()]) == 1

        run.wait_for(one, 20, "exactly one window after the login")

    def leave(self, run, way):
        menu = run.open_menu(run.wait_control(vbe2e.USER, role="push button",
                                              seconds=self.login_seconds))
        # With the pointer, as a user does: the menu's own release handler is then still
        # running when the main window goes.
        run.mouse_click(menu.find(name=way, role="menu item"))
        run.wait_for(run.login_window_showing, self.login_seconds,
                     "the login window after %s" % way)

    def cycle(self, run):
        run.wait_control("登录", role="push button", seconds=self.login_seconds)
        run.log_in_over_lan(auto=False, seconds=self.login_seconds)
        self.assert_one_main_window(run)
        for n in range(self.rounds):
            for way in WAYS_BACK:
                self.leave(run, way)
                if n == 0:
                    run.shot("login_after_%s" % way)
                self.log_in_again(run)
        run.shot("main_window_last")
        # 退出 of the menu strip: no work runs, so the program ends at once, and cleanly.
        menu = run.open_menu(run.wait_control("菜单", role="push button",
                                              seconds=self.login_seconds))
        run.mouse_click(menu.find(name="退出", role="menu item"))
        run.wait_for(lambda: run.velbox_pid() is None, self.login_seconds,
                     "velbox ends after 退出")
        run.proc.wait(timeout=60)
        log = run.launch_log()
        for bad in ("unaligned fastbin", "double free", "corrupted", "Aborted",
                    "Segmentation fault", "ERROR: AddressSanitizer"):
            self.assertNotIn(bad, log)
        return log


class SessionCycleSlow(Row, CycleSteps):
    def test_leave_and_log_in_five_rounds(self):
        run = self.launch(route="lan")
        log = self.cycle(run)
        # scripts/launch ends with velbox's exit status.
        self.assertEqual(run.proc.returncode, 0, "velbox's exit status\n" + log[-3000:])


def sanitized_build():
    """True when the programs under test carry a sanitizer, which memcheck cannot run."""
    try:
        with open(os.path.join(vbe2e.BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return bool(re.search(r"^VB_(SANITIZE|TSAN|FUZZ):BOOL=ON$", cache, re.M))


@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
@unittest.skipIf(sanitized_build(), "a sanitized build does not run under memcheck")
class SessionCycleValgrindSlow(Row, CycleSteps):
    rounds = 1
    login_seconds = 240

    def test_leave_and_log_in_under_memcheck(self):
        # The client alone runs under memcheck; its report is kept with the artefacts.
        os.makedirs(vbe2e.ARTIFACTS, exist_ok=True)
        report = os.path.join(vbe2e.ARTIFACTS, "%s_memcheck.txt" % self.row_name())
        os.environ["VB_VELBOX_WRAPPER"] = (
            "valgrind --tool=memcheck --track-origins=no --leak-check=no --num-callers=30 "
            "--log-file=" + report)
        # Under memcheck the client answers the bus many times slower than usual.
        atspi = vbe2e.session().atspi
        atspi.setTimeout(120000, 120000)
        self.addCleanup(lambda: atspi.setTimeout(25000, 15000))
        try:
            run = self.launch(route="lan")
        finally:
            del os.environ["VB_VELBOX_WRAPPER"]
        self.cycle(run)
        with open(report, errors="replace") as f:
            text = f.read()
        # Only what touches freed or foreign memory counts: the X library's uninitialised
        # padding in its requests is no fault of ours.
        errors = re.findall(r"^==\d+== (Invalid (?:read|write|free)[^\n]*|Mismatched free[^\n]*)",
                            text, re.M)
        self.assertEqual(errors, [], "memcheck found errors; the report: %s\n%s" %
                         (report, text[:6000]))
        self.assertEqual(run.proc.returncode, 0, "velbox's exit status under memcheck")
