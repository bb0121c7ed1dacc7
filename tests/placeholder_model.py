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
