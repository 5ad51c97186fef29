#!/bin/bash
# qmreplay benchmark over a generated store of SESSIONS sessions and TOTAL_MB
# of recorded data (one session of BIG_MB), made once in a temporary
# directory and removed afterwards:
#   list              the whole table (median of ROUNDS runs)
#   grep              a text found in 1 of 1000 sessions, over all data
#   export            the big session as asciicast and as text, in MB/s,
#                     beside cat of a file of the same size, in the same rounds
# Targets: list under 200 ms, grep under 2 s, export at disk speed.
#
# usage: bench/qmreplay_bench.sh [BUILD_DIR] [ROUNDS] [SESSIONS] [TOTAL_MB] [BIG_MB] [MAX_EVENT]
#   defaults: build, 5 rounds, 10000 sessions, 1024 MB, 100 MB, output events
#   of 1 to 4 KiB (MAX_EVENT: of 1 byte to MAX_EVENT bytes)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-5}
SESSIONS=${3:-10000}
TOTAL_MB=${4:-1024}
BIG_MB=${5:-100}
MAX_EVENT=${6:-0}
REPLAY=$BUILD/qmreplay/qmreplay
GEN=$BUILD/bench/qmreplay_bench_gen
for f in "$REPLAY" "$GEN"; do
  [[ -x $f ]] || { echo "missing $f (build qmreplay qmreplay_bench_gen)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/qmreplay-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
STORE=$WORK/store

now_ns() { date +%s%N; }
# cpu_ms CMD...: runs CMD (output to $OUT) and prints its user+system CPU time
# in ms; the shared build machines this runs on are often loaded, so the CPU
# time says what an idle machine's wall time would be.
cpu_ms() {
  local TIMEFORMAT='%U %S' t
  t=$( { time "$@" >"$OUT" 2>/dev/null; } 2>&1 || true)
  awk -v u="${t% *}" -v s="${t#* }" 'BEGIN { printf "%d", (u + s) * 1000 }'
}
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

# Warm the page cache once, as a reviewer's second query would find it.
cat "$STORE/sessions.db" >/dev/null
"$REPLAY" list --store "$STORE" >/dev/null

declare -a LIST GREP CAST TEXT CAT LIST_CPU GREP_CPU
for ((r = 1; r <= ROUNDS; r++)); do
  OUT=/dev/null
  LIST_CPU+=("$(cpu_ms "$REPLAY" list --store "$STORE")")
  GREP_CPU+=("$(cpu_ms "$REPLAY" grep NEEDLE-7f3a --store "$STORE")")
  a=$(now_ns); "$REPLAY" list --store "$STORE" >"$WORK/list.out"; b=$(now_ns)
  LIST+=("$(ms "$a" "$b")")
  a=$(now_ns); "$REPLAY" grep NEEDLE-7f3a --store "$STORE" >"$WORK/grep.out" || true; b=$(now_ns)
  GREP+=("$(ms "$a" "$b")")
  a=$(now_ns); "$REPLAY" export "$BIG" --format asciicast --store "$STORE" >"$WORK/big.cast"; b=$(now_ns)
  CAST+=("$(ms "$a" "$b")")
  a=$(now_ns); "$REPLAY" export "$BIG" --format text --store "$STORE" >"$WORK/big.txt"; b=$(now_ns)
  TEXT+=("$(ms "$a" "$b")")
  a=$(now_ns); cat "$WORK/same-size.bin" >"$WORK/cat.out"; b=$(now_ns)
  CAT+=("$(ms "$a" "$b")")
done

rows=$(($(wc -l <"$WORK/list.out") - 1))
hits=$(wc -l <"$WORK/grep.out")
mbps() { awk -v b="$BIG_BYTES" -v t="$1" 'BEGIN { printf "%.0f", (b / 1048576) / (t > 0 ? t / 1000 : 0.001) }'; }
verdict() { [[ $1 -lt $2 ]] && echo "ok" || echo "OVER"; }
l=$(median "${LIST[@]}"); g=$(median "${GREP[@]}")
c=$(median "${CAST[@]}"); x=$(median "${TEXT[@]}"); k=$(median "${CAT[@]}")
lc=$(median "${LIST_CPU[@]}"); gc=$(median "${GREP_CPU[@]}")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "list   ${l} ms wall, ${lc} ms CPU, for $rows sessions (target < 200 ms: $(verdict "$l" 200) wall, $(verdict "$lc" 200) CPU)   wall runs: ${LIST[*]}"
echo "grep   ${g} ms wall, ${gc} ms CPU, $hits hits (target < 2000 ms: $(verdict "$g" 2000) wall, $(verdict "$gc" 2000) CPU)   wall runs: ${GREP[*]}"
echo "export asciicast $(mbps "$c") MB/s (${c} ms), text $(mbps "$x") MB/s (${x} ms), cat of the same size $(mbps "$k") MB/s (${k} ms); asciicast/cat = $(awk -v a="$k" -v b="$c" 'BEGIN { printf "%.2f", a / b }')"
