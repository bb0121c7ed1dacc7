"""Objects that answer differently than str, dict and list do, callbacks that
change what is being read, small and foreign C stacks, signals, file
descriptors: whatever Python code does, the module raises the exception the
same steps written in Python would raise, and never crashes the process."""

import builtins
import copy
import gc
import os
import pickle
import sys
import types

import pytest

import hostile
import placeholder_model
from kel.secrets import Secrets, get_top_secret

Bracket = placeholder_model.recording_class(Secrets, "[{}]")


class EmptyAtCloser(str):
    """The text of the crash report: split at "}}" answers an empty list."""

    def split(self, sep=None, maxsplit=-1):
        return ["head", EmptyAtCloser("x")] if sep == "${{" else []


class ClaimsText:
    __class__ = property(lambda self: str)

    def split(self, sep=None, maxsplit=-1):
        return ["head", ClaimsText()] if sep == "${{" else []


def plain_steps(raw):
    with pytest.raises(Exception) as expected:
        placeholder_model.compose(raw, lambda i, o, p: i)
    return type(expected.value), str(expected.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda raw: Secrets.secret_composer(raw, lambda i, o, p: i),
        lambda raw: Bracket.secret_parser(raw),
        lambda raw: Bracket.secret_parser(["ok", raw]),
        lambda raw: Bracket.secret_parser({"k": {"deeper": [raw]}}),
    ],
    ids=["composer", "parser", "in a list", "in a dict"],
)
@pytest.mark.parametrize("raw", [EmptyAtCloser("a"), ClaimsText()], ids=["str subclass", "claimed class"])
def test_a_split_that_answers_an_empty_list_raises_index_error(call, raw):
    error_type, message = plain_steps(raw)
    assert error_type is IndexError
    with pytest.raises(IndexError) as raised:
        call(raw)
    assert str(raised.value) == message


@pytest.mark.parametrize("answer", sorted(hostile.SPLIT_ANSWERS))
def test_every_kind_of_split_answer_gives_the_plain_steps_exception(answer):
    for text in ["a${{x}}b${{ y }}c}}d", "${{", "}}", ""]:
        def run(compose):
            return hostile.outcome(lambda: compose(hostile.hostile_text(text, [answer]), lambda i, o, p: "<" + i + ">"))

        assert run(Secrets.secret_composer) == run(placeholder_model.compose), text


def test_a_manager_that_changes_the_parts_it_was_found_in():
    seen = []

    class Remembers(str):
        def split(self, sep=None, maxsplit=-1):
            parts = [Remembers(p) for p in str.split(self, sep, maxsplit)]
            seen.append(parts)
            return parts

    def manager(secret_id, owner_name, prefix):
        for parts in seen:
            parts.clear()
        return "<" + secret_id + ">"

    def run(compose):
        seen.clear()
        return hostile.outcome(lambda: compose(Remembers("a${{x}}b}}c${{y}}d"), manager))

    assert run(Secrets.secret_composer) == run(placeholder_model.compose)


def test_a_manager_that_changes_every_container_it_can_reach():
    """Whatever the module keeps while a walk runs stays out of reach of
    gc.get_objects(), or is read again after every call."""
    marker = "marker-9f1c"

    def vandal(secret_id, owner_name, prefix):
        for obj in gc.get_objects():
            if type(obj) is list and any(item == "[" + marker + "]" or item == marker for item in obj):
                obj.clear()
            elif type(obj) is dict and marker in obj.values():
                obj.clear()
        gc.collect()
        return "[" + secret_id + "]"

    class Vandal(Secrets):
        get_secret_from_id = staticmethod(vandal)

    source = [marker, {"a": marker, "b": "${{" + marker + "}} ${{y}}"}, ["${{" + marker + "}}", "${{z}}", marker]]
    result = Vandal.secret_parser(source)
    assert isinstance(result, list)
    with pytest.raises(IndexError):
        Secrets.secret_composer(EmptyAtCloser("a"), vandal)
    text = hostile.hostile_text("x${{" + marker + "}}y${{" + marker + "}}", ["list"])
    with pytest.raises(IndexError):  # the second placeholder's parts are gone when it is read
        Secrets.secret_composer(text, vandal)


def test_managers_that_reenter_the_walk_on_the_same_structure():
    source = {"a": ["${{x}}", "${{y}}"]}

    class Reentrant(Secrets):
        inside = False

        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            if secret_id == "x" and not cls.inside:
                cls.inside = True
                source["a"].append("${{late}}")
                assert cls.secret_parser(source) == {"a": ["[x]", "[y]", "[late]"]}
                return "[x2]"
            return "[" + secret_id + "]"

    assert Reentrant.secret_parser(source) == {"a": ["[x2]", "[y]", "[late]"]}


@pytest.mark.parametrize(
    "source,error",
    [
        (hostile.FailingItems({"a": "1", "b": "2"}), hostile.Refused),
        (hostile.OddElements(), ValueError),
        (hostile.ClassRaises(), hostile.Refused),
    ],
    ids=["items fails", "items not pairs", "__class__ raises"],
)
def test_structures_whose_iteration_misbehaves(source, error):
    with pytest.raises(error) as raised:
        placeholder_model.walk(source, lambda i, o, p: i)
    with pytest.raises(error) as walked:
        Bracket.secret_parser(source)
    assert str(walked.value) == str(raised.value)


def test_a_plain_dict_changed_by_a_lookup_raises_as_a_for_loop_does():
    source = {"a": "${{x}}", "b": "plain"}

    class Grows(Secrets):
        @classmethod
        def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
            source["c"] = "new"
            return secret_id

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Grows.secret_parser(source)


# -- the C stack ----------------------------------------------------------------

STACK_SCRIPT = r"""
import os, sys, tempfile, threading
from cryptography.fernet import Fernet
os.environ["KEL_TOP_SECRET"] = Fernet.generate_key().decode()
work = tempfile.mkdtemp()
os.environ["KEL_RECORD_STORE"] = os.path.join(work, "records.sqlite3")
from kel.secrets import Secrets
Secrets(name="a.value", secret="v").save()
Secrets(name="a.file", secret="f", is_file=True, file_path=os.path.join(work, "files"), file_name="f").save()
refused = []

def run():
    for secret_id in ("a.value", "a.file"):
        for depth in range(0, 3000, 7):
            source = "${{ %s }}" % secret_id
            for _ in range(depth):
                source = [source]
            try:
                Secrets.secret_parser(source)
            except RecursionError:
                refused.append(depth)
                break

threading.stack_size(int(sys.argv[1]))
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(len(refused), "refused")
"""


@pytest.mark.parametrize("stack_size", [32 * 1024, 64 * 1024, 256 * 1024])
def test_deep_structures_on_small_thread_stacks_end_in_recursion_error(run_python, stack_size):
    done = run_python(STACK_SCRIPT.replace("sys.argv[1]", str(stack_size)), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "2 refused"


FOREIGN_STACK_SCRIPT = r"""
import ctypes, sys
from kel.secrets import Secrets
libc = ctypes.CDLL(None)
CONTEXT = 4096                       # larger than ucontext_t on every glibc target
main_ctx = ctypes.create_string_buffer(CONTEXT)
task_ctx = ctypes.create_string_buffer(CONTEXT)
stack = ctypes.create_string_buffer(1024 * 1024)
outcome = []

@ctypes.CFUNCTYPE(None)
def task():
    try:
        outcome.append(Secrets.secret_parser({"k": ["a", {"b": "c"}]}))
    except BaseException as error:
        outcome.append(repr(error))
    libc.setcontext(main_ctx)

assert libc.getcontext(task_ctx) == 0
pointer = ctypes.sizeof(ctypes.c_void_p)
# uc_link, then uc_stack {ss_sp, ss_flags, ss_size}, after uc_flags (glibc, LP64)
ctypes.c_void_p.from_buffer(task_ctx, pointer).value = None
ctypes.c_void_p.from_buffer(task_ctx, 2 * pointer).value = ctypes.addressof(stack)
ctypes.c_size_t.from_buffer(task_ctx, 4 * pointer).value = len(stack)
libc.makecontext(task_ctx, task, 0)
libc.swapcontext(main_ctx, task_ctx)
print(outcome[0])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or sys.maxsize < 2**32,
                    reason="the context layout above is glibc's on 64-bit Linux")
def test_a_stack_the_thread_library_does_not_know_falls_back_to_the_recursion_limit(run_python):
    done = run_python(FOREIGN_STACK_SCRIPT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "{'k': ['a', {'b': 'c'}]}"


# -- signals --------------------------------------------------------------------

SIGNAL_SCRIPT = r"""
import signal
from kel.secrets import Secrets
row = ["plain"] * 10_000
huge = [[row] * 10_000] * 10_000          # 10**12 values, no placeholder, no Python code
signal.setitimer(signal.ITIMER_REAL, 0.2)
signal.signal(signal.SIGALRM, signal.default_int_handler)
try:
    Secrets.secret_parser(huge)
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_long_walk_answers_ctrl_c(run_python):
    done = run_python(SIGNAL_SCRIPT, timeout=120)
    assert done.stdout.strip() == "interrupted", done.stderr[-2000:]


# -- files ----------------------------------------------------------------------

FILE_SECRET_SCRIPT = r"""
import os, sys, tempfile
from cryptography.fernet import Fernet
os.environ["KEL_TOP_SECRET"] = Fernet.generate_key().decode()
work = tempfile.mkdtemp()
os.environ["KEL_RECORD_STORE"] = os.path.join(work, "records.sqlite3")
import kel.secrets
from kel.secrets import Secrets
files = os.path.join(work, "files")
Secrets(name="f", secret="value", is_file=True, file_path=files, file_name="secret.txt").save()
"""

KILLED_WHILE_WRITING = FILE_SECRET_SCRIPT + r"""
class Dies:
    def __init__(self, fd, mode, **options):
        self.file = open(fd, mode, **options)
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return False
    def write(self, text):
        self.file.write(text[:2])
        self.file.flush()
        os._exit(9)                      # killed in the middle of the write
kel.secrets.open = Dies
Secrets.get_secret_from_id("f")
"""


def test_a_resolver_killed_while_writing_leaves_nothing_behind(run_python, tmp_path):
    script = KILLED_WHILE_WRITING.replace("tempfile.mkdtemp()", repr(str(tmp_path)))
    done = run_python(script)
    assert done.returncode == 9, done.stderr[-2000:]
    assert os.listdir(tmp_path / "files") == []


def test_a_descriptor_has_one_owner_when_open_fails(tmp_path, monkeypatch, store):
    import kel.secrets as module

    others = []

    def failing_open(fd, mode, **options):
        builtins.open(fd, mode, **options).close()   # closes the descriptor unless told not to
        others.append(builtins.open(tmp_path / "other", "w+"))  # may reuse its number
        raise OSError("open refused")

    Secrets(name="f", secret="v", is_file=True, file_path=str(tmp_path / "files"), file_name="s").save()
    monkeypatch.setattr(module, "open", failing_open, raising=False)
    with pytest.raises(OSError, match="open refused"):
        Secrets.get_secret_from_id("f")
    other = others[0]
    other.write("still mine")            # its descriptor was not closed behind its back
    other.seek(0)
    assert other.read() == "still mine"
    other.close()


def test_errors_name_the_secrets_path(tmp_path, store):
    files = tmp_path / "files"
    Secrets(name="f", secret="v", is_file=True, file_path=str(files), file_name="missing/s").save()
    with pytest.raises(FileNotFoundError) as raised:
        Secrets.get_secret_from_id("f")
    assert raised.value.filename == os.path.join(str(files), "missing/s")
    assert os.listdir(files) == []


class NoEnter:
    def __exit__(self, *exc):
        return False


class NoExit:
    def __enter__(self):
        return self


class Neither:
    pass


@pytest.mark.parametrize("manager_type", [NoEnter, NoExit, Neither])
def test_a_bad_context_manager_fails_as_a_with_statement_does(manager_type, tmp_path, store, monkeypatch):
    import kel.secrets as module

    with pytest.raises((AttributeError, TypeError)) as expected:
        with manager_type():
            pass
    target = tmp_path / "s"
    target.write_text("v")
    Secrets(name="f", secret="v", is_file=True, file_path=str(tmp_path), file_name="s").save()
    monkeypatch.setattr(module, "open", lambda *args, **options: manager_type(), raising=False)
    with pytest.raises(type(expected.value)) as raised:
        Secrets.get_secret_from_id("f")
    assert str(raised.value) == str(expected.value)


# -- function objects -----------------------------------------------------------

FUNCTIONS = [get_top_secret, Secrets.update_secret, Secrets.__init__, vars(Secrets)["encrypt"].__func__]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_copies_are_the_function_itself(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy([function])[0] is function


@pytest.mark.parametrize("function", FUNCTIONS[:3], ids=lambda f: f.__qualname__)
def test_pickle_stores_a_reference_by_qualified_name(function):
    assert pickle.loads(pickle.dumps(function)) is function


def test_pickle_of_a_bound_class_method_and_of_the_bare_function():
    assert pickle.loads(pickle.dumps(Secrets.encrypt)) == Secrets.encrypt
    with pytest.raises(pickle.PicklingError):  # Secrets.encrypt is the bound method, as for a def
        pickle.dumps(vars(Secrets)["encrypt"].__func__)


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_a_function_rebuilt_from_its_code_says_what_it_is(function):
    rebuilt = types.FunctionType(function.__code__, {"__builtins__": builtins})
    arguments = ["x"] * function.__code__.co_argcount
    with pytest.raises(TypeError, match="is compiled: its __code__ only describes its parameters"):
        rebuilt(*arguments)


def test_recursion_error_at_the_recursion_limit():
    limit = sys.getrecursionlimit()
    source = []
    for _ in range(limit + 50):
        source = [source]
    with pytest.raises(RecursionError):
        Secrets.secret_parser(source)
    shallow = []
    for _ in range(limit // 2):
        shallow = [shallow]
    assert Secrets.secret_parser(shallow) == shallow


def test_get_top_secret_survives_a_hostile_key():
    class Key(str):
        def upper(self):
            raise hostile.Refused("no upper")

    with pytest.raises(hostile.Refused):
        get_top_secret(Key("k"))
