"""Folder backup as a user starts it: after a LAN login, the side bar's 自动备份 opens the backup
window; the user sets the daily hours to take in the present hour, adds a folder through the
folder dialog, and the folder's files arrive on the box byte for byte. See vbe2e.py for how to
add a row."""

import hashlib
import os
import tempfile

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


if __name__ == "__main__":
    import unittest
    unittest.main()
