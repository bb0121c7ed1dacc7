"""Creating records with their secret kept only as a token, and updating it."""

import pytest
from cryptography.fernet import Fernet

import kel_meta
from kel.secrets import Secrets


@pytest.fixture
def base_calls(monkeypatch):
    """What the record base's initialiser receives, call by call."""
    calls = []
    original = kel_meta.VirtualWorker.__init__

    def recording(self, **kwargs):
        calls.append(dict(kwargs))
        original(self, **kwargs)

    monkeypatch.setattr(kel_meta.VirtualWorker, "__init__", recording)
    return calls


def test_secret_is_encrypted_before_the_base_sees_it(base_calls, realm_key):
    record = Secrets(name="a.b", secret="clear value")
    [received] = base_calls
    assert set(received) == {"name", "encrypted_secret"}
    assert Secrets.decrypt(received["encrypted_secret"], realm_key) == "clear value"
    assert record.encrypted_secret == received["encrypted_secret"]
    assert "clear value" not in vars(record).values()


def test_given_token_is_replaced_when_a_secret_is_given(base_calls, realm_key):
    Secrets(secret="new", encrypted_secret="stale token")
    assert Secrets.decrypt(base_calls[0]["encrypted_secret"], realm_key) == "new"


def test_token_alone_passes_untouched_without_encryption(base_calls):
    class NoEncrypt(Secrets):
        @classmethod
        def encrypt(cls, data, key):
            raise AssertionError("encrypt must not run")

    NoEncrypt(encrypted_secret="given token", owner_name="o")
    assert base_calls == [{"encrypted_secret": "given token", "owner_name": "o"}]


def test_no_keywords_reach_the_base_as_no_keywords(base_calls):
    Secrets()
    assert base_calls == [{}]


def test_the_callers_mapping_is_left_alone(base_calls):
    fields = {"name": "x", "secret": "s"}
    Secrets(**fields)
    assert fields == {"name": "x", "secret": "s"}


@pytest.mark.parametrize(
    "key,secret,error",
    [(None, None, AttributeError), ("", "value", ValueError), ("not a key", "value", ValueError)],
)
def test_encryption_failure_stops_before_the_base(base_calls, monkeypatch, realm_key, key, secret, error):
    monkeypatch.setattr(Secrets, "top_secret", key if key is not None else realm_key)
    with pytest.raises(error):
        Secrets(name="x", secret=secret)
    assert base_calls == []


def test_base_refusal_passes_through():
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        Secrets(colour="red", secret="s")


def test_positional_arguments_are_refused_before_anything_runs(base_calls):
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        Secrets("x")
    assert base_calls == []


def test_encrypt_and_top_secret_are_looked_up_on_the_instance(base_calls):
    other_key = Fernet.generate_key().decode()
    used = []

    class Custom(Secrets):
        top_secret = other_key

        @classmethod
        def encrypt(cls, data, key):
            used.append((cls, data, key))
            return "token:" + data

    Custom(secret="v")
    assert used == [(Custom, "v", other_key)]
    assert base_calls == [{"encrypted_secret": "token:v"}]


class Counting(Secrets):
    __record_kind__ = "Secrets"
    saves = 0

    def save(self):
        type(self).saves += 1
        return super().save()


def test_update_secret_encrypts_saves_and_returns_self(store, realm_key):
    Counting.saves = 0
    record = Counting(name="svc.db", secret="one")
    first = record.update_secret("two")
    token = record.encrypted_secret
    second = record.update_secret("two")
    assert first is record and second is record
    assert record.encrypted_secret != token
    assert Counting.saves == 2
    assert Secrets.decrypt(Secrets.load("svc.db").encrypted_secret, realm_key) == "two"


def test_failed_update_keeps_the_old_token_and_does_not_save(store, monkeypatch):
    record = Counting(name="svc.db", secret="one")
    before, saves = record.encrypted_secret, Counting.saves
    with pytest.raises(AttributeError):
        record.update_secret(None)
    monkeypatch.setattr(Counting, "top_secret", "")
    with pytest.raises(ValueError):
        record.update_secret("two")
    assert record.encrypted_secret == before
    assert Counting.saves == saves


def test_failed_save_passes_through_and_keeps_the_new_token(store):
    record = Secrets(secret="one")  # no name: the store refuses it
    before = record.encrypted_secret
    with pytest.raises(ValueError, match="without a name"):
        record.update_secret("two")
    assert record.encrypted_secret != before


def test_a_secret_saved_in_one_process_resolves_in_another(store, run_python):
    Secrets(name="app.db.password", owner_name="app", secret="s3cr3t ✓").save()
    result = run_python(
        "from kel.secrets import Secrets\n"
        "print(Secrets.get_secret_from_id('app.db.password', 'app', 'app.db'))",
        env={"KEL_RECORD_STORE": str(store)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "s3cr3t ✓\n"
