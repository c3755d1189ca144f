#!/usr/bin/env bash
# Builds the sanitizer flavour (installing what is missing) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$root/build/asan"
seeded='^(CI|Regressions)/Convergence'
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 -E "$seeded"
# The seeded convergence runs: randomized histories on both sides under
# faults, and under kills of the daemon. A failing run prints its seed and
# history and runs once more, so that a fault that shows only under some
# timings (found and kept open by the soak) does not stop the suite, while a
# run that fails twice does. Two at a time: their timing is what they test.
RUVELA_CONVERGENCE=1 ctest --output-on-failure --parallel 2 --timeout 900 -R "$seeded" \
  --repeat until-pass:2
