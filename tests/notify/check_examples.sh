#!/usr/bin/env bash
# The shipped notification examples, as the package installs them: the web hook
# against a local HTTP server, the mail one against a local SMTP server (through
# a sendmail that relays there). An event's texts that a shell would run, or a
# line break that would add a mail header, arrive as text.
# Usage: check_examples.sh BUILD_DIR PYTHON3
set -euo pipefail
build=$1
python=$2
tmp=$(mktemp -d /tmp/zemp-examples-XXXXXX)
pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "examples: $*" >&2; exit 1; }

DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >/dev/null
ex="$tmp/root/usr/share/zemp/examples"
for f in notify-webhook notify-mail; do
  [ -x "$ex/$f" ] || fail "$f is not installed as a program in $ex"
done

# The event, as zemp-host gives it.
export ZEMP_SITE="north-hill" ZEMP_PLANT="plant1" ZEMP_DEVICE_TYPE="rectifier" ZEMP_DEVICE_ID="3"
export ZEMP_EVENT="alarm-raised" ZEMP_ALARM_ID="17" ZEMP_KEY="rect_fail" ZEMP_SEVERITY="critical"
export ZEMP_NAME="RECT FAIL" ZEMP_RAISED_AT="2027-01-01T03:04:05Z" ZEMP_CLEARED_AT="" ZEMP_SEQ="42"
export ZEMP_TEXT="\$(touch $tmp/ran); touch $tmp/ran2 \`touch $tmp/ran3\`"
export ZEMP_ENGLISH_NAME=$'Rectifier failure\nBcc: intruder@elsewhere.invalid'
event='{"seq":42,"site":"north-hill","text":"$(touch x)"}'

wait_for_file() {
  for _ in $(seq 1 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  fail "$2 did not start"
}

# --- web hook ----------------------------------------------------------------
cat > "$tmp/hook_server.py" <<'PY'
import http.server, sys, os
out = sys.argv[1]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(out, "body"), "wb") as f: f.write(body)
        with open(os.path.join(out, "type"), "w") as f: f.write(self.headers.get("Content-Type", ""))
        self.send_response(500 if self.path == "/refuse" else 200)
        self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), Hook)
with open(os.path.join(out, "port.tmp"), "w") as f: f.write(str(s.server_port))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
s.serve_forever()
PY
mkdir "$tmp/http"
"$python" "$tmp/hook_server.py" "$tmp/http" & pids+=($!)
wait_for_file "$tmp/http/port" "the HTTP server"
url="http://127.0.0.1:$(cat "$tmp/http/port")/zemp"
printf '%s\n' "$event" | "$ex/notify-webhook" "$url" || fail "notify-webhook failed against $url"
[ "$(cat "$tmp/http/body")" = "$event" ] || fail "the hook got '$(cat "$tmp/http/body")', not the event"
[ "$(cat "$tmp/http/type")" = "application/json" ] || fail "the hook's content type is '$(cat "$tmp/http/type")'"
if printf '%s\n' "$event" | "$ex/notify-webhook" "${url%/zemp}/refuse" 2>/dev/null; then
  fail "notify-webhook exits 0 when the server refuses: the event would be lost"
fi
if "$ex/notify-webhook" </dev/null 2>/dev/null; then fail "notify-webhook without its URL exits 0"; fi

# --- mail --------------------------------------------------------------------
cat > "$tmp/mail_server.py" <<'PY'
import os, socket, sys, time
from aiosmtpd.controller import Controller
out = sys.argv[1]
class Keep:
    async def handle_DATA(self, server, session, envelope):
        with open(os.path.join(out, "rcpt"), "w") as f: f.write("\n".join(envelope.rcpt_tos))
        with open(os.path.join(out, "message"), "wb") as f: f.write(envelope.original_content)
        return "250 OK"
probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
c = Controller(Keep(), hostname="127.0.0.1", port=port)
c.start()
with open(os.path.join(out, "port.tmp"), "w") as f: f.write(str(port))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
while True: time.sleep(1)
PY
mkdir "$tmp/smtp" "$tmp/bin"
"$python" "$tmp/mail_server.py" "$tmp/smtp" & pids+=($!)
wait_for_file "$tmp/smtp/port" "the SMTP server"
cat > "$tmp/bin/sendmail" <<SH
#!/bin/sh
exec msmtp --host=127.0.0.1 --port=$(cat "$tmp/smtp/port") --tls=off --auth=off --from=zemp@site.invalid "\$@"
SH
chmod 755 "$tmp/bin/sendmail"
printf '%s\n' "$event" | PATH="$tmp/bin:$PATH" "$ex/notify-mail" oncall@site.invalid \
  || fail "notify-mail failed"
wait_for_file "$tmp/smtp/message" "the mail"
msg=$(tr -d '\r' < "$tmp/smtp/message")
[ "$(cat "$tmp/smtp/rcpt")" = "oncall@site.invalid" ] || fail "the mail went to '$(cat "$tmp/smtp/rcpt")'"
headers=$(sed '/^$/q' <<<"$msg")
if grep -qi '^Bcc:' <<<"$headers"; then fail "a line break in a text added a header:"$'\n'"$headers"; fi
grep -qxF 'Subject: [zemp] north-hill plant1: alarm-raised Rectifier failureBcc: intruder@elsewhere.invalid' <<<"$headers" \
  || fail "the subject is not the event's:"$'\n'"$msg"
grep -qF "Unit says: RECT FAIL $ZEMP_TEXT" <<<"$msg" || fail "the unit's text is not in the mail as text:"$'\n'"$msg"
grep -qxF "$event" <<<"$msg" || fail "the event's JSON is not in the mail"
for f in ran ran2 ran3; do
  if [ -e "$tmp/$f" ]; then fail "a text was run as a command ($f)"; fi
done
echo "examples: the web hook and the mail arrived as installed"
