"""Opening files among search results, as a user does it: a film of the demo box plays in the
player window and a picture shows in the picture window. Drives the real velbox through the
accessibility bus; see vbe2e.py for how to add a row."""

import vbe2e
from vbe2e import Row

tearDownModule = vbe2e.tearDownModule  # the display and bus end with the module

RETURN = 0xff0d  # the Return key's keysym


class MediaRow(Row):
    def search(self, run, text):
        field = run.wait_control("searchTextField")
        run.type_into(field, text)
        field.acc.queryComponent().grabFocus()
        vbe2e.session().atspi.Registry.generateKeyboardEvent(RETURN, None,
                                                             vbe2e.session().atspi.KEY_SYM)

    def double_click(self, run, node):
        x, y, w, h = node.acc.queryComponent().getExtents(vbe2e.session().atspi.DESKTOP_COORDS)
        vbe2e.session().atspi.Registry.generateMouseEvent(x + w // 2, y + h // 2,
                                                          vbe2e.session().atspi.MOUSE_B1D)

    def window(self, run, title):
        return run.app().find(name=title, role="frame")

    def test_search_results_play_a_film_and_show_a_picture(self):
        run = self.launch(route="lan")
        run.scan_and_choose()
        run.fill_login()
        run.press_login()
        run.wait_for(run.main_window_showing, 60, "the main window after a LAN login")

        self.search(run, "sweep")
        film = run.wait_control("sweep.avi", seconds=30, role="table cell")
        run.shot("film_found")
        self.double_click(run, film)
        run.wait_for(lambda: self.window(run, "sweep.avi") is not None, 30,
                     "the player window titled with the film's name")
        # The position moves on: the elapsed time leaves 0:00.
        run.wait_for(lambda: any(n.name not in ("0:00", "--:--") for n in
                                 run.app().find_all(role="label") if ":" in n.name), 30,
                     "the elapsed time moving")
        run.shot("player_window")

        self.search(run, "圆环")
        picture = run.wait_control("圆环.bmp", seconds=30, role="table cell")
        self.double_click(run, picture)
        run.wait_for(lambda: self.window(run, "圆环.bmp") is not None, 30,
                     "the picture window titled with the picture's name")
        run.shot("picture_window")
        self.assert_loopback_only(run)
