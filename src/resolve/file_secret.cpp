#include "file_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "../core/context.hpp"
#include "../core/lookup.hpp"
#include "../core/names.hpp"
#include "../module/record_api.hpp"

namespace kel {

// The file is never opened by name for writing: the value goes to a new file
// of mode 0600 that has no name yet (O_TMPFILE), which is then linked to the
// final name. Where the file system cannot make such a file, a temporary name
// beside the target serves instead (created exclusively, removed after the
// link). The link fails when anything stands there, so a planted symlink is
// never followed, a concurrent writer is never overwritten, and neither a
// failed write nor a killed process leaves a partial file under the name.
//
// Each descriptor has one owner, a `Descriptor`; the file objects made on it
// never close it. The blocking system calls run without the interpreter's
// lock, as the interpreter's own os functions do.

namespace {

const char kOverwriteRefused[] = "Impossible to overwrite an existed file";

/// Owns a descriptor and closes it on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

/// OSError for `error` (an errno value read right after the failing call),
/// naming the secret's path.
int raise_os_error(int error, PyObject* filename) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  return -1;
}

int refuse_overwrite() {
  PyErr_SetString(PyExc_ValueError, kOverwriteRefused);
  return -1;
}

/// `open(fd, mode, closefd=False)`: the interpreter's text-mode defaults on a
/// descriptor that stays ours, whatever happens to the file object.
Ref open_descriptor(PyObject* globals, const Descriptor& fd, PyObject* mode) {
  Ref open = lookup_global(globals, names.open);
  if (!open) return Ref();
  Ref number = Ref::steal(PyLong_FromLong(fd.get()));
  Ref kwnames = Ref::steal(PyTuple_Pack(1, names.closefd));
  if (!number || !kwnames) return Ref();
  PyObject* args[] = {number.get(), mode, Py_False};
  return Ref::steal(PyObject_Vectorcall(open.get(), args, 2, kwnames.get()));
}

/// Compares what stands at the path with the value: 0 when it is a regular
/// file holding exactly the value, else -1 with ValueError (or the OSError of
/// opening it) set. Symlinks, FIFOs, sockets and devices are refused unread,
/// and no more text is read than could equal the value.
int compare_existing(PyObject* globals, PyObject* full_path, const char* path, PyObject* value) {
  int fd_number;
  int error;
  Py_BEGIN_ALLOW_THREADS
  fd_number = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  error = errno;
  Py_END_ALLOW_THREADS
  Descriptor fd(fd_number);
  if (fd.get() < 0) {
    if (error == ELOOP || error == ENXIO) return refuse_overwrite();  // a symlink, a socket
    return raise_os_error(error, full_path);
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return raise_os_error(errno, full_path);
  if (S_ISDIR(st.st_mode)) return raise_os_error(EISDIR, full_path);
  if (!S_ISREG(st.st_mode)) return refuse_overwrite();

  const Py_ssize_t limit = PyUnicode_Check(value) ? PyUnicode_GET_LENGTH(value) + 1 : -1;
  Ref file = open_descriptor(globals, fd, names.mode_r);
  if (!file) return -1;
  bool suppressed = false;
  Ref equal = with_context(file.get(), &suppressed, [&](PyObject* fp) {
    Ref size = Ref::steal(PyLong_FromSsize_t(limit));
    if (!size) return Ref();
    Ref existed_value = Ref::steal(PyObject_CallMethodOneArg(fp, names.read, size.get()));
    if (!existed_value) return Ref();
    int same = PyObject_RichCompareBool(existed_value.get(), value, Py_EQ);
    if (same < 0) return Ref();
    if (!same) {
      refuse_overwrite();
      return Ref();
    }
    return Ref::borrow(Py_True);
  });
  if (!equal) return -1;
  return suppressed ? refuse_overwrite() : 0;
}

/// The directory part of a path, as the system resolves it.
std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// Where the value is written before it is linked to its name. Every name
/// is made here, with the interpreter's lock held, so that the system calls
/// made without it allocate nothing and cannot throw.
struct Draft {
  explicit Draft(const std::string& path) : directory(directory_of(path)) {
    const std::string::size_type slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 64) base.resize(64);  // keep the temporary name within NAME_MAX
    tmp_name = directory + "/." + base + ".XXXXXX";
  }
  std::string directory;
  std::string tmp_name;  // mkostemp's template, then the draft's name when it has one
  char self[48] = {};    // /proc/self/fd/N of a draft without a name
  int fd = -1;
  int error = 0;         // errno of a failed creation
  bool named = false;
};

/// Creates the draft, a new, empty file of mode 0600 in the target's
/// directory; called without the interpreter's lock.
void create_draft(Draft& draft) noexcept {
#ifdef O_TMPFILE
  draft.fd = open(draft.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (draft.fd >= 0) {
    std::snprintf(draft.self, sizeof draft.self, "/proc/self/fd/%d", draft.fd);
    return;
  }
  // Only a file system without unnamed files falls back; other errors stand.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    draft.error = errno;
    return;
  }
#endif
  draft.fd = mkostemp(&draft.tmp_name[0], O_CLOEXEC);
  if (draft.fd < 0) {
    draft.error = errno;
    return;
  }
  draft.named = true;
}

/// Links the written draft to `path`; 0 or an errno value. Called without
/// the interpreter's lock.
int link_draft(const Draft& draft, const char* path) noexcept {
  if (draft.named) {
    const int error = link(draft.tmp_name.c_str(), path) == 0 ? 0 : errno;
    unlink(draft.tmp_name.c_str());
    return error;
  }
  // An unnamed file gets its first name through /proc, or, without /proc,
  // through AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH).
  if (linkat(AT_FDCWD, draft.self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
#ifdef AT_EMPTY_PATH
  if (error == ENOENT && access("/proc/self/fd", F_OK) != 0)
    error = linkat(draft.fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0 ? 0 : errno;
#endif
  return error;
}

/// Writes `value` into the draft in text mode and flushes it to disk.
int write_text(PyObject* globals, PyObject* full_path, const Descriptor& fd, PyObject* value) {
  if (fchmod(fd.get(), 0600) < 0) return raise_os_error(errno, full_path);  // whatever the umask
  Ref file = open_descriptor(globals, fd, names.mode_w);
  if (!file) return -1;
  bool suppressed = false;
  Ref written = with_context(file.get(), &suppressed, [&](PyObject* fp) {
    Ref result = Ref::steal(PyObject_CallMethodOneArg(fp, names.write, value));
    if (!result) return Ref();
    Ref flushed = Ref::steal(PyObject_CallMethodNoArgs(fp, names.flush));
    if (!flushed) return Ref();
    int synced;
    int error;
    Py_BEGIN_ALLOW_THREADS
    synced = fsync(fd.get());
    error = errno;
    Py_END_ALLOW_THREADS
    if (synced < 0) {
      raise_os_error(error, full_path);
      return Ref();
    }
    return Ref::borrow(Py_None);
  });
  if (!written) return -1;
  if (suppressed) {
    PyErr_SetString(PyExc_OSError, "the secret file was not written");
    return -1;
  }
  return 0;
}

/// Publishes the value at `path`: 0 done, 1 something stood there already,
/// -1 with an exception set. No draft outlives the call.
int publish(PyObject* globals, PyObject* full_path, const std::string& path, PyObject* value) {
  Draft draft(path);
  Py_BEGIN_ALLOW_THREADS
  create_draft(draft);
  Py_END_ALLOW_THREADS
  Descriptor fd(draft.fd);
  if (fd.get() < 0) return raise_os_error(draft.error, full_path);
  int error;
  if (write_text(globals, full_path, fd, value) < 0) {
    if (draft.named) {
      Py_BEGIN_ALLOW_THREADS
      unlink(draft.tmp_name.c_str());
      Py_END_ALLOW_THREADS
    }
    return -1;
  }
  Py_BEGIN_ALLOW_THREADS
  error = link_draft(draft, path.c_str());
  Py_END_ALLOW_THREADS
  if (error == 0) return 0;
  if (error == EEXIST) return 1;
  return raise_os_error(error, full_path);
}

/// `Path(record.file_path).mkdir(parents=True, exist_ok=True)`
int make_directory(PyObject* globals, PyObject* record) {
  Ref path_class = lookup_global(globals, names.Path);
  if (!path_class) return -1;
  Ref file_path = record_field(record, names.file_path);
  if (!file_path) return -1;
  Ref directory = Ref::steal(PyObject_CallOneArg(path_class.get(), file_path.get()));
  if (!directory) return -1;
  Ref mkdir = Ref::steal(PyObject_GetAttr(directory.get(), names.mkdir));
  if (!mkdir) return -1;
  Ref kwnames = Ref::steal(PyTuple_Pack(2, names.parents, names.exist_ok));
  if (!kwnames) return -1;
  PyObject* args[] = {Py_True, Py_True};
  Ref done = Ref::steal(PyObject_Vectorcall(mkdir.get(), args, 0, kwnames.get()));
  return done ? 0 : -1;
}

/// `os.path.lexists(full_path)`: true when anything, even a dangling link, is there.
int something_stands_at(PyObject* globals, PyObject* full_path) {
  Ref lexists = lookup_global_attribute(globals, names.os, {names.path, names.lexists});
  if (!lexists) return -1;
  Ref found = Ref::steal(PyObject_CallOneArg(lexists.get(), full_path));
  if (!found) return -1;
  return PyObject_IsTrue(found.get());
}

}  // namespace

int deliver_file_secret(PyObject* globals, PyObject* full_path, PyObject* value, PyObject* record) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(full_path, &converted)) return -1;
  Ref path_bytes = Ref::steal(converted);
  const std::string path(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));

  int present = something_stands_at(globals, full_path);
  if (present < 0) return -1;
  if (present) return compare_existing(globals, full_path, path.c_str(), value);
  if (make_directory(globals, record) < 0) return -1;
  int published = publish(globals, full_path, path, value);
  if (published <= 0) return published;
  // Another writer got there first: its file must hold the same value.
  return compare_existing(globals, full_path, path.c_str(), value);
}

}  // namespace kel
