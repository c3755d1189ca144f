#!/usr/bin/env bash
# Shrinks the history of a failing convergence seed: records its steps, then
# takes out ever smaller runs of them (delta debugging) as long as what is
# left still fails, and prints the shortest history found with the command
# that replays it.
#   [RUVELA_PROFILE=ci|crash] bench/convergence_shrink.sh SEED [TRIES]
# A candidate counts as failing when any of TRIES runs fails (default 3):
# most faults the runs find depend on timing. Each run is a whole replay, so
# a shrink takes minutes. Build first: scripts/build.sh asan scenario_test
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=${1:?usage: convergence_shrink.sh SEED [TRIES]}
tries=${2:-3}
bin=${CONVERGENCE_SHRINK_BIN:-$root/build/asan/tests/scenario/scenario_test}
out=${CONVERGENCE_SHRINK_DIR:-$(mktemp -d /tmp/convergence-shrink.XXXXXX)}
mkdir -p "$out"
[ -x "$bin" ] || { echo "no $bin: scripts/build.sh asan scenario_test" >&2; exit 2; }
case ${RUVELA_PROFILE:-} in
  crash) test=CrashConvergenceTest.ReplayOfRuvelaSeed ;;
  *) test=ConvergenceTest.ReplayOfRuvelaSeed ;;
esac
export RUVELA_SEED=$seed
runs=0

# The kinds of failure a log shows, one per line.
kinds() {
  grep -oE "the trees differ|lost: |notice left|not idle at a settle point|the engine did not settle|the sync database|the live database|leftover_downloads|the synced cloud id" "$1" | sort -u || true
}

# run STEPS_FILE: 0 when the replay failed in a way the seed's own run did
# (a shrunk history that fails otherwise is another fault).
fails() {
  local t
  for ((t = 1; t <= tries; t++)); do
    runs=$((runs + 1))
    if ! RUVELA_STEPS=$1 "$bin" --gtest_filter="$test" > "$out/last.log" 2>&1; then
      if [ -n "$(comm -12 <(kinds "$out/last.log") "$out/kinds")" ]; then
        cp "$out/last.log" "$out/failing.log"
        return 0
      fi
    fi
  done
  return 1
}

# The seed's own history, written step by step; it must fail to be shrunk.
recorded=""
for ((t = 1; t <= tries; t++)); do
  runs=$((runs + 1))
  if ! RUVELA_WRITE_STEPS=$out/steps "$bin" --gtest_filter="$test" > "$out/failing.log" 2>&1; then
    recorded=yes
    break
  fi
done
[ -n "$recorded" ] || { echo "seed $seed passed $tries runs: nothing to shrink (logs: $out)"; exit 1; }
kinds "$out/failing.log" > "$out/kinds"
echo "seed $seed fails with: $(paste -sd, "$out/kinds")"
start=$(wc -l < "$out/steps")

# ddmin over the lines of $out/steps.
n=2
while :; do
  size=$(wc -l < "$out/steps")
  ((size >= 2)) || break
  ((n > size)) && n=$size
  chunk=$(((size + n - 1) / n))
  reduced=""
  for ((i = 0; i < n; i++)); do
    first=$((i * chunk + 1))
    last=$((first + chunk - 1))
    ((first > size)) && break
    awk -v a=$first -v b=$last 'NR < a || NR > b' "$out/steps" > "$out/candidate"
    if fails "$out/candidate"; then
      mv "$out/candidate" "$out/steps"
      echo "  $(wc -l < "$out/steps") steps still fail (without steps $first-$last)"
      reduced=yes
      break
    fi
  done
  if [ -n "$reduced" ]; then
    n=$((n > 2 ? n - 1 : 2))
  elif ((n >= size)); then
    break
  else
    n=$((2 * n < size ? 2 * n : size))
  fi
done

echo "seed $seed: $start steps shrunk to $(wc -l < "$out/steps") in $runs runs"
echo "replay: RUVELA_SEED=$seed${RUVELA_PROFILE:+ RUVELA_PROFILE=$RUVELA_PROFILE} RUVELA_STEPS=$out/steps $bin --gtest_filter=$test"
echo "its last failure: $out/failing.log"
sed -n '/^history of seed/,$p' "$out/failing.log" | head -60
