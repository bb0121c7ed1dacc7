"""Field declarations for records: typed descriptors.

A field keeps its value in the record's ``__dict__`` under the field's name,
so that reading a set field is a plain attribute read. ``None`` is always
accepted and means *unset*: it leaves the ``__dict__``, and reading an unset
field gives the field's default. Any other value must have the field's type,
or the assignment raises ``TypeError`` naming the field: the record class
checks assignments through ``Field.store`` (see ``kel_meta.VirtualWorker``).
"""

__all__ = ["Field", "StringField", "BooleanField"]


class Field:
    """A typed record field. Subclasses set ``value_type``."""

    value_type = object

    def __init__(self, *, default=None):
        if default is not None and not isinstance(default, self.value_type):
            raise TypeError(
                f"{type(self).__name__} default must be {self.value_type.__name__} or None, "
                f"not {type(default).__name__}"
            )
        self.default = default
        self.name = None

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, record, owner=None):
        # Reached only when the record holds no value: the default.
        return self if record is None else self.default

    def check(self, record, value):
        if value is not None and not isinstance(value, self.value_type):
            raise TypeError(
                f"field {self.name!r} of {type(record).__name__} must be "
                f"{self.value_type.__name__} or None, not {type(value).__name__}"
            )

    def store(self, record, value):
        """Assigns `value` to the field of `record`, checked; None unsets it."""
        self.check(record, value)
        if value is None:
            record.__dict__.pop(self.name, None)
        else:
            record.__dict__[self.name] = value

    def __repr__(self):
        return f"{type(self).__name__}(default={self.default!r})"


class StringField(Field):
    """A text field."""

    value_type = str


class BooleanField(Field):
    """A true-or-false field."""

    value_type = bool
