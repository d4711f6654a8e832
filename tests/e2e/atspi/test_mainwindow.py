"""The main window as a user meets it after a LAN login: the side bar switches to the transfer
list and to each browser (by the pointer and by the accessibility action), 自动备份 opens the
backup window and is off again at once, 切换账号 of the user's menu returns to the login window
and a new login opens a new main window alone, and the menu strip's 退出 ends the program (no
work runs, so without a question). See vbe2e.py for how to add a row."""

import vbe2e
from vbe2e import Row


SIDE = ("我的空间", "传输列表", "共享空间", "自动备份")


class MainWindowSlow(Row):
    def side_button(self, run, name):
        # Qt tells a checkable push button as a check box, its "on" as checked.
        return run.wait_control(name, role="check box")

    def checked(self, node):
        try:
            return node.acc.getState().contains(vbe2e.session().atspi.STATE_CHECKED)
        except Exception:
            return False

    def on_buttons(self, run):
        return [name for name in SIDE if self.checked(self.side_button(run, name))]

    def test_side_bar_after_lan_login(self):
        run = self.launch(route="lan")
        run.wait_control("登录", role="push button")
        run.log_in_over_lan(auto=False)
        run.wait_for(lambda: self.on_buttons(run) == ["我的空间"], 20, "my space on at first")
        run.shot("my_space_first")

        # Each button brings its pane: the list's title, or the browser's path (my space's
        # "drives", the share space's own name) while the other browser's is hidden.
        def path_showing(text):
            return run.app().find(name=text, role="push button") is not None

        def share_in_front():
            return path_showing("共享空间") and not path_showing("drives")

        def my_in_front():
            return path_showing("drives") and not path_showing("共享空间")

        # With the pointer, then through the accessibility action (a screen reader's press).
        for name, press, shot, shown in (
                ("传输列表", run.mouse_click, "transfer_list",
                 lambda: run.app().find(name="网络传输")),
                ("共享空间", run.mouse_click, "share_space", share_in_front),
                ("我的空间", run.mouse_click, "my_space", my_in_front),
                ("共享空间", run.click, "share_space_by_action", share_in_front),
                ("我的空间", run.click, "my_space_by_action", my_in_front)):
            press(self.side_button(run, name))
            run.wait_for(lambda: self.on_buttons(run) == [name], 20, "%s on alone" % name)
            run.wait_for(shown, 20, "the pane of %s" % name)
            run.shot(shot)

        # 自动备份 opens its window and never stays on.
        run.mouse_click(self.side_button(run, "自动备份"))
        run.wait_control("添加备份文件夹", role="push button", seconds=20)
        run.wait_for(lambda: self.on_buttons(run) == ["我的空间"], 20,
                     "自动备份 off again, my space still on")
        run.shot("backup_window")
        self.assert_loopback_only(run)

        # 切换账号 from the user's menu: back to the login window (no work: no question), and a
        # new login shows the main window alone.
        menu = run.open_menu(run.wait_control(vbe2e.USER, role="push button"))
        run.click(menu.find(name="切换账号", role="menu item"))
        run.wait_for(run.login_window_showing, 20, "the login window after 切换账号")
        run.shot("login_after_switch")
        run.fill_login(auto=False)
        run.press_login()
        run.wait_for(run.main_window_showing, 40, "the main window after logging in again")
        run.shot("main_window_again")
        showing = [f.name for f in run.app().children() if f.showing()]
        self.assertEqual(len(showing), 1, "one window after logging in again: %s" % showing)
        self.assertEqual(self.on_buttons(run), ["我的空间"])

        # 退出 of the menu strip: no work runs, so the program ends at once.
        menu = run.open_menu(run.wait_control("菜单", role="push button"))
        quit_item = menu.find(name="退出", role="menu item")
        run.shot("basic_menu")
        run.click(quit_item)
        run.wait_for(lambda: run.velbox_pid() is None, 20, "velbox ends after 退出")
