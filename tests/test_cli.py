"""The kel-secrets command line, end to end in subprocesses."""

import contextlib
import json
import os
import pty
import select
import stat
import subprocess
import sys
import time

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
    result = stored("put", "app.db.password", "--owner", "app", stdin="new value")
    assert result.err == "updated app.db.password\n"
    assert stored("get", "app.db.password", "--owner", "app").out == "new value"
    assert stored("put", "brand.new", stdin="v").err == "created brand.new\n"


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


@pytest.mark.parametrize("command", [[], ["keygen"], ["put"], ["delete"], ["get"], ["list"], ["render"], ["check"],
                                     ["keys"], ["rotate"], ["export"], ["import"], ["run"]])
def test_every_command_has_help(cli, command):
    result = cli(*command, "--help")
    assert result.out.startswith("usage: kel-secrets")


def test_console_script_is_installed(cli):
    script = os.path.join(os.path.dirname(sys.executable), "kel-secrets")
    result = subprocess.run([script, "keygen"], capture_output=True, text=True, env=cli.env, timeout=60)
    assert result.returncode == 0 and len(result.stdout.strip()) == 44


def test_version(cli):
    assert cli("--version").out.startswith("kel-secrets 0.")


# -- guards against lost data ---------------------------------------------------------


def test_an_empty_value_is_refused_and_the_old_one_kept(stored):
    assert_clean_failure(stored("put", "app.db.password", "--owner", "app", stdin="", check=False),
                         "is empty; nothing was stored")
    assert stored("get", "app.db.password").out == VALUE
    assert stored("put", "app.empty", "--allow-empty", stdin="").returncode == 0
    assert stored("get", "app.empty").out == ""


@pytest.mark.parametrize(
    "args,change",
    [(["app.db.password", "--owner", "intruder"], "owner app -> intruder"),
     (["app.tls.key", "--owner", "app"], "kind file -> value"),
     (["app.db.password", "--owner", "app", "--file"], "kind value -> file")],
)
def test_owner_and_kind_change_only_with_force(stored, args, change):
    assert_clean_failure(stored("put", *args, stdin="x", check=False), change)
    assert stored("get", "app.db.password").out == VALUE
    assert stored("get", "app.tls.key").out == os.path.join("run", "tls.key")
    result = stored("put", *args, "--force", stdin="x")
    assert change in result.err


@pytest.mark.parametrize("name", [" app.x", "app.x ", "app.${{x", "app}}x", ""])
def test_names_no_placeholder_can_reach_are_refused(cli, name):
    assert_clean_failure(cli("put", name, stdin="v", check=False), "no placeholder can reach")


@pytest.mark.parametrize("file_name", ["a/b", "..", ".", "/etc/passwd"])
def test_a_file_name_is_one_path_component(cli, file_name):
    result = cli("put", "app.f", "--file", "--file-name", file_name, stdin="v", check=False)
    assert_clean_failure(result, "--file-name must be one path component")


def test_delete_needs_the_owner(stored):
    assert_clean_failure(stored("delete", "app.db.password", check=False), "belongs to app")
    assert_clean_failure(stored("delete", "app.db.password", "--owner", "billing", check=False), "belongs to app")
    stored("delete", "app.db.password", "--owner", "app")
    assert_clean_failure(stored("get", "app.db.password", check=False), "secret id not found")


def test_export_and_import_restore_every_record(stored):
    stored("export", "-o", "backup.json")
    backup = stored.work / "backup.json"
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    text = backup.read_text()
    assert "pa55" not in text and "bill-secret" not in text and "gAAAA" in text
    assert_clean_failure(stored("export", "-o", "backup.json", check=False), "exists already")
    stored("delete", "billing.token", "--owner", "billing")
    stored("put", "app.db.password", "--owner", "app", stdin="changed")
    stored("import", "backup.json", "--backup", "before-import.json")
    assert stored("get", "billing.token").out == "bill-secret"
    assert stored("get", "app.db.password").out == VALUE
    assert "gAAAA" in (stored.work / "before-import.json").read_text()
    (stored.work / "not-an-export.json").write_text('{"records": "no"}')
    assert_clean_failure(stored("import", "not-an-export.json", check=False), "not an export of kel-secrets")


# -- rotation ---------------------------------------------------------------------------

SUBCLASS_RECORD = """
import sys
from kel.secrets import Secrets
class Billing(Secrets):
    __record_kind__ = "Billing"
if sys.argv[1] == "save":
    Billing(name="card.key", secret="card-secret").save()
else:
    print(Billing.get_secret_from_id("card.key"))
"""


def test_rotate_takes_no_key_from_standard_input(stored):
    new_key = stored("keygen").out.strip()
    stored("rotate", stdin=new_key + "\n")  # what `keygen | rotate` did: nothing is lost now
    assert stored("get", "app.db.password").out == VALUE
    assert stored("get", "billing.token", key=new_key, check=False).returncode == 1


def test_rotate_re_encrypts_every_record_class_under_the_first_key(stored):
    script = stored.work / "subclass.py"
    script.write_text(SUBCLASS_RECORD)
    python = lambda *args, key=None: subprocess.run(  # noqa: E731
        [sys.executable, str(script), *args], capture_output=True, text=True, cwd=stored.work,
        env=dict(stored.env, **({"KEL_TOP_SECRET": key} if key else {})), timeout=60)
    assert python("save").returncode == 0
    old = stored.env["KEL_TOP_SECRET"]
    new = stored("keygen").out.strip()
    result = stored("rotate", "--backup", "before.json", key=f"{new},{old}")
    assert "re-encrypted 4 records" in result.err
    keys = json.loads(stored("keys", "--json", key=f"{new},{old}").out)
    assert [(k["position"], k["reads"]) for k in keys["keys"]] == [(1, 4), (2, 0)]
    assert stored("get", "app.db.password", key=new).out == VALUE
    assert python("get", key=new).stdout == "card-secret\n"
    assert "gAAAA" in (stored.work / "before.json").read_text()


def test_rotate_and_keys_name_the_records_no_key_reads(stored):
    other_key = Fernet.generate_key().decode()
    stored("put", "zzz.foreign", stdin="under another key", key=other_key)
    result = stored("keys", check=False)
    assert result.returncode == 1 and "no key reads Secrets:zzz.foreign" in result.out
    assert_clean_failure(stored("rotate", check=False), "no key of the ring reads Secrets:zzz.foreign; nothing was changed")
    assert stored("get", "app.db.password").out == VALUE
    assert stored("get", "zzz.foreign", key=other_key).out == "under another key"


def test_an_invalid_ring_is_a_clear_error(stored):
    old = stored.env["KEL_TOP_SECRET"]
    assert_clean_failure(stored("get", "app.db.password", key=f"{old},", check=False), "Fernet key must be")


RESOLVER = """
import json, os, sys, time
import kel.secrets
from kel.secrets import Secrets
failures, lookups = 0, 0
deadline = time.monotonic() + 120
config = {"db": "${{ app.db.password }}", "token": "${{ billing.token }}"}
while not os.path.exists("stop") and time.monotonic() < deadline:
    if os.path.exists("key"):
        Secrets.top_secret = open("key").read().strip()   # what a restart with the new ring gives
    try:
        result = Secrets.secret_parser(config)
        assert result["token"] == "bill-secret", result
        lookups += 1
    except Exception as error:
        failures += 1
        print(type(error).__name__, error, file=sys.stderr)
print(json.dumps({"lookups": lookups, "failures": failures}))
"""


def test_rotation_without_downtime(stored):
    """The README's procedure, with a process that resolves all along."""
    old = stored.env["KEL_TOP_SECRET"]
    new = stored("keygen").out.strip()
    (stored.work / "resolver.py").write_text(RESOLVER)
    resolver = subprocess.Popen([sys.executable, "resolver.py"], cwd=stored.work, env=stored.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def switch(ring):  # every process of the realm now runs with this ring
        (stored.work / "key.new").write_text(ring)
        os.replace(stored.work / "key.new", stored.work / "key")
        time.sleep(0.3)

    switch(old)
    switch(f"{old},{new}")
    switch(f"{new},{old}")
    stored("rotate", key=f"{new},{old}")
    time.sleep(0.3)
    switch(new)
    (stored.work / "stop").write_text("")
    out, err = resolver.communicate(timeout=60)
    report = json.loads(out)
    assert report["failures"] == 0, err
    assert report["lookups"] > 0
    assert stored("get", "billing.token", key=new).out == "bill-secret"


# -- output files -----------------------------------------------------------------------


@pytest.fixture
def rendered_config(stored):
    (stored.work / "config.json").write_text(json.dumps(CONFIG))
    return stored


@pytest.mark.parametrize("target", ["/dev/null", "/dev/stdout", "fifo", "link", "directory"])
def test_output_replaces_only_a_regular_file(rendered_config, target):
    work = rendered_config.work
    if target == "fifo":
        os.mkfifo(work / "fifo")
    elif target == "link":
        (work / "elsewhere").write_text("keep")
        os.symlink(work / "elsewhere", work / "link")
    elif target == "directory":
        (work / "directory").mkdir()
    result = rendered_config("render", "config.json", "-o", target, check=False)
    assert_clean_failure(result, target, secrets=["pa55"])
    if target == "link":
        assert os.path.islink(work / "link") and (work / "elsewhere").read_text() == "keep"
    if target == "/dev/null":
        assert stat.S_ISCHR(os.stat(target).st_mode)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing a file's owner needs root")
def test_output_keeps_an_existing_files_owner(rendered_config):
    out = rendered_config.work / "out.json"
    out.write_text("old")
    os.chown(out, 65534, 65534)
    rendered_config("render", "config.json", "-o", str(out))
    assert (out.stat().st_uid, out.stat().st_gid) == (65534, 65534)
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert json.loads(out.read_text())["database"]["pool"] == 5


def test_dash_is_standard_input_and_output(stored):
    result = stored("render", "-", "-o", "-", stdin="pw=${{ app.db.password }}")
    assert result.out == "pw=" + VALUE


def test_json_numbers_are_written_back_exactly(stored):
    (stored.work / "numbers.json").write_text('{"big": 1e400, "exact": 1.10, "int": 12345678901234567890, '
                                              '"pw": "${{ billing.token }}", "list": [0.1, -0]}')
    out = stored("render", "numbers.json").out
    assert '"big": 1e400' in out and '"exact": 1.10' in out and "12345678901234567890" in out
    assert '"pw": "bill-secret"' in out and "Infinity" not in out and "-0" in out


# -- an honest check -------------------------------------------------------------------


def test_check_reports_undecryptable_and_malformed_by_place(stored):
    other_key = Fernet.generate_key().decode()
    stored("put", "app.foreign", "--owner", "app", stdin="other", key=other_key)
    (stored.work / "app.conf").write_text("a=${{ app.foreign }}\nc=x}}\nb=${{ app.db.password }\n")
    result = stored("check", "app.conf", check=False)
    assert result.returncode == 1
    assert result.out.splitlines() == [
        "line 1\tapp.foreign\tundecryptable",
        "line 2\t-\tmalformed: stray closer",
        "line 3\t-\tmalformed: opener without closer",
    ]
    report = json.loads(stored("check", "app.conf", "--json", check=False).out)
    assert report["problems"] == 3 and report["placeholders"][0]["verdict"] == "undecryptable"
    assert "other" not in result.out + result.err


def test_check_never_blocks_on_a_fifo_at_a_file_secret_path(stored):
    (stored.work / "run").mkdir(exist_ok=True)
    os.mkfifo(stored.work / "run" / "tls.key")
    (stored.work / "c.json").write_text(json.dumps({"k": "${{ app.tls.key }}"}))
    result = stored("check", "c.json", check=False)
    assert result.out == "k\tapp.tls.key\tconflicting file\n"


def test_list_and_keys_as_json(stored):
    listing = json.loads(stored("list", "--json", "--owner", "app").out)
    assert listing == [{"name": "app.db.password", "owner": "app", "kind": "value"},
                       {"name": "app.tls.key", "owner": "app", "kind": "file"}]
    keys = json.loads(stored("keys", "--json").out)
    assert keys["unreadable"] == [] and keys["keys"][0]["reads"] == 3
    assert stored.env["KEL_TOP_SECRET"] not in json.dumps(keys)


# -- run -----------------------------------------------------------------------------


def test_run_puts_secrets_in_the_programs_environment(stored):
    (stored.work / "app.env").write_text("# comment\nURL=pg://app:${{ app.db.password }}@db\nPLAIN=x\n")
    show = "import os, sys; print(repr(os.environ['DB'])); print(repr(os.environ['URL'])); sys.exit(7)"
    result = stored("run", "--owner", "app", "--set", "DB=app.db.password", "--env-file", "app.env",
                    "--", sys.executable, "-c", show, check=False)
    assert result.returncode == 7  # the program's own status
    assert result.out.splitlines() == [repr(VALUE), repr("pg://app:" + VALUE + "@db")]


def test_run_refuses_before_starting_anything(stored):
    result = stored("run", "--owner", "app", "--set", "T=billing.token", "--", sys.executable, "-c",
                    "print('started')", check=False)
    assert_clean_failure(result, "Owner name of secret doesn't match (id 'billing.token' for T)", ["bill-secret"])
    assert "started" not in result.out


# -- errors ---------------------------------------------------------------------------


def test_a_corrupt_store_is_one_line(cli, tmp_path):
    (tmp_path / "records.sqlite3").write_bytes(b"garbage" * 200)
    assert_clean_failure(cli("list", check=False), "not an SQLite database")


def test_a_locked_store_says_so_promptly(stored, tmp_path):
    import sqlite3

    env_timeout = dict(stored.env, KEL_RECORD_STORE_TIMEOUT="0.3")
    with contextlib.closing(sqlite3.connect(tmp_path / "records.sqlite3", isolation_level=None)) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        result = subprocess.run([sys.executable, "-m", "kel", "put", "app.x"], input=b"v", capture_output=True,
                                env=env_timeout, cwd=stored.work, timeout=60)
        holder.execute("ROLLBACK")
    assert result.returncode == 1
    assert b"is locked by another process" in result.stderr and b"Traceback" not in result.stderr


def test_ctrl_d_at_the_prompt_is_one_line(cli):
    pid, fd = pty.fork()
    if pid == 0:  # the pty is the child's terminal
        os.chdir(cli.work)
        os.execve(sys.executable, [sys.executable, "-m", "kel", "put", "app.x"], cli.env)
    output = b""
    deadline = time.monotonic() + 30
    sent = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        if b"value of app.x" in output and not sent:
            os.write(fd, b"\x04")
            sent = True
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 1
    assert b"kel-secrets: error: no value given" in output and b"Traceback" not in output
