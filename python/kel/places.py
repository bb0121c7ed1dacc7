"""Where the placeholders of a file stand, for messages that name them.

The placeholders are found by the module's own ``secret_composer``: the text
is handed to it as a ``str`` subclass whose pieces remember where they start,
and a recording secret manager notes every id it is asked for. So the command
line keeps no rule of its own about what a placeholder is.
"""

import json

OPENER, CLOSER = "${{", "}}"


class _Located(str):
    """A text that knows its offset in the file; its split and strip give
    pieces that know theirs, and every split is noted in `log`."""

    def __new__(cls, text, start, log):
        piece = super().__new__(cls, text)
        piece.start, piece.log = start, log
        return piece

    def split(self, sep=None, maxsplit=-1):
        pieces, at = [], self.start
        for piece in str.split(self, sep, maxsplit):
            pieces.append(_Located(piece, at, self.log))
            at += len(piece) + len(sep)
        self.log.append((sep, pieces))
        return pieces

    def strip(self, chars=None):
        lead = len(self) - len(str.lstrip(self, chars))
        return _Located(str.strip(self, chars), self.start + lead, self.log)


class Scan:
    """What the composer found in a text: `placeholders`, (offset, id) in
    lookup order (the offset is where the id starts), and `malformed`,
    (offset, what) of every opener that no closer ends and every closer that
    ends no placeholder."""

    def __init__(self, text):
        from kel.secrets import Secrets

        self.placeholders, self.malformed, log = [], [], []

        def record(secret_id, owner_name, prefix):
            self.placeholders.append((secret_id.start, str(secret_id)))
            return ""

        Secrets.secret_composer(_Located(text, 0, log), record)
        # The composer split the text at its openers, then each piece at its
        # closers: a piece after an opener without a closer left its opener
        # open; every closer after the first of a piece closed nothing.
        for index, (_, parts) in enumerate(entry for entry in log if entry[0] == CLOSER):
            if index > 0 and len(parts) == 1:
                self.malformed.append((parts[0].start - len(OPENER), "opener without closer"))
            for part in parts[1 if index == 0 else 2:]:
                self.malformed.append((part.start - len(CLOSER), "stray closer"))
        self.malformed.sort()


def text_placeholders(text):
    """(offset, id) of every placeholder of `text`, in lookup order."""
    return Scan(text).placeholders


def line_of(text, offset):
    return 1 + text.count("\n", 0, offset)


def _key_path(path, key):
    if key.isidentifier():
        return f"{path}.{key}" if path else key
    return f"{path}[{json.dumps(key, ensure_ascii=False)}]"


def texts_of(source, path=""):
    """(path, text) of every text in a structure, in the walk's order: dict
    values in the order of items(), list items in order, keys never."""
    if isinstance(source, dict):
        for key, value in source.items():
            yield from texts_of(value, _key_path(path, str(key)))
    elif isinstance(source, list):
        for i, item in enumerate(source):
            yield from texts_of(item, f"{path}[{i}]")
    elif isinstance(source, str):
        yield path or "(top level)", source


def scans(source, is_json):
    """(place of each finding, Scan) of every text of a loaded file: a
    function that names a place by offset, and what the composer found."""
    if is_json:
        for path, text in texts_of(source):
            yield (lambda offset, path=path: path), Scan(text)
    else:
        yield (lambda offset: f"line {line_of(source, offset)}"), Scan(source)


def placeholder_places(source, is_json):
    """(place, id) of every placeholder of a loaded file, in lookup order: a
    path into a JSON document, or a line of a text."""
    return [(place(offset), secret_id) for place, scan in scans(source, is_json)
            for offset, secret_id in scan.placeholders]


def malformed_places(source, is_json):
    """(place, what) of every opener without closer and stray closer."""
    return [(place(offset), what) for place, scan in scans(source, is_json) for offset, what in scan.malformed]
