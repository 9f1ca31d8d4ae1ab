#!/usr/bin/env bash
# The benchmark suite: installs what it needs, builds it (preset bench, a
# Release build), runs every workload on the library and its peers, and
# regenerates the results from that run:
#   docs/bench/results.csv   every figure: median, lowest, highest, ratio to the library
#   docs/bench/results.md    the same as tables
#   docs/bench/results.png   the plot, drawn from the CSV by bench/plot.gp
#   docs/bench/README.md     the summary between its benchmark markers
# --quick runs fewer repetitions, sizes and thread counts (about a minute)
# and writes into build/bench/quick instead, leaving docs/ alone. Other
# arguments go to the driver (e.g. --threads 1,2,4,8, or --only tiny,mutex,
# which also leaves docs/ alone). The thread counts come from the CPUs the
# process may use: `taskset -c 0-7 scripts/bench.sh` measures on 8 of them.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
partial=0
arguments=()
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1; arguments+=("$argument") ;;
    --only) partial=1; arguments+=("$argument") ;;
    *) arguments+=("$argument") ;;
  esac
done
out=docs/bench
if [ $quick -eq 1 ] || [ $partial -eq 1 ]; then
  out=build/bench/partial
  [ $quick -eq 1 ] && out=build/bench/quick
fi

scripts/install-deps.sh --bench
cmake --preset bench >/dev/null
cmake --build --preset bench
mkdir -p "$out"
./build/bench/bench/vexaryco_bench --out "$out" "${arguments[@]}"
# The plot needs every workload: a run of some of them only has none.
if [ $partial -eq 0 ]; then
  gnuplot -e "csv='$out/results.csv'; png='$out/results.png'" bench/plot.gp
fi

if [ "$out" = docs/bench ]; then
  # The benchmark README's copy of the summary, between its markers.
  readme=docs/bench/README.md
  awk -v summary="$out/summary.md" '
    /^<!-- benchmark results: begin/ { print; while ((getline line < summary) > 0) print line; skipping = 1; next }
    /^<!-- benchmark results: end/ { skipping = 0 }
    !skipping { print }' "$readme" > "$readme.new"
  mv "$readme.new" "$readme"
  rm "$out/summary.md"
  echo "updated $readme, $out/results.csv, $out/results.md and $out/results.png"
else
  cat "$out/summary.md"
  plot=" and $out/results.png"
  [ $partial -eq 1 ] && plot=""
  echo "wrote $out/results.csv, $out/results.md, $out/summary.md$plot"
fi
