"""Records that persist in a record store: the base class ``VirtualWorker``.

A subclass declares its fields with ``kel_fields``; it inherits ``owner_name``
and ``name``. Every record of a class is one row of the table ``records`` in
the store named by the environment variable ``KEL_RECORD_STORE``, read at
every operation: an SQLite file (default: ``$XDG_DATA_HOME/kel/records.sqlite3``,
with ``~/.local/share`` when ``XDG_DATA_HOME`` is unset), or a PostgreSQL
database given as ``postgresql://user:password@host:port/database`` (see
``kel_store``). A record's ``name`` is its id within its class; the class's
``__record_kind__`` (by default its ``__name__``) tells the classes apart.

    with transaction():      # several saves that commit together, or not at all
        a.save()
        b.save()
"""

import collections
import contextlib
import functools
import json
import types

import kel_store
from kel_fields import Field, StringField
from kel_store import StoreError

__all__ = ["RecordMeta", "StoreError", "VirtualWorker", "put_row", "rows", "store_path", "transaction"]

STORE_VARIABLE = kel_store.STORE_VARIABLE


def store_path():
    """Where the records are kept: ``KEL_RECORD_STORE``, or the default SQLite file."""
    return kel_store.store_location()


@contextlib.contextmanager
def transaction():
    """Saves and deletes in the block commit together when it ends normally,
    and are all rolled back when it raises. Blocks nest: an inner block joins
    the outer transaction. Other threads of the process wait for the block to
    end; other processes writing through a transaction wait too, so that a
    read followed by a write in the block loses no concurrent update."""
    store = kel_store.current()
    with store.lock:
        if store.depth:
            store.depth += 1
            try:
                yield store
            finally:
                store.depth -= 1
            return
        store.run(store.begin)
        store.depth = 1
        try:
            yield store
        except BaseException:
            store.depth = 0
            try:
                store.run(store.rollback)
            except StoreError:
                pass  # the block's own exception says more
            raise
        store.depth = 0
        store.run(store.commit)


@functools.lru_cache(maxsize=1024)
def _decoded(cls, text):
    """The field values that `text` (a stored row) gives a record of `cls`,
    checked by the fields. Every load reads its row anew; only the decoding
    of a row text seen before is remembered, by the text itself, so a change
    in the store is never hidden. The texts hold tokens, never clear values."""
    known = cls.__record_fields__
    values = []
    for key, value in json.loads(text).items():
        field = known.get(key)
        if field is None or value is None:
            continue
        field.check(cls.__new__(cls), value)
        values.append((key, value))
    return tuple(values)


def rows():
    """Every stored record of every class, as (kind, name, fields), the
    fields a dict as stored: for tools that handle records of classes they
    do not know (backups, key rotation)."""
    return [(kind, name, json.loads(fields)) for kind, name, fields in kel_store.current().fetch_rows()]


def put_row(kind, name, fields):
    """Stores one record as `rows` gives it, replacing the stored one."""
    kel_store.current().upsert(kind, name, json.dumps(fields))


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

    def __setattr__(self, name, value):
        field = type(self).__record_fields__.get(name)
        if field is None:
            object.__setattr__(self, name, value)
        else:
            field.store(self, value)

    def __delattr__(self, name):
        if name in type(self).__record_fields__:
            self.__dict__.pop(name, None)
        else:
            object.__delattr__(self, name)

    def __repr__(self):
        return f"<{type(self).__name__} name={self.name!r} owner_name={self.owner_name!r}>"

    def _stored_fields(self):
        return {key: self.__dict__.get(key) for key in type(self).__record_fields__}

    def save(self):
        """Stores the record, replacing the stored one of the same name."""
        if not self.name:
            raise ValueError(f"cannot save a {type(self).__name__} record without a name")
        fields = json.dumps(self._stored_fields())
        kel_store.current().upsert(type(self).__record_kind__, self.name, fields)

    def delete(self):
        """Removes the stored record of this name; nothing happens when there is none."""
        kel_store.current().remove(type(self).__record_kind__, self.name)

    @classmethod
    def _from_stored(cls, fields):
        record = cls.__new__(cls)
        record.__dict__.update(_decoded(cls, fields))
        return record

    @classmethod
    def load(cls, record_id):
        """The stored record whose name is ``record_id``, or None. Read anew
        from the store at every call."""
        row = kel_store.current().fetch_one(cls.__record_kind__, record_id)
        if row is None:
            return None
        record = cls.__new__(cls)
        record.__dict__.update(_decoded(cls, row[0]))
        return record

    @classmethod
    def all(cls):
        """Every stored record of this class, by name."""
        rows = kel_store.current().fetch_all(cls.__record_kind__)
        return [cls._from_stored(fields) for (fields,) in rows]
