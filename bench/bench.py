"""Times kel.secrets against plain Python baselines in one process and prints
one line per case: the module's time, the baseline's, their ratio and the
target. Memory cases run in subprocesses. Run: bash scripts/bench.sh
(--quick for fewer repeats)."""

import json
import os
import statistics
import subprocess
import sys
import time

from cryptography.fernet import Fernet

KEY = Fernet.generate_key().decode("ascii")
os.environ["KEL_TOP_SECRET"] = KEY

from kel.secrets import Secrets  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from baselines import PythonSecrets, marshal_copy, split_join_compose  # noqa: E402

QUICK = "--quick" in sys.argv
REPEAT = 5 if QUICK else 21


class Cheap(Secrets):
    @classmethod
    def get_secret_from_id(cls, secret_id, owner_name="", prefix=""):
        return "v-" + secret_id


def cheap_manager(secret_id, owner_name, prefix):
    return "v-" + secret_id


def batch_size(fn, min_time):
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - start >= min_time:
            return number
        number *= 2


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(*fns, min_time=0.02):
    """Median seconds per call of each function, their batches interleaved so
    that a change in the machine's speed affects them alike."""
    numbers = [batch_size(fn, min_time) for fn in fns]
    runs = [[] for _ in fns]
    for _ in range(REPEAT):
        for fn, number, out in zip(fns, numbers, runs):
            out.append(timed(fn, number))
    return [statistics.median(out) for out in runs]


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def report(case, module, baseline_name, baseline, target, met):
    print(f"{case:<44} module {fmt(module)}  {baseline_name:<18} {fmt(baseline)}  "
          f"ratio {module / baseline:7.3f}  target {target:<10} {'met' if met else 'MISSED'}", flush=True)


def long_text(placeholders, size=100_000):
    filler = "lorem ipsum dolor sit amet, consectetur adipiscing elit; "
    if not placeholders:
        return (filler * (size // len(filler) + 1))[:size]
    chunk = size // placeholders
    parts = []
    for i in range(placeholders):
        tag = "${{ svc.key%d }}" % i
        parts.append((filler * (chunk // len(filler) + 1))[: chunk - len(tag)] + tag)
    return "".join(parts)


def config(leaves=10_000, placeholders=100):
    sections, count, placed = {}, 0, 0
    section = 0
    while count < leaves:
        texts = {}
        for k in range(12):
            if placed < placeholders and (count + k) % (leaves // placeholders) == 0:
                texts[f"k{k}"] = "postgres://u:${{ db.%d.password }}@h/db" % placed
                placed += 1
            else:
                texts[f"k{k}"] = f"plain value {section}-{k}"
        texts.update({f"n{k}": section * 10 + k for k in range(4)})
        texts.update({"flag": section % 2 == 0, "none": None, "list": [f"a{section}", f"b{section}"]})
        sections[f"section{section}"] = texts
        count += 20
        section += 1
    return sections


def nested(depth=200):
    value = ["${{ deep.secret }}", 1, "plain"]
    for _ in range(depth):
        value = [value, "x"]
    return value


def run_time_cases():
    data = "a" * 32
    token = Secrets.encrypt(data, KEY)
    m, b = compare(lambda: Secrets.encrypt(data, KEY),
                   lambda: Fernet(KEY.encode("ascii")).encrypt(data.encode()).decode())
    report("encrypt, 32-byte text", m, "direct Fernet", b, "<= 1.00", m / b <= 1.0)
    m, b = compare(lambda: Secrets.decrypt(token, KEY),
                   lambda: Fernet(KEY.encode("ascii")).decrypt(token.encode()).decode())
    report("decrypt, 32-byte text", m, "direct Fernet", b, "<= 1.00", m / b <= 1.0)

    plain = long_text(0)
    m, b, f = compare(lambda: Secrets.secret_composer(plain, cheap_manager),
                      lambda: split_join_compose(plain, cheap_manager),
                      lambda: plain.find("${{"))
    report("composer, 100 KB, no placeholder", m, "python split/join", b, "<= 0.20", m / b <= 0.2)
    report("composer, 100 KB, no placeholder", m, 'text.find("${{")', f, "<= 1.00", m / f <= 1.0)
    busy = long_text(1000)
    assert Secrets.secret_composer(busy, cheap_manager) == split_join_compose(busy, cheap_manager)
    m, b = compare(lambda: Secrets.secret_composer(busy, cheap_manager),
                   lambda: split_join_compose(busy, cheap_manager))
    report("composer, 100 KB, 1,000 placeholders", m, "python split/join", b, "<= 0.20", m / b <= 0.2)
    short = "user=${{ app.user }};password=${{ app.db.password }};tls=1"
    m, b = compare(lambda: Secrets.secret_composer(short, cheap_manager),
                   lambda: split_join_compose(short, cheap_manager))
    report(f"composer, {len(short)} chars, 2 placeholders", m, "python split/join", b, "(none)", True)

    for name, source in (("parser, 10,000 leaves, 1% placeholders", config()),
                         ("parser, list nested 200 deep", nested())):
        assert Cheap.secret_parser(source) == PythonSecrets.secret_parser(source)
        m, b, f = compare(lambda: Cheap.secret_parser(source),
                          lambda: PythonSecrets.secret_parser(source),
                          lambda: marshal_copy(source))
        report(name, m, "python walk", b, "<= 0.10", m / b <= 0.1)
        report(name, m, "marshal floor", f, "<= 2.00", m / f <= 2.0)


MEMORY_CASE = r"""
import json, os, sys, tracemalloc
os.environ["KEL_TOP_SECRET"] = ""
sys.path.insert(0, sys.argv[2])
from kel.secrets import Secrets
from bench import Cheap, cheap_manager, long_text, config

def rss_kb():
    with open("/proc/self/statm") as fp:
        return int(fp.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

case = sys.argv[1]
if case == "walk":
    source = config(1_000_000, 10_000)
    run = lambda: Cheap.secret_parser(source)
else:
    source = long_text(1_000_000, 100_000_000)
    run = lambda: Secrets.secret_composer(source, cheap_manager)
rss = rss_kb()
tracemalloc.start()
result = run()
current, peak = tracemalloc.get_traced_memory()
tracemalloc.stop()
print(json.dumps({"result_bytes": current, "peak_bytes": peak, "rss_growth_kb": rss_kb() - rss}))
"""


def run_memory_cases():
    here = os.path.dirname(os.path.abspath(__file__))
    for case, label in (("walk", "parser, 1,000,000 leaves"), ("compose", "composer, 100 MB, 1,000,000 placeholders")):
        out = subprocess.run([sys.executable, "-c", MEMORY_CASE, case, here], capture_output=True,
                             text=True, check=True, env=dict(os.environ, KEL_TOP_SECRET=""))
        figures = json.loads(out.stdout)
        ratio = figures["peak_bytes"] / figures["result_bytes"]
        print(f"{'peak memory, ' + label:<44} peak {figures['peak_bytes'] / 2**20:8.1f} MiB  "
              f"result {figures['result_bytes'] / 2**20:8.1f} MiB  ratio {ratio:5.2f}  target <= 1.50 "
              f"{'met' if ratio <= 1.5 else 'MISSED'}  (RSS grew {figures['rss_growth_kb'] / 1024:.1f} MiB)",
              flush=True)


if __name__ == "__main__":
    print(f"# {os.cpu_count()} cores, Python {sys.version.split()[0]}, medians of {REPEAT} runs", flush=True)
    run_time_cases()
    run_memory_cases()
