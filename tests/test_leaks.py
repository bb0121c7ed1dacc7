"""Every public function, on its success and error paths, many times over:
the process must not grow. KEL_LEAK_ROUNDS sets how many rounds."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("leak_check.py")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's quarantine holds freed memory; measured in the plain build")
def test_repeated_calls_do_not_grow_the_process(tmp_path):
    rounds = int(os.environ.get("KEL_LEAK_ROUNDS", "2000"))
    env = dict(os.environ, KEL_RECORD_STORE=str(tmp_path / "records.sqlite3"))
    result = subprocess.run([sys.executable, str(SCRIPT), str(rounds)], capture_output=True,
                            text=True, env=env, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    growth = json.loads(result.stdout)
    # A leak of one object per round would show as `rounds` blocks or more.
    assert growth["blocks"] < rounds // 4, growth
    assert growth["rss_kb"] < 1024, growth
