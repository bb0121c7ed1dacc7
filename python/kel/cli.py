"""kel-secrets: put secrets in, check them and render configuration files.

Works on the record store named by KEL_RECORD_STORE and the realm key that
kel.secrets finds at import (KEL_TOP_SECRET, or the variable named by
KEL_SECRET_NAME, or its Docker secret file). Values never come from the
command line, and no error message carries a value.
"""

import argparse
import getpass
import json
import os
import sys
import tempfile

from cryptography.fernet import Fernet, InvalidToken

from kel.places import placeholder_places

EXAMPLES = """\
examples:
  export KEL_TOP_SECRET=$(kel-secrets keygen)
  printf '%s' 'pa55word' | kel-secrets put app.db.password --owner app
  kel-secrets put app.tls.key --owner app --file --dir ./run < tls.key
  kel-secrets get app.db.password --owner app
  kel-secrets render config.json --owner app --prefix app -o config.rendered.json
  kel-secrets check config.json --owner app --prefix app
  kel-secrets rotate < new.key      (then set KEL_TOP_SECRET to the new key)

environment:
  KEL_TOP_SECRET     the realm key (or the variable named by KEL_SECRET_NAME in upper
                     case, else the file /run/secrets/<name in lower case>)
  KEL_RECORD_STORE   the SQLite file that holds the records
"""


class CommandError(Exception):
    """An expected failure: printed as one line, exit status 1."""


# -- helpers -------------------------------------------------------------------------


def _secrets():
    from kel.secrets import Secrets

    return Secrets


def _require_realm_key(Secrets):
    if not Secrets.top_secret:
        name = os.environ.get("KEL_SECRET_NAME", "kel_top_secret")
        raise CommandError(
            f"no realm key: set {name.upper()} or write it to /run/secrets/{name.lower()}"
            " (kel-secrets keygen makes one)")


def _read_value(prompt):
    if sys.stdin.isatty():
        value = getpass.getpass(prompt)
        if getpass.getpass("again: ") != value:
            raise CommandError("the two entries differ")
        return value
    data = sys.stdin.buffer.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise CommandError("standard input is not UTF-8 text") from None


def _write_private(path, text):
    """Writes `text` to `path` through a new file of mode 0600 renamed into place,
    so that the path holds either its old content or all of the new one."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        os.fchmod(fd, 0o600)
        with open(fd, "w", encoding="utf-8") as fp:
            fp.write(text)
            fp.flush()
            os.fsync(fp.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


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


# -- commands ------------------------------------------------------------------------


def cmd_keygen(args):
    print(Fernet.generate_key().decode("ascii"))


def cmd_put(args):
    Secrets = _secrets()
    _require_realm_key(Secrets)
    if not args.file and (args.dir or args.file_name):
        raise CommandError("--dir and --file-name go with --file")
    value = _read_value(f"value of {args.name}: ")
    fields = {"is_file": bool(args.file)}
    if args.owner is not None:
        fields["owner_name"] = args.owner
    if args.dir is not None:
        fields["file_path"] = args.dir
    if args.file_name is not None:
        fields["file_name"] = args.file_name
    record = Secrets.load(args.name)
    if record:
        for field, field_value in fields.items():
            setattr(record, field, field_value)
        record.update_secret(value)
        print(f"updated {args.name}", file=sys.stderr)
    else:
        Secrets(name=args.name, secret=value, **fields).save()
        print(f"stored {args.name}", file=sys.stderr)


def cmd_get(args):
    Secrets = _secrets()
    _emit(Secrets.get_secret_from_id(args.id, args.owner, args.prefix))


def cmd_list(args):
    Secrets = _secrets()
    rows = [(r.name, r.owner_name or "-", "file" if r.is_file else "value")
            for r in Secrets.all() if _scope_verdict(r, args.owner, args.prefix) is None]
    if not rows:
        print("no secrets", file=sys.stderr)
        return
    widths = [max(len(str(row[i])) for row in rows + [("NAME", "OWNER", "KIND")]) for i in range(2)]
    for row in [("NAME", "OWNER", "KIND")] + rows:
        print(f"{row[0]:<{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]}")


def _load_source(path):
    try:
        with open(path, encoding="utf-8") as fp:
            text = fp.read()
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not UTF-8 text") from None
    if not path.endswith(".json"):
        return text, False
    try:
        return json.loads(text), True
    except json.JSONDecodeError as error:
        raise CommandError(f"{path} is not valid JSON: {error}") from None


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
            result = Counted.secret_parser(source, args.owner, args.prefix)
            rendered = json.dumps(result, indent=2, ensure_ascii=False) + "\n"
        else:
            rendered = Counted.secret_composer(source, Counted.get_secret_from_id, args.owner, args.prefix)
    except Exception as error:
        places = placeholder_places(source, is_json)
        if 0 < Counted.lookups <= len(places):
            place, secret_id = places[Counted.lookups - 1]
            raise CommandError(f"{_describe(error)} (id {secret_id!r} at {place} of {args.file})") from None
        raise
    if args.output:
        _write_private(args.output, rendered)
        print(f"wrote {args.output}", file=sys.stderr)
    else:
        sys.stdout.write(rendered)


def _file_conflict(Secrets, record):
    """Whether the file of a file secret stands at its path with other content.
    Decrypts only when there is a file to compare with."""
    if not record.is_file or not record.file_name:
        return False
    path = os.path.join(record.file_path, record.file_name)
    if not os.path.lexists(path):
        return False
    if os.path.islink(path) or not os.path.isfile(path):
        return True
    value = Secrets.decrypt(record.encrypted_secret, Secrets.top_secret)
    with open(path) as fp:
        return fp.read(len(value) + 1) != value


def cmd_check(args):
    Secrets = _secrets()
    source, is_json = _load_source(args.file)
    places = placeholder_places(source, is_json)
    bad = 0
    for place, secret_id in places:
        record = Secrets.load(secret_id)
        verdict = _scope_verdict(record, args.owner, args.prefix)
        if verdict is None and _file_conflict(Secrets, record):
            verdict = "conflicting file"
        bad += verdict is not None
        print(f"{place}\t{secret_id}\t{verdict or 'found'}")
    if not places:
        print(f"no placeholders in {args.file}", file=sys.stderr)
    if bad:
        raise CommandError(f"{bad} of {len(places)} placeholders would not resolve")


def cmd_rotate(args):
    import kel_meta

    Secrets = _secrets()
    _require_realm_key(Secrets)
    new_key = _read_value("new realm key: ").strip()
    try:
        Fernet(new_key.encode("ascii"))
    except (ValueError, UnicodeEncodeError):
        raise CommandError("the new key is not a Fernet key (kel-secrets keygen makes one)") from None
    old_key, count = Secrets.top_secret, 0
    with kel_meta.transaction():
        for record in Secrets.all():
            if record.encrypted_secret is None:
                continue
            try:
                value = Secrets.decrypt(record.encrypted_secret, old_key)
            except (InvalidToken, UnicodeDecodeError):
                raise CommandError(
                    f"record {record.name!r} does not decrypt under the current key; nothing was changed"
                ) from None
            record.encrypted_secret = Secrets.encrypt(value, new_key)
            record.save()
            count += 1
    print(f"re-encrypted {count} records; now set the realm key to the new one", file=sys.stderr)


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
    return str(error)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="kel-secrets", description=__doc__.split("\n\n")[0],
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def scoped(sub):
        sub.add_argument("--owner", default="", metavar="O", help="only secrets of this owner")
        sub.add_argument("--prefix", default="", metavar="P",
                         help="only secrets whose dotted name is P or lies under P.")

    sub = commands.add_parser("keygen", help="print a new realm key")
    sub.set_defaults(run=cmd_keygen)

    sub = commands.add_parser(
        "put", help="store a secret read from standard input",
        description="Store a secret. The value is read from standard input exactly as given "
                    "(use printf '%s' to leave out a line end), or asked for without echo on a "
                    "terminal. An existing secret of that name gets the new value.")
    sub.add_argument("name", metavar="NAME", help="dotted name, such as app.db.password")
    sub.add_argument("--owner", metavar="O", help="owner of the secret")
    sub.add_argument("--file", action="store_true", help="deliver it as a file: resolving gives the file's path")
    sub.add_argument("--dir", metavar="D", help="directory of the file (default: the current one)")
    sub.add_argument("--file-name", metavar="F", help="name of the file (default: a new random name each time)")
    sub.set_defaults(run=cmd_put)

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
    sub.set_defaults(run=cmd_list)

    sub = commands.add_parser(
        "render", help="expand the ${{ id }} placeholders of a file",
        description="Expand every ${{ id }} of FILE: a .json file value by value (keys stay), "
                    "any other file as text.")
    sub.add_argument("file", metavar="FILE")
    scoped(sub)
    sub.add_argument("-o", "--output", metavar="OUT", help="write here (mode 0600) instead of standard output")
    sub.set_defaults(run=cmd_render)

    sub = commands.add_parser(
        "check", help="say whether every placeholder of a file would resolve",
        description="List every placeholder of FILE with its place, its id and a verdict: found, "
                    "missing, other owner, outside the prefix, or conflicting file. Prints no value "
                    "and writes nothing; exits 1 unless every verdict is found.")
    sub.add_argument("file", metavar="FILE")
    scoped(sub)
    sub.set_defaults(run=cmd_check)

    sub = commands.add_parser(
        "rotate", help="re-encrypt every secret under a new realm key read from standard input",
        description="Re-encrypt every record under a new key read from standard input (or asked "
                    "for on a terminal), in one transaction: if any record does not decrypt under "
                    "the current key, nothing changes. Afterwards, give the realm the new key.")
    sub.set_defaults(run=cmd_rotate)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as error:
        print(f"kel-secrets: error: {error}", file=sys.stderr)
        return 1
    except (ValueError, OSError, LookupError, InvalidToken) as error:
        print(f"kel-secrets: error: {_describe(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
