#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# its seed corpus (a copy, so the corpus in git stays as it is).
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vqm_install_deps
secs=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVQM_FUZZ=ON -DVQM_TESTS=OFF \
  -DVQM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t targets < <(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
run_one() {
  local t=$1 bin seeds
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)
  seeds=$(find . -path ./build-fuzz -prune -o -type d -name "corpus_$t" -print | head -1)
  mkdir -p "$work/$t"
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work/$t/"
  echo "fuzzing $t for ${secs}s"
  (cd "$work" && "$OLDPWD/$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 "$work/$t" >"$work/$t.log" 2>&1) || {
    echo "FUZZ FAILURE in $t:"; tail -60 "$work/$t.log"; return 1; }
  grep -E 'stat::number_of_executed_units|Done' "$work/$t.log" | tail -2
}
# Two at a time: the machine has two cores.
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  if ((${#pids[@]} >= 2)); then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
