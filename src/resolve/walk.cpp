#include "walk.hpp"

#include <utility>

#include "../core/class_attribute.hpp"
#include "../core/compat.hpp"
#include "../core/names.hpp"
#include "../core/stack_guard.hpp"
#include "composer.hpp"

namespace kel {

namespace {

enum ParserArg { kCls, kSource, kOwnerName, kPrefix, kParserArgs };

PyObject* secret_parser_body(Function* f, PyObject* const* args, PyObject*) noexcept;

}  // namespace

constexpr FunctionDef kSecretParser = {
    "secret_parser",
    "Secrets.secret_parser",
    {"cls", "source", "owner_name", "prefix"},
    {{""}, {""}},
    {"owner_name", "prefix"},
    nullptr,
    "Parse un string with secret id like ${{}}\n\n        Args:\n            source (any): Source to "
    "be parsed, could be dict, list or str\n            owner_name (str): limiting the secret scope "
    "to a specified owner\n            prefix (str): limiting the secret scope with name of a given "
    "prefix\n\n        Returns:\n            amy: with secret parsed\n        ",
    true,
    secret_parser_body};
static_assert(kSecretParser.params.size() == kParserArgs);

// Depth first through dicts and lists, rebuilding each one; texts go to
// `cls.secret_composer`. Every level is reached through `cls.secret_parser`;
// where that is this module's own method, the walk calls itself directly,
// counted against the recursion limit exactly as the call would be.

namespace {

const char kWhere[] = " while expanding secrets";

// How many values the walk visits between two checks for signals: a walk
// that runs no Python code still answers Ctrl-C, as the same loop written in
// Python would.
constexpr unsigned kValuesPerSignalCheck = 4096;

/// What the walk learnt of `cls`: whether `secret_parser` and
/// `secret_composer` are this module's own, and the plain class method that
/// `get_secret_from_id` would bind. Valid while neither the class nor its
/// metaclass changes, which their version tags tell; looked at again
/// otherwise, so that a method replaced during the walk is seen at once.
struct ClassView {
  unsigned class_version = 0;  // 0: not known
  unsigned meta_version = 0;
  bool own_parser = false;
  bool own_composer = false;
  PyObject* plain_lookup = nullptr;  // borrowed from the class's MRO
};

/// What the levels of one walk share.
struct WalkState {
  ThreadGuard& guard;  // the walk stays on the thread that called it
  unsigned values_since_signal_check = 0;
  ClassView view;
};

struct Walk {
  PyObject* cls;
  PyObject* owner_name;
  PyObject* prefix;
  WalkState* state;
};

/// The view of `w.cls`, looked at again only when the class has changed.
/// Runs no Python code.
const ClassView& class_view(const Walk& w) {
  ClassView& view = w.state->view;
  const bool is_type = PyType_Check(w.cls);
  PyTypeObject* type = is_type ? reinterpret_cast<PyTypeObject*>(w.cls) : nullptr;
  if (is_type && view.class_version != 0 && view.class_version == type_version(type) &&
      view.meta_version == type_version(Py_TYPE(w.cls)))
    return view;
  view.own_parser = is_own_class_method(w.cls, names.secret_parser, secret_parser_body);
  view.own_composer = is_own_class_method(w.cls, names.secret_composer, secret_composer_body);
  view.plain_lookup = plain_class_method(w.cls, names.get_secret_from_id);
  // Read after the lookups, which give the types their tags.
  view.class_version = is_type ? type_version(type) : 0;
  view.meta_version = is_type ? type_version(Py_TYPE(w.cls)) : 0;
  if (view.meta_version == 0) view.class_version = 0;
  return view;
}

Ref walk(const Walk& w, PyObject* source);

/// `cls.secret_parser(value, owner_name, prefix)`
Ref walk_value(const Walk& w, PyObject* value) {
  if (class_view(w).own_parser) {
    RecursionGuard level(w.state->guard);
    if (level.enter(kWhere) < 0) return Ref();
    return walk(w, value);
  }
  Ref parser = Ref::steal(PyObject_GetAttr(w.cls, names.secret_parser));
  if (!parser) return Ref();
  PyObject* args[] = {value, w.owner_name, w.prefix};
  return Ref::steal(PyObject_Vectorcall(parser.get(), args, 3, nullptr));
}

/// `cls.secret_composer(text, cls.get_secret_from_id, owner_name, prefix)`
Ref walk_text(const Walk& w, PyObject* text) {
  const ClassView& view = class_view(w);
  if (!view.own_composer) {
    Ref composer = Ref::steal(PyObject_GetAttr(w.cls, names.secret_composer));
    if (!composer) return Ref();
    Ref lookup = Ref::steal(PyObject_GetAttr(w.cls, names.get_secret_from_id));
    if (!lookup) return Ref();
    PyObject* args[] = {text, lookup.get(), w.owner_name, w.prefix};
    return Ref::steal(PyObject_Vectorcall(composer.get(), args, 4, nullptr));
  }
  // An exact str is scanned without running Python code, so a binding with
  // no side effect can wait for the first placeholder.
  PyObject* lookup_method = PyUnicode_CheckExact(text) ? view.plain_lookup : nullptr;
  Ref given;
  if (!lookup_method) {
    given = Ref::steal(PyObject_GetAttr(w.cls, names.get_secret_from_id));
    if (!given) return Ref();
    if (!PyCallable_Check(given.get())) return Ref::borrow(text);
  }
  SecretManager manager = given ? SecretManager::given(given.get())
                                : SecretManager::bound_later(lookup_method, w.cls);
  RecursionGuard level(w.state->guard);
  if (level.enter(kWhere) < 0) return Ref();
  return compose(text, manager, w.owner_name, w.prefix);
}

/// Splits one element of `items()` into key and value as `for k, v in ...`
/// does (unpack_iterable in ceval.c).
int unpack_pair(PyObject* element, Ref& key, Ref& value) {
  if (PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == 2) {
    key = Ref::borrow(PyTuple_GET_ITEM(element, 0));
    value = Ref::borrow(PyTuple_GET_ITEM(element, 1));
    return 0;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(element));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(element)->tp_iter &&
        !PySequence_Check(element)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(element)->tp_name);
    }
    return -1;
  }
  Ref* slots[] = {&key, &value};
  for (int got = 0; got < 2; ++got) {
    *slots[got] = Ref::steal(PyIter_Next(iterator.get()));
    if (!*slots[got]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

Ref walk_dict(const Walk& w, PyObject* source) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return Ref();
  // Through items() and its iterator, so that a dict changed during the walk
  // raises as it would in a for loop.
  Ref items = Ref::steal(PyObject_CallMethodNoArgs(source, names.items));
  if (!items) return Ref();
  Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
  if (!iterator) return Ref();
  while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref key, value;
    if (unpack_pair(element.get(), key, value) < 0) return Ref();
    element = Ref();  // lets the iterator reuse its pair
    Ref walked = walk_value(w, value.get());
    if (!walked || PyDict_SetItem(result.get(), key.get(), walked.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return result;
}

Ref walk_list(const Walk& w, PyObject* source) {
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return Ref();
  if (PyList_CheckExact(source)) {
    // As the list iterator does: the length is read again at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(source, i));
      Ref walked = walk_value(w, item.get());
      if (!walked || PyList_Append(result.get(), walked.get()) < 0) return Ref();
    }
    return result;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(source));
  if (!iterator) return Ref();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref walked = walk_value(w, item.get());
    if (!walked || PyList_Append(result.get(), walked.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return result;
}

enum class Kind { mapping, sequence, text, other, error };

/// `isinstance(source, dict)`, then list, then str, as the interpreter
/// answers them. Where the object's type keeps object's own `__class__`, the
/// answer is its type's, read without running any code.
Kind kind_of(PyObject* source) {
  PyTypeObject* type = Py_TYPE(source);
  // The interpreter's own immutable types keep object's __class__.
  if (type == &PyUnicode_Type) return Kind::text;
  if (type == &PyDict_Type) return Kind::mapping;
  if (type == &PyList_Type) return Kind::sequence;
  if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || type == Py_TYPE(Py_None) ||
      type == &PyTuple_Type || type == &PyBytes_Type)
    return Kind::other;
  static PyObject* const object_class = type_lookup(&PyBaseObject_Type, names.dunder_class);
  if (type->tp_getattro == PyObject_GenericGetAttr && type_lookup(type, names.dunder_class) == object_class) {
    if (PyDict_Check(source)) return Kind::mapping;
    if (PyList_Check(source)) return Kind::sequence;
    if (PyUnicode_Check(source)) return Kind::text;
    return Kind::other;
  }
  const std::pair<PyTypeObject*, Kind> kinds[] = {
      {&PyDict_Type, Kind::mapping}, {&PyList_Type, Kind::sequence}, {&PyUnicode_Type, Kind::text}};
  for (const auto& [base, kind] : kinds) {
    int is = PyObject_IsInstance(source, reinterpret_cast<PyObject*>(base));
    if (is < 0) return Kind::error;
    if (is) return kind;
  }
  return Kind::other;
}

Ref walk(const Walk& w, PyObject* source) {
  if (++w.state->values_since_signal_check >= kValuesPerSignalCheck) {
    w.state->values_since_signal_check = 0;
    if (PyErr_CheckSignals() < 0) return Ref();
  }
  switch (kind_of(source)) {
    case Kind::mapping:
      return walk_dict(w, source);
    case Kind::sequence:
      return walk_list(w, source);
    case Kind::text:
      return walk_text(w, source);
    case Kind::other:
      return Ref::borrow(source);
    case Kind::error:
      break;
  }
  return Ref();
}

PyObject* secret_parser_body(Function*, PyObject* const* args, PyObject*) noexcept {
  // Reached again through overrides at every level: the C stack is checked
  // here too, the recursion count by the call itself.
  WalkState state{this_thread_guard()};
  if (check_c_stack(state.guard, kWhere) < 0) return nullptr;
  const Walk w{args[kCls], args[kOwnerName], args[kPrefix], &state};
  return guarded([&] { return walk(w, args[kSource]).release(); });
}

}  // namespace

}  // namespace kel
