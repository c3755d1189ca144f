#!/usr/bin/env bash
# Soak of the randomized convergence runs: runs seeds FIRST..LAST (default
# 1..10000) of the convergence test, JOBS processes at once (default: the
# number of cores), each process a slice of the range, and prints how many
# ran and failed, runs per minute, and the share of runs that met each fault
# kind, a pause and a crash. Failing seeds are listed with their replay
# command. With CONVERGENCE_SOAK_MODE=crash the runs are the crash runs: the
# real daemon, killed with SIGKILL at random moments and started again.
# A settle round that has not ended after RUVELA_ROUND_REAL_LIMIT seconds of
# real time (60 here unless set; 300 in the test suite) fails its run: such a
# run is stuck, and waiting longer only slows the soak.
#   [CONVERGENCE_SOAK_MODE=crash] bench/convergence_soak.sh [FIRST [LAST [JOBS]]]
# Build first: scripts/build.sh release convergence_soak
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=${1:-1}
last=${2:-10000}
jobs=${3:-$(nproc)}
bin=${CONVERGENCE_SOAK_BIN:-$root/build/release/bench/convergence_soak}
out=${CONVERGENCE_SOAK_DIR:-$(mktemp -d /tmp/convergence-soak.XXXXXX)}
mkdir -p "$out"
# Runs append to their stats file: a folder used before starts empty.
rm -f "$out"/stats "$out"/stats.* "$out"/log.*
[ -x "$bin" ] || { echo "no $bin: scripts/build.sh release convergence_soak" >&2; exit 2; }

case ${CONVERGENCE_SOAK_MODE:-} in
  crash) filter='Soak/ConvergenceCrashSoak.*' replay='CrashConvergenceTest' ;;
  '') filter='Soak/ConvergenceSoak.*' replay='ConvergenceTest' ;;
  *) echo "CONVERGENCE_SOAK_MODE is crash or unset" >&2; exit 2 ;;
esac
count=$((last - first + 1))
slice=$(((count + jobs - 1) / jobs))
start=$(date +%s)
pids=()
for ((j = 0; j < jobs; j++)); do
  a=$((first + j * slice))
  b=$((a + slice - 1))
  ((b > last)) && b=$last
  ((a > last)) && break
  RUVELA_SOAK_SEEDS="$a-$b" RUVELA_CONVERGENCE_STATS="$out/stats.$j" RUVELA_ROUND_REAL_LIMIT=${RUVELA_ROUND_REAL_LIMIT:-60} \
    "$bin" --gtest_filter="$filter" > "$out/log.$j" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
end=$(date +%s)

cat "$out"/stats.* > "$out/stats"
awk -v secs=$((end - start)) -v dir="$out" -v replay="$replay" -v mode="${CONVERGENCE_SOAK_MODE:-}" '
  { runs++; if ($2 == "result=fail") { fails++; split($1, s, "="); failed = failed " " s[2] }
    if ($4 == "paused=1") paused++
    if ($5 != "sign_ins=0") signed++
    split($6, f, "="); n = split(f[2], kinds, ",")
    for (i = 1; i <= n; i++) if (kinds[i] != "") met[kinds[i]]++
    split($8, c, "="); if (c[2] > 0) { crashed++; kills += c[2] }
    split($9, m, "="); inflight += m[2] }
  END {
    printf "seeds run: %d, failed: %d, wall time: %d s, runs per minute: %.1f\n", runs, fails, secs, runs * 60 / (secs ? secs : 1)
    printf "runs that paused syncing: %.1f%%\n", 100 * paused / (runs ? runs : 1)
    printf "runs that signed in again: %.1f%%\n", 100 * signed / (runs ? runs : 1)
    printf "runs that crashed (SIGKILL): %.1f%%, kills: %d, kills during a download or upload or within 40 ms of its reply: %d\n", 100 * crashed / (runs ? runs : 1), kills, inflight
    for (k in met) printf "runs that met %s: %.1f%%\n", k, 100 * met[k] / runs
    if (fails) printf "failed seeds (replay: RUVELA_SEED=N%s ... --gtest_filter=%s.ReplayOfRuvelaSeed):%s\n", mode == "crash" ? " RUVELA_PROFILE=crash" : "", replay, failed
    printf "logs and stats: %s\n", dir
  }' "$out/stats"
