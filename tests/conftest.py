import glob
import os
import pwd
import secrets as stdlib_secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import uuid

import pytest
from cryptography.fernet import Fernet

# The module reads its realm key once, at its first import: give the test
# process one before any test imports it, and a record store of its own.
REALM_KEY = Fernet.generate_key().decode("ascii")
os.environ["KEL_TOP_SECRET"] = REALM_KEY
os.environ.pop("KEL_SECRET_NAME", None)
_session_dir = tempfile.mkdtemp(prefix="kel_tests_")
os.environ["KEL_RECORD_STORE"] = os.path.join(_session_dir, "records.sqlite3")

DOCKER_SECRETS = "/run/secrets"


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_session_dir, ignore_errors=True)


@pytest.fixture(autouse=True)
def fresh_store_connections():
    """Every test starts with no open record-store connection."""
    yield
    import kel_store

    kel_store.close_all()


@pytest.fixture
def realm_key():
    return REALM_KEY


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A fresh, empty record store for one test."""
    path = tmp_path / "records.sqlite3"
    monkeypatch.setenv("KEL_RECORD_STORE", str(path))
    return path


@pytest.fixture
def docker_secrets():
    """The Docker secret directory, made for the test when the machine lacks
    it; yields a function that writes a uniquely named secret file there and
    returns its name. Everything it made is removed afterwards."""
    made_dir = False
    if not os.path.isdir(DOCKER_SECRETS):
        try:
            os.makedirs(DOCKER_SECRETS)
            made_dir = True
        except OSError:
            pytest.skip("cannot create " + DOCKER_SECRETS + " on this machine")
    written = []

    def write(content, name=None):
        name = name or "kel_test_" + uuid.uuid4().hex
        path = os.path.join(DOCKER_SECRETS, name)
        with open(path, "w") as fp:
            fp.write(content)
        written.append(path)
        return name

    write.directory = DOCKER_SECRETS
    write.track = written.append
    yield write
    for path in written:
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)
    if made_dir:
        shutil.rmtree(DOCKER_SECRETS, ignore_errors=True)


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter, so that the module's one-time
    import runs again. `libs` maps file names to sources written in a folder
    placed first on sys.path (fake record libraries and the like); `env`
    replaces or, with None values, removes environment variables."""

    def run(code, *, env=None, libs=None, timeout=60, cwd=None):
        lib_dir = tmp_path / "libs"
        lib_dir.mkdir(exist_ok=True)
        for name, source in (libs or {}).items():
            (lib_dir / name).write_text(textwrap.dedent(source))
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = str(lib_dir)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full_env,
            cwd=cwd or tmp_path,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


# -- a PostgreSQL server of the tests' own -------------------------------------------


def _postgres_bindir():
    for candidate in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(candidate, "initdb")):
            return candidate
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """A server started from the machine's binaries in a temporary directory,
    listening on 127.0.0.1 only; run as an unprivileged user when the tests
    run as root."""

    def __init__(self):
        self.bindir = _postgres_bindir()
        if not self.bindir:
            raise RuntimeError("no PostgreSQL server binaries (initdb, pg_ctl): install Debian's postgresql")
        self.base = tempfile.mkdtemp(prefix="kel_pg_")
        self.data = os.path.join(self.base, "data")
        self.password = stdlib_secrets.token_urlsafe(18)
        self.port = _free_port()
        self.as_user = []
        if os.geteuid() == 0:
            user = "postgres" if _user_exists("postgres") else "nobody"
            self.as_user = ["runuser", "-u", user, "--"]
            uid, gid = pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid
            os.chown(self.base, uid, gid)
        pwfile = os.path.join(self.base, "password")
        with open(pwfile, "w") as fp:
            fp.write(self.password)
        if self.as_user:
            os.chown(pwfile, uid, gid)
        self.run("initdb", "-D", self.data, "-U", "kel", "--auth=scram-sha-256", f"--pwfile={pwfile}",
                 "-E", "UTF8", "--no-sync")
        os.remove(pwfile)
        options = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.base} "
                   "-c fsync=off -c max_connections=100")
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.base, "log"), "-w", "-o", options, "start")

    def run(self, program, *args):
        # The server runs as built: no sanitizer runtime preloaded into it.
        env = {key: value for key, value in os.environ.items()
               if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
        subprocess.run(self.as_user + [os.path.join(self.bindir, program), *args], check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.base, timeout=120)

    def url(self, database="postgres", password=None):
        return f"postgresql://kel:{password or self.password}@127.0.0.1:{self.port}/{database}"

    def admin(self, statement):
        import psycopg

        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(statement)

    def stop(self):
        try:
            self.run("pg_ctl", "-D", self.data, "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.base, ignore_errors=True)


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


@pytest.fixture(scope="session")
def postgres_server():
    if os.environ.get("KEL_SKIP_POSTGRES"):
        pytest.skip("KEL_SKIP_POSTGRES is set")
    server = PostgresServer()
    yield server
    server.stop()


@pytest.fixture
def postgres_store(postgres_server, monkeypatch):
    """A new, empty PostgreSQL database as the record store of one test."""
    import kel_store

    database = "kel_" + uuid.uuid4().hex[:12]
    postgres_server.admin(f"CREATE DATABASE {database}")
    url = postgres_server.url(database)
    monkeypatch.setenv("KEL_RECORD_STORE", url)
    yield url
    kel_store.close_all()
    postgres_server.admin(f"DROP DATABASE {database} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgresql"])
def any_store(request, tmp_path, monkeypatch):
    """The record store of one test, on each back end in turn."""
    if request.param == "sqlite":
        path = tmp_path / "records.sqlite3"
        monkeypatch.setenv("KEL_RECORD_STORE", str(path))
        yield str(path)
    else:
        yield request.getfixturevalue("postgres_store")
