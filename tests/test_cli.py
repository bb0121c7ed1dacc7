"""The kel-secrets command line, end to end in subprocesses."""

import json
import os
import stat
import subprocess
import sys

import pytest
from cryptography.fernet import Fernet

VALUE = "pa55 ✓\nsecond line\n"


@pytest.fixture
def cli(tmp_path):
    """Runs `python -m kel ARGS` with its own store and realm key."""
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, KEL_RECORD_STORE=str(tmp_path / "records.sqlite3"),
               KEL_TOP_SECRET=Fernet.generate_key().decode())
    env.pop("KEL_SECRET_NAME", None)

    def run(*args, stdin="", key=None, check=True):
        run_env = dict(env) if key is None else dict(env, KEL_TOP_SECRET=key)
        result = subprocess.run([sys.executable, "-m", "kel", *args], input=stdin.encode(),
                                capture_output=True, env=run_env, cwd=work, timeout=60)
        result.out = result.stdout.decode()
        result.err = result.stderr.decode()
        if check:
            assert result.returncode == 0, result.err
        return result

    run.work = work
    run.env = env
    return run


def assert_clean_failure(result, message, secrets=()):
    assert result.returncode == 1
    assert result.err.startswith("kel-secrets: error: ") and result.err.count("\n") == 1, result.err
    assert message in result.err
    assert "Traceback" not in result.err
    for secret in secrets:
        assert secret not in result.err and secret not in result.out


@pytest.fixture
def stored(cli):
    cli("put", "app.db.password", "--owner", "app", stdin=VALUE)
    cli("put", "app.tls.key", "--owner", "app", "--file", "--dir", "run", "--file-name", "tls.key",
        stdin="-----KEY-----\n")
    cli("put", "billing.token", "--owner", "billing", stdin="bill-secret")
    return cli


def test_keygen_prints_a_fernet_key(cli):
    key = cli("keygen").out.strip()
    Fernet(key.encode())


def test_put_and_get_round_trip_exactly(stored):
    assert stored("get", "app.db.password").stdout == VALUE.encode()
    assert stored("get", "app.db.password", "--owner", "app", "--prefix", "app.db").out == VALUE
    path = stored("get", "app.tls.key").out
    assert path == os.path.join("run", "tls.key")
    assert (stored.work / path).read_text() == "-----KEY-----\n"


def test_put_replaces_an_existing_value(stored):
    stored("put", "app.db.password", "--owner", "ops", stdin="new value")
    assert stored("get", "app.db.password", "--owner", "ops").out == "new value"


def test_list_shows_names_owners_and_kinds_only(stored):
    out = stored("list").out
    assert out.split("\n")[0].split() == ["NAME", "OWNER", "KIND"]
    rows = [line.split() for line in out.splitlines()[1:]]
    assert rows == [["app.db.password", "app", "value"], ["app.tls.key", "app", "file"],
                    ["billing.token", "billing", "value"]]
    assert "pa55" not in out and "gAAAA" not in out
    assert "billing" not in stored("list", "--owner", "app").out


@pytest.mark.parametrize(
    "args,message",
    [(["get", "nothing"], "secret id not found"),
     (["get", "billing.token", "--owner", "app"], "Owner name of secret doesn't match"),
     (["get", "app.db.password", "--prefix", "app.d"], "Name prefix of secret doesn't match")],
)
def test_refusals_are_one_clear_line(stored, args, message):
    assert_clean_failure(stored(*args, check=False), message, secrets=["pa55", "bill-secret"])


def test_wrong_or_missing_realm_key(stored):
    other = Fernet.generate_key().decode()
    assert_clean_failure(stored("get", "app.db.password", key=other, check=False),
                         "the realm key does not decrypt this secret", secrets=["pa55"])
    assert_clean_failure(stored("put", "x", stdin="v", key="", check=False), "no realm key")


CONFIG = {
    "database": {"url": "postgres://app:${{ app.db.password }}@db/app", "pool": 5,
                 "replicas": [{"host": "r1"}, {"password": "${{app.db.password}}"}]},
    "tls": {"key_file": "${{ app.tls.key }}"},
    "zeta": "plain", "alpha": True,
}


def test_render_json_keeps_key_order(stored):
    (stored.work / "config.json").write_text(json.dumps(CONFIG))
    out = json.loads(stored("render", "config.json", "--owner", "app", "--prefix", "app").out)
    assert list(out) == ["database", "tls", "zeta", "alpha"]
    assert out["database"]["replicas"][1]["password"] == VALUE
    assert out["tls"]["key_file"] == os.path.join("run", "tls.key")


def test_render_text_and_its_failure_place(stored):
    (stored.work / "app.conf").write_text("user=app\npassword=${{ app.db.password }}\ntoken=${{ billing.token }}\n")
    result = stored("render", "app.conf", "--owner", "app", check=False)
    assert_clean_failure(result, "Owner name of secret doesn't match (id 'billing.token' at line 3 of app.conf)",
                         secrets=["pa55", "bill-secret"])
    assert stored("render", "app.conf").out == f"user=app\npassword={VALUE}\ntoken=bill-secret\n"


def test_render_json_failure_names_the_path(stored):
    config = dict(CONFIG, database=dict(CONFIG["database"], replicas=[{"password": "${{ billing.token }}"}]))
    (stored.work / "config.json").write_text(json.dumps(config))
    result = stored("render", "config.json", "--owner", "app", check=False)
    assert_clean_failure(result, "(id 'billing.token' at database.replicas[0].password of config.json)",
                         secrets=["pa55", "bill-secret"])


def test_render_output_is_private_and_never_partial(stored):
    (stored.work / "config.json").write_text(json.dumps(CONFIG))
    stored("render", "config.json", "-o", "out.json")
    out = stored.work / "out.json"
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    before = out.read_bytes()
    (stored.work / "broken.json").write_text(json.dumps({"a": "${{ app.db.password }}", "b": "${{ nothing }}"}))
    result = stored("render", "broken.json", "-o", "out.json", check=False)
    assert_clean_failure(result, "secret id not found (id 'nothing' at b of broken.json)")
    assert out.read_bytes() == before
    assert sorted(p.name for p in stored.work.iterdir()) == ["broken.json", "config.json", "out.json", "run"]


def test_check_gives_a_verdict_for_every_placeholder(stored):
    (stored.work / "run").mkdir(exist_ok=True)
    (stored.work / "run" / "tls.key").write_text("someone else's key")
    config = {"a": "${{ app.db.password }}", "b": ["${{ missing.one }}", "${{ billing.token }}"],
              "c": "${{ app.tls.key }}", "d": "x ${{ app.db.password }} ${{ app.db.password }}"}
    (stored.work / "config.json").write_text(json.dumps(config))
    listing = sorted(p.name for p in stored.work.rglob("*"))
    result = stored("check", "config.json", "--owner", "app", "--prefix", "app", check=False)
    assert result.returncode == 1
    assert [line.split("\t") for line in result.out.splitlines()] == [
        ["a", "app.db.password", "found"],
        ["b[0]", "missing.one", "missing"],
        ["b[1]", "billing.token", "other owner"],
        ["c", "app.tls.key", "conflicting file"],
        ["d", "app.db.password", "found"],
        ["d", "app.db.password", "found"],
    ]
    assert "pa55" not in result.out + result.err
    assert sorted(p.name for p in stored.work.rglob("*")) == listing  # wrote nothing
    assert stored("check", "config.json", "--prefix", "app.db", check=False).out.splitlines()[1:3] == [
        "b[0]\tmissing.one\tmissing", "b[1]\tbilling.token\toutside the prefix"]


def test_rotate_re_encrypts_everything(stored):
    new_key = stored("keygen").out.strip()
    stored("rotate", stdin=new_key + "\n")
    assert stored("get", "app.db.password", key=new_key).out == VALUE
    assert stored("get", "billing.token", key=new_key).out == "bill-secret"
    assert_clean_failure(stored("get", "billing.token", check=False), "does not decrypt")


def test_failed_rotation_changes_nothing(stored, tmp_path):
    other_key = Fernet.generate_key().decode()
    stored("put", "zzz.foreign", stdin="under another key", key=other_key)
    new_key = stored("keygen").out.strip()
    result = stored("rotate", stdin=new_key, check=False)
    assert_clean_failure(result, "record 'zzz.foreign' does not decrypt under the current key; nothing was changed")
    assert stored("get", "app.db.password").out == VALUE
    assert stored("get", "billing.token").out == "bill-secret"
    assert stored("get", "zzz.foreign", key=other_key).out == "under another key"


def test_rotate_refuses_a_bad_key(stored):
    assert_clean_failure(stored("rotate", stdin="not a key", check=False), "not a Fernet key")


@pytest.mark.parametrize("command", [[], ["keygen"], ["put"], ["get"], ["list"], ["render"], ["check"], ["rotate"]])
def test_every_command_has_help(cli, command):
    result = cli(*command, "--help")
    assert result.out.startswith("usage: kel-secrets")


def test_console_script_is_installed(cli):
    script = os.path.join(os.path.dirname(sys.executable), "kel-secrets")
    result = subprocess.run([script, "keygen"], capture_output=True, text=True, env=cli.env, timeout=60)
    assert result.returncode == 0 and len(result.stdout.strip()) == 44
