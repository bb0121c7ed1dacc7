#include "composer.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "../core/compat.hpp"
#include "../core/names.hpp"

namespace kel {

enum ComposerArg { kCls, kRawString, kSecretManager, kOwnerName, kPrefix, kComposerArgs };

constexpr FunctionDef kSecretComposer = {
    "secret_composer",
    "Secrets.secret_composer",
    {"cls", "raw_string", "secret_manager", "owner_name", "prefix"},
    {{nullptr}, {""}, {""}},
    {"raw_string", "owner_name", "prefix", "return"},
    nullptr,
    "String level secret parser\n\n        Args:\n            raw_string (str): String to be "
    "parsed\n            secret_manager: Callable to get the secret value\n            owner_name "
    "(str): limiting the secret scope to a specified owner\n            prefix (str): limiting the "
    "secret scope with name of a given prefix\n\n        Returns:\n            str: secret id "
    "replaced by secret value in the string\n        ",
    true,
    secret_composer_body};
static_assert(kSecretComposer.params.size() == kComposerArgs);

// A placeholder is "${{", then the id, then the first "}}" before the next
// "${{". Exact str texts are scanned in place and written once into the
// result; anything else goes through its own split method step by step.
// Both give the same texts, the same manager calls in the same order, and
// the same errors at the same points.

PyObject* SecretManager::get() {
  if (manager_) return manager_;
  PyObject* method = class_method_.get();
  made_ = Ref::steal(Py_TYPE(method)->tp_descr_get(method, nullptr, cls_));
  manager_ = made_.get();
  return manager_;
}

namespace {

const char kOpener[] = "${{";
const char kCloser[] = "}}";
constexpr Py_ssize_t kOpenerLength = sizeof kOpener - 1;
constexpr Py_ssize_t kCloserLength = sizeof kCloser - 1;

/// Index of the first `marker` (ASCII) in s[from, end), or -1. On one-byte
/// texts the scan for its first character runs as memchr.
template <typename Char, size_t N>
Py_ssize_t find_marker(const Char* s, Py_ssize_t from, Py_ssize_t end, const char (&marker)[N]) {
  constexpr Py_ssize_t length = N - 1;
  for (Py_ssize_t i = from; i + length <= end; ++i) {
    if constexpr (sizeof(Char) == 1) {
      const void* hit = std::memchr(s + i, marker[0], static_cast<size_t>(end - length + 1 - i));
      if (!hit) return -1;
      i = static_cast<const Char*>(hit) - s;
    } else if (s[i] != static_cast<Char>(marker[0])) {
      continue;
    }
    Py_ssize_t k = 1;
    while (k < length && s[i + k] == static_cast<Char>(marker[k])) ++k;
    if (k == length) return i;
  }
  return -1;
}

/// Owns a PyUnicodeWriter until it is finished.
class Writer {
 public:
  explicit Writer(Py_ssize_t expected) : w_(PyUnicodeWriter_Create(expected)) {}
  ~Writer() { PyUnicodeWriter_Discard(w_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool ok() const { return w_ != nullptr; }
  bool substring(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    return start == end || PyUnicodeWriter_WriteSubstring(w_, s, start, end) == 0;
  }
  bool text(PyObject* s) { return PyUnicodeWriter_WriteStr(w_, s) == 0; }
  Ref finish() {
    PyUnicodeWriter* w = w_;
    w_ = nullptr;
    return Ref::steal(PyUnicodeWriter_Finish(w));
  }

 private:
  PyUnicodeWriter* w_;
};

/// `manager(part.strip(), owner_name, prefix)` for the id in s[start, end).
template <typename Char>
Ref look_up(PyObject* raw, const Char* s, Py_ssize_t start, Py_ssize_t end, SecretManager& manager,
            PyObject* owner_name, PyObject* prefix) {
  while (start < end && Py_UNICODE_ISSPACE(s[start])) ++start;
  while (end > start && Py_UNICODE_ISSPACE(s[end - 1])) --end;
  Ref id = Ref::steal(PyUnicode_Substring(raw, start, end));
  if (!id) return Ref();
  PyObject* callable = manager.get();
  if (!callable) return Ref();
  PyObject* args[] = {id.get(), owner_name, prefix};
  return Ref::steal(PyObject_Vectorcall(callable, args, 3, nullptr));
}

/// Remembers the first rendered piece that is not a text: the final join
/// refuses it, once every placeholder has been looked up.
struct NonText {
  Py_ssize_t index = -1;
  Ref piece;
  Ref raise() const {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", index,
                 Py_TYPE(piece.get())->tp_name);
    return Ref();
  }
};

template <typename Char>
Ref compose_exact(PyObject* raw, const Char* s, Py_ssize_t n, SecretManager& manager,
                  PyObject* owner_name, PyObject* prefix) {
  Py_ssize_t opener = find_marker(s, 0, n, kOpener);
  if (opener < 0) return Ref::borrow(raw);
  Writer out(n);
  if (!out.ok() || !out.substring(raw, 0, opener)) return Ref();
  NonText non_text;
  for (Py_ssize_t index = 1; opener >= 0; ++index) {
    const Py_ssize_t start = opener + kOpenerLength;
    const Py_ssize_t next = find_marker(s, start, n, kOpener);
    const Py_ssize_t end = next < 0 ? n : next;
    const Py_ssize_t closer = find_marker(s, start, end, kCloser);
    const Py_ssize_t opener_at = opener;
    opener = next;
    if (closer < 0) {  // no placeholder: the opener and its text stay as they were
      if (non_text.index < 0 && !out.substring(raw, opener_at, end)) return Ref();
      continue;
    }
    Ref value = look_up(raw, s, start, closer, manager, owner_name, prefix);
    if (!value) return Ref();
    if (PyUnicode_CheckExact(value.get())) {  // value + rest, written in place
      if (non_text.index < 0 && (!out.text(value.get()) || !out.substring(raw, closer + kCloserLength, end)))
        return Ref();
      continue;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(raw, closer + kCloserLength, end));
    if (!rest) return Ref();
    Ref rendered = Ref::steal(PyNumber_Add(value.get(), rest.get()));
    if (!rendered) return Ref();
    if (non_text.index >= 0) continue;  // the result is refused anyway; keep looking up
    if (PyUnicode_Check(rendered.get())) {
      if (!out.text(rendered.get())) return Ref();
    } else {
      non_text.index = index;
      non_text.piece = std::move(rendered);
    }
  }
  if (non_text.index >= 0) return non_text.raise();
  return out.finish();
}

/// The same steps through the text's own methods, for str subclasses and any
/// other object, exactly as they read in Python:
///
///   p0 = [segment.split("}}") for segment in raw.split("${{")]
///   p2 = [render(parts) for parts in p0[1:]]     # looks up closed segments
///   return "".join(["}}".join(p0[0])] + p2)
///
/// `split` may answer anything (a tuple, a generator, a list it changes
/// later), so every parts object is held and only read through the abstract
/// protocols, and the table lives in C++ where no callback can reach it.
Ref compose_generic(PyObject* raw, SecretManager& manager, PyObject* owner_name, PyObject* prefix) {
  Ref opener = Ref::steal(PyUnicode_FromString(kOpener));
  Ref closer = Ref::steal(PyUnicode_FromString(kCloser));
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref one = Ref::steal(PyLong_FromLong(1));
  Ref after_first = one ? Ref::steal(PySlice_New(one.get(), nullptr, nullptr)) : Ref();  // [1:]
  if (!opener || !closer || !zero || !after_first) return Ref();
  Ref segments = Ref::steal(PyObject_CallMethodOneArg(raw, names.split, opener.get()));
  if (!segments) return Ref();
  Ref iterator = Ref::steal(PyObject_GetIter(segments.get()));
  if (!iterator) return Ref();
  std::vector<Ref> table;  // p0
  while (Ref segment = Ref::steal(PyIter_Next(iterator.get()))) {
    table.push_back(Ref::steal(PyObject_CallMethodOneArg(segment.get(), names.split, closer.get())));
    if (!table.back()) return Ref();
  }
  if (PyErr_Occurred()) return Ref();

  std::vector<Ref> pieces(1);  // the head, filled last, then p2
  for (std::size_t i = 1; i < table.size(); ++i) {
    PyObject* parts = table[i].get();
    const Py_ssize_t count = PyObject_Size(parts);
    if (count < 0) return Ref();
    Ref first = Ref::steal(PyObject_GetItem(parts, zero.get()));
    if (!first) return Ref();
    Ref rendered;
    if (count < 2) {  // "${{" + parts[0]
      rendered = Ref::steal(PyNumber_Add(opener.get(), first.get()));
    } else {  // manager(parts[0].strip(), ...) + "}}".join(parts[1:])
      Ref id = Ref::steal(PyObject_CallMethodNoArgs(first.get(), names.strip));
      if (!id) return Ref();
      PyObject* callable = manager.get();
      if (!callable) return Ref();
      PyObject* args[] = {id.get(), owner_name, prefix};
      Ref value = Ref::steal(PyObject_Vectorcall(callable, args, 3, nullptr));
      if (!value) return Ref();
      Ref rest_parts = Ref::steal(PyObject_GetItem(parts, after_first.get()));
      if (!rest_parts) return Ref();
      Ref rest = Ref::steal(PyUnicode_Join(closer.get(), rest_parts.get()));
      if (!rest) return Ref();
      rendered = Ref::steal(PyNumber_Add(value.get(), rest.get()));
    }
    if (!rendered) return Ref();
    pieces.push_back(std::move(rendered));
  }
  if (table.empty()) {  // p0[0] of an empty list
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return Ref();
  }
  pieces[0] = Ref::steal(PyUnicode_Join(closer.get(), table[0].get()));
  if (!pieces[0]) return Ref();
  // The join runs no Python code: a list of our own is safe to hand it.
  Ref joined = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
  if (!joined) return Ref();
  for (std::size_t i = 0; i < pieces.size(); ++i)
    PyList_SET_ITEM(joined.get(), static_cast<Py_ssize_t>(i), pieces[i].release());
  return Ref::steal(PyUnicode_Join(names.empty, joined.get()));
}

}  // namespace

Ref compose(PyObject* raw, SecretManager& manager, PyObject* owner_name, PyObject* prefix) {
  if (!PyUnicode_CheckExact(raw)) return compose_generic(raw, manager, owner_name, prefix);
  if (unicode_ready(raw) < 0) return Ref();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(raw);
  const void* data = PyUnicode_DATA(raw);
  switch (PyUnicode_KIND(raw)) {
    case PyUnicode_1BYTE_KIND:
      return compose_exact(raw, static_cast<const Py_UCS1*>(data), n, manager, owner_name, prefix);
    case PyUnicode_2BYTE_KIND:
      return compose_exact(raw, static_cast<const Py_UCS2*>(data), n, manager, owner_name, prefix);
    default:
      return compose_exact(raw, static_cast<const Py_UCS4*>(data), n, manager, owner_name, prefix);
  }
}

PyObject* secret_composer_body(Function*, PyObject* const* args, PyObject*) noexcept {
  PyObject* raw_string = args[kRawString];
  PyObject* secret_manager = args[kSecretManager];
  if (!PyCallable_Check(secret_manager)) return Ref::borrow(raw_string).release();
  return guarded([&]() -> PyObject* {  // the generic path keeps its table in std::vector
    SecretManager manager = SecretManager::given(secret_manager);
    return compose(raw_string, manager, args[kOwnerName], args[kPrefix]).release();
  });
}

}  // namespace kel
