"""Folder backup as a user starts it: after a LAN login, the side bar's 自动备份 opens the backup
window; the user sets the daily hours to take in the present hour, adds a folder through the
folder dialog, and the folder's files arrive on the box byte for byte. See vbe2e.py for how to
add a row."""

import hashlib
import os
import tempfile

import vbe2e
from vbe2e import Row


def sha256s(top):
    """{path relative to top: SHA-256} of every file below top (none: {})."""
    out = {}
    if top is None:
        return out
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return out


def make_folder(parent):
    """A folder as users have them: a Chinese name, a file of some hundred KB (not a multiple
    of any block size), an empty file, a sub-folder."""
    top = tempfile.mkdtemp(prefix="备份-", dir=parent)
    files = {
        "说明.txt": "自动备份的说明\n".encode() * 40,
        "notes.md": b"# notes\n",
        "empty.bin": b"",
        os.path.join("照片", "大图.raw"): os.urandom(300 * 1024 + 17),
    }
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(top, rel)), exist_ok=True)
        with open(os.path.join(top, rel), "wb") as f:
            f.write(data)
    return top


def box_copy(box_root, name):
    """The box's copy of a backed-up folder (a folder of that name under the box's root; the
    set-aside older copy "<name>_temp" is not it), or None."""
    for folder, dirs, _ in os.walk(box_root):
        if name in dirs:
            return os.path.join(folder, name)
        dirs[:] = [d for d in dirs if d != ".boxsim"]
    return None


class BackupSlow(Row):
    def test_folder_added_in_the_window_reaches_the_box_byte_for_byte(self):
        run = self.launch(route="lan")
        run.log_in_over_lan(auto=False)

        run.mouse_click(run.wait_control("自动备份", role="check box"))
        add = run.wait_control("添加备份文件夹", role="push button", seconds=20)

        # The hours: from 0 to 24, so the folder starts when it is added.
        run.click(run.wait_control("设置备份时间", role="push button"))
        run.type_into(run.wait_control("startTime", seconds=20), "0")
        run.type_into(run.wait_control("endTime"), "24")
        run.shot("hours_window")
        run.click(run.wait_control("确定", role="push button"))
        run.wait_control(None, 20, contains="文件夹将在0点到24点自动备份")
        run.wait_for(lambda: run.app().find(name="startTime") is None, 20,
                     "the hours window closes")

        local = make_folder(run.home)
        name = os.path.basename(local)
        run.click(add)
        run.choose_in_file_dialog(local)
        run.shot("folder_added")

        # The copies on the box: uploads land under temporary names and take their own at
        # their end, so the folders agree once every file has arrived whole.
        box_root = run.env["VB_DEMO_ROOT"]
        want = sha256s(local)
        run.wait_for(lambda: sha256s(box_copy(box_root, name)) == want, 120,
                     "every file of the folder on the box")
        run.shot("backup_done")
        self.assertEqual(sha256s(local), sha256s(box_copy(box_root, name)))
        self.assertIsNone(box_copy(box_root, name + "_temp"), "no set-aside copy is left")
        self.assert_loopback_only(run)


def line_of(run, name):
    """The backup list's line of a folder: the object named after it that is not its label."""
    for n in run.app().find_all(name=name):
        if n.role != "label":
            return n
    return None


def state_of(run, name):
    """The texts of a folder's line in the backup list ("" while it has none)."""
    line = line_of(run, name)
    if line is None:
        return []
    return [n.name for n in line.walk(limit=80) if n.role == "label"]


def set_hours(run, start, end):
    run.click(run.wait_control("设置备份时间", role="push button"))
    run.type_into(run.wait_control("startTime", seconds=20), start)
    run.type_into(run.wait_control("endTime"), end)
    run.click(run.wait_control("确定", role="push button"))
    run.wait_control(None, 20, contains="文件夹将在%s点到%s点自动备份" % (start, end))
    run.wait_for(lambda: run.app().find(name="startTime") is None, 20, "the hours window closes")


def grid_item(run, name=None, contains=None, seconds=30):
    return run.wait_control(name, seconds, role="list item", contains=contains)


def open_item(run, name=None, contains=None):
    run.open_folder(name, contains)


class BackupAfterRestartSlow(Row):
    def test_state_in_the_window_reminder_after_restart_and_targets_keep_their_names(self):
        run = self.launch(route="lan")
        run.log_in_over_lan(auto=False)
        run.mouse_click(run.wait_control("自动备份", role="check box"))
        add = run.wait_control("添加备份文件夹", role="push button", seconds=20)
        set_hours(run, "0", "24")
        local = make_folder(run.home)
        name = os.path.basename(local)
        run.click(add)
        run.choose_in_file_dialog(local)
        box_root = run.env["VB_DEMO_ROOT"]
        want = sha256s(local)
        run.wait_for(lambda: sha256s(box_copy(box_root, name)) == want, 120,
                     "every file of the folder on the box")

        # The window says so too: the folder's line reads 完成, and its buttons are there.
        run.wait_for(lambda: "完成" in state_of(run, name), 30, "完成 in the folder's line")
        line = line_of(run, name)
        buttons = [n.name for n in line.walk(limit=80) if n.role == "push button"]
        self.assertEqual(buttons, ["暂停", "删除", "打开"])
        run.shot("backup_line_done")

        # New hours with the folder listed: the daily reminder, which outlives a restart.
        set_hours(run, "0", "23")
        run.wait_for(lambda: "每日备份提醒: 每天0点" in run.launch_log(), 20,
                     "the reminder scheduled")
        run.stop()
        self.runs.remove(run)
        again = self.launch(route="lan", home=run.home, inquiry_port=run.inquiry_port)
        again.wait_for(lambda: "每日备份提醒: 启动时重新安排" in again.launch_log() and
                       "每日备份提醒: 每天0点" in again.launch_log(), 30,
                       "the reminder armed again at launch, at the stored hour")
        self.assertEqual(again.defaults().get("backupStartTime"), "0")

        # In my space the backup folder and what is in it keep their names.
        again.log_in_over_lan(auto=False)
        copy = box_copy(box_root, name)
        open_item(again, contains="盘位1")
        # The folders from the disk down to the one holding the copy.
        for part in os.path.relpath(copy, os.path.join(box_root, "disk_a")).split(os.sep)[:-1]:
            open_item(again, part)

        def rename(item_name, typed, renamed, shot):
            """重命名 from the item's menu, `typed` over the selected part of the name (the
            name field lies inside the grid, where the bus does not reach: typed as keys)."""
            atspi = vbe2e.session().atspi
            item = grid_item(again, item_name)
            again.mouse_click(item)
            menu = again.context_menu(item)
            again.click(menu.find(name="重命名", role="menu item"))
            if menu.showing():
                again.press_key(0xff1b)  # Escape: the menu goes, the name field stays
            again.wait_for(lambda: not menu.showing(), 10, "the menu closes")
            atspi.Registry.generateKeyboardEvent(0, typed, atspi.KEY_STRING)
            again.shot(shot)
            again.press_key()
            # Refused: the old name shows again and nothing reaches the box.
            again.wait_for(lambda: again.app().find(name=item_name, role="list item") is not None
                           and again.app().find(name=renamed, role="list item") is None, 20,
                           "the old name back after the refused rename")

        rename(name, "renamed", "renamed", "rename_backup_folder")
        self.assertTrue(os.path.isdir(copy))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(copy), "renamed")))

        open_item(again, name)
        rename("notes.md", "renamed", "renamed.md", "rename_file_in_backup_folder")
        self.assertTrue(os.path.exists(os.path.join(copy, "notes.md")))
        self.assertFalse(os.path.exists(os.path.join(copy, "renamed.md")))
        again.shot("backup_names_kept")


if __name__ == "__main__":
    import unittest
    unittest.main()
