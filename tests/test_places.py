"""Where the command line says a placeholder stands, found in-process."""

import pytest

from kel.places import line_of, placeholder_places, text_placeholders


@pytest.mark.parametrize(
    "text,expected",
    [
        ("a ${{ x }} b", [(1, "x")]),
        ("l1\nl2 ${{y}}\n${{ z }}", [(2, "y"), (3, "z")]),
        ("${{ a ${{ b }}", [(1, "b")]),
        ("}} ${{", []),
        ("${{\n  multi\n}}", [(2, "multi")]),
        ("${{x}}${{x}}", [(1, "x"), (1, "x")]),
        ("é\n😀${{ ключ }}", [(2, "ключ")]),
        ("", []),
    ],
)
def test_lines_and_ids_of_a_text(text, expected):
    assert [(line_of(text, offset), secret_id) for offset, secret_id in text_placeholders(text)] == expected
    assert placeholder_places(text, False) == [(f"line {line}", secret_id) for line, secret_id in expected]


def test_offsets_point_at_the_id():
    text = "ab${{  key }}"
    [(offset, secret_id)] = text_placeholders(text)
    assert text[offset:offset + len(secret_id)] == secret_id == "key"


@pytest.mark.parametrize(
    "source,expected",
    [
        ({"db": {"url": "pg://${{ a }}@h"}}, [("db.url", "a")]),
        ({"list": ["${{b}}", 1, None, {"k y": "${{c}}"}]}, [("list[0]", "b"), ('list[3]["k y"]', "c")]),
        ({"${{key}}": "plain"}, []),
        ("${{top}}", [("(top level)", "top")]),
        ([["${{x}} ${{y}}"]], [("[0][0]", "x"), ("[0][0]", "y")]),
        ({"t": ("${{in a tuple}}",)}, []),
    ],
)
def test_paths_and_ids_of_a_document(source, expected):
    assert placeholder_places(source, True) == expected
