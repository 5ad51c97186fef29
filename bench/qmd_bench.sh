#!/bin/bash
# Audit daemon benchmark: the real qmd with its real store, driven by
# qmd_loadgen over LRPC2 the way the audit shell talks to it.
#   (a) one session streaming 4 KiB QMSessionData2, strict request/reply;
#   (b) 200 interactive sessions (64-byte messages, ~5/s each) plus (a).
# Each run is bounded (SECONDS each). Reported: messages/s, MB/s
# acknowledged, reply latency p50/p99, the daemon's CPU and RSS; then (a)
# again with qmd.journal.sync on, for the cost of flushing every reply group.
# First, the same stream against an in-process peer that answers at once: the
# round-trip floor of the machine at that moment, to read the rest against.
# Targets: (a) >= 100 MB/s; (b) interactive p99 < 5 ms, RSS < 64 MB.
#
# usage: bench/qmd_bench.sh [BUILD_DIR] [SECONDS] [SESSIONS]
#   defaults: build, 3 seconds, 200 sessions
# Needs root: qmd runs inside a private mount namespace (its socket and
# configuration never touch the host); the store is a scratch directory on
# disk under the build directory.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
SECONDS_EACH=${2:-3}
SESSIONS=${3:-200}
QMD=$BUILD/qmd/qmd
LOADGEN=$BUILD/bench/qmd_loadgen
for f in "$QMD" "$LOADGEN"; do
  [[ -x $f ]] || { echo "missing $f (build qmd qmd_loadgen)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (a private mount namespace)" >&2; exit 2; }

SCRATCH=$(mktemp -d "$BUILD/qmd-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

exec unshare --mount --propagation private env QMD="$QMD" LOADGEN="$LOADGEN" SCRATCH="$SCRATCH" \
  SECONDS_EACH="$SECONDS_EACH" SESSIONS="$SESSIONS" bash -s <<'INNER'
set -euo pipefail
mount -t tmpfs tmpfs /mnt
for d in etc var; do
  mkdir -p /mnt/$d.upper /mnt/$d.work
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=/mnt/$d.upper,workdir=/mnt/$d.work" "/$d"
done
mkdir -p /etc/veltraneqm

run() {  # run SYNC LOADGEN-ARGS...
  local sync=$1; shift
  rm -rf "$SCRATCH/store"
  printf 'qmd.store.dir: %s\nqmd.journal.sync: %s\nqmd.store.min.free.mb: 0\n' "$SCRATCH/store" "$sync" \
    > /etc/veltraneqm/veltraneqm.conf
  "$QMD" 2>"$SCRATCH/qmd.err" &
  local pid=$!
  for _ in $(seq 200); do [ -S /var/veltraneqm/audit ] && break; sleep 0.05; done
  "$LOADGEN" "$@" || echo "(load generator reported failures)"
  kill -TERM "$pid"; wait "$pid" || true
}

echo "== baseline: the same stream against a peer that answers at once and stores nothing"
"$LOADGEN" baseline "$SECONDS_EACH"
echo "== (a) one 4 KiB stream, strict request/reply (target >= 100 MB/s)"
run false stream "$SECONDS_EACH"
echo "== (b) $SESSIONS interactive sessions + the stream (target p99 < 5 ms, RSS < 64 MB)"
run false mixed "$SECONDS_EACH" "$SESSIONS"
echo "== (a) with qmd.journal.sync: true (every reply group flushed to disk)"
run true stream "$SECONDS_EACH"
INNER
