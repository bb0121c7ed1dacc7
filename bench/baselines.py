"""Plain Python renderings of what the module does, for the benchmarks: the
split-and-join placeholder steps and the structure walk, written the way a
Python class with the same methods would do them."""

import marshal


def split_join_compose(raw_string, secret_manager=None, owner_name="", prefix=""):
    if not callable(secret_manager):
        return raw_string
    p0 = [segment.split("}}") for segment in raw_string.split("${{")]

    def lookup(parts):
        if len(parts) >= 2:
            return [secret_manager(parts[0].strip(), owner_name, prefix), None] + parts[1:]
        return [parts[0]]

    def render(looked_up):
        if len(looked_up) == 1:
            return "${{" + looked_up[0]
        return looked_up[0] + "}}".join(looked_up[2:])

    p2 = [render(p1) for p1 in map(lookup, p0[1:])]
    return "".join(["}}".join(p0[0])] + p2)


class PythonSecrets:
    """The walk as Python class methods, each looked up on `cls` at each call."""

    @classmethod
    def secret_parser(cls, source, owner_name="", prefix=""):
        if isinstance(source, dict):
            result = {}
            for key, value in source.items():
                result[key] = cls.secret_parser(value, owner_name, prefix)
            return result
        if isinstance(source, list):
            result = []
            for item in source:
                result.append(cls.secret_parser(item, owner_name, prefix))
            return result
        if isinstance(source, str):
            return cls.secret_composer(source, cls.get_secret_from_id, owner_name, prefix)
        return source

    @classmethod
    def secret_composer(cls, raw_string, secret_manager=None, owner_name="", prefix=""):
        return split_join_compose(raw_string, secret_manager, owner_name, prefix)

    @classmethod
    def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
        return "v-" + secret_id


def marshal_copy(config):
    """Rebuilding the same containers at C speed: the floor for any walk."""
    return marshal.loads(marshal.dumps(config))
