"""Instructions per call of encrypt and decrypt, module against the direct
Fernet call, counted by valgrind's callgrind: unlike wall-clock times these
do not move with the machine's load. Run: python bench/instructions.py
(needs valgrind; about a minute)."""

import os
import re
import shutil
import subprocess
import sys

CALLS = 2000
KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="

CASES = {
    "encrypt": ("Secrets.encrypt(data, KEY)",
                'Fernet(KEY.encode("ascii")).encrypt(data.encode()).decode()'),
    "decrypt": ("Secrets.decrypt(token, KEY)",
                'Fernet(KEY.encode("ascii")).decrypt(token.encode()).decode()'),
}

PROGRAM = """
import os, sys
KEY = {key!r}
os.environ["KEL_TOP_SECRET"] = KEY
from cryptography.fernet import Fernet
from kel.secrets import Secrets
data = "a" * 32
token = Fernet(KEY.encode()).encrypt(data.encode()).decode()
for _ in range({calls}):
    {statement}
"""


def instructions(statement, calls):
    program = PROGRAM.format(key=KEY, calls=calls, statement=statement)
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          sys.executable, "-c", program], capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def main():
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    for name, (module, direct) in CASES.items():
        per_call = [(instructions(s, CALLS) - instructions(s, 0)) / CALLS for s in (module, direct)]
        print(f"{name:<8} module {per_call[0]:9.0f} instructions/call   direct Fernet {per_call[1]:9.0f}"
              f"   ratio {per_call[0] / per_call[1]:.3f}", flush=True)


if __name__ == "__main__":
    os.environ.pop("PYTHONMALLOC", None)
    main()
