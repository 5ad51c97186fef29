#!/bin/bash
# Relay benchmark: the same workloads, side by side and interleaved, through
#   direct    no relay: the command straight on the terminal (the limit),
#   script    util-linux script as the relay: script -q -f -c CMD /dev/null,
#   scriptio  script recording input and output: script -q -f -B LOG -c CMD,
#   vqmsh     the audit shell relaying with a backend that records nothing
#             (relay_bench_unrecorded),
#   recorded  the audit shell recording the session into the project's
#             audit daemon qmd (store on disk, as installed),
#   base      (only with BASE_BUILD) the audit shell of another build, an
#             earlier commit's, recording into the same daemon: a change of
#             the shell's recording path measured side by side.
# Workloads: throughput (the command prints a file of printable bytes; the
# bytes are checked at the terminal) and keystroke round trips (a raw-mode
# echo program; one byte out, the same byte back). Also the relay's own CPU
# time per MB (the daemon's for the recorded session beside it), its peak
# resident memory, and its CPU while the session idles.
#
# usage: bench/relay_bench.sh [BUILD_DIR] [ROUNDS] [MB] [ECHOES] [BASE_BUILD]
#   defaults: build, 5 rounds, 100 MB, 5000 round trips, no base
# Needs root: the shells and the daemon run inside a private mount namespace
# where the real shell's protected copy, the configuration and the daemon's
# socket exist (nothing on the host changes).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-5}
MB=${3:-100}
ECHOES=${4:-5000}
BASE=${5:-}
[[ -n $BASE ]] && BASE=$(cd "$BASE" && pwd)

TERM_BIN=$BUILD/bench/relay_bench_term
ECHO_BIN=$BUILD/bench/relay_bench_echo
UNRECORDED_BIN=$BUILD/bench/relay_bench_unrecorded
VQMSH=$BUILD/qmsh/vqmsh
QMD=$BUILD/qmd/qmd
for f in "$TERM_BIN" "$ECHO_BIN" "$UNRECORDED_BIN" "$VQMSH" "$QMD"; do
  [[ -x $f ]] || { echo "missing $f (build relay_bench_term relay_bench_echo relay_bench_unrecorded vqmsh qmd)" >&2; exit 2; }
done
[[ -z $BASE || -x $BASE/qmsh/vqmsh ]] || { echo "missing $BASE/qmsh/vqmsh" >&2; exit 2; }
command -v script >/dev/null || { echo "util-linux script not found" >&2; exit 2; }

# Re-run inside a private mount namespace: writable overlays on /usr/bin,
# /usr/share, /etc and /var, so the audit shell finds the protected copy of
# bash, the configuration names the daemon's store, the daemon's socket
# appears, and the run-level program answers multi-user (without a run level
# the audit shell steps aside, as at boot, and nothing would be recorded).
if [[ -z ${RELAY_BENCH_INSIDE:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "run as root (uses a private mount namespace)" >&2; exit 2; }
  WORK=$(mktemp -d /tmp/relay-bench.XXXXXX)
  STORE=$(mktemp -d /tmp/relay-bench-store.XXXXXX)
  trap 'rm -rf "$WORK" "$STORE"' EXIT
  RELAY_BENCH_INSIDE=1 RELAY_BENCH_WORK=$WORK RELAY_BENCH_STORE=$STORE unshare -m --propagation private bash -c '
    set -e
    mount -t tmpfs tmpfs "$RELAY_BENCH_WORK"
    for d in bin share etc var; do mkdir -p "$RELAY_BENCH_WORK"/$d-up "$RELAY_BENCH_WORK"/$d-work; done
    mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=$RELAY_BENCH_WORK/bin-up,workdir=$RELAY_BENCH_WORK/bin-work /usr/bin
    mount -t overlay overlay -o lowerdir=/usr/share,upperdir=$RELAY_BENCH_WORK/share-up,workdir=$RELAY_BENCH_WORK/share-work /usr/share
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$RELAY_BENCH_WORK/etc-up,workdir=$RELAY_BENCH_WORK/etc-work /etc
    mount -t overlay overlay -o lowerdir=/var,upperdir=$RELAY_BENCH_WORK/var-up,workdir=$RELAY_BENCH_WORK/var-work /var
    mkdir -p /usr/share/veltranekx/bin
    printf "#!/bin/sh\nexit 3\n" >/usr/share/veltranekx/bin/qmgetrunlvl
    chmod 755 /usr/share/veltranekx/bin/qmgetrunlvl
    mkdir -p /usr/bin/vqmx && cp /usr/bin/bash /usr/bin/vqmx/bash
    mkdir -p /etc/veltraneqm /var/veltraneqm
    rm -f /var/veltraneqm/audit
    printf "qmd.store.dir: %s\n" "$RELAY_BENCH_STORE/store" >/etc/veltraneqm/veltraneqm.conf
    exec "$0" "$@"' "$0" "$BUILD" "$ROUNDS" "$MB" "$ECHOES" "$BASE"
  exit
fi

# The unrecorded shell under the audit shell's name, so it derives the real
# shell exactly as vqmsh does.
mkdir -p "$RELAY_BENCH_WORK/unrecorded"
cp "$UNRECORDED_BIN" "$RELAY_BENCH_WORK/unrecorded/vqmsh"
UNRECORDED=$RELAY_BENCH_WORK/unrecorded/vqmsh
IOLOG=$RELAY_BENCH_WORK/script-io.log

# The daemon, for the recorded sessions.
"$QMD" &
QMD_PID=$!
trap 'kill $QMD_PID 2>/dev/null; wait $QMD_PID 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do [[ -S /var/veltraneqm/audit ]] && break; sleep 0.1; done
[[ -S /var/veltraneqm/audit ]] || { echo "qmd did not start" >&2; exit 1; }
# CPU time (ms) the daemon has used so far.
qmd_cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' /proc/$QMD_PID/stat; }
# Waits (at most 60 s) until the daemon has stored what it was sent: its CPU
# time stands still for half a second. Otherwise the recorded subject's
# keystrokes would compete with the daemon still writing the megabytes of
# the throughput run before them, which no other subject has to.
qmd_settle() {
  local last now i
  last=$(qmd_cpu_ms)
  for ((i = 0; i < 120; i++)); do
    sleep 0.5
    now=$(qmd_cpu_ms)
    [[ $now == "$last" ]] && return
    last=$now
  done
}

export SHELL=/bin/bash  # vqmsh started under its own name runs $SHELL
DATA=$RELAY_BENCH_WORK/data.txt
# Printable bytes: base64 of random data, no line breaks (so no terminal
# translation can hide a lost or changed byte).
head -c $((MB * 1048576 * 3 / 4)) /dev/urandom | base64 -w0 >"$DATA"

# field NAME LINE -> value of NAME=... in LINE
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

declare -A R
VARIANTS=(direct script scriptio vqmsh recorded)
[[ -n $BASE ]] && VARIANTS+=(base)
N=${#VARIANTS[@]}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }
for ((round = 1; round <= ROUNDS; round++)); do
  # Rotate the order each round so no variant always runs first.
  order=("${VARIANTS[@]:$((round % N))}" "${VARIANTS[@]:0:$((round % N))}")
  for v in "${order[@]}"; do
    case $v in
      direct)   run=() ;;
      script)   run=(script -q -f -c) ;;
      scriptio) run=(script -q -f -B "$IOLOG" -c) ;;
      vqmsh)    run=("$UNRECORDED" -c) ;;
      recorded) run=("$VQMSH" -c) ;;
      base)     run=("$BASE/qmsh/vqmsh" -c) ;;
    esac
    tail=()
    [[ $v == script ]] && tail=(/dev/null)
    if [[ $v == direct ]]; then
      before=0
      tp=$("$TERM_BIN" throughput "$DATA" -- cat "$DATA")
      ec=$("$TERM_BIN" echo "$ECHOES" -- "$ECHO_BIN")
    else
      before=$(qmd_cpu_ms)
      tp=$("$TERM_BIN" throughput "$DATA" -- "${run[@]}" "cat $DATA" "${tail[@]}")
      # The daemon's share includes storing what it acknowledged.
      qmd_settle
      dms=$(( $(qmd_cpu_ms) - before ))
      R[$v,$round,dcpu]=$(awk -v c="$dms" -v m="$MB" 'BEGIN{printf "%.2f", c/m}')
      # A daemon that spent no time on megabytes of output recorded nothing:
      # the shell stepped aside, and the numbers would be the unrecorded ones.
      if [[ ( $v == recorded || $v == base ) && $dms -le 0 ]]; then
        echo "round $round: the recorded session was not recorded (qmd used no CPU)" >&2
        exit 1
      fi
      # And until the kernel has written the store's files out: the
      # writeback of the megabytes just stored would otherwise run beside
      # the keystrokes of the recorded subjects only.
      sync -f "$RELAY_BENCH_STORE"
      ec=$("$TERM_BIN" echo "$ECHOES" -- "${run[@]}" "$ECHO_BIN" "${tail[@]}")
    fi
    rm -f "$IOLOG"
    [[ $(field intact "$tp") == 1 ]] || { echo "round $round $v: output NOT intact: $tp" >&2; exit 1; }
    R[$v,$round,mbs]=$(field mb_per_s "$tp")
    R[$v,$round,cpu]=$(awk -v c="$(field cpu_ms "$tp")" -v m="$MB" 'BEGIN{printf "%.2f", c/m}')
    R[$v,$round,hwm]=$(( $(field hwm_kb "$tp") > $(field hwm_kb "$ec") ? $(field hwm_kb "$tp") : $(field hwm_kb "$ec") ))
    R[$v,$round,p50]=$(field p50_us "$ec")
    R[$v,$round,p99]=$(field p99_us "$ec")
  done
  printf 'round %d: MB/s' "$round"
  for v in "${VARIANTS[@]}"; do printf ' %s %s' "$v" "${R[$v,$round,mbs]}"; done
  printf ' | p50 us'
  for v in "${VARIANTS[@]}"; do printf ' %s %s' "$v" "${R[$v,$round,p50]}"; done
  printf '\n'
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
med() {  # variant metric
  local vals=() r
  for ((r = 1; r <= ROUNDS; r++)); do vals+=("${R[$1,$r,$2]}"); done
  median "${vals[@]}"
}

# Idle: the relay's CPU over a 3-second session that prints nothing.
idle_cpu() { field cpu_ms "$("$TERM_BIN" idle -- "$@")"; }
declare -A IDLE
IDLE[script]=$(idle_cpu script -q -f -c "sleep 3" /dev/null)
IDLE[scriptio]=$(idle_cpu script -q -f -B "$IOLOG" -c "sleep 3")
IDLE[vqmsh]=$(idle_cpu "$UNRECORDED" -c "sleep 3")
IDLE[recorded]=$(idle_cpu "$VQMSH" -c "sleep 3")

echo
echo "medians over $ROUNDS rounds ($MB MB, $ECHOES round trips)"
printf '%-26s' metric
for v in "${VARIANTS[@]}"; do printf ' %10s' "$v"; done
printf ' %16s %16s %16s' "recorded/scriptio" "recorded/vqmsh" "vqmsh/script"
[[ -n $BASE ]] && printf ' %16s' "recorded/base"
printf '\n'
row() {  # label metric
  local v
  declare -A m
  printf '%-26s' "$1"
  for v in "${VARIANTS[@]}"; do
    if [[ $v == direct && ( $2 == cpu || $2 == hwm || $2 == dcpu ) ]]; then m[$v]=-; else m[$v]=$(med "$v" "$2"); fi
    printf ' %10s' "${m[$v]}"
  done
  printf ' %16s %16s %16s' "$(ratio "${m[recorded]}" "${m[scriptio]}")" \
    "$(ratio "${m[recorded]}" "${m[vqmsh]}")" "$(ratio "${m[vqmsh]}" "${m[script]}")"
  [[ -n $BASE ]] && printf ' %16s' "$(ratio "${m[recorded]}" "${m[base]}")"
  printf '\n'
}
row "throughput MB/s" mbs
row "round trip p50 us" p50
row "round trip p99 us" p99
row "relay CPU ms per MB" cpu
row "relay peak RSS kB" hwm
printf '%-26s %10s %10s %10s %10s %10s\n' "relay CPU ms, 3 s idle" - "${IDLE[script]}" "${IDLE[scriptio]}" "${IDLE[vqmsh]}" "${IDLE[recorded]}"
printf '%-26s %10s %10s %10s %10s %10s' "qmd CPU ms per MB" - - - - "$(med recorded dcpu)"
[[ -n $BASE ]] && printf ' %10s' "$(med base dcpu)"
printf '\n'
echo
echo "targets for the recorded session: throughput >= scriptio (recorded/scriptio >= 1),"
echo "p50 within 1.1x of the unrecorded audit shell (recorded/vqmsh <= 1.1), peak RSS < 4096 kB"
