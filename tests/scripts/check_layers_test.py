#!/usr/bin/env python3
"""scripts/check-layers against small fixture trees: each planted fault is named by file and
line, and a tree that keeps the arrows passes."""

import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "check-layers")

# A tree that keeps every arrow, including the kits' relative includes and a ui/ library using
# its own logic, a lower ui/ library and Qt.
CLEAN = {
    "platform/foundation/Log.h": "#pragma once\n#include <string>\n",
    "platform/foundation/QtMainDriver.cpp": '#include <QCoreApplication>\n'
                                            '#include "platform/foundation/Log.h"\n',
    "platform/net/Http.h": '#include "platform/foundation/Log.h"\n',
    "platform/media/Image.cpp": "#include <QImage>\n#include \"platform/net/Http.h\"\n",
    "platform/ui/Window.h": '#include <QWidget>\n#include "platform/media/Image.cpp"\n',
    "session/Login.h": '#include "platform/net/Http.h"  // REST\n#include "platform/extra/E.h"\n',
    # A platform folder the table does not name yet: platform logic like net or store.
    "platform/extra/E.h": '#include "platform/net/Http.h"\n#include "platform/extra/F.h"\n',
    "platform/extra/F.h": "",
    "scripts/make-pictures.cpp": '#include <QImage>\n#include "platform/net/Http.h"\n',
    "session/ui/LoginWindow.h": '#include <QDialog>\n#include "session/Login.h"\n'
                                '#include "platform/ui/Window.h"\n',
    "connect/Route.h": '#include "session/Login.h"\n#include "m2m/NXM2MClient.h"\n'
                       '#include "netc/Include/netc.h"\n',
    "connect/ui/RouteView.h": '#include "connect/Route.h"\n#include "session/ui/LoginWindow.h"\n',
    "shell/main.cpp": '#include <QApplication>\n#include "connect/ui/RouteView.h"\n',
    "m2m/NXM2MClient.h": '#include "src/Tunnel.h"\n#include "platform/foundation/Log.h"\n',
    "m2m/src/Tunnel.h": '#include "Util.h"\n#include "lwip/pbuf.h"\n',
    "m2m/src/Util.h": "#include <cstdint>\n",
    "netc/Include/netc.h": "#include <stdint.h>\n",
    "netc/Src/NETC/netc.cpp": '#include "netc.h"\n#include "netc/Include/netc.h"\n',
    "tools/boxsim/Box.h": '#include "session/Login.h"\n',
    "tests/support/Relay.h": '#include "tools/boxsim/Box.h"\n#include <QTest>\n',
    "bench/b.cpp": '#include "tests/support/Relay.h"\n',
    "build/dev/gen/ui_x.h": '#include "tests/support/Relay.h"\n',  # build trees are skipped
    # Lower-case headers of other libraries are not Qt's; the kits' public headers.
    "connect/Qr.cpp": '#include <qrencode.h>\n#include <queue>\n#include "m2m/NXM2MClient.h"\n',
    "m2m/Other.h": '#include "src/Util.h"\n',  # a wrapper header that is not public
    "netc/Src/NETC/Inner.h": '#include "netc.h"\n',
    # The CMake targets and links that keep the arrows (a test links anything).
    "session/CMakeLists.txt": "add_library(vb_session STATIC Login.h)\n",
    "connect/route.cmake": "add_library(vb_connect_route STATIC ${CMAKE_CURRENT_LIST_DIR}/Route.h)\n"
                           "target_link_libraries(vb_connect_route PUBLIC vb_session Qt6::Core)\n",
    "connect/ui.cmake": "add_library(vb_connect_ui STATIC\n"
                        "  ${CMAKE_CURRENT_LIST_DIR}/ui/RouteView.h)  # the window (a note)\n"
                        "target_link_libraries(vb_connect_ui PUBLIC vb_connect_route vb_session)\n",
    "m2m/CMakeLists.txt": "set(_src ${CMAKE_CURRENT_LIST_DIR}/src)\n"
                          "add_library(m2m_core STATIC ${_src}/Tunnel.h)\n"
                          "add_library(m2m_wrapper STATIC NXM2MClient.h)\n"
                          "target_link_libraries(m2m_wrapper PUBLIC m2m_core vb_platform_foundation)\n",
    "platform/foundation.cmake": "add_library(vb_platform_foundation STATIC\n"
                                 "  ${CMAKE_CURRENT_LIST_DIR}/foundation/Log.h)\n",
    "tests/CMakeLists.txt": "add_executable(relay_test support/Relay.h)\n"
                            "target_link_libraries(relay_test PRIVATE vb_connect_ui m2m_core)\n",
}

# (file, text, line that must be named, words of the reason)
FAULTS = [
    ("session/Bad.h", '#include <vector>\n#include "connect/Route.h"\n', 2, "wrong way"),
    ("session/Bad.h", '#include "session/ui/LoginWindow.h"\n', 1, "ui/ header"),
    ("connect/Bad.cpp", "#include <QString>\n", 1, "Qt is used only"),
    ("platform/net/Bad.cpp", "\n\n#include <QtCore/QObject>\n", 3, "Qt is used only"),
    ("platform/ui/Bad.h", '#include "session/ui/LoginWindow.h"\n', 1, "wrong way"),
    ("session/ui/Bad.h", '#include "connect/ui/RouteView.h"\n', 1, "wrong way"),
    ("m2m/src/Bad.cpp", '#include "platform/foundation/Log.h"\n', 1, "kits use nothing"),
    ("m2m/NXM2MBad.h", '#include "platform/net/Http.h"\n', 1, "kits use nothing"),
    ("netc/Src/Bad.c", '#include "session/Login.h"\n', 1, "kits use nothing"),
    ("platform/foundation/Bad.h", '#include "platform/net/Http.h"\n', 1, "wrong way"),
    ("shell/Bad.cpp", '#include "tests/support/Relay.h"\n', 1, "never includes tests/"),
    ("session/Bad.cpp", '#include "../tools/boxsim/Box.h"\n', 1, "never includes tools/"),
    ("tools/boxsim/Bad.cpp", '#include "tests/support/Relay.h"\n', 1, "never includes tests/"),
    ("session/Bad.cpp", "#include session/Login.h\n", 1, "malformed include"),
    ("session/Bad.cpp", '#include "session/Login.h\n', 1, "malformed include"),
    ("resources/x.cpp", "int x;\n", None, "outside every layer"),
    ("platform/net/Bad.h", '#include "platform/extra/E.h"\n', 1, "wrong way"),
    ("platform/extra/Bad.h", '#include "session/Login.h"\n', 1, "wrong way"),
    ("m2m/src/Bad.h", '#include "platform/extra/E.h"\n', 1, "kits use nothing"),
    ("session/Bad.h", '#include "scripts/make-pictures.cpp"\n', 1, "never includes tools/"),
    # Qt in other spellings.
    ("connect/Bad.cpp", "#include <qstring.h>\n", 1, "Qt is used only"),
    ("session/Bad.h", '#include "QWidget"\n', 1, "Qt is used only"),
    ("transfer/Bad.cpp", "#include <QtWidgets/qwidget.h>\n", 1, "Qt is used only"),
    ("platform/net/Bad.h", '#include "QtCore"\n', 1, "Qt is used only"),
    # The application inside the kits.
    ("connect/Bad.cpp", '#include "m2m/src/Tunnel.h"\n', 1, "public headers"),
    ("connect/Bad.cpp", '#include "Util.h"\n', 1, "public headers"),  # the kit's include path
    ("connect/Bad.cpp", '#include "m2m/Other.h"\n', 1, "public headers"),
    ("shell/Bad.cpp", '#include "netc/Src/NETC/Inner.h"\n', 1, "public headers"),
    # Links against the arrows.
    ("session/up.cmake", "target_link_libraries(vb_session PUBLIC vb_connect_route)\n", 1,
     "links upward"),
    ("connect/more.cmake", "\n# target_link_libraries(vb_connect_route PUBLIC vb_connect_ui)\n"
                           "target_link_libraries(vb_connect_route\n  PRIVATE vb_connect_ui)\n",
     3, "never links a ui/"),
    ("m2m/more.cmake", "target_link_libraries(m2m_core PRIVATE vb_session)\n", 1,
     "kits use nothing"),
    ("shell/x.cmake", "target_link_libraries(vb_connect_route PUBLIC relay_test)\n", 1,
     "never links tests/"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(text)


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout


class CheckLayersTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            self.assertEqual(run(root), (0, ""))

    def test_each_planted_fault_is_named_by_file_and_line(self):
        for rel, text, line, words in FAULTS:
            with self.subTest(file=rel, text=text), tempfile.TemporaryDirectory() as root:
                write_tree(root, CLEAN)
                write_tree(root, {rel: text})
                rc, out = run(root)
                self.assertEqual(rc, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                where = f"{rel}:{line}: " if line else f"{rel}: "
                self.assertTrue(lines[0].startswith(where), out)
                self.assertIn(words, lines[0])

    def test_unreadable_file_is_reported(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            os.symlink(os.path.join(root, "gone.h"), os.path.join(root, "session", "Dangling.h"))
            rc, out = run(root)
            self.assertEqual(rc, 1)
            self.assertRegex(out, r"^session/Dangling\.h: cannot be read")

    def test_the_arrow_table_of_the_map_must_say_what_the_script_says(self):
        with open(os.path.join(REPO, "docs", "architecture.md"), encoding="utf-8") as fh:
            doc = fh.read()
        cases = [
            ("| connect | session, m2m, netc |", "| connect | session, m2m |",
             "connect: the table says m2m, session, check-layers says m2m, netc, session"),
            ("| bench | tests |\n", "", "bench: missing from the arrow table"),
            ("| netc | |", "| netc | |\n| gateway | connect |", "gateway: not a room"),
            ("<!-- check-layers: arrows -->", "", "no arrow table"),
        ]
        for old, new, words in cases:
            with self.subTest(change=new), tempfile.TemporaryDirectory() as root:
                self.assertIn(old, doc)
                write_tree(root, CLEAN)
                write_tree(root, {"docs/architecture.md": doc.replace(old, new, 1)})
                rc, out = run(root)
                self.assertEqual(rc, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].startswith("docs/architecture.md:"), out)
                self.assertIn(words, lines[0])

    def test_repository_keeps_the_arrows(self):
        rc, out = run(REPO)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
