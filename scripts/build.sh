#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  optimised binary
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, with the tests
# Usage: scripts/build.sh <flavour> [make targets…]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour: release or asan}
shift || true

"$root/scripts/install-deps.sh"

# Objects are shared between checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DRUVELA_SANITIZE=OFF -DRUVELA_TESTS=OFF -DRUVELA_BENCH=ON -DRUVELA_FAKECLOUD=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DRUVELA_SANITIZE=ON -DRUVELA_TESTS=ON -DRUVELA_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

build="$root/build/$flavour"
cmake -S "$root" -B "$build" "${flags[@]}" > /dev/null
cmake --build "$build" --parallel "$(nproc)" ${1:+--target "$@"}
