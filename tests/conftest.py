import os
import shutil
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
