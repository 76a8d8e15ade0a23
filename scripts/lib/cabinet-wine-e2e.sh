#!/usr/bin/env bash
# Runs a Windows test program against a real, native cabinet:
#   cabinet-wine-e2e.sh CABINET PROGRAM [ARGS...]
# starts CABINET (the Linux build's bin/cabinet) with `serve` on 127.0.0.1
# and a free port, in a scratch data folder under the system temp folder,
# with its self-signed certificate made for "localhost" (Wine's certificate
# checks match a host name only against the certificate's DNS names, never
# its IP addresses, so the agent must use https://localhost:PORT). Then it
# makes an enrollment token and an administrator with an API token, runs
# PROGRAM [ARGS...] (ctest passes wine64 and the test program) with
#   KESTROM_E2E_CABINET_URL       https://localhost:PORT
#   KESTROM_E2E_ENROLL_TOKEN      a one-time enrollment token
#   KESTROM_E2E_API_TOKEN         the administrator's API token
#   KESTROM_E2E_CABINET_CERT_PEM  the certificate the program must trust
# and stops the cabinet and removes the scratch folder whatever happened.
# Exits with the program's status; fails, never skips, when the cabinet is
# missing or does not start.
set -euo pipefail

cabinet="${1:-}"
shift || true
if [ ! -x "$cabinet" ]; then
  echo "FAIL: the native cabinet is missing at ${cabinet:-(none given)}:" \
       "build it first (scripts/build linux cabinet)" >&2
  exit 1
fi
[ $# -gt 0 ] || { echo "usage: $0 CABINET PROGRAM [ARGS...]" >&2; exit 2; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrom-cabinet-wine.XXXXXX")"
data="$scratch/data"
mkdir -m 700 "$data"
log="$scratch/serve.log"
cabinet_pid=""
drain_pid=""

cleanup() {
  local rc=$?
  if [ -n "$cabinet_pid" ]; then
    kill -TERM "$cabinet_pid" 2>/dev/null || true
    # A clean stop takes a moment; a watchdog ends one that hangs.
    (
      sleep 30 &
      trap 'kill $! 2>/dev/null; exit 0' TERM
      wait $!
      kill -KILL "$cabinet_pid" 2>/dev/null
    ) >/dev/null 2>&1 &
    local watchdog=$!
    wait "$cabinet_pid" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
  fi
  [ -z "$drain_pid" ] || wait "$drain_pid" 2>/dev/null || true
  if [ "$rc" -ne 0 ] && [ -f "$log" ]; then
    echo "---- cabinet serve output" >&2
    cat "$log" >&2
  fi
  rm -rf "$scratch"
  exit "$rc"
}
trap cleanup EXIT

# The server's output is read as it comes: the line naming the port says
# it is listening (and its certificate is written).
exec 3< <(exec "$cabinet" --data "$data" serve --listen 127.0.0.1:0 --hostname localhost 2>&1)
cabinet_pid=$!
port=""
while IFS= read -r -t 120 line <&3; do
  printf '%s\n' "$line" >>"$log"
  if [[ "$line" =~ ^cabinet\ serving\ on\ https://127\.0\.0\.1:([0-9]+) ]]; then
    port="${BASH_REMATCH[1]}"
    break
  fi
done
if [ -z "$port" ]; then
  echo "FAIL: cabinet serve did not start" >&2
  exit 1
fi
cat <&3 >>"$log" &
drain_pid=$!
exec 3<&-

url="https://localhost:$port"
cert="$data/tls.crt"
enroll_token="$("$cabinet" --data "$data" token create --label "wine end-to-end" | head -n1)"
[[ "$enroll_token" == bkt_* ]] || { echo "FAIL: no enrollment token" >&2; exit 1; }

# An administrator, logged in once to make an API token for the program
# (Python's HTTPS client, checking the certificate; no proxy).
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
printf '%s\n' "$password" | "$cabinet" --data "$data" operator add e2e-admin --role admin >/dev/null
api_token="$(E2E_PASSWORD="$password" python3 - "$url" "$cert" <<'PY'
import json, os, ssl, sys, urllib.request
url, cert = sys.argv[1:]
opener = urllib.request.build_opener(
    urllib.request.ProxyHandler({}),
    urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cert)),
    urllib.request.HTTPCookieProcessor())
def post(path, body, headers=None):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    with opener.open(req, timeout=120) as answer:
        return json.load(answer)
login = post("/api/login", {"name": "e2e-admin", "password": os.environ["E2E_PASSWORD"]})
print(post("/api/tokens", {"label": "wine end-to-end"}, {"X-CSRF-Token": login["csrf"]})["token"])
PY
)"
[[ "$api_token" == kpt_* ]] || { echo "FAIL: no API token" >&2; exit 1; }

rc=0
KESTROM_E2E_CABINET_URL="$url" KESTROM_E2E_ENROLL_TOKEN="$enroll_token" \
  KESTROM_E2E_API_TOKEN="$api_token" KESTROM_E2E_CABINET_CERT_PEM="$(cat "$cert")" \
  "$@" || rc=$?
exit "$rc"
