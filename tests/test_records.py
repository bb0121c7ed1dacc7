"""The stand-in record library: typed fields and records kept in SQLite."""

import contextlib
import os
import socket
import sqlite3
import stat
import subprocess
import sys
import threading

import pytest

import kel_meta
from kel_fields import BooleanField, StringField
from kel_meta import VirtualWorker


class Note(VirtualWorker):
    text = StringField()
    pinned = BooleanField(default=False)
    folder = StringField(default=".")


def test_fields_are_collected_in_order_with_inherited_first():
    assert list(Note.__record_fields__) == ["owner_name", "name", "text", "pinned", "folder"]


def test_defaults_none_and_type_checks():
    note = Note(name="n1")
    assert (note.text, note.pinned, note.folder, note.owner_name) == (None, False, ".", None)
    note.folder = None  # None means unset: the default shows again
    assert note.folder == "."
    with pytest.raises(TypeError, match="field 'pinned' of Note must be bool"):
        note.pinned = "yes"
    with pytest.raises(TypeError, match="field 'text'"):
        Note(text=3)
    with pytest.raises(TypeError):
        StringField(default=1)


def test_initialiser_takes_known_keywords_only():
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        Note(colour="red")
    with pytest.raises(TypeError):
        Note("positional")


def test_save_and_load_round_trip(any_store):
    Note(name="a.b", owner_name="me", text="hello", pinned=True).save()
    loaded = Note.load("a.b")
    assert (loaded.name, loaded.owner_name, loaded.text, loaded.pinned, loaded.folder) == (
        "a.b", "me", "hello", True, ".")
    assert Note.load("missing") is None
    Note(name="a.b", text="replaced").save()
    assert Note.load("a.b").text == "replaced"
    assert Note.load("a.b").owner_name is None
    assert [n.name for n in Note.all()] == ["a.b"]


def test_classes_keep_separate_records(any_store):
    class Other(VirtualWorker):
        pass

    Note(name="same", text="note").save()
    assert Other.load("same") is None
    Other(name="same").save()
    assert Note.load("same").text == "note"


def test_record_without_a_name_is_refused(any_store):
    with pytest.raises(ValueError, match="without a name"):
        Note(text="x").save()
    assert Note.all() == []


def test_transaction_rolls_back_every_save(any_store):
    Note(name="kept", text="old").save()
    with pytest.raises(RuntimeError):
        with kel_meta.transaction():
            Note(name="kept", text="new").save()
            Note(name="added").save()
            raise RuntimeError("abort")
    assert Note.load("kept").text == "old"
    assert Note.load("added") is None


def test_store_is_one_row_per_record(store):
    Note(name="one").save()
    Note(name="two").save()
    Note.load("one").delete()
    with contextlib.closing(sqlite3.connect(store)) as conn:
        rows = conn.execute("SELECT kind, name FROM records").fetchall()
    assert rows == [("Note", "two")]


def test_store_path_default(monkeypatch, tmp_path):
    monkeypatch.delenv("KEL_RECORD_STORE")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    assert kel_meta.store_path() == str(tmp_path / "kel" / "records.sqlite3")


# -- the store: one connection per process, read anew at every load ----------------

CHANGE_IN_ANOTHER_PROCESS = """
import kel_meta
from kel_fields import StringField
class Note(kel_meta.VirtualWorker):
    text = StringField()
Note(name="shared", text="from the other process").save()
"""


def test_a_change_by_another_process_is_seen_by_the_next_load(any_store, run_python):
    Note(name="shared", text="mine").save()
    assert Note.load("shared").text == "mine"
    done = run_python(CHANGE_IN_ANOTHER_PROCESS, env={"KEL_RECORD_STORE": any_store})
    assert done.returncode == 0, done.stderr
    assert Note.load("shared").text == "from the other process"


def test_a_changed_store_variable_switches_stores(any_store, tmp_path, monkeypatch):
    Note(name="here").save()
    monkeypatch.setenv("KEL_RECORD_STORE", str(tmp_path / "elsewhere.sqlite3"))
    assert Note.load("here") is None
    monkeypatch.setenv("KEL_RECORD_STORE", any_store)
    assert Note.load("here") is not None


def test_threads_share_the_store(any_store):
    def work(n):
        for i in range(20):
            Note(name=f"t{n}.{i}", text=str(i)).save()
            assert Note.load(f"t{n}.{i}").text == str(i)
        with kel_meta.transaction():
            Note(name=f"t{n}.last").save()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(Note.all()) == 4 * 21


def test_a_forked_child_makes_its_own_connection(any_store):
    Note(name="before", text="parent").save()
    pid = os.fork()
    if pid == 0:  # the child uses the store, then leaves without cleaning up
        code = 0
        try:
            Note(name="child", text=Note.load("before").text).save()
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    assert Note.load("child").text == "parent"  # the parent's connection still works
    Note(name="after").save()


COUNTER = """
import sys, kel_meta
from kel_fields import StringField
class Note(kel_meta.VirtualWorker):
    text = StringField()
for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 25):
    with kel_meta.transaction():
        note = Note.load("counter")
        note.text = str(int(note.text) + 1)
        note.save()
"""


def test_transactions_that_read_then_write_lose_no_update(any_store, tmp_path):
    Note(name="counter", text="0").save()
    script = tmp_path / "counter.py"
    script.write_text(COUNTER)
    env = dict(os.environ, KEL_RECORD_STORE=any_store)
    procs = [subprocess.Popen([sys.executable, str(script)], env=env, stderr=subprocess.PIPE, text=True)
             for _ in range(3)]
    for proc in procs:
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
    assert Note.load("counter").text == "75"


def test_a_table_of_another_shape_is_refused_and_kept(any_store):
    import kel_store

    kel_store.close_all()
    if any_store.startswith("postgresql"):
        import psycopg

        with psycopg.connect(any_store, autocommit=True) as conn:
            conn.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, payload TEXT)")
            conn.execute("INSERT INTO records VALUES (1, 'keep me')")
    else:
        with contextlib.closing(sqlite3.connect(any_store)) as conn:
            conn.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, payload TEXT)")
            conn.execute("INSERT INTO records VALUES (1, 'keep me')")
            conn.commit()
    with pytest.raises(kel_meta.StoreError, match="table records has the columns"):
        Note.load("x")
    kel_store.close_all()
    if any_store.startswith("postgresql"):
        with psycopg.connect(any_store) as conn:
            assert conn.execute("SELECT payload FROM records").fetchall() == [("keep me",)]
    else:
        with contextlib.closing(sqlite3.connect(any_store)) as conn:
            assert conn.execute("SELECT payload FROM records").fetchall() == [("keep me",)]


# -- SQLite ---------------------------------------------------------------------------


def test_a_new_store_file_is_private_and_in_wal_mode(store):
    Note(name="n").save()
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o600
    with contextlib.closing(sqlite3.connect(store)) as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone() == ("wal",)


def test_a_locked_store_says_so_and_names_itself(store, monkeypatch):
    Note(name="n").save()
    monkeypatch.setenv("KEL_RECORD_STORE_TIMEOUT", "0.2")
    import kel_store

    kel_store.close_all()
    with contextlib.closing(sqlite3.connect(store, isolation_level=None)) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        with pytest.raises(kel_meta.StoreError) as raised:
            Note(name="m").save()
        holder.execute("ROLLBACK")
    message = str(raised.value)
    assert "locked" in message and str(store) in message and "\n" not in message


def test_a_file_that_is_no_store_gives_one_clear_error(store):
    store.write_bytes(b"this is not a database" * 100)
    with pytest.raises(kel_meta.StoreError, match="not an SQLite database"):
        Note.load("x")
    assert store.read_bytes() == b"this is not a database" * 100


# -- PostgreSQL -----------------------------------------------------------------------


def test_postgres_errors_name_host_and_database_never_the_password(postgres_server, monkeypatch):
    import kel_store

    wrong = "wrong-" + postgres_server.password
    cases = [
        (postgres_server.url("postgres", password=wrong), "password authentication failed"),
        (f"postgresql://kel:{postgres_server.password}@127.0.0.1:{_closed_port()}/nowhere", "nowhere"),
        ("postgresql://kel:s3cr3t@127.0.0.1/db?bogus=1", "malformed"),
        ("postgresql://kel:s3cr3t@127.0.0.1:notaport/db", "port"),
        (postgres_server.url("no_such_database"), "no_such_database"),
    ]
    for url, expected in cases:
        monkeypatch.setenv("KEL_RECORD_STORE", url)
        with pytest.raises(kel_meta.StoreError) as raised:
            Note.load("x")
        message = str(raised.value)
        assert expected in message and "127.0.0.1" in message, message
        assert postgres_server.password not in message and "s3cr3t" not in message
        assert "\n" not in message
        kel_store.close_all()


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_postgres_reconnects_after_the_server_drops_the_connection(postgres_store, postgres_server):
    Note(name="n", text="1").save()
    postgres_server.admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()"
                          .replace("current_database()", repr(postgres_store.rsplit("/", 1)[1])))
    with pytest.raises(kel_meta.StoreError):
        Note.load("n")
    assert Note.load("n").text == "1"
