// Texts the module uses as attribute names, keys and constants, interned once
// at import. They live as long as the process: the module is initialised once.
#pragma once

#include "python.hpp"

namespace kel {

// An X-macro: each entry pairs a field of InternedNames with its text. The same list is expanded
// once to declare the fields and once in intern_names to create them, so the declarations and the
// interning cannot drift apart. Adding a name takes only a new line here. Field names differ from
// their texts where the text is not a valid C++ identifier or is a keyword, as with `default_`,
// `cryptography_fernet` and `run_secrets_dir`. Every line but the last ends in a backslash, since
// the whole list is one macro definition.
#define KEL_INTERNED_NAMES(X)                      \
  X(dunder_builtins, "__builtins__")               \
  X(dunder_cached, "__cached__")                   \
  X(dunder_class, "__class__")                     \
  X(dunder_doc, "__doc__")                         \
  X(dunder_enter, "__enter__")                     \
  X(dunder_exit, "__exit__")                       \
  X(dunder_func, "__func__")                       \
  X(dunder_getitem, "__getitem__")                 \
  X(dunder_import, "__import__")                   \
  X(dunder_init, "__init__")                       \
  X(dunder_module, "__module__")                   \
  X(dunder_mro_entries, "__mro_entries__")         \
  X(dunder_name, "__name__")                       \
  X(dunder_orig_bases, "__orig_bases__")           \
  X(dunder_package, "__package__")                 \
  X(dunder_prepare, "__prepare__")                 \
  X(dunder_qualname, "__qualname__")               \
  X(BooleanField, "BooleanField")                  \
  X(Fernet, "Fernet")                              \
  X(MultiFernet, "MultiFernet")                    \
  X(Path, "Path")                                  \
  X(Secrets, "Secrets")                            \
  X(StringField, "StringField")                    \
  X(VirtualWorker, "VirtualWorker")                \
  X(ascii, "ascii")                                \
  X(classmethod, "classmethod")                    \
  X(closefd, "closefd")                            \
  X(cryptography_fernet, "cryptography.fernet")    \
  X(decode, "decode")                              \
  X(decrypt, "decrypt")                            \
  X(default_, "default")                           \
  X(empty, "")                                     \
  X(encode, "encode")                              \
  X(encrypt, "encrypt")                            \
  X(encrypted_secret, "encrypted_secret")          \
  X(environ, "environ")                            \
  X(exist_ok, "exist_ok")                          \
  X(exists, "exists")                              \
  X(file_name, "file_name")                        \
  X(file_path, "file_path")                        \
  X(flush, "flush")                                \
  X(get, "get")                                    \
  X(get_secret_from_id, "get_secret_from_id")      \
  X(get_top_secret, "get_top_secret")              \
  X(is_file, "is_file")                            \
  X(items, "items")                                \
  X(join, "join")                                  \
  X(kel_secret_name_var, "KEL_SECRET_NAME")        \
  X(kel_top_secret_default, "kel_top_secret")      \
  X(load, "load")                                  \
  X(lexists, "lexists")                            \
  X(lower, "lower")                                \
  X(mkdir, "mkdir")                                \
  X(mode_r, "r")                                   \
  X(mode_w, "w")                                   \
  X(name, "name")                                  \
  X(open, "open")                                  \
  X(os, "os")                                      \
  X(owner_name, "owner_name")                      \
  X(parents, "parents")                            \
  X(path, "path")                                  \
  X(read, "read")                                  \
  X(run_secrets_dir, "/run/secrets/")              \
  X(save, "save")                                  \
  X(secret, "secret")                              \
  X(secret_composer, "secret_composer")            \
  X(secret_parser, "secret_parser")                \
  X(split, "split")                                \
  X(startswith, "startswith")                      \
  X(str, "str")                                    \
  X(strip, "strip")                                \
  X(top_secret, "top_secret")                      \
  X(upper, "upper")                                \
  X(uuid, "uuid")                                  \
  X(uuid4, "uuid4")                                \
  X(write, "write")

// Holds one PyObject pointer per table entry, in table order. The global `names` has namespace
// scope, so it is zero-initialised and every field starts as NULL. intern_names relies on this to
// tell which entries still need creating. Once filled, each field holds a strong reference owned
// by the table. The shown code never releases these references, which matches the rule that they
// live for the whole process. Because the fields are plain pointers, reading one before
// intern_names has succeeded gives NULL, not a string.
struct InternedNames {
// Expands each entry to a field declaration; the text argument is unused here.
#define KEL_DECLARE_NAME(field, text) PyObject* field;
  KEL_INTERNED_NAMES(KEL_DECLARE_NAME)
#undef KEL_DECLARE_NAME
};

/// The interned texts; valid once `intern_names()` has succeeded.
extern InternedNames names;

/// Interns every text of the table; -1 with an exception set on failure.
int intern_names();

}  // namespace kel
