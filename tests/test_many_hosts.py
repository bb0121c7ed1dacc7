"""Two hosts share one PostgreSQL record store: each resolves into its own
working directory, and a rotation of the realm key on one never fails a
lookup on the other."""

import json
import os
import subprocess
import sys
import time

from cryptography.fernet import Fernet

RESOLVER = """
import json, os, time
from kel.secrets import Secrets
failures, lookups, paths = 0, 0, set()
deadline = time.monotonic() + 120
config = {"db": "${{ app.db.password }}", "cert": "${{ app.tls.cert }}"}
while not os.path.exists(os.environ["STOP"]) and time.monotonic() < deadline:
    Secrets.top_secret = open(os.environ["RING"]).read().strip()  # the ring a restart would give
    try:
        result = Secrets.secret_parser(config, "app", "app")
        assert result["db"] == "pa55", result
        paths.add(result["cert"])
        lookups += 1
    except Exception as error:
        failures += 1
        print(type(error).__name__, error, flush=True)
print(json.dumps({"lookups": lookups, "failures": failures, "paths": sorted(paths)}))
"""

SEED = """
from kel.secrets import Secrets
Secrets(name="app.db.password", owner_name="app", secret="pa55").save()
Secrets(name="app.tls.cert", owner_name="app", secret="CERT", is_file=True, file_path="secrets",
        file_name="tls.pem").save()
"""


def test_two_hosts_share_a_store_through_a_rotation(postgres_store, tmp_path):
    old, new = Fernet.generate_key().decode(), Fernet.generate_key().decode()
    ring = tmp_path / "ring"
    hosts = [tmp_path / "host-a", tmp_path / "host-b"]
    for host in hosts:
        host.mkdir()
    env = dict(os.environ, KEL_RECORD_STORE=postgres_store, KEL_TOP_SECRET=old, RING=str(ring),
               STOP=str(tmp_path / "stop"))

    def switch(value):  # every host now runs with this ring
        (tmp_path / "ring.new").write_text(value)
        os.replace(tmp_path / "ring.new", ring)
        time.sleep(0.5)

    switch(old)
    subprocess.run([sys.executable, "-c", SEED], env=env, cwd=hosts[1], check=True, timeout=60)
    resolver = subprocess.Popen([sys.executable, "-c", RESOLVER], env=env, cwd=hosts[0],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rotating = subprocess.Popen([sys.executable, "-c", RESOLVER], env=env, cwd=hosts[1],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    switch(f"{old},{new}")
    switch(f"{new},{old}")
    done = subprocess.run([sys.executable, "-m", "kel", "rotate"], env=dict(env, KEL_TOP_SECRET=f"{new},{old}"),
                          cwd=hosts[1], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    time.sleep(0.5)
    switch(new)
    (tmp_path / "stop").write_text("")
    for process, host in zip((resolver, rotating), hosts):
        out, err = process.communicate(timeout=60)
        report = json.loads(out.splitlines()[-1])
        assert report["failures"] == 0, out + err
        assert report["lookups"] > 0 and report["paths"] == [os.path.join("secrets", "tls.pem")]
        assert (host / "secrets" / "tls.pem").read_text() == "CERT"  # written on each host
    keys = subprocess.run([sys.executable, "-m", "kel", "keys", "--json"], env=dict(env, KEL_TOP_SECRET=new),
                          capture_output=True, text=True, timeout=60)
    assert json.loads(keys.stdout)["keys"][0]["reads"] == 2
