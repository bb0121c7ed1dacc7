"""Resolving a secret id: scope checks, decryption, and file secrets."""

import os
import socket
import stat
import sys

import pytest
from cryptography.fernet import Fernet, InvalidToken

from kel.secrets import Secrets


@pytest.fixture
def put(store):
    """Creates and saves a record; returns it."""
    def put(name, secret="value", **fields):
        record = Secrets(name=name, secret=secret, **fields)
        record.save()
        return record
    return put


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """An empty working directory, apart from the record store."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


# -- scope ---------------------------------------------------------------------


@pytest.mark.parametrize("scope", ["", None, 0])
def test_false_scopes_check_nothing(put, scope):
    put("x.y", "v", owner_name="someone")
    assert Secrets.get_secret_from_id("x.y", scope, scope) == "v"
    assert Secrets.get_secret_from_id("x.y") == "v"


def test_unknown_id_is_not_found(store):
    with pytest.raises(ValueError, match="^secret id not found$"):
        Secrets.get_secret_from_id("nothing.here")


@pytest.mark.parametrize("record_owner", ["other", None])
def test_other_owner_is_refused(put, record_owner):
    put("x.y", owner_name=record_owner)
    with pytest.raises(ValueError, match="^Owner name of secret doesn't match$"):
        Secrets.get_secret_from_id("x.y", "me")


@pytest.mark.parametrize(
    "prefix,name,admitted",
    [
        ("team.a", "team.a", True),
        ("team.a", "team.a.db", True),
        ("team.a", "team.admin.root_password", False),
        ("team.a", "team.ab", False),
        ("team.a.", "team.a.db", True),
        ("team.a.", "team.a", False),
        ("team", "teams.x", False),
        ("team.a.db.x", "team.a.db", False),
        (("other", "team.a"), "team.a.db", True),
        (("team.a",), "team.ab", False),
    ],
)
def test_prefix_matches_on_segment_boundaries(put, prefix, name, admitted):
    put(name, "v")
    if admitted:
        assert Secrets.get_secret_from_id(name, "", prefix) == "v"
    else:
        with pytest.raises(ValueError, match="^Name prefix of secret doesn't match$"):
            Secrets.get_secret_from_id(name, "", prefix)


def test_owner_is_checked_before_prefix_and_both_before_decryption(put, monkeypatch):
    put("a.b", owner_name="other")
    monkeypatch.setattr(Secrets, "top_secret", Fernet.generate_key().decode())
    with pytest.raises(ValueError, match="Owner name"):
        Secrets.get_secret_from_id("a.b", "me", "z")
    with pytest.raises(ValueError, match="Name prefix"):
        Secrets.get_secret_from_id("a.b", "other", "z")
    with pytest.raises(InvalidToken):
        Secrets.get_secret_from_id("a.b", "other", "a")


class Probe(Secrets):
    """Loads a stand-in record that logs which fields are read."""

    record = None

    @classmethod
    def load(cls, secret_id):
        return cls.record


class LoggedRecord:
    def __init__(self, **fields):
        object.__setattr__(self, "fields", fields)
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        self.reads.append(name)
        return self.fields[name]


@pytest.fixture
def probe(realm_key, monkeypatch):
    def make(**fields):
        fields.setdefault("encrypted_secret", Secrets.encrypt("v", realm_key))
        record = LoggedRecord(**fields)
        monkeypatch.setattr(Probe, "record", record)
        return record
    return make


@pytest.mark.parametrize(
    "fields,args,reads",
    [
        ({"owner_name": "o", "name": "a.b", "is_file": False}, ("o", "a"),
         ["owner_name", "name", "encrypted_secret", "is_file"]),
        ({"owner_name": "o", "name": "a.b", "is_file": False}, ("", ""), ["encrypted_secret", "is_file"]),
        ({"owner_name": "x", "name": "a.b"}, ("o", "a"), ["owner_name"]),
        ({"owner_name": "o", "name": "z"}, ("o", "a"), ["owner_name", "name"]),
    ],
)
def test_nothing_is_read_beyond_what_each_step_needs(probe, fields, args, reads):
    record = probe(**fields)
    try:
        Probe.get_secret_from_id("id", *args)
    except ValueError:
        pass
    assert record.reads == reads


def test_file_branch_reads(probe, in_tmp):
    record = probe(is_file=True, file_name="f.txt", file_path="d")
    assert Probe.get_secret_from_id("id") == os.path.join("d", "f.txt")
    assert record.reads == ["encrypted_secret", "is_file", "file_name", "file_name", "file_path", "file_path"]
    record.reads.clear()
    Probe.get_secret_from_id("id")  # the file exists now: the directory is not made again
    assert record.reads == ["encrypted_secret", "is_file", "file_name", "file_name", "file_path"]


def test_a_false_load_result_is_not_found_and_nothing_is_decrypted(monkeypatch):
    class Empty(Secrets):
        @classmethod
        def load(cls, secret_id):
            return []

        @classmethod
        def decrypt(cls, data, key):
            raise AssertionError("must not decrypt")

    with pytest.raises(ValueError, match="secret id not found"):
        Empty.get_secret_from_id("x")


def test_errors_of_load_and_of_the_fields_pass_through(probe):
    class Failing(Secrets):
        @classmethod
        def load(cls, secret_id):
            raise KeyError(secret_id)

    with pytest.raises(KeyError):
        Failing.get_secret_from_id("x")
    probe(is_file=True, file_name="f", file_path=None)
    with pytest.raises(TypeError):
        Probe.get_secret_from_id("x")


def test_nothing_is_cached(put, realm_key):
    record = put("a.b", "one")
    assert Secrets.get_secret_from_id("a.b") == "one"
    record.update_secret("two")
    assert Secrets.get_secret_from_id("a.b") == "two"


# -- file secrets ----------------------------------------------------------------


def test_plain_secret_touches_no_file(put, in_tmp):
    put("a.b", "v", is_file=False, file_name="never", file_path="nowhere")
    assert Secrets.get_secret_from_id("a.b") == "v"
    assert os.listdir(in_tmp) == []


def test_file_secret_is_written_once_under_a_new_directory(put, in_tmp):
    put("a.b", "line one\nline two", is_file=True, file_path="x/y", file_name="cert.pem")
    path = Secrets.get_secret_from_id("a.b")
    assert path == os.path.join("x/y", "cert.pem")
    with open(path, newline="") as fp:
        assert fp.read() == "line one\nline two"
    before = os.stat(path)
    assert Secrets.get_secret_from_id("a.b") == path
    after = os.stat(path)
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)
    assert os.listdir("x/y") == ["cert.pem"]  # no temporary file left


@pytest.mark.parametrize("file_name", ["", None])
def test_empty_file_name_makes_a_new_uuid_file_each_call(put, in_tmp, file_name):
    put("a.b", "v", is_file=True, file_name=file_name)
    first, second = Secrets.get_secret_from_id("a.b"), Secrets.get_secret_from_id("a.b")
    assert first != second
    for path in (first, second):
        assert path.startswith("./") and len(os.path.basename(path)) == 36
        assert (in_tmp / path).read_text() == "v"
    assert len(os.listdir(in_tmp)) == 2


@pytest.mark.parametrize("content", ["v\n", "other", ""])
def test_a_different_existing_file_is_refused_and_kept(put, in_tmp, content):
    (in_tmp / "f").write_text(content)
    put("a.b", "v", is_file=True, file_name="f")
    with pytest.raises(ValueError, match="^Impossible to overwrite an existed file$"):
        Secrets.get_secret_from_id("a.b")
    assert (in_tmp / "f").read_text() == content


def test_carriage_return_reads_back_different(put, in_tmp):
    put("a.b", "a\rb", is_file=True, file_name="f")
    Secrets.get_secret_from_id("a.b")
    assert (in_tmp / "f").read_bytes() == b"a\rb"
    with pytest.raises(ValueError, match="Impossible to overwrite"):
        Secrets.get_secret_from_id("a.b")


def test_absolute_file_name_wins_but_file_path_is_still_made(put, in_tmp, tmp_path_factory):
    target = tmp_path_factory.mktemp("abs") / "secret.txt"
    put("a.b", "v", is_file=True, file_path="made", file_name=str(target))
    assert Secrets.get_secret_from_id("a.b") == str(target)
    assert target.read_text() == "v"
    assert (in_tmp / "made").is_dir()


def test_directory_at_the_path_raises(put, in_tmp):
    (in_tmp / "d").mkdir()
    put("a.b", "v", is_file=True, file_name="d")
    with pytest.raises(IsADirectoryError):
        Secrets.get_secret_from_id("a.b")


def test_missing_directory_inside_file_name_raises_and_leaves_nothing(put, in_tmp):
    put("a.b", "v", is_file=True, file_path="p", file_name="missing/f")
    with pytest.raises(FileNotFoundError):
        Secrets.get_secret_from_id("a.b")
    assert os.listdir(in_tmp / "p") == []


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o277])
def test_new_file_has_mode_0600_whatever_the_umask(put, in_tmp, umask):
    put("a.b", "v", is_file=True, file_name="f")
    old = os.umask(umask)
    try:
        path = Secrets.get_secret_from_id("a.b")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


@pytest.mark.parametrize("target_exists", [False, True])
def test_a_planted_symlink_is_never_followed(put, in_tmp, target_exists):
    target = in_tmp / "elsewhere"
    if target_exists:
        target.write_text("v")  # even the right value behind a link is refused
    os.symlink(target, in_tmp / "f")
    put("a.b", "v", is_file=True, file_name="f")
    with pytest.raises(ValueError, match="Impossible to overwrite"):
        Secrets.get_secret_from_id("a.b")
    assert target.exists() == target_exists
    if target_exists:
        assert target.read_text() == "v"
    assert sorted(os.listdir(in_tmp)) == sorted(["f"] + (["elsewhere"] if target_exists else []))


SPECIAL_FILE = """
import os, socket, sys
from kel.secrets import Secrets
kind = sys.argv[1]
if kind == "fifo":
    os.mkfifo("f")
elif kind == "zero":
    os.symlink("/dev/zero", "f")
elif kind == "socket":
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("f")
Secrets(name="a.b", secret="v", is_file=True, file_name="f").save()
try:
    Secrets.get_secret_from_id("a.b")
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", ["fifo", "zero", "socket"])
def test_special_files_are_refused_promptly(store, tmp_path, kind):
    import subprocess

    script = tmp_path / "special.py"
    script.write_text(SPECIAL_FILE)
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, str(script), kind], cwd=work, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Impossible to overwrite an existed file\n"


def test_failed_write_leaves_no_file(store, run_python, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    result = run_python(
        """
        import locale, os
        from kel.secrets import Secrets
        print(locale.getpreferredencoding(False))
        Secrets(name="a.b", secret="caf\\u00e9", is_file=True, file_name="f").save()
        try:
            Secrets.get_secret_from_id("a.b")
        except UnicodeEncodeError:
            print("UnicodeEncodeError")
        print(os.listdir("."))
        """,
        env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
        cwd=work,
    )
    assert result.returncode == 0, result.stderr
    encoding, outcome, listing = result.stdout.splitlines()
    if encoding.lower().replace("-", "") in ("utf8",):
        pytest.skip("this interpreter forces UTF-8 for the C locale")
    assert (outcome, listing) == ("UnicodeEncodeError", "[]")


RACE = """
import sys
from kel.secrets import Secrets
sys.stdin.readline()  # start together
print(Secrets.get_secret_from_id("race.secret"))
"""


def test_two_processes_publish_the_same_file_once(put, tmp_path, store):
    import subprocess

    script = tmp_path / "race.py"
    script.write_text(RACE)
    for round_ in range(5):
        work = tmp_path / f"round{round_}"
        work.mkdir()
        put("race.secret", "the value", is_file=True, file_path=str(work), file_name="f")
        procs = [subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(2)]
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        outputs = [proc.communicate(timeout=60) for proc in procs]
        for proc, (out, err) in zip(procs, outputs):
            assert proc.returncode == 0, err
            assert out == os.path.join(str(work), "f") + "\n"
        assert os.listdir(work) == ["f"]
        assert (work / "f").read_text() == "the value"
