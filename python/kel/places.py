"""Where the placeholders of a file stand, for messages that name them.

The placeholders are found by the module's own ``secret_composer``: the text
is handed to it as a ``str`` subclass whose pieces remember where they start,
and a recording secret manager notes every id it is asked for. So the command
line keeps no rule of its own about what a placeholder is.
"""

import json


class _Located(str):
    """A text that knows its offset in the file; its split and strip give
    pieces that know theirs."""

    def __new__(cls, text, start):
        piece = super().__new__(cls, text)
        piece.start = start
        return piece

    def split(self, sep=None, maxsplit=-1):
        pieces, at = [], self.start
        for piece in str.split(self, sep, maxsplit):
            pieces.append(_Located(piece, at))
            at += len(piece) + len(sep)
        return pieces

    def strip(self, chars=None):
        lead = len(self) - len(str.lstrip(self, chars))
        return _Located(str.strip(self, chars), self.start + lead)


def text_placeholders(text):
    """(offset, id) of every placeholder of `text`, in lookup order; the
    offset is where the id starts."""
    from kel.secrets import Secrets

    found = []

    def record(secret_id, owner_name, prefix):
        found.append((secret_id.start, str(secret_id)))
        return ""

    Secrets.secret_composer(_Located(text, 0), record)
    return found


def line_of(text, offset):
    return 1 + text.count("\n", 0, offset)


def _key_path(path, key):
    if key.isidentifier():
        return f"{path}.{key}" if path else key
    return f"{path}[{json.dumps(key, ensure_ascii=False)}]"


def structure_placeholders(source, path=""):
    """(path, id) of every placeholder in a structure, in the walk's order:
    dict values in the order of items(), list items in order, keys never."""
    if isinstance(source, dict):
        return [found for key, value in source.items()
                for found in structure_placeholders(value, _key_path(path, str(key)))]
    if isinstance(source, list):
        return [found for i, item in enumerate(source)
                for found in structure_placeholders(item, f"{path}[{i}]")]
    if isinstance(source, str):
        return [(path or "(top level)", secret_id) for _, secret_id in text_placeholders(source)]
    return []


def placeholder_places(source, is_json):
    """(place, id) of every placeholder of a loaded file, in lookup order: a
    path into a JSON document, or a line of a text."""
    if is_json:
        return structure_placeholders(source)
    return [(f"line {line_of(source, offset)}", secret_id) for offset, secret_id in text_placeholders(source)]
