"""The realm key's lookup and the text cipher."""

import json
import os
import pathlib
import string

import pytest
from cryptography.fernet import Fernet, InvalidToken

import kel.secrets as module
from kel.secrets import Secrets, get_top_secret

VECTORS = pathlib.Path(__file__).parent / "data" / "fernet"


# -- get_top_secret ----------------------------------------------------------


@pytest.fixture
def no_variable(monkeypatch):
    """A key name whose variable is unset; yields the name's upper-case form."""
    def clear(key):
        monkeypatch.delenv(key.upper(), raising=False)
        return key
    return clear


@pytest.mark.parametrize("value", ["plain", " padded \n", "\t"])
def test_variable_value_is_returned_unchanged_and_the_file_is_not_read(
    monkeypatch, docker_secrets, value
):
    name = docker_secrets("from the file")
    monkeypatch.setenv(name.upper(), value)
    assert get_top_secret(name) == value


@pytest.mark.parametrize(
    "content,expected",
    [("key-text\n", "key-text"), ("  key-text \r\n", "key-text"), ("", ""), (" \n\t", "")],
)
def test_secret_file_is_read_and_stripped(monkeypatch, docker_secrets, content, expected):
    name = docker_secrets(content)
    monkeypatch.setenv(name.upper(), "")  # an empty variable counts as unset
    assert get_top_secret(name) == expected


def test_mixed_case_name_reads_upper_variable_and_lower_file(monkeypatch, docker_secrets):
    name = docker_secrets("file value")
    mixed = name[:3].upper() + name[3:]
    monkeypatch.setenv(name.upper(), "variable value")
    assert get_top_secret(mixed) == "variable value"
    monkeypatch.delenv(name.upper())
    assert get_top_secret(mixed) == "file value"


def test_nothing_found_gives_empty_text(no_variable):
    assert get_top_secret(no_variable("kel_test_absent_name_4711")) == ""


def test_a_directory_at_the_secret_path_raises(no_variable, docker_secrets):
    name = "kel_test_dir_" + os.urandom(4).hex()
    path = os.path.join(docker_secrets.directory, name)
    os.mkdir(path)
    docker_secrets.track(path)
    with pytest.raises(IsADirectoryError):
        get_top_secret(no_variable(name))


@pytest.mark.parametrize("key,error", [(None, AttributeError), (42, AttributeError)])
def test_key_without_upper_raises(key, error):
    with pytest.raises(error):
        get_top_secret(key)


def test_os_is_looked_up_at_each_call(monkeypatch):
    class FakeEnviron(dict):
        pass

    class FakeOs:
        environ = FakeEnviron(SOME_KEY="from the fake")

    monkeypatch.setattr(module, "os", FakeOs)
    assert get_top_secret("some_key") == "from the fake"


# -- encrypt and decrypt ------------------------------------------------------


@pytest.mark.parametrize("text", ["", "plain", "héllo wörld ✓ 秘密", "line one\nline two\r\n"])
def test_round_trip(realm_key, text):
    token = Secrets.encrypt(text, realm_key)
    assert isinstance(token, str)
    assert set(token) <= set(string.ascii_letters + string.digits + "-_=")
    assert Secrets.decrypt(token, realm_key) == text
    assert Fernet(realm_key.encode("ascii")).decrypt(token.encode()).decode() == text


def test_tokens_differ_each_time_and_decrypt_alike(realm_key):
    first, second = Secrets.encrypt("same", realm_key), Secrets.encrypt("same", realm_key)
    assert first != second
    assert Secrets.decrypt(first, realm_key) == Secrets.decrypt(second, realm_key) == "same"


def test_instance_and_class_calls_agree(realm_key):
    record = Secrets.__new__(Secrets)
    token = record.encrypt("value", realm_key)
    assert Secrets.decrypt(token, realm_key) == record.decrypt(token, realm_key) == "value"


def test_wrong_key_or_altered_token_is_refused(realm_key):
    token = Secrets.encrypt("value", realm_key)
    with pytest.raises(InvalidToken):
        Secrets.decrypt(token, Fernet.generate_key().decode())
    altered = token[:-6] + ("A" if token[-6] != "A" else "B") + token[-5:]
    with pytest.raises(InvalidToken):
        Secrets.decrypt(altered, realm_key)


SHORT_KEY = "c2hvcnQ="  # valid base64 of 5 bytes


@pytest.mark.parametrize("method", ["encrypt", "decrypt"])
@pytest.mark.parametrize(
    "key,data,error",
    [
        ("", None, ValueError),  # the key is refused before the data is looked at
        (SHORT_KEY, None, ValueError),
        (None, "data", AttributeError),
        (b"bytes key", "data", AttributeError),
        ("kéy", None, UnicodeEncodeError),
    ],
)
def test_key_errors_come_first(method, key, data, error):
    with pytest.raises(error):
        getattr(Secrets, method)(data, key)


@pytest.mark.parametrize("method", ["encrypt", "decrypt"])
@pytest.mark.parametrize("data,error", [(None, AttributeError), (b"bytes", AttributeError), (7, AttributeError)])
def test_data_errors_after_a_valid_key(realm_key, method, data, error):
    with pytest.raises(error):
        getattr(Secrets, method)(data, realm_key)


def test_unpaired_surrogate_cannot_be_encrypted(realm_key):
    with pytest.raises(UnicodeEncodeError):
        Secrets.encrypt("\ud800", realm_key)


def test_non_utf8_clear_bytes_raise_decode_error(realm_key):
    token = Fernet(realm_key.encode()).encrypt(b"\xff\xfe").decode()
    with pytest.raises(UnicodeDecodeError):
        Secrets.decrypt(token, realm_key)


def test_fernet_global_is_looked_up_at_each_call(monkeypatch, realm_key):
    calls = []

    def recording(key):
        calls.append(key)
        return Fernet(key)

    monkeypatch.setattr(module, "Fernet", recording)
    token = Secrets.encrypt("x", realm_key)
    assert Secrets.decrypt(token, realm_key) == "x"
    assert calls == [realm_key.encode("ascii")] * 2  # a new cipher for every call


def test_str_subclasses_go_through_their_own_methods(realm_key):
    class Key(str):
        def encode(self, *args):
            return realm_key.encode(*args)

    token = Secrets.encrypt("value", Key("ignored"))
    assert Secrets.decrypt(token, realm_key) == "value"


# -- published Fernet vectors (a token of any age is accepted: no time-to-live)


def load_vectors(name):
    return json.loads((VECTORS / name).read_text())


@pytest.mark.parametrize("case", load_vectors("verify.json") + load_vectors("generate.json"))
def test_published_tokens_decrypt(case):
    assert Secrets.decrypt(case["token"], case["secret"]) == case["src"]


TIME_ONLY_FAILURES = {"far-future TS (unacceptable clock skew)", "expired TTL"}


@pytest.mark.parametrize("case", load_vectors("invalid.json"), ids=lambda c: c["desc"])
def test_published_invalid_tokens(case):
    if case["desc"] in TIME_ONLY_FAILURES:
        # Valid tokens of the empty text once the clock is not checked.
        assert Secrets.decrypt(case["token"], case["secret"]) == ""
    else:
        with pytest.raises(InvalidToken):
            Secrets.decrypt(case["token"], case["secret"])


# -- a realm key ring: the first key encrypts, every key decrypts -----------------


@pytest.fixture
def two_keys():
    return Fernet.generate_key().decode("ascii"), Fernet.generate_key().decode("ascii")


def test_a_ring_encrypts_under_its_first_key_and_decrypts_under_any(two_keys):
    old, new = two_keys
    token = Secrets.encrypt("value", f"{new},{old}")
    assert Secrets.decrypt(token, new) == "value"
    with pytest.raises(InvalidToken):
        Secrets.decrypt(token, old)
    for ring in (f"{old},{new}", f"{new},{old}"):
        assert Secrets.decrypt(Secrets.encrypt("a", old), ring) == "a"
        assert Secrets.decrypt(Secrets.encrypt("b", new), ring) == "b"
    with pytest.raises(InvalidToken):
        Secrets.decrypt(Secrets.encrypt("c", Fernet.generate_key().decode()), f"{old},{new}")


@pytest.mark.parametrize("ring", ["{k},", ",{k}", "{k},,{k}", "{k},short", "{k},{k}x"])
def test_an_empty_or_invalid_piece_is_an_invalid_key(two_keys, ring):
    with pytest.raises(ValueError) as expected:
        Secrets.encrypt("x", "")
    with pytest.raises(ValueError) as raised:
        Secrets.encrypt("x", ring.format(k=two_keys[0]))
    assert str(raised.value) == str(expected.value)


def test_each_key_of_a_ring_is_built_through_the_module_global(two_keys, monkeypatch):
    import kel.secrets as module

    built = []

    def recording(key):
        built.append(key)
        return Fernet(key)

    monkeypatch.setattr(module, "Fernet", recording)
    Secrets.decrypt(Secrets.encrypt("x", ",".join(two_keys)), two_keys[0])
    assert built == [k.encode("ascii") for k in two_keys] + [two_keys[0].encode("ascii")]
