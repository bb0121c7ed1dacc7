"""JSON read and written back with its numbers exactly as they were written:
`1e400` stays `1e400` (not `Infinity`), `1.10` stays `1.10`. A number is kept
as a `Number` holding its text, which the walk of kel.secrets returns as it
is (it is neither a text, a dict nor a list)."""

import json

__all__ = ["Number", "dumps", "loads"]


class Number:
    """A JSON number (or NaN and Infinity, as Python's reader accepts them)
    kept as it was written."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Number) and other.text == self.text

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return f"Number({self.text!r})"


def loads(text):
    return json.loads(text, parse_int=Number, parse_float=Number, parse_constant=Number)


def dumps(value, indent=2):
    """The document as json.dumps(value, indent=indent, ensure_ascii=False)
    writes it, numbers as they were read."""
    parts = []
    _write(value, parts, 0, indent)
    return "".join(parts)


def _write(value, parts, level, indent):
    if isinstance(value, Number):
        parts.append(value.text)
    elif isinstance(value, dict):
        if not value:
            parts.append("{}")
            return
        inner = "\n" + " " * (indent * (level + 1))
        parts.append("{")
        for i, (key, item) in enumerate(value.items()):
            parts.append(("," if i else "") + inner + json.dumps(str(key), ensure_ascii=False) + ": ")
            _write(item, parts, level + 1, indent)
        parts.append("\n" + " " * (indent * level) + "}")
    elif isinstance(value, (list, tuple)):
        if not value:
            parts.append("[]")
            return
        inner = "\n" + " " * (indent * (level + 1))
        parts.append("[")
        for i, item in enumerate(value):
            parts.append(("," if i else "") + inner)
            _write(item, parts, level + 1, indent)
        parts.append("\n" + " " * (indent * level) + "]")
    else:
        parts.append(json.dumps(value, ensure_ascii=False))
