#!/usr/bin/env bash
# Checks that no folder under src/ includes a folder above it, or beside it,
# in the layer order that docs/ARCHITECTURE.md states (the block between
# "layers:begin" and "layers:end": one line a layer, lowest first).
#
#   scripts/check-layers.sh [ROOT]     checks ROOT (default: this checkout)
#   scripts/check-layers.sh --self-test
#
# Exits 0 when every include keeps to the order, 1 with one line a fault.
set -euo pipefail

check() {
  local root=$1
  local doc="$root/docs/ARCHITECTURE.md"
  [[ -f $doc ]] || { echo "no $doc" >&2; return 1; }
  # folder -> line number of its layer
  local order
  order=$(awk '/layers:begin/ {on = 1; next} /layers:end/ {on = 0} on && !/^```/ && NF {
                 n++; for (i = 1; i <= NF; i++) print $i, n }' "$doc")
  [[ -n $order ]] || { echo "$doc states no layer order" >&2; return 1; }
  (cd "$root" && grep -rEo --include='*.h' --include='*.cpp' --include='*.inc' \
      '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' src || true) |
    awk -v order="$order" '
      BEGIN {
        n = split(order, lines, "\n")
        for (i = 1; i <= n; i++) { split(lines[i], f, " "); rank[f[1]] = f[2] }
        bad = 0
      }
      {
        colon = index($0, ":")
        file = substr($0, 1, colon - 1)
        split(file, parts, "/")
        from = parts[2]
        included = $0
        sub(/^[^"]*"/, "", included)
        sub(/".*$/, "", included)
        if (!(from in rank)) {
          if (!(from in told)) { print "src/" from ": not in the layer order of docs/ARCHITECTURE.md"; told[from] = 1; bad = 1 }
          next
        }
        if (index(included, "/") == 0) next  # beside the including file
        split(included, inc, "/")
        to = inc[1]
        if (to == from) next
        if (!(to in rank)) { print file ": includes \"" included "\", which is no folder of the layer order"; bad = 1; next }
        if (rank[to] >= rank[from]) {
          print file ": includes \"" included "\"; " to " is " (rank[to] == rank[from] ? "beside" : "above") " " from " in the layer order"
          bad = 1
        }
      }
      END { exit bad }'
}

self_test() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/docs" "$tmp/src/low" "$tmp/src/mid" "$tmp/src/side" "$tmp/src/high"
  printf 'Layers:\n<!-- layers:begin -->\n```\nlow\nmid side\nhigh\n```\n<!-- layers:end -->\n' > "$tmp/docs/ARCHITECTURE.md"
  printf '#include "low/a.h"\n#include "mid/m.h"\n#include <vector>\n#include "table.inc"\n' > "$tmp/src/mid/m.cpp"
  printf '#include "mid/m.h"\n#include "low/a.h"\n' > "$tmp/src/high/h.cpp"
  check "$tmp" > /dev/null || { echo "self-test: a sound tree was refused" >&2; return 1; }
  local cases=('low:#include "mid/m.h"' 'mid:#include "side/s.h"' 'mid:#include "nowhere/x.h"' 'new:#include "low/a.h"')
  local c folder
  for c in "${cases[@]}"; do
    folder=${c%%:*}
    mkdir -p "$tmp/src/$folder"
    printf '%s\n' "${c#*:}" > "$tmp/src/$folder/bad.h"
    if check "$tmp" > /dev/null; then
      echo "self-test: not caught: src/$folder with ${c#*:}" >&2
      return 1
    fi
    rm "$tmp/src/$folder/bad.h"
  done
  echo "self-test passed"
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "${1:-$(cd "$(dirname "$0")/.." && pwd)}"
fi
