"""Placeholders inside one text."""

import random

import pytest

import placeholder_model
from kel.secrets import Secrets


class Recorder:
    """A secret manager that answers "[" + id + "]" and records its calls."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(args)
        if self.answer:
            return self.answer(*args)
        return "[" + args[0] + "]"

    @property
    def ids(self):
        return [call[0] for call in self.calls]


class Text(str):
    """A str subclass: expanded through its own split method."""


TABLE = [
    ("a${{ x }}b", "a[x]b", ["x"]),
    ("no placeholder", "no placeholder", []),
    ("${{x}}", "[x]", ["x"]),
    ("a}}b", "a}}b", []),
    ("${{x", "${{x", []),
    ("${{x}}}}", "[x]}}", ["x"]),
    ("${{x}}}", "[x]}", ["x"]),
    ("${{{x}}}", "[{x]}", ["{x"]),
    ("a${{x}}b${{y}}c", "a[x]b[y]c", ["x", "y"]),
    ("${{}}", "[]", [""]),
    ("${{   }}", "[]", [""]),
    ("${{ a ${{ b }}", "${{ a [b]", ["b"]),
    ("${{ a }} ${{ b", "[a] ${{ b", ["a"]),
    ("${{${{x}}", "${{[x]", ["x"]),
    ("x}}${{y}}", "x}}[y]", ["y"]),
    ("a}}b${{x}}c", "a}}b[x]c", ["x"]),
    ("${{x}}y}}z", "[x]y}}z", ["x"]),
    ("$${{x}}", "$[x]", ["x"]),
    ("${{ a b }}", "[a b]", ["a b"]),
    ("${{x}}${{x}}", "[x][x]", ["x", "x"]),
    ("${ {x}}", "${ {x}}", []),
    ("${{x} }", "${{x} }", []),
    ("", "", []),
    ("${{", "${{", []),
    ("}}", "}}", []),
    ("${{\tx\n}}", "[x]", ["x"]),
    ("${{\u3000x\u2003}}", "[x]", ["x"]),
    ("é${{ ключ }}✓", "é[ключ]✓", ["ключ"]),
    ("😀${{ x }}😀${{y", "😀[x]😀${{y", ["x"]),
]


@pytest.mark.parametrize("kind", [str, Text])
@pytest.mark.parametrize("raw,expected,ids", TABLE)
def test_placeholder_table(kind, raw, expected, ids):
    manager = Recorder()
    result = Secrets.secret_composer(kind(raw), manager, "owner", "a.b")
    assert result == expected and type(result) is str
    assert manager.calls == [(i, "owner", "a.b") for i in ids]


def test_text_without_opener_comes_back_as_the_same_object():
    text = "x" * 1000 + "}}" + "$" * 10
    assert Secrets.secret_composer(text, Recorder()) is text


def test_scope_arguments_are_passed_as_they_are():
    owner, prefix = object(), ["not", "a", "text"]
    manager = Recorder()
    Secrets.secret_composer("${{x}}", manager, owner, prefix)
    assert manager.calls[0][1] is owner and manager.calls[0][2] is prefix


def test_inserted_values_are_not_expanded_again():
    manager = Recorder(lambda i, o, p: "${{inner}}")
    assert Secrets.secret_composer("${{outer}}", manager) == "${{inner}}"
    assert manager.ids == ["outer"]


@pytest.mark.parametrize("manager", [None, 5, "text", object()])
@pytest.mark.parametrize("raw", ["${{x}}", 42, None, b"${{x}}"])
def test_a_manager_that_is_not_callable_returns_raw_string_itself(manager, raw):
    assert Secrets.secret_composer(raw, manager) is raw
    assert Secrets.secret_composer(raw) is raw


@pytest.mark.parametrize("raw,error", [(42, AttributeError), (None, AttributeError), (b"${{x}}", TypeError)])
def test_a_raw_string_that_is_not_a_text(raw, error):
    with pytest.raises(error):
        Secrets.secret_composer(raw, Recorder())


@pytest.mark.parametrize("kind", [str, Text])
def test_a_failing_manager_stops_at_its_placeholder(kind):
    def answer(i, o, p):
        if i == "y":
            raise KeyError("refused " + i)
        return i

    manager = Recorder(answer)
    with pytest.raises(KeyError, match="refused y"):
        Secrets.secret_composer(kind("${{x}} ${{y}} ${{z}}"), manager)
    assert manager.ids == ["x", "y"]


@pytest.mark.parametrize("kind", [str, Text])
@pytest.mark.parametrize("value", [None, b"bytes", 7, ["list"]])
def test_a_value_that_is_not_a_text_fails_before_the_next_lookup(kind, value):
    manager = Recorder(lambda i, o, p: value if i == "x" else i)
    with pytest.raises(TypeError):
        Secrets.secret_composer(kind("${{x}}${{y}}"), manager)
    assert manager.ids == ["x"]


Adds = placeholder_model.Adds


@pytest.mark.parametrize("kind", [str, Text])
def test_a_non_text_that_survives_the_addition_fails_at_the_join(kind):
    manager = Recorder(lambda i, o, p: Adds() if i == "x" else i)
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, Adds found"):
        Secrets.secret_composer(kind("a${{x}}b${{y}}"), manager)
    assert manager.ids == ["x", "y"]  # every lookup happens before the join


@pytest.mark.parametrize("kind", [str, Text])
def test_an_addition_after_a_refused_piece_still_runs(kind):
    answers = {"x": Adds(), "y": None}
    manager = Recorder(lambda i, o, p: answers[i])
    with pytest.raises(TypeError) as expected:
        placeholder_model.compose("a${{x}}b${{y}}", Recorder(lambda i, o, p: answers[i]))
    with pytest.raises(TypeError) as raised:
        Secrets.secret_composer(kind("a${{x}}b${{y}}"), manager)
    assert str(raised.value) == str(expected.value)
    assert manager.ids == ["x", "y"]


def test_str_subclass_values_use_their_own_addition():
    class Loud(str):
        def __add__(self, other):
            return str.__add__(self.upper(), other)

    manager = Recorder(lambda i, o, p: Loud(i))
    assert Secrets.secret_composer("${{ab}}cd", manager) == "ABcd"


def test_managers_may_call_the_composer_again():
    def nested(i, o, p):
        return Secrets.secret_composer("<${{" + i + "2}}>", Recorder(), o, p) if len(i) < 3 else i

    assert Secrets.secret_composer("${{a}}", nested) == "<[a2]>"


def test_subclass_split_is_used():
    class Splits(str):
        def split(self, sep=None, maxsplit=-1):
            return str.split(self.replace("%%", sep) if sep == "${{" else self, sep, maxsplit)

    assert Secrets.secret_composer(Splits("%%x}}"), Recorder()) == "[x]"


ALPHABET = ["$", "{", "}", " ", "\t", "a", "b", "é", "${{", "}}"]


def test_matches_the_split_rule_on_random_texts():
    rng = random.Random(20261214)
    for _ in range(5000):
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 16)))
        for kind in (str, Text):
            expected_manager, manager = Recorder(), Recorder()
            expected = placeholder_model.compose(text, expected_manager, "o", "p")
            assert Secrets.secret_composer(kind(text), manager, "o", "p") == expected, text
            assert manager.calls == expected_manager.calls, text
