"""Records that persist in SQLite: the base class ``VirtualWorker``.

A subclass declares its fields with ``kel_fields``; it inherits ``owner_name``
and ``name``. Every record of a class is one row of the table ``records`` in
the database named by the environment variable ``KEL_RECORD_STORE``, read at
every operation (default: ``$XDG_DATA_HOME/kel/records.sqlite3``, with
``~/.local/share`` when ``XDG_DATA_HOME`` is unset). A record's ``name`` is
its id within its class; the class's ``__record_kind__`` (by default its
``__name__``) tells the classes apart.

    with transaction():      # several saves that commit together, or not at all
        a.save()
        b.save()
"""

import collections
import contextlib
import json
import os
import sqlite3
import threading
import types

from kel_fields import Field, StringField

__all__ = ["RecordMeta", "VirtualWorker", "store_path", "transaction"]

STORE_VARIABLE = "KEL_RECORD_STORE"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
    kind   TEXT NOT NULL,
    name   TEXT NOT NULL,
    fields TEXT NOT NULL,
    PRIMARY KEY (kind, name)
)
"""

_state = threading.local()


def store_path():
    """The path of the record database, from ``KEL_RECORD_STORE`` or the default."""
    path = os.environ.get(STORE_VARIABLE)
    if path:
        return path
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share"
    )
    return os.path.join(data_home, "kel", "records.sqlite3")


def _connect():
    path = store_path()
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    conn = sqlite3.connect(path, timeout=30, isolation_level=None)
    try:
        conn.execute(_SCHEMA)
    except BaseException:
        conn.close()
        raise
    return conn


@contextlib.contextmanager
def transaction():
    """Saves and deletes in the block commit together when it ends normally,
    and are all rolled back when it raises. Blocks nest: an inner block joins
    the outer transaction. Yields the connection."""
    conn = getattr(_state, "conn", None)
    if conn is not None:
        yield conn
        return
    conn = _connect()
    try:
        conn.execute("BEGIN IMMEDIATE")
        _state.conn = conn
        try:
            yield conn
        except BaseException:
            conn.execute("ROLLBACK")
            raise
        finally:
            _state.conn = None
        conn.execute("COMMIT")
    finally:
        conn.close()


@contextlib.contextmanager
def _reading():
    conn = getattr(_state, "conn", None)
    if conn is not None:
        yield conn
        return
    conn = _connect()
    try:
        yield conn
    finally:
        conn.close()


class RecordMeta(type):
    """Collects the field declarations of a record class, inherited ones first."""

    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        return collections.OrderedDict()

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, dict(namespace), **kwargs)
        fields = {}
        for klass in reversed(cls.__mro__):
            for key, value in vars(klass).items():
                if isinstance(value, Field):
                    fields[key] = value
        cls.__record_fields__ = types.MappingProxyType(fields)
        if "__record_kind__" not in namespace:
            cls.__record_kind__ = name
        return cls


class VirtualWorker(metaclass=RecordMeta):
    """Base of every record: the fields ``owner_name`` and ``name``, ``save``,
    ``load``, ``delete`` and ``all``."""

    owner_name = StringField()
    name = StringField()

    def __init__(self, **kwargs):
        fields = type(self).__record_fields__
        for key in kwargs:
            if key not in fields:
                raise TypeError(
                    f"{type(self).__name__}() got an unexpected keyword argument {key!r}"
                )
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        return f"<{type(self).__name__} name={self.name!r} owner_name={self.owner_name!r}>"

    def _stored_fields(self):
        return {key: self.__dict__.get(key) for key in type(self).__record_fields__}

    def save(self):
        """Stores the record, replacing the stored one of the same name."""
        if not self.name:
            raise ValueError(f"cannot save a {type(self).__name__} record without a name")
        fields = json.dumps(self._stored_fields())
        with transaction() as conn:
            conn.execute(
                "INSERT OR REPLACE INTO records (kind, name, fields) VALUES (?, ?, ?)",
                (type(self).__record_kind__, self.name, fields),
            )

    def delete(self):
        """Removes the stored record of this name; nothing happens when there is none."""
        with transaction() as conn:
            conn.execute(
                "DELETE FROM records WHERE kind = ? AND name = ?",
                (type(self).__record_kind__, self.name),
            )

    @classmethod
    def _from_stored(cls, fields):
        record = cls.__new__(cls)
        known = cls.__record_fields__
        for key, value in json.loads(fields).items():
            if key in known:
                setattr(record, key, value)
        return record

    @classmethod
    def load(cls, record_id):
        """The stored record whose name is ``record_id``, or None."""
        with _reading() as conn:
            row = conn.execute(
                "SELECT fields FROM records WHERE kind = ? AND name = ?",
                (cls.__record_kind__, record_id),
            ).fetchone()
        return None if row is None else cls._from_stored(row[0])

    @classmethod
    def all(cls):
        """Every stored record of this class, by name."""
        with _reading() as conn:
            rows = conn.execute(
                "SELECT fields FROM records WHERE kind = ? ORDER BY name",
                (cls.__record_kind__,),
            ).fetchall()
        return [cls._from_stored(fields) for (fields,) in rows]
