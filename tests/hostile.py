"""Objects that answer differently than str, dict and list do, for comparing
the module with the plain Python steps of placeholder_model: texts whose
split answers tuples, generators, empty or changing lists; managers that
raise, answer non-texts, call the composer again or collect garbage; dicts
and lists whose iteration mutates or fails. Every behaviour is drawn from a
plan, so that the model and the module meet the same answers in the same
order. Shared by the tests and bench/fuzz.py."""

import gc

import placeholder_model

# -- what split answers -------------------------------------------------------


class LyingLength(list):
    """A list whose len() says one more than it holds."""

    def __len__(self):
        return list.__len__(self) + 1


class LyingHint:
    """Iterable with a __length_hint__ that lies, and no len()."""

    def __init__(self, items, hint):
        self.items, self.hint = items, hint

    def __iter__(self):
        return iter(self.items)

    def __length_hint__(self):
        return self.hint


class Shrinking(list):
    """A list that empties itself the first time an item is read."""

    def __getitem__(self, index):
        value = list.__getitem__(self, index)
        self.clear()
        return value


SPLIT_ANSWERS = {
    "list": lambda parts: parts,
    "tuple": tuple,
    "generator": lambda parts: (p for p in parts),
    "empty": lambda parts: [],
    "drop_first": lambda parts: parts[1:],
    "extra_int": lambda parts: parts + [5],
    "not_iterable": lambda parts: 5,
    "lying_len": LyingLength,
    "lying_hint": lambda parts: LyingHint(parts, 1000),
    "negative_hint": lambda parts: LyingHint(parts, -1),
    "shrinking": Shrinking,
    "none_item": lambda parts: [None] + parts[1:],
}


class Plan:
    """A fixed sequence of choices, read in turn (and again from the start)."""

    def __init__(self, steps):
        self.steps, self.at = list(steps), 0

    def next(self, default):
        if not self.steps:
            return default
        step = self.steps[self.at % len(self.steps)]
        self.at += 1
        return step


class HostileText(str):
    """A text whose split answers what its plan says; its pieces are hostile too."""

    plan = Plan([])

    def split(self, sep=None, maxsplit=-1):
        parts = [self.child(part) for part in str.split(self, sep, maxsplit)]
        return SPLIT_ANSWERS[self.plan.next("list")](parts)

    def child(self, text):
        piece = HostileText(text)
        piece.plan = self.plan
        return piece


def hostile_text(text, steps):
    value = HostileText(text)
    value.plan = Plan(steps)
    return value


# -- what a manager does ------------------------------------------------------


class Refused(Exception):
    pass


MANAGER_ACTIONS = ["text", "text", "none", "adds", "raise", "collect", "reenter", "bytes"]


def hostile_manager(steps, calls, reenter=placeholder_model.compose):
    """A secret manager that records its calls and acts as its plan says;
    `reenter` is the composer it calls again from inside."""
    plan = Plan(steps)

    def manager(secret_id, owner_name, prefix):
        calls.append((secret_id, owner_name, prefix))
        action = plan.next("text")
        if action == "none":
            return None
        if action == "adds":
            return placeholder_model.Adds()
        if action == "bytes":
            return b"b"
        if action == "raise":
            raise Refused("refused " + str(secret_id))
        if action == "collect":
            gc.collect()
        if action == "reenter":
            return reenter("<${{" + str(secret_id) + "}}>", lambda i, o, p: "[" + i + "]")
        return "<" + str(secret_id) + ">"

    return manager


# -- structures that change while they are walked -----------------------------


class MutatingItems(dict):
    """A dict whose items() yields its pairs and then changes the dict."""

    def items(self):
        for pair in list(dict.items(self)):
            yield pair
        self["late"] = "${{late}}"


class FailingItems(dict):
    def items(self):
        yield from list(dict.items(self))[:1]
        raise Refused("items failed")


class OddElements(dict):
    """A dict whose items() yields elements that are not pairs."""

    def items(self):
        return iter([("k", "${{x}}"), ["k2", "v"], ("a", "b", "c")])


class GrowingList(list):
    """A list that appends to itself once while it is iterated."""

    def __iter__(self):
        for index, item in enumerate(list.__iter__(self)):
            if index == 0:
                self.append("${{grown}}")
            yield item


class ClaimsDict:
    __class__ = property(lambda self: dict)

    def items(self):
        return [("k", "${{claimed}}")]


class ClaimsList:
    __class__ = property(lambda self: list)

    def __iter__(self):
        return iter(["${{a}}", 1])


class ClassRaises:
    @property
    def __class__(self):
        raise Refused("no class")


def materialize(recipe):
    """A fresh structure from a recipe: ("dict", kind, [(key, recipe)]),
    ("list", kind, [recipe]), ("text", text, steps) or ("leaf", value)."""
    tag = recipe[0]
    if tag == "dict":
        _, kind, pairs = recipe
        values = {key: materialize(child) for key, child in pairs}
        return {"plain": dict, "mutating": MutatingItems, "failing": FailingItems,
                "odd": OddElements}[kind](values)
    if tag == "list":
        _, kind, items = recipe
        values = [materialize(child) for child in items]
        return {"plain": list, "growing": GrowingList}[kind](values)
    if tag == "text":
        _, text, steps = recipe
        return hostile_text(text, steps) if steps else text
    if tag == "claims":
        return {"dict": ClaimsDict, "list": ClaimsList, "raises": ClassRaises}[recipe[1]]()
    return recipe[1]


def outcome(fn):
    """What a call gives: its result, or its exception's type and message."""
    try:
        return "result", fn()
    except (TypeError, ValueError, IndexError, AttributeError, RuntimeError, MemoryError, Refused) as error:
        return type(error).__name__, str(error)
