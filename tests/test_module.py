"""Importing the module: its attributes, the order of its imports, the class
statement that makes Secrets, and how a failed import leaves nothing behind.
Anything that depends on the first import runs in a fresh interpreter."""

import builtins
import json
import os

import pytest

import kel.secrets as module
from kel.secrets import Secrets

PUBLIC_NAMES = {"os", "Path", "uuid", "Fernet", "StringField", "BooleanField",
                "VirtualWorker", "get_top_secret", "Secrets"}

NAMESPACE_ORDER = [
    "__module__", "__doc__", "__qualname__", "top_secret",
    "encrypted_secret", "is_file", "file_path", "file_name",
    "secret_parser", "secret_composer", "encrypt", "decrypt", "get_secret_from_id",
    "__init__", "update_secret",
]

# A record library whose metaclass reports what the class statement gave it.
RECORDING_META = """
    import collections
    seen = {}

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            seen["prepare"] = (name, [b.__name__ for b in bases], sorted(kwargs))
            return collections.OrderedDict()

        def __new__(mcls, name, bases, ns, **kwargs):
            if name != "Secrets":
                return super().__new__(mcls, name, bases, dict(ns))
            seen["new"] = (name, [b.__name__ for b in bases], type(ns).__name__, sorted(kwargs))
            seen["items"] = [(key, type(value).__name__) for key, value in ns.items()]
            seen["encrypt_qualname"] = ns["encrypt"].__func__.__qualname__
            return super().__new__(mcls, name, bases, dict(ns))

    class VirtualWorker(metaclass=Meta):
        pass
"""


def run_ok(run_python, code, **kwargs):
    result = run_python(code, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_attributes():
    assert module.__name__ == "kel.secrets"
    assert module.__package__ == "kel"
    assert module.__doc__ is None
    assert module.__cached__ is None
    assert vars(module)["__builtins__"] is vars(builtins)
    assert Secrets.__module__ == "kel.secrets"
    assert not hasattr(module, "__all__")


def test_wildcard_import_binds_the_nine_names():
    namespace = {}
    exec("from kel.secrets import *", namespace)
    assert set(namespace) - {"__builtins__"} == PUBLIC_NAMES


def test_globals_are_the_imported_objects():
    import pathlib
    import uuid

    import cryptography.fernet
    import kel_fields
    import kel_meta

    assert module.os is os and module.Path is pathlib.Path and module.uuid is uuid
    assert module.Fernet is cryptography.fernet.Fernet
    assert module.StringField is kel_fields.StringField
    assert module.BooleanField is kel_fields.BooleanField
    assert module.VirtualWorker is kel_meta.VirtualWorker
    assert Secrets.__bases__ == (kel_meta.VirtualWorker,)
    assert type(Secrets) is type(kel_meta.VirtualWorker)


def test_metaclass_receives_the_namespace_in_order(run_python):
    out = run_ok(run_python, """
        import json, kel_meta
        from kel.secrets import Secrets
        print(json.dumps(kel_meta.seen))
        """, libs={"kel_meta.py": RECORDING_META})
    seen = json.loads(out)
    assert seen["prepare"] == ["Secrets", ["VirtualWorker"], []]
    assert seen["new"] == ["Secrets", ["VirtualWorker"], "OrderedDict", []]
    assert [key for key, _ in seen["items"]] == NAMESPACE_ORDER
    kinds = dict(seen["items"])
    assert [kinds[n] for n in NAMESPACE_ORDER[8:13]] == ["classmethod"] * 5
    assert kinds["__init__"] == kinds["update_secret"] == "function"
    assert kinds["encrypted_secret"] == "StringField" and kinds["is_file"] == "BooleanField"
    assert seen["encrypt_qualname"] == "Secrets.encrypt"


def test_names_resolve_in_the_namespace_first(run_python):
    # __prepare__ hands out a namespace that already binds str and classmethod.
    meta = """
        class Namespace(dict):
            def __init__(self):
                super().__init__(str="ANNOTATION", classmethod=staticmethod)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Namespace()

            def __new__(mcls, name, bases, ns):
                return super().__new__(mcls, name, bases, dict(ns))

        class VirtualWorker(metaclass=Meta):
            pass
    """
    out = run_ok(run_python, """
        from kel.secrets import Secrets
        print(Secrets.encrypt.__annotations__["data"], type(vars(Secrets)["encrypt"]).__name__)
        """, libs={"kel_meta.py": meta})
    assert out.split() == ["ANNOTATION", "staticmethod"]


def test_namespace_lookup_errors_other_than_key_error_end_the_import(run_python):
    meta = """
        class Namespace(dict):
            def __getitem__(self, key):
                if key == "get_top_secret":
                    raise LookupError("namespace refused " + key)
                return super().__getitem__(key)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Namespace()

        class VirtualWorker(metaclass=Meta):
            pass
    """
    result = run_python("import kel.secrets", libs={"kel_meta.py": meta})
    assert "LookupError: namespace refused get_top_secret" in result.stderr


@pytest.mark.parametrize(
    "prepare_result,message",
    [("42", "Meta.__prepare__() must return a mapping, not int"),
     ("object()", "Meta.__prepare__() must return a mapping, not object")],
)
def test_prepare_must_return_a_mapping(run_python, prepare_result, message):
    meta = f"""
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return {prepare_result}

        class VirtualWorker(metaclass=Meta):
            pass
    """
    result = run_python("import kel.secrets", libs={"kel_meta.py": meta})
    assert "TypeError: " + message in result.stderr


def test_mro_entries_and_metaclass_conflict(run_python):
    meta = """
        import os
        class M1(type): pass
        class M2(type): pass
        class A(metaclass=M1): pass
        class B(metaclass=M2): pass
        class C: pass

        class Alias:
            def __mro_entries__(self, bases):
                return (A, B) if os.environ.get("CONFLICT") else (C,)

        VirtualWorker = Alias()
    """
    result = run_python("import kel.secrets", libs={"kel_meta.py": meta}, env={"CONFLICT": "1"})
    assert ("TypeError: metaclass conflict: the metaclass of a derived class must be a "
            "(non-strict) subclass of the metaclasses of all its bases") in result.stderr
    out = run_ok(run_python, """
        import kel_meta
        from kel.secrets import Secrets
        print(Secrets.__bases__ == (kel_meta.C,), Secrets.__orig_bases__ == (kel_meta.VirtualWorker,))
        """, libs={"kel_meta.py": meta})
    assert out.split() == ["True", "True"]


def test_imports_go_through_builtins_import_in_order(run_python):
    out = run_ok(run_python, """
        import builtins, json
        calls = []
        original = builtins.__import__

        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            if globals and globals.get("__name__") == "kel.secrets":
                calls.append([name, locals, list(fromlist) if fromlist is not None else None, level])
            return original(name, globals, locals, fromlist, level)

        builtins.__import__ = recording
        import kel.secrets
        print(json.dumps(calls))
        """)
    assert json.loads(out) == [
        ["pathlib", None, ["Path"], 0],
        ["uuid", None, None, 0],
        ["cryptography.fernet", None, ["Fernet"], 0],
        ["kel_fields", None, ["StringField", "BooleanField"], 0],
        ["kel_meta", None, ["VirtualWorker"], 0],
    ]


@pytest.mark.parametrize(
    "blocked,not_imported",
    [("kel_meta", None), ("cryptography", "kel_fields"), ("kel_fields", "kel_meta")],
)
def test_missing_dependency_fails_the_import_and_leaves_no_module(run_python, blocked, not_imported):
    out = run_ok(run_python, f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import kel.secrets
        except ModuleNotFoundError as error:
            print("ModuleNotFoundError")
        print("kel.secrets" in sys.modules, {not_imported!r} in sys.modules)
        """)
    assert out.split() == ["ModuleNotFoundError", "False", "False"]


def test_a_name_missing_from_a_dependency(run_python, tmp_path):
    fields = "class StringField:\n    pass\n"
    result = run_python("import kel.secrets", libs={"kel_fields.py": fields})
    path = tmp_path / "libs" / "kel_fields.py"
    assert f"ImportError: cannot import name 'BooleanField' from 'kel_fields' ({path})" in result.stderr


def test_field_class_errors_end_the_import(run_python):
    fields = """
        class StringField:
            def __init__(self, default=None):
                pass

        class BooleanField:
            def __init__(self, default=None):
                raise RuntimeError("field refused")
    """
    libs = {"kel_fields.py": fields, "kel_meta.py": "class VirtualWorker:\n    pass\n"}
    result = run_python("import kel.secrets", libs=libs)
    assert "RuntimeError: field refused" in result.stderr


TOP_SECRET = "print(repr(__import__('kel.secrets').secrets.Secrets.top_secret))"


def test_top_secret_missing_everywhere_is_empty(run_python):
    out = run_ok(run_python, TOP_SECRET, env={"KEL_TOP_SECRET": None, "KEL_SECRET_NAME": "kel_test_nowhere"})
    assert out.strip() == "''"


def test_top_secret_under_another_name(run_python):
    out = run_ok(run_python, TOP_SECRET,
                 env={"KEL_SECRET_NAME": "Realm_Key", "REALM_KEY": "k1 ", "KEL_TOP_SECRET": "k0"})
    assert out.strip() == "'k1 '"


def test_top_secret_from_a_docker_secret_file(run_python, docker_secrets):
    name = docker_secrets("  the-key\n")
    out = run_ok(run_python, TOP_SECRET, env={"KEL_TOP_SECRET": None, "KEL_SECRET_NAME": name})
    assert out.strip() == "'the-key'"


def test_empty_secret_name_reads_the_secret_directory_itself(run_python, docker_secrets):
    # The empty name means the variable with the empty name (never set) and the
    # path "/run/secrets/" itself, which cannot be opened.
    result = run_python("import kel.secrets", env={"KEL_SECRET_NAME": ""})
    assert "IsADirectoryError" in result.stderr


def test_top_secret_is_read_once():
    assert Secrets.top_secret == os.environ["KEL_TOP_SECRET"]
    os.environ["KEL_TOP_SECRET"] = "changed"
    try:
        assert Secrets.top_secret != "changed"
    finally:
        os.environ["KEL_TOP_SECRET"] = Secrets.top_secret


def test_get_top_secret_has_no_default():
    assert module.get_top_secret.__defaults__ is None
    with pytest.raises(TypeError, match=r"get_top_secret\(\) missing 1 required positional argument: 'key'"):
        module.get_top_secret()


# The class statement and the from-import, emulated at import, fail exactly as
# the real statements fail on the same hostile objects.
EMULATED_STATEMENTS = {
    "prepare answers no mapping": ("kel_meta.py", """
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return 42
        class VirtualWorker(metaclass=Meta):
            pass
    """),
    "prepare raises": ("kel_meta.py", """
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                raise LookupError("no namespace")
        class VirtualWorker(metaclass=Meta):
            pass
    """),
    "mro entries answer a list": ("kel_meta.py", """
        class Alias:
            def __mro_entries__(self, bases):
                return [object]
        VirtualWorker = Alias()
    """),
    "mro entries raise": ("kel_meta.py", """
        class Alias:
            def __mro_entries__(self, bases):
                raise KeyError("no entries")
        VirtualWorker = Alias()
    """),
    "metaclass conflict": ("kel_meta.py", """
        class M1(type): pass
        class M2(type): pass
        class A(metaclass=M1): pass
        class B(metaclass=M2): pass
        class Alias:
            def __mro_entries__(self, bases):
                return (A, B)
        VirtualWorker = Alias()
    """),
    "metaclass refuses": ("kel_meta.py", """
        class Meta(type):
            def __new__(mcls, name, bases, namespace):
                raise TypeError("refused " + name)
        VirtualWorker = type.__new__(Meta, "VirtualWorker", (), {})
    """),
    "name missing from a module": ("kel_fields.py", """
        class StringField:
            pass
    """),
}

COMPARE_STATEMENTS = """
    import importlib
    def failure(run):
        try:
            run()
        except Exception as error:
            return type(error).__name__ + ": " + str(error)
    def real():
        if {lib!r} == "kel_fields.py":
            exec("from kel_fields import StringField, BooleanField", {{}})
        else:
            import kel_meta
            exec("class Secrets(kel_meta.VirtualWorker): pass", {{"kel_meta": kel_meta}})
    print(failure(real))
    print(failure(lambda: importlib.import_module("kel.secrets")))
"""


@pytest.mark.parametrize("case", sorted(EMULATED_STATEMENTS))
def test_emulated_statements_fail_as_the_real_ones(run_python, case):
    lib, source = EMULATED_STATEMENTS[case]
    out = run_ok(run_python, COMPARE_STATEMENTS.format(lib=lib), libs={lib: source})
    real, emulated = out.splitlines()
    assert emulated == real and real != "None"
