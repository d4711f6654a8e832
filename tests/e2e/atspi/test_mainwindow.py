"""The main window as a user meets it after a LAN login: the side bar switches to the transfer
list and to each browser (by the pointer and by the accessibility action), 自动备份 opens the
backup window and is off again at once, 切换账号 of the user's menu returns to the login window
and a new login opens a new main window alone, and the menu strip's 退出 ends the program (no
work runs, so without a question). See vbe2e.py for how to add a row."""

import os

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


def grid_item(run, name=None, contains=None, seconds=30):
    """An item of the browser in front (the grid's items are list items on the bus)."""
    return run.wait_control(name, seconds, role="list item", contains=contains)


def open_item(run, name=None, contains=None):
    run.open_folder(name, contains)


def enabled_button(run, name):
    b = run.app().find(name=name, role="push button")
    return b is not None and b.enabled()


class BrowserAndTransfersSlow(Row):
    """My space's search and upload as a new user meets them, and the finished transfers after
    a restart."""

    def test_search_clear_quoted_upload_and_finished_rows_after_restart(self):
        run = self.launch(route="lan")
        run.log_in_over_lan(auto=False)
        open_item(run, contains="盘位1")
        open_item(run, "Documents")
        grid_item(run, "readme.txt")
        run.wait_for(lambda: enabled_button(run, "上传"), 20, "上传 on in a folder")

        # Search, then clear the field: the folder comes back as it was, 上传 and 新建 on.
        field = run.wait_control("searchTextField")
        run.mouse_click(field)
        run.type_into(field, "sunset")
        run.press_key()
        run.wait_for(lambda: not enabled_button(run, "上传"), 20, "search results shown")
        run.wait_for(lambda: run.app().find(name="readme.txt", role="list item") is None, 20,
                     "the folder's rows replaced by the results")
        run.shot("search_results")
        run.type_into(field, "")
        run.wait_for(lambda: enabled_button(run, "上传") and enabled_button(run, "新建"), 20,
                     "上传 and 新建 on again after clearing")
        grid_item(run, "readme.txt", seconds=10)
        run.shot("search_cleared")

        # Two names in quotes in the upload dialog's name field: both are uploaded.
        names = ["甲 report.txt", "乙.txt"]
        for i, n in enumerate(names):
            with open(os.path.join(run.home, n), "w") as f:
                f.write("upload %d\n" % i * 50)
        run.click(run.wait_control("上传", role="push button"))
        run.choose_in_file_dialog(" ".join('"%s"' % n for n in names), "upload_dialog",
                                  accept="上传")
        documents = os.path.join(run.env["VB_DEMO_ROOT"], "disk_a", "Documents")
        run.wait_for(lambda: all(os.path.exists(os.path.join(documents, n)) for n in names),
                     60, "both files on the box")
        for n in names:
            with open(os.path.join(documents, n)) as a, open(os.path.join(run.home, n)) as b:
                self.assertEqual(a.read(), b.read())

        # The finished rows name the disk by its caption, before and after a restart.
        def locations(r):
            return [n.name for n in r.app().find_all(role="label", contains="位置：")]

        def named_by_caption(r):
            found = locations(r)
            return len(found) >= 2 and all("盘位1" in t and "disk_a" not in t for t in found)

        run.mouse_click(run.wait_control("传输列表", role="check box"))
        run.wait_for(lambda: named_by_caption(run), 30, "finished uploads by the disk's caption")
        run.shot("finished_rows")
        run.stop()
        self.runs.remove(run)

        again = self.launch(route="lan", home=run.home, inquiry_port=run.inquiry_port)
        again.log_in_over_lan(auto=False)
        again.mouse_click(again.wait_control("传输列表", role="check box"))
        again.wait_for(lambda: len(locations(again)) >= 2, 30, "the finished rows after a restart")
        again.wait_for(lambda: named_by_caption(again), 30,
                       "finished uploads still by the disk's caption after a restart")
        again.shot("finished_rows_after_restart")
