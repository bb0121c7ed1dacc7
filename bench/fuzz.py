"""A long random run against the plain model of the placeholder rule:
random texts of "$", "{", "}", whitespace and letters through the composer
(as str and as a str subclass), and random nested structures through the
walk; then the same with hostile objects (texts whose split answers tuples,
generators, empty or changing lists; managers that raise, answer non-texts,
call the composer again or collect garbage; dicts and lists whose iteration
misbehaves or objects that claim another class). Every result, exception
and sequence of lookups must match the plain steps.
Run: python bench/fuzz.py [TEXTS [STRUCTURES [SEED [HOSTILE_TEXTS [HOSTILE_STRUCTURES]]]]]"""

import os
import random
import sys
import time

os.environ.setdefault("KEL_TOP_SECRET", "")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import hostile  # noqa: E402
import placeholder_model  # noqa: E402
from kel.secrets import Secrets  # noqa: E402

PIECES = ["$", "{", "}", " ", "\t", "\n", "\u3000", "a", "b", "é", "😀", "${{", "}}", "${", "{{"]


class Text(str):
    pass


Recorder = placeholder_model.recording_class(Secrets)
manager_into = placeholder_model.recording_manager


def outcome(fn):
    try:
        return "result", fn()
    except TypeError as error:
        return "TypeError", str(error)


def random_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 20)))


def random_structure(rng, depth=0):
    roll = rng.random()
    if depth < 4 and roll < 0.2:
        return [random_structure(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    if depth < 4 and roll < 0.4:
        return {random_text(rng): random_structure(rng, depth + 1) for _ in range(rng.randrange(0, 4))}
    if roll < 0.8:
        return random_text(rng)
    return rng.choice([None, 0, 1.5, True, b"${{x}}", ("${{x}}",)])


def random_plan(rng, choices, most):
    return [rng.choice(choices) for _ in range(rng.randrange(0, most + 1))]


SPLIT_CHOICES = sorted(hostile.SPLIT_ANSWERS)


def random_recipe(rng, depth=0):
    roll = rng.random()
    if depth < 4 and roll < 0.2:
        kind = rng.choice(["plain", "plain", "growing"])
        return ("list", kind, [random_recipe(rng, depth + 1) for _ in range(rng.randrange(0, 4))])
    if depth < 4 and roll < 0.4:
        kind = rng.choice(["plain", "plain", "mutating", "failing", "odd"])
        return ("dict", kind, [(random_text(rng), random_recipe(rng, depth + 1)) for _ in range(rng.randrange(0, 4))])
    if roll < 0.8:
        return ("text", random_text(rng), random_plan(rng, SPLIT_CHOICES, 4) if rng.random() < 0.5 else [])
    if roll < 0.85:
        return ("claims", rng.choice(["dict", "list", "raises"]))
    return ("leaf", rng.choice([None, 0, 1.5, True, b"${{x}}", ("${{x}}",)]))


def hostile_texts(rng, count):
    for _ in range(count):
        text, split_plan = random_text(rng), random_plan(rng, SPLIT_CHOICES, 6)
        manager_plan = random_plan(rng, hostile.MANAGER_ACTIONS, 4)

        def run(compose):
            calls = []
            manager = hostile.hostile_manager(manager_plan, calls, Secrets.secret_composer)
            return hostile.outcome(lambda: compose(hostile.hostile_text(text, split_plan), manager, "o", "p")), calls

        if run(Secrets.secret_composer) != run(placeholder_model.compose):
            sys.exit(f"composer disagrees on {text!r} with split {split_plan} and manager {manager_plan}")


def hostile_structures(rng, count):
    for _ in range(count):
        recipe = random_recipe(rng)
        expected_calls = []
        expected = hostile.outcome(lambda: placeholder_model.walk(
            hostile.materialize(recipe), manager_into(expected_calls), "o", "p"))
        Recorder.calls = []
        result = hostile.outcome(lambda: Recorder.secret_parser(hostile.materialize(recipe), "o", "p"))
        if result != expected or Recorder.calls != expected_calls:
            sys.exit(f"walk disagrees on {recipe!r}: {result!r} != {expected!r}")


def main():
    texts = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    structures = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261214
    hostile_text_count = int(sys.argv[4]) if len(sys.argv) > 4 else 1_000_000
    hostile_structure_count = int(sys.argv[5]) if len(sys.argv) > 5 else 200_000
    rng = random.Random(seed)
    start = time.perf_counter()
    for i in range(texts):
        text = random_text(rng)
        odd = i % 4 == 3
        expected_calls, calls = [], []
        expected = outcome(lambda: placeholder_model.compose(text, manager_into(expected_calls, odd), "o", "p"))
        result = outcome(lambda: Secrets.secret_composer(Text(text) if i % 2 else text,
                                                         manager_into(calls, odd), "o", "p"))
        if result != expected or calls != expected_calls:
            sys.exit(f"composer disagrees on {text!r}: {result!r} != {expected!r}")
    for _ in range(structures):
        source = random_structure(rng)
        expected_calls = []
        expected = placeholder_model.walk(source, manager_into(expected_calls), "o", "p")
        Recorder.calls = []
        result = Recorder.secret_parser(source, "o", "p")
        if result != expected or Recorder.calls != expected_calls:
            sys.exit(f"walk disagrees on {source!r}")
    hostile_texts(rng, hostile_text_count)
    hostile_structures(rng, hostile_structure_count)
    print(f"{texts} texts, {structures} structures, {hostile_text_count} hostile texts and "
          f"{hostile_structure_count} hostile structures agree with the plain steps "
          f"(seed {seed}, {time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
