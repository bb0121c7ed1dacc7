"""Where records are kept: an SQLite file on one machine, or a PostgreSQL
database shared by many hosts, chosen by ``KEL_RECORD_STORE`` at every
operation.

Each store keeps one open connection per process: it is made at the first
operation, reused for every later one (with its prepared statements), and
never used again after a ``fork`` (the child makes its own). Operations from
several threads take turns on it; a transaction holds it until it ends. Every
``load`` reads the database anew: the connection is not a cache of records.

Errors of the store come out as ``StoreError``: one line that names the
store (a file, or a host and a database, never a password).
"""

import atexit
import os
import re
import threading

__all__ = ["StoreError", "current", "describe", "store_location"]

STORE_VARIABLE = "KEL_RECORD_STORE"
TIMEOUT_VARIABLE = "KEL_RECORD_STORE_TIMEOUT"
DEFAULT_TIMEOUT = 10.0  # seconds to wait for a lock, or to connect

COLUMNS = ("kind", "name", "fields")
SCHEMA = ("CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, name TEXT NOT NULL, "
          "fields TEXT NOT NULL, PRIMARY KEY (kind, name))")


class StoreError(Exception):
    """The record store cannot do what was asked; the message names it."""


def store_location():
    """What ``KEL_RECORD_STORE`` names, or the default SQLite file."""
    location = os.environ.get(STORE_VARIABLE)
    if location:
        return location
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "kel", "records.sqlite3")


def is_url(location):
    return location.startswith(("postgresql://", "postgres://"))


def describe(location):
    """The store as a message may name it: a path, or a URL without its password."""
    if not is_url(location):
        return location
    return re.sub(r"^(postgres(?:ql)?://)([^@/]*)@", lambda m: m.group(1) + _user_only(m.group(2)) + "@", location)


def _user_only(credentials):
    return credentials.split(":", 1)[0]


def timeout():
    try:
        return float(os.environ.get(TIMEOUT_VARIABLE, DEFAULT_TIMEOUT))
    except ValueError:
        raise StoreError(f"{TIMEOUT_VARIABLE} must be a number of seconds") from None


# -- the connection of this process, per store --------------------------------------

_stores = {}
_stores_lock = threading.Lock()
_pid = os.getpid()
_inherited = []  # connections of a parent process: never used, never closed here


def _after_fork_in_child():
    global _pid, _stores_lock
    _pid = os.getpid()
    _stores_lock = threading.Lock()  # another thread may have held it at the fork
    _inherited.extend(_stores.values())
    _stores.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def current():
    """The store that ``KEL_RECORD_STORE`` names now, connected."""
    location = os.environ.get(STORE_VARIABLE) or store_location()
    if os.getpid() != _pid:  # forked without the hook (os.fork from C)
        _after_fork_in_child()
    store = _stores.get(location)
    if store is None:
        with _stores_lock:
            store = _stores.get(location)
            if store is None:
                store = (PostgresStore if is_url(location) else SQLiteStore)(location)
                _stores[location] = store
    return store


def close_all():
    """Closes every connection of this process (tests, and before exit)."""
    with _stores_lock:
        stores = list(_stores.values())
        _stores.clear()
    for store in stores:
        store.close()


atexit.register(close_all)


class _Store:
    """One connection, shared by the threads of this process in turn."""

    def __init__(self, location):
        self.location = location
        self.name = describe(location)
        self.lock = threading.RLock()
        self.conn = None
        self.depth = 0  # nesting of transaction() in the thread that holds the lock

    def close(self):
        with self.lock:
            if self.conn is not None:
                conn, self.conn = self.conn, None
                conn.close()

    def connection(self):
        if self.conn is None:
            self.conn = self.connect()
        return self.conn

    # The statements, written once with "?" for a parameter; each store
    # class gets them in its driver's own style.
    SQL = {
        "one": "SELECT fields FROM records WHERE kind = ? AND name = ?",
        "all": "SELECT fields FROM records WHERE kind = ? ORDER BY name",
        "rows": "SELECT kind, name, fields FROM records ORDER BY kind, name",
        "upsert": "INSERT INTO records (kind, name, fields) VALUES (?, ?, ?) "
                  "ON CONFLICT (kind, name) DO UPDATE SET fields = excluded.fields",
        "remove": "DELETE FROM records WHERE kind = ? AND name = ?",
    }
    PARAMETER = "?"

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.sql = {key: text.replace("?", cls.PARAMETER) for key, text in _Store.SQL.items()}

    def fetch_one(self, kind, name):
        raise NotImplementedError

    def fetch_all(self, kind):
        return self.run(lambda conn: conn.execute(self.sql["all"], (kind,)).fetchall())

    def fetch_rows(self):
        return self.run(lambda conn: conn.execute(self.sql["rows"]).fetchall())

    def upsert(self, kind, name, fields):
        self.run(lambda conn: conn.execute(self.sql["upsert"], (kind, name, fields)))

    def remove(self, kind, name):
        self.run(lambda conn: conn.execute(self.sql["remove"], (kind, name)))


# -- SQLite --------------------------------------------------------------------------


class SQLiteStore(_Store):
    cursor = None

    def close(self):
        with self.lock:
            self.cursor = None
            super().close()

    def connect(self):
        import sqlite3

        directory = os.path.dirname(self.location)
        try:
            if directory:
                os.makedirs(directory, exist_ok=True)
            try:  # a new store is readable by its owner only
                os.close(os.open(self.location, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            except FileExistsError:
                pass
            conn = sqlite3.connect(self.location, timeout=timeout(), isolation_level=None,
                                   check_same_thread=False, cached_statements=64)
        except (OSError, sqlite3.Error) as error:
            raise self.error(error) from None
        try:
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute(SCHEMA)
            columns = tuple(row[1] for row in conn.execute("PRAGMA table_info(records)"))
        except sqlite3.Error as error:
            conn.close()
            raise self.error(error) from None
        if columns != COLUMNS:
            conn.close()
            raise StoreError(f"record store {self.name}: table records has the columns {columns}, "
                             f"not {COLUMNS}")
        return conn

    def error(self, error):
        import sqlite3

        text = str(error)
        if isinstance(error, sqlite3.OperationalError) and "locked" in text:
            return StoreError(f"record store {self.name} is locked by another process "
                              f"(waited {timeout():g} s; {TIMEOUT_VARIABLE} sets how long)")
        if isinstance(error, sqlite3.OperationalError) and "readonly" in text:
            return StoreError(f"record store {self.name} is read-only")
        if isinstance(error, sqlite3.DatabaseError) and "not a database" in text:
            return StoreError(f"record store {self.name} is not an SQLite database (or is corrupt)")
        return StoreError(f"record store {self.name}: {text}")

    def run(self, operation):
        import sqlite3

        with self.lock:
            try:
                return operation(self.connection())
            except sqlite3.Error as error:
                raise self.error(error) from None

    def begin(self, conn):
        conn.execute("BEGIN IMMEDIATE")  # writers queue at the start, readers go on

    def commit(self, conn):
        conn.execute("COMMIT")

    def rollback(self, conn):
        conn.execute("ROLLBACK")

    def fetch_one(self, kind, name):
        import sqlite3

        with self.lock:  # the hot path of every lookup: run() written out
            try:
                if self.cursor is None:
                    self.cursor = self.connection().cursor()
                # fetchall ends the statement, so that no read stays open between lookups
                rows = self.cursor.execute(self.sql["one"], (kind, name)).fetchall()
            except sqlite3.Error as error:
                raise self.error(error) from None
        return rows[0] if rows else None



# -- PostgreSQL ----------------------------------------------------------------------


class PostgresStore(_Store):
    PARAMETER = "%s"

    def __init__(self, location):
        super().__init__(location)
        self.name = self.describe_target(location)

    @staticmethod
    def describe_target(location):
        """host:port/database, and the user, as messages may show them."""
        try:
            from psycopg.conninfo import conninfo_to_dict

            info = conninfo_to_dict(location)
        except Exception:
            return describe(location)
        host = info.get("host") or "localhost"
        port = info.get("port") or "5432"
        user = info.get("user")
        return f"postgresql://{user + '@' if user else ''}{host}:{port}/{info.get('dbname') or ''}"

    def connect(self):
        try:
            import psycopg
        except ImportError:
            raise StoreError(f"record store {self.name} needs psycopg (pip install 'psycopg[binary]')") from None
        try:
            from psycopg.conninfo import conninfo_to_dict

            info = conninfo_to_dict(self.location)
        except Exception:
            raise StoreError(f"the record store URL {describe(self.location)} is malformed") from None
        info.setdefault("connect_timeout", str(max(1, int(timeout()))))
        try:
            conn = psycopg.connect(**info, autocommit=True)
        except psycopg.Error as error:
            raise self.error(error, info.get("password")) from None
        try:
            with conn.transaction():
                # One creator at a time: concurrent CREATE TABLE IF NOT EXISTS may collide.
                conn.execute("SELECT pg_advisory_xact_lock(7411350)")
                conn.execute(SCHEMA)
            columns = tuple(row[0] for row in conn.execute(
                "SELECT column_name FROM information_schema.columns "
                "WHERE table_name = 'records' AND table_schema = current_schema() ORDER BY ordinal_position"))
        except psycopg.Error as error:
            conn.close()
            raise self.error(error, info.get("password")) from None
        if columns != COLUMNS:
            conn.close()
            raise StoreError(f"record store {self.name}: table records has the columns {columns}, "
                             f"not {COLUMNS}")
        return conn

    def error(self, error, password=None):
        text = " ".join(str(error).split())
        if password:
            text = text.replace(password, "***")
        return StoreError(f"record store {self.name}: {text}")

    def run(self, operation):
        import psycopg

        with self.lock:
            try:
                conn = self.connection()
                return operation(conn)
            except psycopg.OperationalError as error:
                if self.depth == 0 and self.conn is not None and self.conn.closed:
                    self.conn = None  # the server went away: the next operation reconnects
                raise self.error(error) from None
            except psycopg.Error as error:
                raise self.error(error) from None

    def begin(self, conn):
        conn.execute("BEGIN")
        # Writers that read before they write (rotate, import) queue here, so
        # that no concurrent save is lost; readers are not held up.
        conn.execute("LOCK TABLE records IN SHARE ROW EXCLUSIVE MODE")

    def commit(self, conn):
        conn.execute("COMMIT")

    def rollback(self, conn):
        conn.execute("ROLLBACK")

    def fetch_one(self, kind, name):
        return self.run(lambda conn: conn.execute(self.sql["one"], (kind, name)).fetchone())
