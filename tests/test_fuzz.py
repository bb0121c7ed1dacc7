"""Random texts and structures: the module must agree with the plain model of
the placeholder rule, in results and in the order of lookups.
KEL_FUZZ_EXAMPLES sets how many inputs each property gets."""

import os

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile
import placeholder_model
from kel.secrets import Secrets

EXAMPLES = int(os.environ.get("KEL_FUZZ_EXAMPLES", "300"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))

PIECES = ["$", "{", "}", " ", "\t", "\n", "\u3000", "a", "b", "é", "😀", "${{", "}}"]
texts = st.lists(st.sampled_from(PIECES), max_size=24).map("".join)


class Text(str):
    pass


def recorder(odd_values=False):
    calls = []
    return placeholder_model.recording_manager(calls, odd_values), calls


def outcome(fn):
    try:
        result = fn()
        return "result", result, type(result)
    except TypeError as error:
        return "TypeError", str(error)


@fuzz
@given(texts, st.booleans(), st.booleans())
def test_composer_agrees_with_the_split_rule(text, subclass, odd_values):
    expected_manager, expected_calls = recorder(odd_values)
    expected = outcome(lambda: placeholder_model.compose(text, expected_manager, "o", "p"))
    manager, calls = recorder(odd_values)
    assert outcome(lambda: Secrets.secret_composer(Text(text) if subclass else text, manager, "o", "p")) == expected
    assert calls == expected_calls


leaves = texts | st.integers() | st.none() | st.booleans() | st.tuples(texts) | st.binary(max_size=4)
structures = st.recursive(
    leaves,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(texts, children, max_size=5),
    max_leaves=40,
)


Bracket = placeholder_model.recording_class(Secrets)


def same_shape(result, expected):
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)
        for key in expected:
            same_shape(result[key], expected[key])
    elif isinstance(expected, list):
        assert len(result) == len(expected)
        for r, e in zip(result, expected):
            same_shape(r, e)
    else:
        assert result == expected


@fuzz
@given(structures)
def test_walk_agrees_with_the_model(structure):
    expected_manager, expected_calls = recorder()
    expected = placeholder_model.walk(structure, expected_manager, "o", "p")
    Bracket.calls = []
    same_shape(Bracket.secret_parser(structure, "o", "p"), expected)
    assert Bracket.calls == expected_calls


# -- hostile objects ------------------------------------------------------------

split_plans = st.lists(st.sampled_from(sorted(hostile.SPLIT_ANSWERS)), max_size=6)
manager_plans = st.lists(st.sampled_from(hostile.MANAGER_ACTIONS), max_size=4)


@fuzz
@given(texts, split_plans, manager_plans)
def test_composer_agrees_with_the_plain_steps_on_hostile_objects(text, split_plan, manager_plan):
    def run(compose):
        calls = []
        manager = hostile.hostile_manager(manager_plan, calls, Secrets.secret_composer)
        return hostile.outcome(lambda: compose(hostile.hostile_text(text, split_plan), manager, "o", "p")), calls

    assert run(Secrets.secret_composer) == run(placeholder_model.compose)


leaf_recipes = (
    st.tuples(st.just("text"), texts, split_plans)
    | st.tuples(st.just("leaf"), st.integers() | st.none())
    | st.tuples(st.just("claims"), st.sampled_from(["dict", "list", "raises"]))
)
recipes = st.recursive(
    leaf_recipes,
    lambda children: st.tuples(st.just("list"), st.sampled_from(["plain", "growing"]), st.lists(children, max_size=4))
    | st.tuples(st.just("dict"), st.sampled_from(["plain", "mutating", "failing", "odd"]),
                st.lists(st.tuples(texts, children), max_size=4)),
    max_leaves=20,
)


@fuzz
@given(recipes)
def test_walk_agrees_with_the_plain_steps_on_hostile_structures(recipe):
    def run(walk):
        Bracket.calls = []
        return hostile.outcome(lambda: walk(hostile.materialize(recipe))), list(Bracket.calls)

    expected_calls = []
    expected = hostile.outcome(lambda: placeholder_model.walk(
        hostile.materialize(recipe), placeholder_model.recording_manager(expected_calls), "o", "p"))
    result, calls = run(lambda source: Bracket.secret_parser(source, "o", "p"))
    assert result == expected
    assert calls == expected_calls
