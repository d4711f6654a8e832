"""After the whole-system rows: no log they kept (scripts/launch's output with velbox's console,
and the logs of the simulated box, cloud and tunnel roles in each run's launch folder) shows a
password, an access token or a tunnel connection token ("..._ctok_..."). run.py calls
secrets_in_logs() once the rows have ended, before the session's folder goes."""

import os
import re

import vbe2e

# The accounts' passwords the rows use: the demo box's, the tunnel account's (connect/
# VBRadoManager.h) and the wrong one a row types.
PASSWORDS = (vbe2e.PASSWORD, "VbTnl2024Key", "not-the-password")

LEAKS = (
    ("a tunnel connection token", re.compile(r"ctok", re.IGNORECASE)),
    # The session's access token: MD5 hex, ":", time, ":", user id.
    ("an access token", re.compile(r"\b[0-9a-f]{32}:[0-9]{6,}:[0-9A-Za-z_-]+")),
    # A key naming a token or password followed by a value that is not masked: in a query or
    # a form, after "key: ", or as a JSON member.
    ("an unmasked token or password value",
     re.compile(r"(?i)(?:token|password|passwd)(?:=|:[ \t]+)(?!\*\*\*)[^\s&\",*})]")),
    ("an unmasked token or password member",
     re.compile(r"(?i)\"[^\"]*(?:token|password|passwd)[^\"]*\"\s*:\s*\"?(?!\*\*\*)[^\s\",*}]")),
)


def _logs(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".log"):
                yield os.path.join(root, name)


def secrets_in_logs(folder=None):
    """Lines of the rows' logs that carry a secret: a list of "file:line: what" texts (empty
    when none; also when no row ran)."""
    if folder is None:
        s = vbe2e._session
        if s is None:
            return []
        folder = s.tmp
    found = []
    for path in sorted(_logs(folder)):
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            what = [p for p in PASSWORDS if p in line]
            what += [name for name, pattern in LEAKS if pattern.search(line)]
            if what:
                # Where and what, never the line itself (it holds the secret).
                found.append("%s:%d: %s" % (os.path.relpath(path, folder), number,
                                            ", ".join(what)))
    return found
