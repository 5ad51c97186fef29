#!/bin/bash
# Relay benchmark: the same workloads, side by side and interleaved, through
#   (a) no relay: the command straight on the terminal (the limit),
#   (b) util-linux script as the relay: script -q -f -c CMD /dev/null,
#   (c) vqmsh as the relay: vqmsh -c CMD.
# Workloads: throughput (the command prints a file of printable bytes; the
# bytes are checked at the terminal) and keystroke round trips (a raw-mode
# echo program; one byte out, the same byte back). Also the relay's own CPU
# time per MB, its peak resident memory, and its CPU while the session idles.
#
# usage: bench/relay_bench.sh [BUILD_DIR] [ROUNDS] [MB] [ECHOES]
#   defaults: build, 5 rounds, 100 MB, 5000 round trips
# Needs root: vqmsh runs inside a private mount namespace where the real
# shell's protected copy exists (nothing on the host changes).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-5}
MB=${3:-100}
ECHOES=${4:-5000}

TERM_BIN=$BUILD/bench/relay_bench_term
ECHO_BIN=$BUILD/bench/relay_bench_echo
VQMSH=$BUILD/qmsh/vqmsh
for f in "$TERM_BIN" "$ECHO_BIN" "$VQMSH"; do
  [[ -x $f ]] || { echo "missing $f (build relay_bench_term relay_bench_echo vqmsh)" >&2; exit 2; }
done
command -v script >/dev/null || { echo "util-linux script not found" >&2; exit 2; }

# Re-run inside a private mount namespace: writable overlays on /usr/bin and
# /etc, so the audit shell finds the protected copy of bash and an empty
# configuration.
if [[ -z ${RELAY_BENCH_INSIDE:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "run as root (uses a private mount namespace)" >&2; exit 2; }
  WORK=$(mktemp -d /tmp/relay-bench.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  RELAY_BENCH_INSIDE=1 RELAY_BENCH_WORK=$WORK unshare -m --propagation private bash -c '
    set -e
    mount -t tmpfs tmpfs "$RELAY_BENCH_WORK"
    mkdir -p "$RELAY_BENCH_WORK"/{bin-up,bin-work,etc-up,etc-work}
    mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=$RELAY_BENCH_WORK/bin-up,workdir=$RELAY_BENCH_WORK/bin-work /usr/bin
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$RELAY_BENCH_WORK/etc-up,workdir=$RELAY_BENCH_WORK/etc-work /etc
    mkdir -p /usr/bin/vqmx && cp /usr/bin/bash /usr/bin/vqmx/bash
    rm -f /etc/veltraneqm/veltraneqm.conf
    exec "$0" "$@"' "$0" "$BUILD" "$ROUNDS" "$MB" "$ECHOES"
  exit
fi

export SHELL=/bin/bash  # vqmsh started under its own name runs $SHELL
DATA=$RELAY_BENCH_WORK/data.txt
# Printable bytes: base64 of random data, no line breaks (so no terminal
# translation can hide a lost or changed byte).
head -c $((MB * 1048576 * 3 / 4)) /dev/urandom | base64 -w0 >"$DATA"

# field NAME LINE -> value of NAME=... in LINE
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

declare -A R
VARIANTS=(direct script vqmsh)
for ((round = 1; round <= ROUNDS; round++)); do
  # Rotate the order each round so no variant always runs first.
  order=("${VARIANTS[@]:$((round % 3))}" "${VARIANTS[@]:0:$((round % 3))}")
  for v in "${order[@]}"; do
    case $v in
      direct) tp=$("$TERM_BIN" throughput "$DATA" -- cat "$DATA")
              ec=$("$TERM_BIN" echo "$ECHOES" -- "$ECHO_BIN") ;;
      script) tp=$("$TERM_BIN" throughput "$DATA" -- script -q -f -c "cat $DATA" /dev/null)
              ec=$("$TERM_BIN" echo "$ECHOES" -- script -q -f -c "$ECHO_BIN" /dev/null) ;;
      vqmsh)  tp=$("$TERM_BIN" throughput "$DATA" -- "$VQMSH" -c "cat $DATA")
              ec=$("$TERM_BIN" echo "$ECHOES" -- "$VQMSH" -c "$ECHO_BIN") ;;
    esac
    [[ $(field intact "$tp") == 1 ]] || { echo "round $round $v: output NOT intact: $tp" >&2; exit 1; }
    R[$v,$round,mbs]=$(field mb_per_s "$tp")
    R[$v,$round,cpu]=$(awk -v c="$(field cpu_ms "$tp")" -v m="$MB" 'BEGIN{printf "%.2f", c/m}')
    R[$v,$round,hwm]=$(( $(field hwm_kb "$tp") > $(field hwm_kb "$ec") ? $(field hwm_kb "$tp") : $(field hwm_kb "$ec") ))
    R[$v,$round,p50]=$(field p50_us "$ec")
    R[$v,$round,p99]=$(field p99_us "$ec")
  done
  printf 'round %d: MB/s direct %s script %s vqmsh %s (vqmsh/script %.2f) | p50 us direct %s script %s vqmsh %s (vqmsh/script %.2f)\n' \
    "$round" "${R[direct,$round,mbs]}" "${R[script,$round,mbs]}" "${R[vqmsh,$round,mbs]}" \
    "$(awk -v a="${R[vqmsh,$round,mbs]}" -v b="${R[script,$round,mbs]}" 'BEGIN{print a/b}')" \
    "${R[direct,$round,p50]}" "${R[script,$round,p50]}" "${R[vqmsh,$round,p50]}" \
    "$(awk -v a="${R[vqmsh,$round,p50]}" -v b="${R[script,$round,p50]}" 'BEGIN{print a/b}')"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
med() {  # variant metric
  local vals=() r
  for ((r = 1; r <= ROUNDS; r++)); do vals+=("${R[$1,$r,$2]}"); done
  median "${vals[@]}"
}

# Idle: the relay's CPU over a 3-second session that prints nothing.
idle_cpu() { field cpu_ms "$("$TERM_BIN" idle -- "$@")"; }
IDLE_SCRIPT=$(idle_cpu script -q -f -c "sleep 3" /dev/null)
IDLE_VQMSH=$(idle_cpu "$VQMSH" -c "sleep 3")

echo
echo "medians over $ROUNDS rounds ($MB MB, $ECHOES round trips); ratio = figure / direct"
printf '%-28s %12s %12s %12s %14s %14s\n' metric direct script vqmsh "script/direct" "vqmsh/direct"
row() {  # label metric
  local d s q
  d=$(med direct "$2"); s=$(med script "$2"); q=$(med vqmsh "$2")
  printf '%-28s %12s %12s %12s %14s %14s\n' "$1" "$d" "$s" "$q" \
    "$(awk -v a="$s" -v b="$d" 'BEGIN{printf "%.2f", a/b}')" \
    "$(awk -v a="$q" -v b="$d" 'BEGIN{printf "%.2f", a/b}')"
}
row "throughput MB/s" mbs
row "round trip p50 us" p50
row "round trip p99 us" p99
printf '%-28s %12s %12s %12s %14s\n' "relay CPU ms per MB" - "$(med script cpu)" "$(med vqmsh cpu)" \
  "vqmsh/script $(awk -v a="$(med vqmsh cpu)" -v b="$(med script cpu)" 'BEGIN{printf "%.2f", (b>0)?a/b:0}')"
printf '%-28s %12s %12s %12s %14s\n' "relay peak RSS kB" - "$(med script hwm)" "$(med vqmsh hwm)" \
  "vqmsh/script $(awk -v a="$(med vqmsh hwm)" -v b="$(med script hwm)" 'BEGIN{printf "%.2f", a/b}')"
printf '%-28s %12s %12s %12s\n' "relay CPU ms, 3 s idle" - "$IDLE_SCRIPT" "$IDLE_VQMSH"
