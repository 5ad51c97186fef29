#!/bin/bash
# qmreplay benchmark over a generated store of SESSIONS sessions and TOTAL_MB
# of recorded data (one session of BIG_MB), made once in a temporary
# directory and removed afterwards:
#   list              the whole table (median of ROUNDS runs)
#   grep              a text found in 1 of 1000 sessions, over all data
#   export            the big session as asciicast and as text, in MB/s,
#                     beside cat of a file of the same size, in the same rounds,
#                     each both warm (the files already in the page cache: this
#                     measures memory and CPU speed) and cold (the page cache
#                     dropped before each of them, so the data comes from the
#                     disk; needs root, skipped otherwise)
# Targets: list under 200 ms, grep under 2 s, export at disk speed.
#
# usage: bench/qmreplay_bench.sh [BUILD_DIR] [ROUNDS] [SESSIONS] [TOTAL_MB] [BIG_MB] [MAX_EVENT] [BASELINE]
#   defaults: build, 5 rounds, 10000 sessions, 1024 MB, 100 MB, output events
#   of 1 to 4 KiB (MAX_EVENT: of 1 byte to MAX_EVENT bytes)
#   BASELINE: another qmreplay binary (an earlier build) whose exports are
#   timed in the same rounds, for a before/after comparison
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-5}
SESSIONS=${3:-10000}
TOTAL_MB=${4:-1024}
BIG_MB=${5:-100}
MAX_EVENT=${6:-0}
BASELINE=${7:-}
REPLAY=$BUILD/qmreplay/qmreplay
GEN=$BUILD/bench/qmreplay_bench_gen
for f in "$REPLAY" "$GEN" ${BASELINE:+"$BASELINE"}; do
  [[ -x $f ]] || { echo "missing $f (build qmreplay qmreplay_bench_gen)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/qmreplay-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
STORE=$WORK/store

now_ns() { date +%s%N; }
# median of the arguments
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# ms NS_START NS_END
ms() { echo $(( ($2 - $1) / 1000000 )); }

t0=$(now_ns)
read -r BIG BIG_BYTES < <("$GEN" "$STORE" "$SESSIONS" "$TOTAL_MB" "$BIG_MB" "$MAX_EVENT")
t1=$(now_ns)
DB_MB=$(( $(stat -c %s "$STORE/sessions.db") / 1048576 ))
echo "store: $SESSIONS sessions, $TOTAL_MB MB recorded, database $DB_MB MB, generated in $(ms "$t0" "$t1") ms"

head -c "$BIG_BYTES" /dev/urandom >"$WORK/same-size.bin"

# cold: whether the page cache can be dropped (root only).
drop_cache() { sync; echo 3 >/proc/sys/vm/drop_caches; }
COLD=0
if (drop_cache) 2>/dev/null; then COLD=1; fi
warm_cache() { cat "$STORE/sessions.db" "$WORK/same-size.bin" >/dev/null; }

# timed NAME CMD...: runs CMD with its output in $WORK/NAME.out and appends
# its wall time to the array WALL_NAME and its user+system CPU time to
# CPU_NAME, both in ms, measured in the same run. The output of the round
# before is removed first, untimed: truncating it in the redirection would
# wait for its pages still being written back, a cost of that round.
timed() {
  local name=$1 TIMEFORMAT='%R %U %S' t
  shift
  rm -f "$WORK/$name.out"
  t=$( { time "$@" >"$WORK/$name.out" 2>/dev/null; } 2>&1 || true)
  read -r real user sys <<<"$t"
  eval "WALL_$name+=($(awk -v r="$real" 'BEGIN { printf "%d", r * 1000 }'))"
  eval "CPU_$name+=($(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", (u + s) * 1000 }'))"
}

# Subjects of the export comparison: name and command.
SUBJECTS=(cast text cat)
subject() {
  case $1 in
    cast) "$REPLAY" export "$BIG" --format asciicast --store "$STORE" ;;
    text) "$REPLAY" export "$BIG" --format text --store "$STORE" ;;
    cat) cat "$WORK/same-size.bin" ;;
    basecast) "$BASELINE" export "$BIG" --format asciicast --store "$STORE" ;;
    basetext) "$BASELINE" export "$BIG" --format text --store "$STORE" ;;
  esac
}
if [[ -n $BASELINE ]]; then SUBJECTS+=(basecast basetext); fi

# The reviewer's second query finds the page cache warm.
warm_cache
"$REPLAY" list --store "$STORE" >/dev/null

for ((r = 1; r <= ROUNDS; r++)); do
  if ((COLD)); then
    for s in "${SUBJECTS[@]}"; do
      drop_cache
      timed "cold_$s" subject "$s"
    done
    warm_cache
  fi
  timed list "$REPLAY" list --store "$STORE"
  timed grep "$REPLAY" grep NEEDLE-7f3a --store "$STORE"
  for s in "${SUBJECTS[@]}"; do timed "warm_$s" subject "$s"; done
done

rows=$(($(wc -l <"$WORK/list.out") - 1))
hits=$(wc -l <"$WORK/grep.out")
mbps() { awk -v b="$BIG_BYTES" -v t="$1" 'BEGIN { printf "%.0f", (b / 1048576) / (t > 0 ? t / 1000 : 0.001) }'; }
verdict() { [[ $1 -lt $2 ]] && echo "ok" || echo "OVER"; }
med() { eval "median \"\${$1[@]}\""; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
l=$(med WALL_list); lc=$(med CPU_list); g=$(med WALL_grep); gc=$(med CPU_grep)
echo "list   ${l} ms wall, ${lc} ms CPU, for $rows sessions (target < 200 ms: $(verdict "$l" 200) wall, $(verdict "$lc" 200) CPU)   wall runs: ${WALL_list[*]}"
echo "grep   ${g} ms wall, ${gc} ms CPU, $hits hits (target < 2000 ms: $(verdict "$g" 2000) wall, $(verdict "$gc" 2000) CPU)   wall runs: ${WALL_grep[*]}"
echo "export of $((BIG_BYTES / 1048576)) MB, medians of $ROUNDS rounds (MB/s, wall ms, CPU ms):"
label() {
  case $1 in
    cast) echo "asciicast" ;; text) echo "text" ;; cat) echo "cat, same size" ;;
    basecast) echo "asciicast (baseline)" ;; basetext) echo "text (baseline)" ;;
  esac
}
for s in "${SUBJECTS[@]}"; do
  line=$(printf '  %-22s' "$(label "$s")")
  for temp in warm cold; do
    if [[ $temp == cold ]] && ((!COLD)); then
      line+="   cold: skipped (dropping the page cache needs root)"
      continue
    fi
    w=$(med "WALL_${temp}_$s"); c=$(med "CPU_${temp}_$s")
    line+=$(printf '   %s %5s MB/s %5s ms %5s ms CPU' "$temp" "$(mbps "$w")" "$w" "$c")
  done
  echo "$line"
done
for temp in warm cold; do
  [[ $temp == cold ]] && ((!COLD)) && continue
  k=$(med "WALL_${temp}_cat")
  echo "  $temp: asciicast/cat = $(awk -v a="$k" -v b="$(med "WALL_${temp}_cast")" 'BEGIN { printf "%.2f", a / b }'), text/cat = $(awk -v a="$k" -v b="$(med "WALL_${temp}_text")" 'BEGIN { printf "%.2f", a / b }')"
done
