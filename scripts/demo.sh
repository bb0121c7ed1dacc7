#!/usr/bin/env bash
# Builds and installs everything, then shows kel-secrets at work on a
# throwaway record store with a realm key made for the demonstration,
# ending with a rotation of the realm key while a resolver runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/setup.sh
K="$ROOT/$VENV_BIN/kel-secrets"

DEMO=$(mktemp -d)
trap 'rm -rf "$DEMO"' EXIT
export KEL_RECORD_STORE="$DEMO/records.sqlite3"
unset KEL_SECRET_NAME
cp examples/* "$DEMO/"
cd "$DEMO"

show() { printf '\n$ %s\n' "$*"; }

show 'export KEL_TOP_SECRET=$(kel-secrets keygen)'
KEL_TOP_SECRET=$("$K" keygen)
export KEL_TOP_SECRET

show "printf '%s' 'correct horse battery staple' | kel-secrets put app.db.password --owner app"
printf '%s' 'correct horse battery staple' | "$K" put app.db.password --owner app
show "printf -- '-----BEGIN PRIVATE KEY-----\\n...\\n' | kel-secrets put app.tls.key --owner app --file --dir ./run --file-name tls.key"
printf -- '-----BEGIN PRIVATE KEY-----\n...\n' | "$K" put app.tls.key --owner app --file --dir ./run --file-name tls.key
show "printf '%s' 'bt_live_0123456789' | kel-secrets put billing.api.token --owner billing"
printf '%s' 'bt_live_0123456789' | "$K" put billing.api.token --owner billing

show "kel-secrets list"
"$K" list

show "cat config.json"
cat config.json
show "kel-secrets check config.json --owner app --prefix app"
"$K" check config.json --owner app --prefix app
show "kel-secrets render config.json --owner app --prefix app"
"$K" render config.json --owner app --prefix app
show "cat run/tls.key     # the file secret, written once with mode 0600"
cat run/tls.key
ls -l run/tls.key

show "kel-secrets render billing.json --owner app --prefix app     # another owner's secret"
if "$K" render billing.json --owner app --prefix app; then
  echo "unexpected: the other owner's secret was given out" >&2
  exit 1
fi
echo "(refused, as it should be)"

# A rotation of the realm key while a resolver runs all along. The resolver
# stands for the realm's processes: it re-reads its ring from ./ring, as a
# restart with a new KEL_TOP_SECRET would give it.
cat > resolver.py <<'PY'
import json, os, time
from kel.secrets import Secrets
config = json.load(open("config.json"))
lookups = failures = 0
while not os.path.exists("stop"):
    Secrets.top_secret = open("ring").read().strip()
    try:
        Secrets.secret_parser(config, "app", "app")
        lookups += 1
    except Exception as error:
        failures += 1
print(f"resolver: {lookups} configurations resolved during the rotation, {failures} failed")
PY
ring() { printf '%s' "$1" > ring.new && mv ring.new ring; sleep 0.5; }
OLD=$KEL_TOP_SECRET
ring "$OLD"
"$ROOT/$VENV_PY" resolver.py &
RESOLVER=$!

show 'kel-secrets keygen > new.key      # then run everything with old,new; then new,old'
"$K" keygen > new.key
NEW=$(cat new.key)
ring "$OLD,$NEW"
ring "$NEW,$OLD"
export KEL_TOP_SECRET="$NEW,$OLD"
show 'KEL_TOP_SECRET=new,old kel-secrets rotate --backup before-rotation.json'
"$K" rotate --backup before-rotation.json
show 'KEL_TOP_SECRET=new,old kel-secrets keys'
"$K" keys
ring "$NEW"
touch stop
wait "$RESOLVER"
