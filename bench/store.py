"""Times lookups through the record store, on SQLite and on PostgreSQL over
loopback (a server started from the machine's binaries, as the tests do),
each beside its floor: a bare SELECT by key on an open connection plus one
decrypt. The SQLite lookups are also set beside the store as it was before it
kept its connection (a new connection and a CREATE TABLE for every load).
Run: bash scripts/bench.sh (or python bench/store.py [--quick])."""

import contextlib
import json
import os
import sqlite3
import sys
import tempfile

from cryptography.fernet import Fernet

KEY = Fernet.generate_key().decode("ascii")
os.environ["KEL_TOP_SECRET"] = KEY
WORK = tempfile.mkdtemp(prefix="kel_bench_store_")
os.environ["KEL_RECORD_STORE"] = os.path.join(WORK, "records.sqlite3")

import kel_meta  # noqa: E402
import kel_store  # noqa: E402
from kel.secrets import Secrets  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from bench import compare, fmt  # noqa: E402
from conftest import PostgresServer  # noqa: E402

RECORDS = 1000
ID = "app.secret.0500"
CONFIG = {f"key{i}": f"prefix ${{{{ app.secret.{i:04d} }}}} suffix" for i in range(100)}


def fill():
    with kel_meta.transaction():
        for i in range(RECORDS):
            Secrets(name=f"app.secret.{i:04d}", owner_name="app", secret=f"value-{i}").save()


def old_connect():
    """How the store connected before: for every operation."""
    path = kel_store.store_location()
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    conn = sqlite3.connect(path, timeout=30, isolation_level=None)
    conn.execute("CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, name TEXT NOT NULL, "
                 "fields TEXT NOT NULL, PRIMARY KEY (kind, name))")
    return conn


@contextlib.contextmanager
def old_reading():
    conn = old_connect()
    try:
        yield conn
    finally:
        conn.close()


class OldStore(Secrets):
    """The store as it was: a new connection and the schema for every load,
    and every field set through its descriptor."""

    __record_kind__ = "Secrets"

    @classmethod
    def load(cls, record_id):
        with old_reading() as conn:
            row = conn.execute("SELECT fields FROM records WHERE kind = ? AND name = ?",
                               (cls.__record_kind__, record_id)).fetchone()
        if row is None:
            return None
        record = cls.__new__(cls)
        for key, value in json.loads(row[0]).items():
            field = cls.__record_fields__.get(key)
            if field is not None:
                field.store(record, value)  # one checked assignment per field, as then
        return record


def report(case, measured, floor_name, floor, target=None):
    ratio = measured / floor
    verdict = "" if target is None else f"target <= {target:<5} {'met' if ratio <= target else 'MISSED'}"
    print(f"{case:<46} {fmt(measured)}  {floor_name:<26} {fmt(floor)}  ratio {ratio:7.3f}  {verdict}", flush=True)


def run(backend, select_floor):
    token = Secrets.load(ID).encrypted_secret

    def floor():  # the row is read; the token it holds is the one decrypted
        select_floor()
        Secrets.decrypt(token, KEY)

    load, lookup, parse, bare = compare(
        lambda: Secrets.load(ID),
        lambda: Secrets.get_secret_from_id(ID, "app", "app"),
        lambda: Secrets.secret_parser(CONFIG, "app", "app"),
        floor,
    )
    report(f"{backend}: load", load, "SELECT + decrypt floor", bare)
    report(f"{backend}: get_secret_from_id", lookup, "SELECT + decrypt floor", bare, 2.0)
    report(f"{backend}: 100-placeholder configuration", parse, "100 x floor", 100 * bare)
    return parse


def main():
    fill()
    path = kel_store.store_location()
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as conn:  # a bare connection
        query = "SELECT fields FROM records WHERE kind = ? AND name = ?"
        parse = run("sqlite", lambda: conn.execute(query, ("Secrets", ID)).fetchone())
        (old,) = compare(lambda: OldStore.secret_parser(CONFIG, "app", "app"))
        ratio = parse / old
        print(f"{'sqlite: 100 placeholders, before and now':<46} {fmt(old)} -> {fmt(parse)}  "
              f"{old / parse:5.1f} times faster  target >= 10 {'met' if ratio <= 0.1 else 'MISSED'}", flush=True)

    server = PostgresServer()
    try:
        server.admin("CREATE DATABASE bench")
        os.environ["KEL_RECORD_STORE"] = server.url("bench")
        fill()
        # The floor runs on the store's own open connection, so that both
        # sides talk to the same server process.
        conn = kel_store.current().connection()
        query = "SELECT fields FROM records WHERE kind = %s AND name = %s"
        run("postgresql", lambda: conn.execute(query, ("Secrets", ID)).fetchone())
        kel_store.close_all()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
