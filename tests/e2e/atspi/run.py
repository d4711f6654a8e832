"""Runs the whole-system rows: `run.py quick` the rows of classes whose name lacks "Slow",
`run.py slow` the others; class names after that pick those classes' rows alone
(`run.py slow SessionCycleSlow`), or with a leading "-" leave them out. Exits non-zero when a
row fails."""

import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def rows(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from rows(t)
        else:
            yield t


def main():
    want_slow = len(sys.argv) > 1 and sys.argv[1] == "slow"
    found = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
    names = {n for n in sys.argv[2:] if not n.startswith("-")}
    left_out = {n[1:] for n in sys.argv[2:] if n.startswith("-")}
    chosen = unittest.TestSuite(
        t for t in rows(found) if ("Slow" in type(t).__name__) == want_slow and
        (not names or type(t).__name__ in names) and type(t).__name__ not in left_out)
    result = unittest.TextTestRunner(verbosity=2).run(chosen)
    # No log of the rows shows a secret (checked before the session's folder goes).
    import logcheck
    leaks = logcheck.secrets_in_logs()
    for leak in leaks:
        print("secret in a log: " + leak)
    # A closing line CTest logs and the CI reads.
    print("%d passed, %d failed" % (result.testsRun - len(result.failures) - len(result.errors),
                                     len(result.failures) + len(result.errors)))
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 and not leaks else 1)


if __name__ == "__main__":
    main()
