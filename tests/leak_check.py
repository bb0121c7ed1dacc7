"""Calls every public function of kel.secrets on its success path and on each
of its error paths, many times over, and reports how much the process grew
after a warm-up. Run: python leak_check.py ROUNDS (prints JSON)."""

import json
import os
import sys
import tempfile

from cryptography.fernet import Fernet

KEY = Fernet.generate_key().decode()
os.environ["KEL_TOP_SECRET"] = KEY
os.environ.setdefault("KEL_RECORD_STORE", os.path.join(tempfile.mkdtemp(), "records.sqlite3"))

from kel.secrets import Secrets, get_top_secret  # noqa: E402

WORK = tempfile.mkdtemp()


class Memory(Secrets):
    """Records kept in a dict: the loop measures the module, not SQLite."""

    __record_kind__ = "Secrets"
    records = {}

    @classmethod
    def load(cls, secret_id):
        return cls.records.get(secret_id)

    def save(self):
        type(self).records[self.name] = self


Memory(name="a.b", owner_name="o", secret="v").save()
Memory(name="a.f", secret="file value", is_file=True, file_path=WORK, file_name="f").save()
Memory(name="a.g", secret="other", is_file=True, file_path=WORK, file_name="f").save()
TOKEN = Secrets.encrypt("v", KEY)


class Text(str):
    pass


class Pairs(dict):
    def items(self):
        return iter([(1, 2, 3)])


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error}")


def manager(secret_id, owner_name, prefix):
    if secret_id == "raise":
        raise KeyError(secret_id)
    if secret_id == "none":
        return None
    return "[" + secret_id + "]"


DEEP = []
for _ in range(3000):
    DEEP = [DEEP]


def one_round():
    get_top_secret("kel_top_secret")
    get_top_secret("kel_leak_absent_name")
    expect(AttributeError, get_top_secret, None)
    expect(TypeError, get_top_secret)

    Secrets.decrypt(Secrets.encrypt("text ✓", KEY), KEY)
    expect(ValueError, Secrets.encrypt, "x", "short")
    expect(AttributeError, Secrets.encrypt, None, KEY)
    expect(Exception, Secrets.decrypt, TOKEN[:-4] + "AAAA", KEY)

    record = Memory(name="x.y", secret="s", owner_name="o")
    record.update_secret("t")
    expect(AttributeError, Memory, secret=None)
    expect(TypeError, Memory, colour="red")
    expect(TypeError, Memory, "positional")
    expect(AttributeError, record.update_secret, None)

    Memory.get_secret_from_id("a.b", "o", "a")
    Memory.get_secret_from_id("a.f")
    expect(ValueError, Memory.get_secret_from_id, "missing")
    expect(ValueError, Memory.get_secret_from_id, "a.b", "other")
    expect(ValueError, Memory.get_secret_from_id, "a.b", "o", "z")
    expect(ValueError, Memory.get_secret_from_id, "a.g")

    Secrets.secret_composer("a ${{ x }} b ${{ y", manager, "o", "p")
    Secrets.secret_composer(Text("a ${{ x }} b"), manager)
    Secrets.secret_composer("${{x}}", None)
    expect(KeyError, Secrets.secret_composer, "${{raise}}", manager)
    expect(TypeError, Secrets.secret_composer, "${{none}}", manager)
    expect(TypeError, Secrets.secret_composer, Text("${{none}}"), manager)
    expect(AttributeError, Secrets.secret_composer, 5, manager)

    Memory.secret_parser({"a": ["${{a.b}}", 1, {"b": "plain"}], "c": ("t",)}, "o", "a")
    expect(ValueError, Memory.secret_parser, ["${{missing}}"])
    expect(RecursionError, Memory.secret_parser, DEEP)
    expect(ValueError, Memory.secret_parser, Pairs())


def rss_kb():
    with open("/proc/self/statm") as fp:
        return int(fp.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    for _ in range(max(rounds // 5, 200)):
        one_round()
    blocks, rss = sys.getallocatedblocks(), rss_kb()
    for _ in range(rounds):
        one_round()
    print(json.dumps({"rounds": rounds, "blocks": sys.getallocatedblocks() - blocks,
                      "rss_kb": rss_kb() - rss}))


if __name__ == "__main__":
    main()
