// Everything this module asks of the framework's record library (`kel_meta`,
// `kel_fields`), in one place. Each call is made through the interpreter, so
// whatever the library raises reaches the caller unchanged. This header only
// declares and includes nothing above the foundation, so that every feature
// may include it from the top folder.
//
// - The metaclass of `VirtualWorker` makes the class: `__prepare__(name, bases)`
//   when present, then `meta(name, bases, namespace)`
//   (core/class_statement.cpp).
// - `StringField()`, `StringField(default=".")`, `BooleanField(default=False)`:
//   field declarations stored as class attributes (record/secrets_class.cpp).
// - The fields `owner_name` and `name` are inherited from `VirtualWorker`.
#pragma once

#include "../core/ref.hpp"

namespace kel {

/// `super(klass, self).__init__(**kwargs)`; the result is discarded.
int record_base_init(PyObject* klass, PyObject* self, PyObject* kwargs);

/// `cls.load(record_id)`: the record, or a value that tests false.
Ref record_load(PyObject* cls, PyObject* record_id);

/// `record.save()`; the result is discarded.
int record_save(PyObject* record);

/// A field of a record: `record.<field>`.
Ref record_field(PyObject* record, PyObject* field);

/// `record.<field> = value`, through the field and the record base.
int record_set_field(PyObject* record, PyObject* field, PyObject* value);

}  // namespace kel
