"""Opening files among search results, as a user does it: a film of the demo box plays in the
player window and a picture shows in the picture window. Drives the real velbox through the
accessibility bus; see vbe2e.py for how to add a row."""

import vbe2e
from vbe2e import Row


RETURN = 0xff0d  # the Return key's keysym


class MediaSlow(Row):
    def search(self, run, text):
        field = run.wait_control("searchTextField")
        run.mouse_click(field)  # the main window takes the keys again
        run.type_into(field, text)
        field.acc.queryComponent().grabFocus()
        vbe2e.session().atspi.Registry.generateKeyboardEvent(RETURN, None,
                                                             vbe2e.session().atspi.KEY_SYM)

    def open_result(self, run, node, title):
        """Double-clicks a search result and waits for its window; a double click that came
        while the results were settling opens nothing, and is made again (three times at
        most)."""
        for attempt in range(3):
            run.mouse_click(node, double=True)
            try:
                run.wait_for(lambda: self.window(run, title) is not None, 15,
                             "the window titled %s" % title)
                return
            except AssertionError:
                if attempt + 1 == 3:
                    raise

    def window(self, run, title):
        """The top-level window of that title (without a window manager Qt tells windows as
        fillers, not frames)."""
        for w in run.app().children():
            if w.name == title and w.showing():
                return w
        return None

    def elapsed(self, run, title):
        window = self.window(run, title)
        times = [n.name for n in window.walk(limit=200) if n.role == "label" and ":" in n.name]
        return times[0] if times else ""

    def test_search_results_play_a_film_and_show_a_picture(self):
        run = self.launch(route="lan")
        run.log_in_over_lan()

        self.search(run, "sweep")
        film = run.wait_control("sweep.avi", seconds=30, role="list item")
        run.shot("film_found")
        self.open_result(run, film, "sweep.avi")
        # The position moves on: the elapsed time (the first of the window's two times, the
        # film's length the second) leaves 0:00.
        run.wait_for(lambda: self.elapsed(run, "sweep.avi") not in ("", "0:00", "--:--"), 30,
                     "the elapsed time moving")
        run.shot("player_window")

        # The user closes the player (its close button): the window goes, the browser is free.
        run.close_window("sweep.avi")
        run.wait_for(lambda: self.window(run, "sweep.avi") is None, 20, "the player closes")

        self.search(run, "圆环")
        picture = run.wait_control("圆环.bmp", seconds=30, role="list item")
        self.open_result(run, picture, "圆环.bmp")
        # Loaded: the box has served the picture, and the window's "正在加载" (shown before
        # it asked) has gone.
        run.wait_for(lambda: any("download" in l and "圆环.bmp" in l
                                 for l in run.state_file("boxsim.log").splitlines()), 30,
                     "the box serves the picture")
        run.wait_for(lambda: not self.window(run, "圆环.bmp").find(contains="正在加载"), 30,
                     "the picture loaded")
        self.assertIsNotNone(self.window(run, "圆环.bmp"), "the picture window stays")
        run.shot("picture_window")
        self.assert_loopback_only(run)
