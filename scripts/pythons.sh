# Sourced by the scripts: which interpreters are supported, and where this
# machine has them (the PATH, then pyenv).

KEL_SUPPORTED_VERSIONS="3.9 3.10 3.11 3.12 3.13"

# The X.Y version of an interpreter command, or nothing.
kel_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

kel_is_supported() {
  case " $KEL_SUPPORTED_VERSIONS " in *" $1 "*) return 0 ;; esac
  return 1
}

# The interpreter of version $1 (X.Y): pythonX.Y on the PATH, else pyenv's newest X.Y.
kel_find_version() {
  local candidate
  if command -v "python$1" >/dev/null 2>&1 && [ "$(kel_version_of "python$1")" = "$1" ]; then
    command -v "python$1"
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    candidate=$(pyenv versions --bare 2>/dev/null | grep -E "^${1//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1)
    if [ -n "$candidate" ] && [ -x "$(pyenv root)/versions/$candidate/bin/python$1" ]; then
      echo "$(pyenv root)/versions/$candidate/bin/python$1"
      return 0
    fi
  fi
  return 1
}

# Every supported interpreter this machine offers, oldest first, one a line.
kel_available_pythons() {
  local version
  for version in $KEL_SUPPORTED_VERSIONS; do
    kel_find_version "$version" || true
  done
}

kel_find_python() {
  local version newest
  if [ -n "${PYTHON:-}" ]; then
    if kel_is_supported "$PYTHON"; then
      kel_find_version "$PYTHON" || { echo "Python $PYTHON was not found on the PATH or in pyenv." >&2; return 1; }
      return 0
    fi
    echo "$PYTHON"
    return 0
  fi
  if command -v python3 >/dev/null 2>&1 && kel_is_supported "$(kel_version_of python3)"; then
    command -v python3
    return 0
  fi
  newest=$(kel_available_pythons | tail -n 1)
  if [ -n "$newest" ]; then
    echo "$newest"
    return 0
  fi
  echo "No supported Python ($KEL_SUPPORTED_VERSIONS) found: set PYTHON, or install one with pyenv." >&2
  return 1
}

# The supported interpreters this machine offers, oldest first, as KEL_PYTHONS.
mapfile -t KEL_PYTHONS < <(kel_available_pythons)
