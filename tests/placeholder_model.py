"""A plain Python rendering of the placeholder rule, step by step: split at
every "${{", split each segment at every "}}", look up the closed ones from
left to right, and join. Tests compare the module against it."""


def compose(raw_string, secret_manager, owner_name="", prefix=""):
    if not callable(secret_manager):
        return raw_string
    p0 = [segment.split("}}") for segment in raw_string.split("${{")]
    p2 = []
    for parts in p0[1:]:
        if len(parts) >= 2:
            value = secret_manager(parts[0].strip(), owner_name, prefix)
            p2.append(value + "}}".join(parts[1:]))
        else:
            p2.append("${{" + parts[0])
    return "".join(["}}".join(p0[0])] + p2)


def walk(source, lookup, owner_name="", prefix=""):
    if isinstance(source, dict):
        return {key: walk(value, lookup, owner_name, prefix) for key, value in source.items()}
    if isinstance(source, list):
        return [walk(item, lookup, owner_name, prefix) for item in source]
    if isinstance(source, str):
        return compose(source, lookup, owner_name, prefix)
    return source


class Adds:
    """A value that is not a text but survives the addition to one."""

    def __add__(self, other):
        return self


def recording_manager(calls, odd_values=False):
    """A secret manager that answers "<id>" and appends its calls to `calls`.
    With odd_values it answers None for ids with a "b" and an Adds for ids
    with an "é", so that refusals can be compared too."""

    def manager(secret_id, owner_name, prefix):
        calls.append((secret_id, owner_name, prefix))
        if odd_values and "b" in secret_id:
            return None
        if odd_values and "é" in secret_id:
            return Adds()
        return "<" + secret_id + ">"

    return manager


def recording_class(base, template="<{}>"):
    """A subclass of `base` whose get_secret_from_id answers template with
    the id filled in, and appends its calls to the class's `calls`."""

    class Recording(base):
        calls = []

        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            cls.calls.append((secret_id, owner_name, prefix))
            return template.format(secret_id)

    return Recording
