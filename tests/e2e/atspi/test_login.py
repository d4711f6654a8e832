"""A new user's first run, as scripts/run gives it: find the box, log in over every route,
stay connected. Each row drives the real velbox through the accessibility bus; see vbe2e.py
for how to add a row."""

import re
import time
import unittest

import vbe2e
from vbe2e import Row


class LanRow(Row):
    def test_lan_scan_login_then_automatic_login(self):
        run = self.launch(route="lan")
        run.wait_control("登录", role="push button")
        run.shot("login_window")
        run.scan_and_choose()
        run.fill_login()
        run.shot("form_filled")
        run.press_login()
        run.wait_for(run.main_window_showing, 40, "the main window after a LAN login")
        run.shot("main_window")
        self.assertEqual(run.defaults().get("m5ConnectType"), 2, "the LAN route")
        self.assert_loopback_only(run)
        home = run.home
        run.stop()
        self.runs.remove(run)

        # Started again: the remembered login logs in by itself.
        again = self.launch(route="lan", home=home)
        again.wait_for(again.main_window_showing, 40, "the main window after auto-login")
        again.shot("auto_login")
        self.assertEqual(again.defaults().get("m5ConnectType"), 2)
        self.assert_loopback_only(again)


class TypedSerialRow(Row):
    def test_first_run_types_the_serial_and_logs_in(self):
        """A new user types the box's serial (as scripts/run prints it), the user and the
        password, and presses 登录: the box is found on the LAN and its disks show."""
        run = self.launch(route="lan")
        run.wait_control("登录", role="push button")
        serial = re.search(r"serial (\S+)", run.launch_log()).group(1)
        run.type_into(run.field("ipComboBox"), serial)
        run.fill_login(auto=False)
        run.shot("form_typed")
        run.press_login()
        run.wait_for(run.main_window_showing, 40, "the main window after typing the serial")
        # My space opens on the box's disks: the box was asked for them, and the view shows
        # one item for each of its three (the items carry no text on the bus).
        def disks_shown():
            if "GET quota get_space" not in run.state_file("boxsim.log"):
                return False
            return any(len(n.children()) >= 3
                       for role in ("list", "list box", "table", "tree table")
                       for n in run.app().find_all(role=role))
        run.wait_for(disks_shown, 30, "the box's disks")
        run.shot("disks")
        self.assertEqual(run.defaults().get("m5ConnectType"), 2, "the LAN route")
        self.assertEqual(run.defaults().get("m5DeviceSNKey"), serial)
        self.assert_loopback_only(run)


class RemoteRoutesSlow(Row):
    """Proxy, M2M and NETC, each forced by the launch setting (how the doubles answer)."""

    def route_carries_rest(self, run, route):
        if route == "proxy":
            # The proxy's journal: the login and the calls after it went through it.
            run.wait_for(lambda: "cloudsim: proxy POST 1.1/login login -> 200" in
                         run.state_file("cloudsim.log"), 30, "the login through the proxy")
            run.wait_for(lambda: "cloudsim: proxy GET 1.0/config get_sys_info -> 200" in
                         run.state_file("cloudsim.log"), 30, "REST calls through the proxy")
            return
        kinds = {"m2m": (5, 6, 7, 8), "netc": (3, 4)}[route]
        run.wait_for(lambda: run.defaults().get("m5ConnectType") in kinds, 30,
                     "connect type of the %s route" % route)
        port = int(run.defaults().get("m5HttpsPort", "0") or 0)
        self.assertGreater(port, 0)
        listening = [l for l in run.listening() if l[2] == "velbox" and
                     l[1].endswith(":%d" % port)]
        self.assertTrue(listening, "velbox maps the box's HTTPS port to 127.0.0.1:%d" % port)
        self.assertTrue(all(l[1].startswith("127.") for l in listening), listening)
        # The heartbeat (5 s after the login, then every 30 s) goes through the mapped port.
        run.wait_for(lambda: run.connections_to(port), 45,
                     "a REST call through 127.0.0.1:%d" % port)

    def remote_route(self, route):
        run = self.launch(route=route)
        run.wait_control("登录", role="push button")
        run.import_qr()
        run.fill_login()
        run.press_login()
        run.wait_for(run.main_window_showing, 60, "the main window over the %s route" % route)
        run.shot("main_window")
        self.route_carries_rest(run, route)
        self.assert_loopback_only(run)
        home = run.home
        run.stop()
        self.runs.remove(run)

        again = self.launch(route=route, home=home)
        again.wait_for(again.main_window_showing, 60, "auto-login over the %s route" % route)
        again.shot("auto_login")
        self.route_carries_rest(again, route)
        self.assert_loopback_only(again)

    def test_proxy_route(self):
        self.remote_route("proxy")

    def test_m2m_route(self):
        self.remote_route("m2m")

    def test_netc_route(self):
        self.remote_route("netc")


class LostBoxSlow(Row):
    def test_box_killed_and_back_after_40s_logs_in_again_by_itself(self):
        run = self.launch(route="lan")
        run.log_in_over_lan()
        time.sleep(6)  # the heartbeat starts 5 s after the login
        run.stop_box()
        killed = time.monotonic()
        run.wait_for(lambda: run.status_text() != "", 38, "the user is told the box went away")
        told = time.monotonic() - killed
        run.shot("box_gone")
        self.assertIn("设备", run.status_text())
        self.assert_loopback_only(run)
        for _ in vbe2e.deadline_loop(max(0.0, 40 - (time.monotonic() - killed))):
            pass
        run.start_box()
        back = time.monotonic()
        run.wait_for(lambda: "POST login login" in run.state_file("boxsim-again.log") and
                     run.status_text() == "", 15, "logged in again within 15 s of the box's return")
        again = time.monotonic() - back
        run.shot("logged_in_again")
        self.assertTrue(run.main_window_showing(), "the main window stayed")
        print("told after %.1f s; logged in %.1f s after the box came back" % (told, again))


class LoginMessagesSlow(Row):
    def test_wrong_password_unknown_user_and_box_off_each_say_so(self):
        run = self.launch(route="lan")
        run.scan_and_choose()
        cases = [
            ("wrong_password", vbe2e.USER, "not-the-password", "密码错误"),
            ("unknown_user", "nobody", vbe2e.PASSWORD, "不存在此用户"),
        ]
        for what, user, password, expected in cases:
            run.fill_login(user=user, password=password, auto=False)
            run.press_login()
            text = run.answer_alert(seconds=40)
            self.assertIn(expected, text, what)
            self.assertTrue(run.login_window_showing(), what)
        run.stop_box()
        run.fill_login(auto=False)
        run.press_login()
        text = run.answer_alert(seconds=60)
        self.assertTrue(text.strip(), "a box that is off: a message")
        self.assertTrue(any(w in text for w in ("失败", "离线", "无法")), text)
        self.assertTrue(run.login_window_showing())


if __name__ == "__main__":
    unittest.main()
