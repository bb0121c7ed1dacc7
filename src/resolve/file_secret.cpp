#include "file_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "../module/context.hpp"
#include "../module/lookup.hpp"
#include "../module/names.hpp"
#include "../module/record_api.hpp"

// The file is never opened by name for writing: the value goes to a new
// temporary file (created exclusively, mode 0600) in the same directory, which
// is then hard-linked to the final name. The link fails when anything stands
// there, so a planted symlink is never followed, a concurrent writer is never
// overwritten, and a failed write never leaves a partial file under the name.

namespace {

const char kOverwriteRefused[] = "Impossible to overwrite an existed file";

/// Closes a descriptor on every path out of a scope unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int raise_os_error(PyObject* filename) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  return -1;
}

int refuse_overwrite() {
  PyErr_SetString(PyExc_ValueError, kOverwriteRefused);
  return -1;
}

/// `open(fd, mode)` with the interpreter's text-mode defaults; the file object
/// owns the descriptor once this succeeds.
Ref open_descriptor(PyObject* globals, Descriptor& fd, const char* mode) {
  Ref open = lookup_global(globals, names.open);
  if (!open) return Ref();
  Ref number = Ref::steal(PyLong_FromLong(fd.get()));
  Ref mode_text = Ref::steal(PyUnicode_FromString(mode));
  if (!number || !mode_text) return Ref();
  PyObject* args[] = {number.get(), mode_text.get()};
  Ref file = Ref::steal(PyObject_Vectorcall(open.get(), args, 2, nullptr));
  if (file) (void)fd.release();
  return file;
}

/// Compares what stands at the path with the value: 0 when it is a regular
/// file holding exactly the value, else -1 with ValueError (or the OSError of
/// opening it) set. Symlinks, FIFOs, sockets and devices are refused unread,
/// and no more text is read than could equal the value.
int compare_existing(PyObject* globals, PyObject* full_path, const char* path, PyObject* value) {
  Descriptor fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENXIO) return refuse_overwrite();  // a symlink, a socket
    return raise_os_error(full_path);
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return raise_os_error(full_path);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return raise_os_error(full_path);
  }
  if (!S_ISREG(st.st_mode)) return refuse_overwrite();

  const Py_ssize_t limit = PyUnicode_Check(value) ? PyUnicode_GET_LENGTH(value) + 1 : -1;
  Ref file = open_descriptor(globals, fd, "r");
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

/// A new, empty file of mode 0600 beside `path`; its name goes to `tmp_name`.
int create_temporary(const std::string& path, std::string& tmp_name) {
  const std::string::size_type slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 64) base.resize(64);  // keep the temporary name within NAME_MAX
  const std::string prefix = directory_of(path) + "/." + base + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (_PyOS_URandom(random, sizeof random) < 0) return -1;
    static const char hex[] = "0123456789abcdef";
    std::string name = prefix;
    for (unsigned char byte : random) {
      name += hex[byte >> 4];
      name += hex[byte & 15];
    }
    name += ".tmp";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp_name = std::move(name);
      return fd;
    }
    if (errno != EEXIST) {
      Ref shown = Ref::steal(PyUnicode_DecodeFSDefault(name.c_str()));
      return raise_os_error(shown.get());
    }
  }
  errno = EEXIST;
  PyErr_SetFromErrno(PyExc_OSError);
  return -1;
}

/// Writes `value` into the new file in text mode and flushes it to disk.
int write_text(PyObject* globals, Descriptor& fd, PyObject* value) {
  if (fchmod(fd.get(), 0600) < 0) return raise_os_error(nullptr);  // whatever the umask
  Ref file = open_descriptor(globals, fd, "w");
  if (!file) return -1;
  bool suppressed = false;
  Ref written = with_context(file.get(), &suppressed, [&](PyObject* fp) {
    Ref result = Ref::steal(PyObject_CallMethodOneArg(fp, names.write, value));
    if (!result) return Ref();
    Ref flushed = Ref::steal(PyObject_CallMethodNoArgs(fp, names.flush));
    if (!flushed) return Ref();
    int number = PyObject_AsFileDescriptor(fp);
    if (number < 0) return Ref();
    if (fsync(number) < 0) {
      raise_os_error(nullptr);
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
/// -1 with an exception set. The temporary file never outlives the call.
int publish(PyObject* globals, PyObject* full_path, const std::string& path, PyObject* value) {
  std::string tmp_name;
  Descriptor fd(create_temporary(path, tmp_name));
  if (fd.get() < 0) return -1;
  if (write_text(globals, fd, value) < 0) {
    unlink(tmp_name.c_str());
    return -1;
  }
  const int linked = link(tmp_name.c_str(), path.c_str());
  const int link_errno = errno;
  unlink(tmp_name.c_str());
  if (linked == 0) return 0;
  if (link_errno == EEXIST) return 1;
  errno = link_errno;
  return raise_os_error(full_path);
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
