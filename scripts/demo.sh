#!/usr/bin/env bash
# Try the daemon without a cloud account: builds what is missing, starts the
# Drive emulator on loopback with a demo user, starts the daemon against it in
# a profile of its own (its own HOME, data and control socket under
# $RUVELA_DEMO_DIR, default ~/.cache/ruvela-demo, so a real set-up is never
# touched), adds the demo account without a browser, and prints the folder to
# watch and how to change the cloud "from elsewhere".
#   scripts/demo.sh        start (or say it is running)
#   scripts/demo.sh stop   stop the daemon and the emulator (files are kept)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${RUVELA_DEMO_DIR:-$HOME/.cache/ruvela-demo}
bin="$root/build/release/ruvela-headless"
cloud_bin="$root/build/release/tools/fakecloud/fakecloud"
export RUVELA_SOCKET_PATH="$demo/ruvela.sock"
daemon_home="$demo/home"
folder="$demo/Drive"

cli() { HOME="$daemon_home" PATH="$demo/bin:$PATH" "$bin" "$@"; }

stop() {
  if [ -x "$bin" ] && [ -S "$RUVELA_SOCKET_PATH" ]; then cli quit || true; fi
  if [ -f "$demo/fakecloud.pid" ]; then
    kill "$(cat "$demo/fakecloud.pid")" 2>/dev/null || true
    rm -f "$demo/fakecloud.pid" "$demo/cloud.url"
  fi
  echo "Demo stopped. Its files stay in $demo; remove that folder to start afresh."
}

case "${1:-start}" in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: scripts/demo.sh [start|stop]" >&2; exit 2 ;;
esac

if [ -f "$demo/fakecloud.pid" ] && kill -0 "$(cat "$demo/fakecloud.pid")" 2>/dev/null; then
  echo "The demo is running already (scripts/demo.sh stop ends it)."
  echo "Local folder: $folder"
  exit 0
fi

"$root/scripts/build.sh" release ruvela-headless fakecloud
mkdir -p "$demo/cloud" "$daemon_home"
chmod 700 "$demo"

# The emulator: loopback only, a free port, its state kept between runs.
"$cloud_bin" --host 127.0.0.1 --port 0 --user-email demo@example.com --state-dir "$demo/cloud" \
  > "$demo/cloud.url" 2> "$demo/fakecloud.log" &
echo $! > "$demo/fakecloud.pid"
for _ in $(seq 100); do
  [ -s "$demo/cloud.url" ] && break
  sleep 0.1
done
url=$(head -n1 "$demo/cloud.url")
[ -n "$url" ] || { echo "The emulator did not start; see $demo/fakecloud.log" >&2; stop; exit 1; }

cat > "$demo/endpoints.json" <<JSON
{"gd": {"api_base": "$url/drive/v3", "upload_base": "$url/upload/drive/v3",
        "auth_uri": "$url/o/oauth2/auth", "token_uri": "$url/o/oauth2/token",
        "userinfo_uri": "$url/oauth2/v1/userinfo",
        "client_id": "fakecloud-client-id", "client_secret": "fakecloud-client-secret"}}
JSON

# The daemon, in the demo's own HOME. Its first run adds a start-at-boot
# line to the crontab: a stand-in crontab keeps that line in the demo's folder.
mkdir -p "$demo/bin"
cat > "$demo/bin/crontab" <<'SH'
#!/bin/sh
if [ "$1" = -l ]; then cat "$HOME/crontab" 2>/dev/null && exit 0; echo "no crontab for demo" >&2; exit 1; fi
cat "$1" > "$HOME/crontab"
SH
chmod 700 "$demo/bin/crontab"
HOME="$daemon_home" PATH="$demo/bin:$PATH" RUVELA_ENDPOINTS_FILE="$demo/endpoints.json" "$bin" start > /dev/null
for _ in $(seq 100); do
  [ -S "$RUVELA_SOCKET_PATH" ] && break
  sleep 0.1
done

if ! cli account list 2>/dev/null | grep -q demo@example.com; then
  # The sign-in without a browser: the emulator consents at the printed link
  # and shows the code, which goes to the command's prompt.
  coproc ADD { HOME="$daemon_home" PATH="$demo/bin:$PATH" DISPLAY= WAYLAND_DISPLAY= "$bin" account add -c gd -p "$folder" 2>&1; }
  link=""
  while IFS= read -r line <&"${ADD[0]}"; do
    case "$line" in
      *"login: "*) link=${line##*login: }; break ;;
    esac
  done
  code=$(curl -s "$link" | sed -n 's/.*<code id="code">\([^<]*\)<.*/\1/p')
  echo "$code" >&"${ADD[1]}"
  cat <&"${ADD[0]}" || true
fi

cat <<TEXT

The demo is running.
  Local folder (synced both ways):  $folder
  Command line for the demo daemon: RUVELA_SOCKET_PATH=$RUVELA_SOCKET_PATH HOME=$daemon_home $bin status
  Change the cloud "from elsewhere" through the emulator's admin API, e.g.
    curl -s -X POST $url/fakecloud/files -H 'Content-Type: application/json' \\
         -d '{"name": "hello.txt", "content": "made in the cloud"}'
    curl -s $url/fakecloud/journal      (every request the daemon made)
  Stop it with: scripts/demo.sh stop
TEXT
