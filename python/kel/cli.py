"""kel-secrets: put secrets in, check them, render configuration files and
rotate the realm key.

Works on the record store named by KEL_RECORD_STORE and the realm key that
kel.secrets finds at import (KEL_TOP_SECRET, or the variable named by
KEL_SECRET_NAME, or its Docker secret file). Values never come from the
command line, and no message carries a value.
"""

import argparse
import getpass
import hashlib
import json
import os
import stat
import sys
import tempfile

from cryptography.fernet import Fernet, InvalidToken

from kel import jsonraw
from kel.places import CLOSER, OPENER, malformed_places, placeholder_places

EXAMPLES = """\
examples:
  export KEL_TOP_SECRET=$(kel-secrets keygen)
  printf '%s' 'pa55word' | kel-secrets put app.db.password --owner app
  kel-secrets put app.tls.key --owner app --file --dir ./run --file-name tls.key < tls.key
  kel-secrets get app.db.password --owner app
  kel-secrets render config.json --owner app --prefix app -o config.rendered.json
  kel-secrets check config.json --owner app --prefix app
  kel-secrets run --owner app --set DB_PASSWORD=app.db.password -- ./server
  kel-secrets keys                   (which key of the ring reads how many records)
  kel-secrets rotate --backup before-rotation.json

environment:
  KEL_TOP_SECRET            the realm key, or a ring "new,old" during a rotation (or the
                            variable named by KEL_SECRET_NAME in upper case, else the file
                            /run/secrets/<name in lower case>)
  KEL_RECORD_STORE          the store: an SQLite file, or postgresql://user:password@host/db
  KEL_RECORD_STORE_TIMEOUT  seconds to wait for a locked store (default here: 5)

exit status: 0 done, 1 refused or failed, 2 usage error, 130 interrupted
"""


class CommandError(Exception):
    """An expected failure: printed as one line, exit status 1."""


# -- helpers -------------------------------------------------------------------------


def _secrets():
    from kel.secrets import Secrets

    return Secrets


def _ring(Secrets):
    """The keys of the realm key ring, first (encrypting) first."""
    if not Secrets.top_secret:
        name = os.environ.get("KEL_SECRET_NAME", "kel_top_secret")
        raise CommandError(
            f"no realm key: set {name.upper()} or write it to /run/secrets/{name.lower()}"
            " (kel-secrets keygen makes one)")
    return Secrets.top_secret.split(",")


def _fingerprint(key):
    """A short name for a key that reveals nothing of it."""
    return "key " + hashlib.sha256(key.encode("ascii", "replace")).hexdigest()[:8]


def _read_value(prompt):
    if sys.stdin.isatty():
        try:
            value = getpass.getpass(prompt)
            if getpass.getpass("again: ") != value:
                raise CommandError("the two entries differ")
        except EOFError:
            raise CommandError("no value given") from None
        return value
    data = sys.stdin.buffer.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise CommandError("standard input is not UTF-8 text") from None


def _open_output(path):
    """Checks that `path` may be written: nothing there, or a regular file."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        kind = ("a symlink" if stat.S_ISLNK(st.st_mode) else "a directory" if stat.S_ISDIR(st.st_mode)
                else "a FIFO" if stat.S_ISFIFO(st.st_mode) else "a device or socket")
        raise CommandError(f"{path} is {kind}; only a regular file is replaced")
    return st


def _write_output(path, text, exclusive=False):
    """Writes `text` to `path` ("-": standard output). A new file has mode
    0600; an existing regular file is replaced whole through a new file
    renamed into place, keeping its owner and group; anything else standing
    at `path` is refused. With `exclusive`, an existing file is refused too."""
    if path == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    existing = _open_output(path)
    if existing and exclusive:
        raise CommandError(f"{path} exists already; name a new file")
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        os.fchmod(fd, 0o600)
        if existing and (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
            try:
                os.fchown(fd, existing.st_uid, existing.st_gid)
            except PermissionError:
                raise CommandError(f"cannot keep the owner and group of {path}") from None
        with open(fd, "w", encoding="utf-8") as fp:
            fp.write(text)
            fp.flush()
            os.fsync(fp.fileno())
        if exclusive:
            try:
                os.link(tmp, path)  # fails when something appeared meanwhile
            except FileExistsError:
                raise CommandError(f"{path} exists already; name a new file") from None
            os.unlink(tmp)
        else:
            _open_output(path)
            os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _read_input(path):
    """The text of `path` ("-": standard input), as UTF-8."""
    try:
        if path == "-":
            return sys.stdin.buffer.read().decode("utf-8")
        with open(path, "rb") as fp:
            return fp.read().decode("utf-8")
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not UTF-8 text") from None


def _load_source(path):
    text = _read_input(path)
    if not path.endswith(".json"):
        return text, False
    try:
        return jsonraw.loads(text), True
    except ValueError as error:
        raise CommandError(f"{path} is not valid JSON: {error}") from None


def _emit(text):
    sys.stdout.write(text)
    if sys.stdout.isatty() and not text.endswith("\n"):
        sys.stdout.write("\n")


def _within_prefix(name, prefix):
    """The module's name scope: a.b admits a.b and a.b.c, not a.bc."""
    if not prefix:
        return True
    if not isinstance(name, str) or not name.startswith(prefix):
        return False
    return prefix.endswith(".") or len(name) == len(prefix) or name[len(prefix)] == "."


def _scope_verdict(record, owner, prefix):
    if not record:
        return "missing"
    if owner and record.owner_name != owner:
        return "other owner"
    if prefix and not _within_prefix(record.name, prefix):
        return "outside the prefix"
    return None


def _check_name(name):
    if not name or name != name.strip() or OPENER in name or CLOSER in name:
        raise CommandError(f"no placeholder can reach the name {name!r}: no surrounding blanks, "
                           f"no {OPENER!r} or {CLOSER!r}")


def _check_file_name(file_name):
    if file_name in ("", ".", "..") or "/" in file_name or "\0" in file_name:
        raise CommandError(f"--file-name must be one path component, not {file_name!r}")


def _print_json(value):
    print(json.dumps(value, indent=2, ensure_ascii=False))


# -- commands ------------------------------------------------------------------------


def cmd_keygen(args):
    print(Fernet.generate_key().decode("ascii"))


def cmd_put(args):
    import kel_meta

    Secrets = _secrets()
    _ring(Secrets)
    _check_name(args.name)
    if not args.file and (args.dir or args.file_name):
        raise CommandError("--dir and --file-name go with --file")
    if args.file_name is not None:
        _check_file_name(args.file_name)
    value = _read_value(f"value of {args.name}: ")
    if value == "" and not args.allow_empty:
        raise CommandError(f"the value of {args.name} is empty; nothing was stored (--allow-empty stores it)")
    with kel_meta.transaction():
        record = Secrets.load(args.name)
        if not record:
            fields = {"is_file": bool(args.file)}
            for field, given in (("owner_name", args.owner), ("file_path", args.dir), ("file_name", args.file_name)):
                if given is not None:
                    fields[field] = given
            Secrets(name=args.name, secret=value, **fields).save()
            print(f"created {args.name}", file=sys.stderr)
            return
        changes = []
        if args.owner is not None and args.owner != (record.owner_name or ""):
            changes.append(f"owner {record.owner_name or '(none)'} -> {args.owner}")
        if bool(args.file) != bool(record.is_file):
            changes.append(f"kind {'file' if record.is_file else 'value'} -> {'file' if args.file else 'value'}")
        if changes and not args.force:
            raise CommandError(f"{args.name} exists; this would change its {', '.join(changes)} "
                               "(--force changes it)")
        if args.owner is not None:
            record.owner_name = args.owner
        record.is_file = bool(args.file)
        if args.dir is not None:
            record.file_path = args.dir
        if args.file_name is not None:
            record.file_name = args.file_name
        record.update_secret(value)
    print(f"updated {args.name}" + (f" ({', '.join(changes)})" if changes else ""), file=sys.stderr)


def cmd_delete(args):
    import kel_meta

    Secrets = _secrets()
    with kel_meta.transaction():
        record = Secrets.load(args.name)
        if not record:
            raise CommandError(f"secret id not found: {args.name}")
        if (record.owner_name or "") != (args.owner or ""):
            raise CommandError(f"{args.name} belongs to {record.owner_name or 'no owner'}; "
                               f"name its owner with --owner to delete it")
        record.delete()
    print(f"deleted {args.name}", file=sys.stderr)


def cmd_get(args):
    Secrets = _secrets()
    _emit(Secrets.get_secret_from_id(args.id, args.owner, args.prefix))


def cmd_list(args):
    Secrets = _secrets()
    rows = [{"name": r.name, "owner": r.owner_name, "kind": "file" if r.is_file else "value"}
            for r in Secrets.all() if _scope_verdict(r, args.owner, args.prefix) is None]
    if args.json:
        _print_json(rows)
        return
    if not rows:
        print("no secrets", file=sys.stderr)
        return
    table = [("NAME", "OWNER", "KIND")] + [(r["name"], r["owner"] or "-", r["kind"]) for r in rows]
    widths = [max(len(str(row[i])) for row in table) for i in range(2)]
    for row in table:
        print(f"{row[0]:<{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]}")


def cmd_render(args):
    Secrets = _secrets()
    source, is_json = _load_source(args.file)

    class Counted(Secrets):
        """Counts the lookups, to tell which placeholder failed."""

        __record_kind__ = Secrets.__record_kind__
        lookups = 0

        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            Counted.lookups += 1
            return super().get_secret_from_id(secret_id, owner_name, prefix)

    try:
        if is_json:
            rendered = jsonraw.dumps(Counted.secret_parser(source, args.owner, args.prefix)) + "\n"
        else:
            rendered = Counted.secret_composer(source, Counted.get_secret_from_id, args.owner, args.prefix)
    except Exception as error:
        places = placeholder_places(source, is_json)
        if 0 < Counted.lookups <= len(places):
            place, secret_id = places[Counted.lookups - 1]
            raise CommandError(f"{_describe(error)} (id {secret_id!r} at {place} of {args.file})") from None
        raise
    _write_output(args.output or "-", rendered)
    if args.output and args.output != "-":
        print(f"wrote {args.output}", file=sys.stderr)


def _file_verdict(Secrets, record):
    """Whether a file secret's file is fine to resolve: None when absent or
    holding the value. Opens the path without following links or blocking."""
    if not record.is_file or not record.file_name:
        return None
    path = os.path.join(record.file_path or ".", record.file_name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        return None
    except OSError:
        return "conflicting file"
    with open(fd, "rb") as fp:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return "conflicting file"
        value = Secrets.decrypt(record.encrypted_secret, Secrets.top_secret)
        existing = fp.read(4 * len(value) + 4).decode("utf-8", "replace")
    return None if existing.replace("\r\n", "\n") == value else "conflicting file"


def _verdict(Secrets, secret_id, owner, prefix):
    record = Secrets.load(secret_id)
    verdict = _scope_verdict(record, owner, prefix)
    if verdict:
        return verdict
    try:
        Secrets.decrypt(record.encrypted_secret, Secrets.top_secret)
    except (InvalidToken, UnicodeError, ValueError, AttributeError):
        return "undecryptable"
    return _file_verdict(Secrets, record) or "found"


def cmd_check(args):
    Secrets = _secrets()
    source, is_json = _load_source(args.file)
    places = placeholder_places(source, is_json)
    results = [{"place": place, "id": secret_id, "verdict": _verdict(Secrets, secret_id, args.owner, args.prefix)}
               for place, secret_id in places]
    results += [{"place": place, "id": None, "verdict": "malformed: " + what}
                for place, what in malformed_places(source, is_json)]
    bad = sum(result["verdict"] != "found" for result in results)
    if args.json:
        _print_json({"file": args.file, "placeholders": results, "problems": bad})
    else:
        for result in results:
            print(f"{result['place']}\t{result['id'] if result['id'] is not None else '-'}\t{result['verdict']}")
        if not results:
            print(f"no placeholders in {args.file}", file=sys.stderr)
    if bad:
        raise CommandError(f"{bad} of {len(results)} placeholders would not resolve")


def _readers(Secrets, ring, rows):
    """For each key of the ring, the names of the records it decrypts; and
    the records no key decrypts."""
    readers = {key: [] for key in ring}
    unreadable = []
    for kind, name, fields in rows:
        token = fields.get("encrypted_secret")
        if token is None:
            continue
        read = False
        for key in ring:
            try:
                Secrets.decrypt(token, key)
            except (InvalidToken, ValueError, UnicodeError, TypeError, AttributeError):
                continue
            readers[key].append(f"{kind}:{name}")
            read = True
        if not read:
            unreadable.append(f"{kind}:{name}")
    return readers, unreadable


def cmd_keys(args):
    import kel_meta

    Secrets = _secrets()
    ring = _ring(Secrets)
    readers, unreadable = _readers(Secrets, ring, kel_meta.rows())
    report = {"keys": [{"key": _fingerprint(key), "position": i + 1, "encrypts": i == 0, "reads": len(readers[key])}
                       for i, key in enumerate(ring)],
              "unreadable": unreadable}
    if args.json:
        _print_json(report)
    else:
        for entry in report["keys"]:
            role = "encrypts, " if entry["encrypts"] else ""
            print(f"{entry['position']}. {entry['key']}: {role}reads {entry['reads']} records")
        for name in unreadable:
            print(f"no key reads {name}")
    if unreadable:
        raise CommandError(f"{len(unreadable)} records are read by no key of the ring")


def _export_rows(path):
    import kel_meta

    rows = [{"kind": kind, "name": name, "fields": fields} for kind, name, fields in kel_meta.rows()]
    _write_output(path, json.dumps({"kel-secrets export": 1, "records": rows}, indent=2) + "\n",
                  exclusive=path != "-")
    return len(rows)


def cmd_export(args):
    count = _export_rows(args.output)
    if args.output != "-":
        print(f"exported {count} records (tokens only) to {args.output}", file=sys.stderr)


def cmd_import(args):
    import kel_meta

    try:
        document = json.loads(_read_input(args.file))
        rows = [(row["kind"], row["name"], row["fields"]) for row in document["records"]]
        if document.get("kel-secrets export") != 1 or not all(
                isinstance(kind, str) and isinstance(name, str) and isinstance(fields, dict)
                for kind, name, fields in rows):
            raise ValueError
    except (ValueError, KeyError, TypeError):
        raise CommandError(f"{args.file} is not an export of kel-secrets") from None
    if args.backup:
        _export_rows(args.backup)
    with kel_meta.transaction():
        for kind, name, fields in rows:
            kel_meta.put_row(kind, name, fields)
    print(f"imported {len(rows)} records", file=sys.stderr)


def cmd_rotate(args):
    import kel_meta

    Secrets = _secrets()
    ring = _ring(Secrets)
    first = ring[0]
    if args.backup:
        _export_rows(args.backup)
    with kel_meta.transaction():
        rows = kel_meta.rows()
        readers, unreadable = _readers(Secrets, ring, rows)
        if unreadable:
            raise CommandError(f"no key of the ring reads {', '.join(unreadable)}; nothing was changed")
        count = 0
        for kind, name, fields in rows:
            token = fields.get("encrypted_secret")
            if token is None:
                continue
            fields["encrypted_secret"] = Secrets.encrypt(Secrets.decrypt(token, Secrets.top_secret), first)
            kel_meta.put_row(kind, name, fields)
            count += 1
    before = ", ".join(f"{_fingerprint(key)} read {len(readers[key])}" for key in ring)
    print(f"re-encrypted {count} records under {_fingerprint(first)} (before: {before})", file=sys.stderr)


def _parse_assignment(text, where):
    name, sep, value = text.partition("=")
    if not sep or not name or not name.replace("_", "a").isalnum() or name[0].isdigit():
        raise CommandError(f"{where}: expected NAME=VALUE with NAME a variable name, got {text.split('=')[0]!r}")
    return name, value


def cmd_run(args):
    Secrets = _secrets()
    if not args.command:
        raise CommandError("name the program to run after --")
    env = dict(os.environ)
    for assignment in args.set or []:
        name, secret_id = _parse_assignment(assignment, "--set")
        try:
            env[name] = Secrets.get_secret_from_id(secret_id.strip(), args.owner, args.prefix)
        except Exception as error:
            raise CommandError(f"{_describe(error)} (id {secret_id.strip()!r} for {name})") from None
    for env_file in args.env_file or []:
        for number, line in enumerate(_read_input(env_file).splitlines(), 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, value = _parse_assignment(line.strip(), f"{env_file} line {number}")
            try:
                env[name] = Secrets.secret_composer(value, Secrets.get_secret_from_id, args.owner, args.prefix)
            except Exception as error:
                raise CommandError(f"{_describe(error)} (line {number} of {env_file})") from None
    command = args.command[1:] if args.command[0] == "--" else args.command
    sys.stdout.flush()
    try:
        os.execvpe(command[0], command, env)
    except OSError as error:
        raise CommandError(f"cannot run {command[0]}: {error.strerror}") from None


# -- entry point ---------------------------------------------------------------------


def _describe(error):
    """One line for an expected error, without any secret value in it."""
    if isinstance(error, InvalidToken):
        return "the realm key does not decrypt this secret"
    if isinstance(error, UnicodeError):
        encoding = getattr(error, "encoding", "the text")
        return f"{type(error).__name__}: the value cannot be handled in {encoding} encoding"
    if isinstance(error, OSError):
        return f"{error.strerror or error}: {error.filename}" if error.filename else str(error)
    return " ".join(str(error).split())


def _version():
    try:
        from importlib.metadata import version

        return version("kel-secrets")
    except Exception:
        return "unknown"


def build_parser():
    parser = argparse.ArgumentParser(
        prog="kel-secrets", description=__doc__.split("\n\n")[0],
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"kel-secrets {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def scoped(sub):
        sub.add_argument("--owner", default="", metavar="O", help="only secrets of this owner")
        sub.add_argument("--prefix", default="", metavar="P",
                         help="only secrets whose dotted name is P or lies under P.")

    def as_json(sub):
        sub.add_argument("--json", action="store_true", help="print JSON instead of a table")

    sub = commands.add_parser("keygen", help="print a new realm key")
    sub.set_defaults(run=cmd_keygen)

    sub = commands.add_parser(
        "put", help="store a secret read from standard input",
        description="Store a secret. The value is read from standard input exactly as given "
                    "(use printf '%%s' to leave out a line end), or asked for without echo on a "
                    "terminal. An empty value is refused, and so is a change of an existing "
                    "secret's owner or kind (value or file), unless asked for.")
    sub.add_argument("name", metavar="NAME", help="dotted name, such as app.db.password")
    sub.add_argument("--owner", metavar="O", help="owner of the secret")
    sub.add_argument("--file", action="store_true", help="deliver it as a file: resolving gives the file's path")
    sub.add_argument("--dir", metavar="D", help="directory of the file (default: the current one)")
    sub.add_argument("--file-name", metavar="F",
                     help="name of the file, one path component (default: a new random name each time)")
    sub.add_argument("--allow-empty", action="store_true", help="store an empty value")
    sub.add_argument("--force", action="store_true", help="change the owner or the kind of an existing secret")
    sub.set_defaults(run=cmd_put)

    sub = commands.add_parser("delete", help="remove a secret",
                              description="Remove the secret NAME; its owner must be named.")
    sub.add_argument("name", metavar="NAME")
    sub.add_argument("--owner", default="", metavar="O", help="the secret's owner")
    sub.set_defaults(run=cmd_delete)

    sub = commands.add_parser(
        "get", help="print a secret's value, or a file secret's path",
        description="Print the value of the secret ID exactly as stored (a line end is added only "
                    "on a terminal), or, for a file secret, write its file once and print its path.")
    sub.add_argument("id", metavar="ID", help="the secret's dotted name")
    scoped(sub)
    sub.set_defaults(run=cmd_get)

    sub = commands.add_parser(
        "list", help="list names, owners and kinds (never values)",
        description="List the stored secrets: name, owner, and whether each is a value or a file.")
    scoped(sub)
    as_json(sub)
    sub.set_defaults(run=cmd_list)

    sub = commands.add_parser(
        "render", help="expand the ${{ id }} placeholders of a file",
        description="Expand every ${{ id }} of FILE (- for standard input): a .json file value by "
                    "value (keys and numbers stay exactly as written), any other file as text.")
    sub.add_argument("file", metavar="FILE")
    scoped(sub)
    sub.add_argument("-o", "--output", metavar="OUT",
                     help="write here instead of standard output: a new file of mode 0600, or an "
                          "existing regular file replaced whole (its owner kept); - is standard output")
    sub.set_defaults(run=cmd_render)

    sub = commands.add_parser(
        "check", help="say whether every placeholder of a file would resolve",
        description="List every placeholder of FILE with its place, its id and a verdict: found, "
                    "missing, other owner, outside the prefix, undecryptable, or conflicting file; "
                    "and every opener without closer or stray closer as malformed. Prints no value "
                    "and writes nothing; exits 1 unless every verdict is found.")
    sub.add_argument("file", metavar="FILE")
    scoped(sub)
    as_json(sub)
    sub.set_defaults(run=cmd_check)

    sub = commands.add_parser(
        "keys", help="which key of the realm key ring reads how many records",
        description="For each key of the ring (KEL_TOP_SECRET=new,old), how many records it "
                    "decrypts, and which records no key decrypts. Prints no key and no value.")
    as_json(sub)
    sub.set_defaults(run=cmd_keys)

    sub = commands.add_parser(
        "rotate", help="re-encrypt every record under the first key of the ring",
        description="Re-encrypt every record, of every record class, under the first key of the "
                    "realm key ring, in one transaction: if any record is read by no key of the "
                    "ring, nothing changes. See the README for the procedure without downtime.")
    sub.add_argument("--backup", metavar="FILE", help="first export every record (tokens only) to FILE")
    sub.set_defaults(run=cmd_rotate)

    sub = commands.add_parser("export", help="write every record (tokens, never values) as JSON",
                              description="Write every record, tokens only, to a new file of mode 0600.")
    sub.add_argument("-o", "--output", metavar="FILE", required=True, help="a new file, or - for standard output")
    sub.set_defaults(run=cmd_export)

    sub = commands.add_parser("import", help="restore records written by export",
                              description="Restore every record of FILE (- for standard input) in "
                                          "one transaction, replacing records of the same name.")
    sub.add_argument("file", metavar="FILE")
    sub.add_argument("--backup", metavar="OUT", help="first export every record to OUT")
    sub.set_defaults(run=cmd_import)

    sub = commands.add_parser(
        "run", help="run a program with secrets in its environment",
        description="Resolve secrets into environment variables and replace this tool with "
                    "COMMAND, so that its signals and exit status are the program's own. "
                    "No value appears on any command line.")
    scoped(sub)
    sub.add_argument("--set", action="append", metavar="NAME=ID", help="NAME gets the secret ID")
    sub.add_argument("--env-file", action="append", metavar="FILE",
                     help="lines NAME=VALUE whose ${{ id }} placeholders are expanded")
    sub.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND...")
    sub.set_defaults(run=cmd_run)
    return parser


def main(argv=None):
    import kel_meta

    args = build_parser().parse_args(argv)
    os.environ.setdefault("KEL_RECORD_STORE_TIMEOUT", "5")
    try:
        args.run(args)
    except CommandError as error:
        print(f"kel-secrets: error: {error}", file=sys.stderr)
        return 1
    except kel_meta.StoreError as error:
        print(f"kel-secrets: error: {error}", file=sys.stderr)
        return 1
    except (ValueError, OSError, LookupError, InvalidToken, TypeError) as error:
        print(f"kel-secrets: error: {_describe(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
