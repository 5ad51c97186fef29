#!/bin/bash
# Audit daemon benchmark: the real qmd with its real store, driven by
# qmd_loadgen over LRPC2 the way the audit shell talks to it, side by side
# with a no-op peer (same load generator, a peer in its process that answers
# at once and stores nothing: the floor this machine sets right now).
#   (a) one session streaming 4 KiB QMSessionData2, strict request/reply;
#   (b) 200 interactive sessions (64-byte messages, ~5/s each) plus (a);
#   (c) the interactive sessions of (b) alone (their disk MB/s is the store
#       writer's cost for keystrokes, hidden under the stream in (b)).
# Each subject runs ROUNDS times, interleaved; the medians are reported:
# messages/s, MB/s acknowledged, reply latency p50/p99, the daemon's CPU and
# RSS, and how long the daemon took to stop after the run (its writer
# finishing what the journal holds beyond SQLite). Then (a) once with
# qmd.journal.sync on, for the cost of flushing every reply group.
# write MB/s: what the daemon wrote per second of the run (wchar of
# /proc/PID/io: journal, WAL, checkpoints and the small replies); disk MB/s:
# what of it reached the disk as new dirty pages (write_bytes: a page written
# again while still dirty counts once).
# With a fifth argument, a second daemon binary runs loads (a) and (b) as
# subjects "a.before"/"b.before", interleaved with the others (to compare a
# change side by side).
# Targets: (a) >= 100 MB/s; (b) interactive p99 < 5 ms, RSS < 64 MB.
#
# usage: bench/qmd_bench.sh [BUILD_DIR] [SECONDS] [SESSIONS] [ROUNDS] [OTHER_QMD]
#   defaults: build, 3 seconds, 200 sessions, 3 rounds
# Needs root: qmd runs inside a private mount namespace (its socket and
# configuration never touch the host); the store is a scratch directory on
# disk under the build directory.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
SECONDS_EACH=${2:-3}
SESSIONS=${3:-200}
ROUNDS=${4:-3}
QMD=$BUILD/qmd/qmd
OTHER_QMD=${5:+$(realpath "$5")}
LOADGEN=$BUILD/bench/qmd_loadgen
for f in "$QMD" "$LOADGEN" ${OTHER_QMD:+"$OTHER_QMD"}; do
  [[ -x $f ]] || { echo "missing $f (build qmd qmd_loadgen)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (a private mount namespace)" >&2; exit 2; }

SCRATCH=$(mktemp -d "$BUILD/qmd-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

exec unshare --mount --propagation private env QMD="$QMD" OTHER_QMD="$OTHER_QMD" LOADGEN="$LOADGEN" SCRATCH="$SCRATCH" \
  SECONDS_EACH="$SECONDS_EACH" SESSIONS="$SESSIONS" ROUNDS="$ROUNDS" bash -s <<'INNER'
set -euo pipefail
mount -t tmpfs tmpfs /mnt
for d in etc var; do
  mkdir -p /mnt/$d.upper /mnt/$d.work
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=/mnt/$d.upper,workdir=/mnt/$d.work" "/$d"
done
mkdir -p /etc/veltraneqm
RESULTS=$SCRATCH/results

# measure SUBJECT LOADGEN-ARGS...: appends "SUBJECT key value" lines.
measure() {
  local subject=$1; shift
  "$LOADGEN" "$@" | sed "s/^/$subject /" >> "$RESULTS" || echo "($subject: load generator failures)"
}

# daemon SUBJECT SYNC LOADGEN-ARGS...: the same against a fresh qmd and store
# (the binary QMD_BIN, default QMD).
daemon() {
  local subject=$1 sync=$2; shift 2
  local bin=${QMD_BIN:-$QMD}
  rm -rf "$SCRATCH/store"
  printf 'qmd.store.dir: %s\nqmd.journal.sync: %s\nqmd.store.min.free.mb: 0\n' "$SCRATCH/store" "$sync" \
    > /etc/veltraneqm/veltraneqm.conf
  "$bin" 2>"$SCRATCH/qmd.err" &
  local pid=$!
  for _ in $(seq 200); do [ -S /var/veltraneqm/audit ] && break; sleep 0.05; done
  local io0 io1 t=$(date +%s.%N)
  io0=$(awk '/^(wchar|write_bytes)/ { printf "%s ", $2 }' "/proc/$pid/io")
  measure "$subject" "$@"
  local t0=$(date +%s.%N)
  io1=$(awk '/^(wchar|write_bytes)/ { printf "%s ", $2 }' "/proc/$pid/io")
  set -- $io0 $io1
  echo "$subject daemon.write_mb_s $(echo "($3 - $1) / 1000000 / ($t0 - $t)" | bc -l)" >> "$RESULTS"
  echo "$subject daemon.disk_mb_s $(echo "($4 - $2) / 1000000 / ($t0 - $t)" | bc -l)" >> "$RESULTS"
  kill -TERM "$pid"; wait "$pid" || echo "($subject: qmd exited with $?)"
  echo "$subject qmd.stop_s $(echo "$(date +%s.%N) - $t0" | bc)" >> "$RESULTS"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  measure "a.noop" stream "$SECONDS_EACH" noop
  daemon "a.qmd" false stream "$SECONDS_EACH" daemon
  measure "b.noop" mixed "$SECONDS_EACH" noop "$SESSIONS"
  daemon "b.qmd" false mixed "$SECONDS_EACH" daemon "$SESSIONS"
  if [ -n "$OTHER_QMD" ]; then
    QMD_BIN=$OTHER_QMD daemon "a.before" false stream "$SECONDS_EACH" daemon
    QMD_BIN=$OTHER_QMD daemon "b.before" false mixed "$SECONDS_EACH" daemon "$SESSIONS"
  fi
  daemon "c.qmd" false interactive "$SECONDS_EACH" daemon "$SESSIONS"
  if [ -n "$OTHER_QMD" ]; then
    QMD_BIN=$OTHER_QMD daemon "c.before" false interactive "$SECONDS_EACH" daemon "$SESSIONS"
  fi
done
daemon "a.qmd-sync" true stream "$SECONDS_EACH" daemon
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians per subject and figure, one row per subject.
awk '
  { key = $1 SUBSEP $2; v[key, ++n[key]] = $3; subj[$1] = 1 }
  function median(s, f,   c, i, j, t, a) {
    c = n[s, f]; if (!c) return "-"
    for (i = 1; i <= c; ++i) a[i] = v[s, f, i]
    for (i = 2; i <= c; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  END {
    split("stream.mb_per_s stream.p50_us stream.p99_us interactive.p50_us interactive.p99_us daemon.cpu_pct daemon.peak_rss_kib daemon.write_mb_s daemon.disk_mb_s qmd.stop_s failures", f, " ")
    split("MB/s p50us p99us i.p50us i.p99us cpu% RSSKiB writeMB/s diskMB/s stop_s fail", h, " ")
    printf "%-11s", "medians"; for (i = 1; i <= 11; ++i) printf " %9s", h[i]; printf "\n"
    split("a.noop a.qmd a.before b.noop b.qmd b.before c.qmd c.before a.qmd-sync", order, " ")
    for (k = 1; k <= 9; ++k) {
      s = order[k]; if (!(s in subj)) continue
      printf "%-11s", s
      for (i = 1; i <= 11; ++i) { m = median(s, f[i]); printf (m == "-" ? " %9s" : " %9.1f"), m }
      printf "\n"
    }
  }' "$RESULTS"
echo "a: one 4 KiB stream (target >= 100 MB/s acknowledged); b: $SESSIONS interactive sessions"
echo "plus the stream (target i.p99 < 5000 us, RSS < 64 MiB); c: the sessions alone. noop: the"
echo "no-op peer; qmd: the daemon; before: the fifth argument's daemon; writeMB/s, diskMB/s: what"
echo "the daemon wrote, and what reached the disk, per second; stop_s: SIGTERM to exit, the writer finishing the journal's lead."
INNER
