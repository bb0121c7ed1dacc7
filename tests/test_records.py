"""The stand-in record library: typed fields and records kept in SQLite."""

import contextlib
import sqlite3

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


def test_save_and_load_round_trip(store):
    Note(name="a.b", owner_name="me", text="hello", pinned=True).save()
    loaded = Note.load("a.b")
    assert (loaded.name, loaded.owner_name, loaded.text, loaded.pinned, loaded.folder) == (
        "a.b", "me", "hello", True, ".")
    assert Note.load("missing") is None
    Note(name="a.b", text="replaced").save()
    assert Note.load("a.b").text == "replaced"
    assert Note.load("a.b").owner_name is None
    assert [n.name for n in Note.all()] == ["a.b"]


def test_classes_keep_separate_records(store):
    class Other(VirtualWorker):
        pass

    Note(name="same", text="note").save()
    assert Other.load("same") is None
    Other(name="same").save()
    assert Note.load("same").text == "note"


def test_record_without_a_name_is_refused(store):
    with pytest.raises(ValueError, match="without a name"):
        Note(text="x").save()
    assert not store.exists() or Note.all() == []


def test_transaction_rolls_back_every_save(store):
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
