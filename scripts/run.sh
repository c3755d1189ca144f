#!/usr/bin/env bash
# Builds the optimised binary (installing what is missing) and starts the daemon.
# Extra arguments go to `start`, e.g. scripts/run.sh --no-daemon
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release ruvela-headless
exec "$root/build/release/ruvela-headless" start "$@"
