"""Placeholders throughout dicts, lists and texts of any depth."""

import collections
import json
import os
import sys

import pytest

import placeholder_model
from kel.secrets import Secrets


# Answers every id with "[" + id + "]" and records the lookups in Bracket.calls.
Bracket = placeholder_model.recording_class(Secrets, "[{}]")


@pytest.fixture(autouse=True)
def fresh_calls():
    Bracket.calls = []


def ids():
    return [call[0] for call in Bracket.calls]


def test_texts_are_expanded_and_plain_ones_come_back_as_they_are():
    assert Bracket.secret_parser("k${{ x }}") == "k[x]"
    plain = "no placeholder here"
    assert Bracket.secret_parser(plain) is plain


@pytest.mark.parametrize("empty", [{}, []])
def test_empty_containers_are_rebuilt(empty):
    result = Bracket.secret_parser(empty)
    assert result == empty and result is not empty


def test_keys_are_never_expanded():
    assert Bracket.secret_parser({"${{x}}": "v"}) == {"${{x}}": "v"}
    assert Bracket.calls == []


def test_nested_structure_is_rebuilt_in_order():
    one = 1
    source = {"first": ["${{x}}", one, None], "second": {"inner": "k${{y}}"}}
    result = Bracket.secret_parser(source, "team", "a.b")
    assert result == {"first": ["[x]", 1, None], "second": {"inner": "k[y]"}}
    assert result["first"][1] is one
    assert result["first"] is not source["first"] and result["second"] is not source["second"]
    assert Bracket.calls == [("x", "team", "a.b"), ("y", "team", "a.b")]


@pytest.mark.parametrize(
    "value", [("${{x}}",), {"${{x}}"}, frozenset(["${{x}}"]), b"${{x}}", 3, 2.5, True, None]
)
def test_other_values_come_back_untouched(value):
    assert Bracket.secret_parser(value) is value
    assert Bracket.secret_parser([value])[0] is value
    assert Bracket.calls == []


def test_subclasses_of_dict_and_list_come_back_plain():
    ordered = collections.OrderedDict([("b", "${{x}}"), ("a", "1")])
    defaulting = collections.defaultdict(list, {"k": "${{y}}"})

    class Items(list):
        pass

    result = Bracket.secret_parser([ordered, defaulting, Items(["${{z}}"])])
    assert [type(r) for r in result] == [dict, dict, list]
    assert list(result[0].items()) == [("b", "[x]"), ("a", "1")]
    assert result[1] == {"k": "[y]"} and result[2] == ["[z]"]


def test_kinds_are_told_apart_by_isinstance_including_a_claimed_class():
    class LooksLikeADict:
        __class__ = property(lambda self: dict)

        def items(self):
            return [("k", "${{x}}")]

    class LooksLikeText:
        __class__ = property(lambda self: str)

        def split(self, sep):
            return ["a", "x}}b"]

    assert isinstance(LooksLikeADict(), dict) and isinstance(LooksLikeText(), str)
    assert Bracket.secret_parser([LooksLikeADict(), LooksLikeText()]) == [{"k": "[x]"}, "a[x]b"]


def test_str_subclasses_go_to_the_composer():
    seen = []

    class Seeing(Bracket):
        @classmethod
        def secret_composer(cls, raw_string, secret_manager=None, owner_name="", prefix=""):
            seen.append(type(raw_string))
            return super().secret_composer(raw_string, secret_manager, owner_name, prefix)

    class Text(str):
        pass

    assert Seeing.secret_parser([Text("${{x}}"), "y"]) == ["[x]", "y"]
    assert seen == [Text, str]


def test_a_failing_lookup_stops_the_walk():
    class Failing(Bracket):
        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            if secret_id == "bad":
                raise ValueError("secret id not found")
            return super().get_secret_from_id(secret_id, owner_name, prefix)

    with pytest.raises(ValueError, match="secret id not found"):
        Failing.secret_parser(["${{good}}", "${{bad}}", "${{later}}"])
    assert ids() == ["good"]


def test_scope_reaches_every_depth_including_the_defaults():
    Bracket.secret_parser({"a": [{"b": ["${{x}}"]}]})
    Bracket.secret_parser([[["${{y}}"]]], "o", "p")
    assert Bracket.calls == [("x", "", ""), ("y", "o", "p")]


def test_overrides_take_part_at_every_depth():
    visited = []

    class Tracing(Bracket):
        @classmethod
        def secret_parser(cls, source, owner_name="", prefix=""):
            visited.append(source if not isinstance(source, (dict, list)) else type(source).__name__)
            return super().secret_parser(source, owner_name, prefix)

    assert Tracing.secret_parser({"a": [1, "${{x}}"]}) == {"a": [1, "[x]"]}
    assert visited == ["dict", "list", 1, "${{x}}"]


def test_a_replaced_method_is_seen_at_the_next_value():
    class Switching(Bracket):
        pass

    def switch(secret_id, owner_name, prefix):
        Switching.secret_parser = classmethod(lambda cls, source, o="", p="": "replaced")
        return "[" + secret_id + "]"

    Switching.get_secret_from_id = staticmethod(switch)
    assert Switching.secret_parser(["${{x}}", "${{y}}", 3]) == ["[x]", "replaced", "replaced"]


class Pairs(dict):
    def __init__(self, elements):
        super().__init__()
        self.elements = elements

    def items(self):
        return iter(self.elements)


def python_unpack_error(element):
    try:
        for _key, _value in [element]:
            pass
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("element", [(1, 2, 3), (1,), (), 5, "abc", [1, 2, 3]])
def test_items_that_are_not_pairs_raise_the_unpacking_errors(element):
    error_type, message = python_unpack_error(element)
    with pytest.raises(error_type) as raised:
        Bracket.secret_parser(Pairs([("ok", "1"), element]))
    assert str(raised.value) == message


def test_items_that_unpack_as_pairs_are_accepted():
    assert Bracket.secret_parser(Pairs([["k", "${{x}}"], "ab"])) == {"k": "[x]", "a": "b"}


# -- robustness -------------------------------------------------------------------


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def test_deep_nesting_raises_recursion_error():
    with pytest.raises(RecursionError):
        Bracket.secret_parser(nested_list(100_000))
    deep = {}
    for _ in range(100_000):
        deep = {"k": deep}
    with pytest.raises(RecursionError):
        Bracket.secret_parser(deep)


def test_a_structure_that_contains_itself_raises_recursion_error():
    loop = ["plain"]
    loop.append(loop)
    with pytest.raises(RecursionError):
        Secrets.secret_parser(loop)
    mapping = {}
    mapping["self"] = mapping
    with pytest.raises(RecursionError):
        Secrets.secret_parser(mapping)


def test_depth_within_the_limit_works():
    assert Bracket.secret_parser(nested_list(200)) == nested_list(200)


def test_a_very_high_recursion_limit_still_ends_in_recursion_error(run_python):
    result = run_python(
        """
        import sys, threading
        from kel.secrets import Secrets
        sys.setrecursionlimit(10**7)

        def deep(depth):
            value = "${{x}}"
            for _ in range(depth):
                value = [value]
            return value

        class Overriding(Secrets):
            @classmethod
            def secret_parser(cls, source, owner_name="", prefix=""):
                return super().secret_parser(source, owner_name, prefix)

        def walk():
            for cls in (Secrets, Overriding):
                try:
                    cls.secret_parser(deep(1_000_000))
                except RecursionError:
                    print("RecursionError")

        walk()                                 # the main thread's stack
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=walk)      # and a small thread stack
        t.start(); t.join()
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["RecursionError"] * 4


def test_a_dict_changed_during_the_walk_raises_like_a_for_loop():
    config = {"a": "${{x}}", "b": "${{y}}"}

    class Clearing(Bracket):
        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            config.clear()
            return "gone"

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Clearing.secret_parser(config)


@pytest.mark.parametrize("mutation", ["pop", "clear", "append_then_pop"])
def test_a_list_changed_during_the_walk_behaves_like_list_iteration(mutation):
    def make():
        return ["${{a}}", "${{b}}", ["${{c}}", "${{d}}"], "${{e}}"]

    def mutator(target):
        def lookup(secret_id, owner_name="", prefix=""):
            if mutation == "pop" and target:
                target.pop()
            elif mutation == "clear":
                target.clear()
            elif mutation == "append_then_pop":
                target.append("${{new}}")
                target.pop(0)
            return "[" + secret_id + "]"
        return lookup

    expected_source = make()
    expected = placeholder_model.walk(expected_source, mutator(expected_source))
    source = make()

    class Mutating(Secrets):
        get_secret_from_id = staticmethod(mutator(source))

    assert Mutating.secret_parser(source) == expected


def test_reads_a_json_configuration_end_to_end(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Secrets(name="app.db.password", owner_name="app", secret="pa55").save()
    Secrets(name="app.tls.key", owner_name="app", secret="-----KEY-----",
            is_file=True, file_path="secrets", file_name="tls.key").save()
    Secrets(name="billing.token", owner_name="billing", secret="nope").save()
    config = json.loads("""{
        "database": {"url": "postgres://app:${{ app.db.password }}@db/app", "pool": 5,
                     "replicas": [{"password": "${{app.db.password}}"}]},
        "tls": {"key_file": "${{ app.tls.key }}"},
        "debug": false, "name": "plain"
    }""")
    result = Secrets.secret_parser(config, "app", "app")
    assert result["database"] == {"url": "postgres://app:pa55@db/app", "pool": 5,
                                  "replicas": [{"password": "pa55"}]}
    assert result["tls"]["key_file"] == os.path.join("secrets", "tls.key")
    assert (tmp_path / "secrets" / "tls.key").read_text() == "-----KEY-----"
    assert result["debug"] is False and result["name"] == "plain"
    with pytest.raises(ValueError, match="Owner name of secret doesn't match"):
        Secrets.secret_parser({"token": "${{ billing.token }}"}, "app", "app")
