"""The compiled functions and methods look and behave like Python functions."""

import gc
import inspect
import pydoc
import re
import sys
import weakref

import pytest

import kel.secrets as module
from kel.secrets import Secrets, get_top_secret

DOCS = {
    "secret_parser": "Parse un string with secret id like ${{}}\n\n        Args:\n            source (any): Source to be parsed, could be dict, list or str\n            owner_name (str): limiting the secret scope to a specified owner\n            prefix (str): limiting the secret scope with name of a given prefix\n\n        Returns:\n            amy: with secret parsed\n        ",
    "secret_composer": "String level secret parser\n\n        Args:\n            raw_string (str): String to be parsed\n            secret_manager: Callable to get the secret value\n            owner_name (str): limiting the secret scope to a specified owner\n            prefix (str): limiting the secret scope with name of a given prefix\n\n        Returns:\n            str: secret id replaced by secret value in the string\n        ",
    "encrypt": "Encrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key (str): encryption key\n\n        Returns:\n            str: encrypted data\n        ",
    "decrypt": "Decrypt data\n\n        Args:\n            data (str): data to be encrypted\n            key (str): encryption key\n\n        Returns:\n            str: Decrypted data\n        ",
    "get_secret_from_id": "Get secret value from secret id\n\n        Args:\n            secret_id (str): Secret id from engine\n            owner_name (str): limiting the secret scope to a specified owner\n            prefix (str): limiting the secret scope with name of a given prefix\n\n        Returns:\n\n        ",
    "__init__": None,
    "update_secret": "Update secret value\n\n        Args:\n            new_secret (str): New secret value\n\n        Returns:\n            self\n        ",
}
TOP_SECRET_DOC = "Get Top Secret\n\n    Priority:\n        1. via environment variable\n        2. via /run/secrets/vob_top_secret (Docker)\n    "
CLASS_DOC = "All Secrets should be managed here\n\n    Attributes:\n        top_secret: Encrypt key of this realm\n        owner_name (inherited): Owner of the secret\n        name (inherited): Should be managed as a.b.c.d for the access control\n        encrypted_secret : Encrypted password\n    "


class Reference:
    """The same signatures written in Python."""

    @classmethod
    def secret_parser(cls, source, owner_name: str = "", prefix: str = ""):
        pass

    @classmethod
    def secret_composer(
        cls, raw_string: str, secret_manager=None, owner_name: str = "", prefix: str = ""
    ) -> str:
        pass

    @classmethod
    def encrypt(cls, data: str, key: str) -> str:
        pass

    @classmethod
    def decrypt(cls, data: str, key: str) -> str:
        pass

    @classmethod
    def get_secret_from_id(cls, secret_id: str, owner_name: str = "", prefix: str = "") -> str:
        pass

    def __init__(self, **kwargs):
        pass

    def update_secret(self, new_secret: str):
        pass


def _reference_module_function():
    def get_top_secret(key: str):
        pass

    return get_top_secret


reference_get_top_secret = _reference_module_function()

# Since 3.10 argument errors name a function by its qualified name: give the
# references the qualified names of the compiled functions.
reference_get_top_secret.__qualname__ = "get_top_secret"
for _name, _value in list(vars(Reference).items()):
    _function = getattr(_value, "__func__", _value)
    if callable(_function):
        _function.__qualname__ = "Secrets." + _name


CLASS_METHODS = ["secret_parser", "secret_composer", "encrypt", "decrypt", "get_secret_from_id"]
INSTANCE_METHODS = ["__init__", "update_secret"]


def raw(owner, name):
    """The function object stored in the class namespace, unwrapped."""
    value = vars(owner)[name]
    return value.__func__ if isinstance(value, classmethod) else value


def pairs():
    yield "get_top_secret", get_top_secret, reference_get_top_secret
    for name in CLASS_METHODS + INSTANCE_METHODS:
        yield name, raw(Secrets, name), raw(Reference, name)


@pytest.mark.parametrize("name,compiled,reference", list(pairs()), ids=lambda v: v if isinstance(v, str) else "")
def test_function_attributes_match_a_def(name, compiled, reference):
    assert inspect.signature(compiled) == inspect.signature(reference)
    assert compiled.__name__ == name
    assert compiled.__qualname__ == ("get_top_secret" if name == "get_top_secret" else "Secrets." + name)
    assert compiled.__module__ == "kel.secrets"
    assert compiled.__defaults__ == reference.__defaults__
    assert compiled.__kwdefaults__ is None
    assert list(compiled.__annotations__.items()) == list(reference.__annotations__.items())
    assert all(value is str for value in compiled.__annotations__.values())
    assert compiled.__doc__ == (TOP_SECRET_DOC if name == "get_top_secret" else DOCS[name])
    assert compiled.__globals__ is vars(module)
    assert inspect.isroutine(compiled)


def test_method_kinds_and_class_attributes():
    for name in CLASS_METHODS:
        assert isinstance(vars(Secrets)[name], classmethod)
    for name in INSTANCE_METHODS:
        assert not isinstance(vars(Secrets)[name], (classmethod, staticmethod))
    assert Secrets.__doc__ == CLASS_DOC
    assert Secrets.__qualname__ == "Secrets"
    assert Secrets.__module__ == "kel.secrets"
    assert not hasattr(Secrets, "get_top_secret")


def test_every_function_has_an_annotations_dict_of_its_own():
    all_annotations = [compiled.__annotations__ for _, compiled, _ in pairs()]
    assert len({id(a) for a in all_annotations}) == len(all_annotations)
    raw(Secrets, "encrypt").__annotations__["extra"] = int
    try:
        assert "extra" not in raw(Secrets, "decrypt").__annotations__
    finally:
        del raw(Secrets, "encrypt").__annotations__["extra"]


def test_methods_bind_like_python_functions():
    record = Secrets.__new__(Secrets)
    bound = record.update_secret
    assert inspect.ismethod(bound) and bound.__self__ is record
    assert bound.__func__ is raw(Secrets, "update_secret")
    assert Secrets.update_secret is raw(Secrets, "update_secret")
    assert record.encrypt.__self__ is Secrets

    class Sub(Secrets):
        pass

    assert Sub.encrypt.__self__ is Sub
    assert Sub.__new__(Sub).encrypt.__self__ is Sub


BAD_CALLS = [
    ("get_top_secret", (), {}),
    ("get_top_secret", ("a", "b"), {}),
    ("get_top_secret", (), {"key": "a", "other": 1}),
    ("get_top_secret", ("a",), {"key": "b"}),
    ("encrypt", ("data",), {}),
    ("encrypt", (), {}),
    ("decrypt", ("a", "b", "c"), {}),
    ("secret_composer", (), {}),
    ("secret_composer", (1, 2, 3, 4, 5), {}),
    ("secret_parser", (), {"owner_name": "x"}),
    ("get_secret_from_id", ("a",), {"secret_id": "b"}),
    ("update_secret", (), {}),
    ("update_secret", (1, 2), {}),
    ("__init__", (1,), {}),
    ("__init__", (), {"self": 1}),
]


def call(owner_is_reference, name, args, kwargs):
    if name == "get_top_secret":
        fn = reference_get_top_secret if owner_is_reference else get_top_secret
        return fn(*args, **kwargs)
    owner = Reference if owner_is_reference else Secrets
    if name in INSTANCE_METHODS:
        instance = owner.__new__(owner)
        return getattr(instance, name)(*args, **kwargs)
    return getattr(owner, name)(*args, **kwargs)


@pytest.mark.parametrize("name,args,kwargs", BAD_CALLS)
def test_bad_calls_raise_the_interpreters_type_error(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        call(True, name, args, kwargs)
    with pytest.raises(TypeError) as actual:
        call(False, name, args, kwargs)
    assert str(actual.value) == str(expected.value)


def test_function_attributes_are_writable_like_a_def():
    fn = raw(Secrets, "decrypt")
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        fn.__defaults__ = ["x"]
    with pytest.raises(TypeError):
        fn.__name__ = 3
    fn.marker = "seen"
    try:
        assert fn.__dict__ == {"marker": "seen"}
    finally:
        del fn.marker
    ref = weakref.ref(fn)
    assert ref() is fn
    assert repr(fn).startswith("<function Secrets.decrypt at 0x")


def test_changed_defaults_apply_to_the_next_call():
    fn = raw(Secrets, "encrypt")
    fn.__defaults__ = ("not a key",)
    try:
        with pytest.raises(ValueError):
            Secrets.encrypt("data")
    finally:
        fn.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'key'"):
        Secrets.encrypt("data")


def squeeze(text):
    """The text without the margins and line breaks with which newer pydoc
    wraps long signatures."""
    return re.sub(r"\s*\n\s*\|?\s*", "", text).replace(" ", "")


def test_help_shows_every_signature_and_docstring():
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for signature in [
        "secret_parser(source, owner_name: str = '', prefix: str = '')",
        "secret_composer(raw_string: str, secret_manager=None, owner_name: str = '', prefix: str = '') -> str",
        "encrypt(data: str, key: str) -> str",
        "decrypt(data: str, key: str) -> str",
        "get_secret_from_id(secret_id: str, owner_name: str = '', prefix: str = '') -> str",
        "__init__(self, **kwargs)",
        "update_secret(self, new_secret: str)",
        "get_top_secret(key: str)",
    ]:
        assert squeeze(signature) in squeeze(text)
    for doc in [d for d in DOCS.values() if d] + [TOP_SECRET_DOC]:
        assert doc.splitlines()[0] in text


def test_calls_keep_reference_counts(realm_key):
    data, key, bad_key = "a text", realm_key, "short"
    token = Secrets.encrypt(data, key)

    def calls():
        Secrets.decrypt(token, key)
        Secrets.encrypt(data=data, key=key)
        with pytest.raises(ValueError):
            Secrets.encrypt(data, bad_key)
        with pytest.raises(TypeError):
            Secrets.decrypt(token, key, data)
        with pytest.raises(TypeError):
            Secrets.decrypt(token, key=key, data=data)

    calls()  # whatever the first round leaves in caches stays out of the count
    gc.collect()
    before = [sys.getrefcount(o) for o in (data, key, bad_key, token)]
    for _ in range(200):
        calls()
    gc.collect()
    assert [sys.getrefcount(o) for o in (data, key, bad_key, token)] == before


def test_only_the_entry_point_is_exported():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_secrets"]
