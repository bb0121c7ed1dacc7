"""A long random run against the plain model of the placeholder rule:
random texts of "$", "{", "}", whitespace and letters through the composer
(as str and as a str subclass), and random nested structures through the
walk; every result and every sequence of lookups must match the model.
Run: python bench/fuzz.py [TEXTS [STRUCTURES [SEED]]]"""

import os
import random
import sys
import time

os.environ.setdefault("KEL_TOP_SECRET", "")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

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


def main():
    texts = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    structures = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261214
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
    print(f"{texts} texts and {structures} structures agree with the model "
          f"(seed {seed}, {time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
