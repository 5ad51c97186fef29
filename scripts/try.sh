#!/usr/bin/env bash
# The whole loop in one command: builds vqmsh, the audit daemon qmd and the
# reviewer's tool qmreplay, then, inside a private mount namespace (/etc,
# /usr, /var and /run are overlays whose changes vanish on exit, so the host
# is never changed), starts qmd, opens a session through the audit shell, and
# after you leave it shows the recorded sessions and the command that replays
# the newest one. The recordings stay in build-try/try-store, so the replay
# command works after the namespace is gone.
#   scripts/try.sh            a login shell session (-bash through vqmsh)
#   scripts/try.sh -c 'CMD'   a command session
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vqm_install_deps
# A build directory of its own, so the test build's settings stay as they are.
cmake -S . -B build-try -G Ninja -DVQM_TESTS=OFF -DVQM_BENCH=OFF >/dev/null
cmake --build build-try --target vqmsh qmd qmreplay >/dev/null
top_dir=$(pwd)
store=$top_dir/build-try/try-store
# With its output not on a terminal the audit shell steps aside, as it does
# for a remote command over ssh without one: the session runs, unrecorded.
if [ ! -t 1 ]; then
  echo "try.sh: output is not a terminal: the audit shell steps aside and records nothing" >&2
fi

ns=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
status=0
unshare "${ns[@]}" env TOP="$top_dir" STORE="$store" bash -s -- "$@" 3<&0 <<'INNER' || status=$?
set -euo pipefail
bin=$TOP/build-try
# The overlays' upper layers live on a tmpfs that only this namespace sees.
top=/mnt
mount -t tmpfs tmpfs "$top"
for d in etc usr var run; do
  mkdir -p "$top/$d.upper" "$top/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/$d.upper,workdir=$top/$d.work" "/$d"
done
mkdir -p /etc/veltraneqm /etc/veltranekx /usr/share/veltranekx/bin /var/veltraneqm /usr/bin/vqmx
rm -f /etc/veltranekx/user.ignore
# The audit shell steps aside outside run levels 2 to 5, which it reads from
# the login records a booted system keeps. A container keeps none; the
# sandbox then gets the record a multi-user boot writes (level 5).
if [ -z "$(who -r 2>/dev/null)" ]; then
  printf '[1] [%05d] [~~  ] [runlevel] [~           ] [%s] [0.0.0.0        ] [%s]\n' \
    $((78 * 256 + 53)) "$(uname -r)" "$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)" |
    utmpdump -r >>/run/utmp 2>/dev/null
fi
# "log: debug" makes vqmsh's syslog lines show what it decided (they go to
# the host's syslog, if one runs).
printf 'log: debug\nqmd.store.dir: %s\n' "$STORE" > /etc/veltraneqm/veltraneqm.conf
install -m 0755 "$bin/qmsh/vqmsh" /usr/share/veltranekx/bin/vqmsh
# Installed the usual way: the audit shell linked in place of bash, the real
# bash beside it as bash.qmaudit, and its protected copy under vqmx.
mv /usr/bin/bash /usr/bin/bash.qmaudit
cp -p /usr/bin/bash.qmaudit /usr/bin/vqmx/bash.qmaudit
ln -s /usr/share/veltranekx/bin/vqmsh /usr/bin/bash

"$bin/qmd/qmd" </dev/null &
qmd_pid=$!
for _ in $(seq 200); do
  [ -S /var/veltraneqm/audit ] && break
  kill -0 "$qmd_pid" 2>/dev/null || { echo "try.sh: qmd did not start" >&2; exit 1; }
  sleep 0.05
done
[ -S /var/veltraneqm/audit ] || { echo "try.sh: qmd did not open its socket" >&2; exit 1; }

echo "vqmsh sandbox: this session runs through the audit shell and qmd records it; exit to leave."
session_status=0
if [ $# -gt 0 ]; then
  (exec -a bash /usr/bin/bash "$@") <&3 || session_status=$?
else
  (exec -a -bash /usr/bin/bash) <&3 || session_status=$?
fi
# Stopping qmd cleanly writes everything it acknowledged into the store.
kill -TERM "$qmd_pid"
wait "$qmd_pid" || true
exit "$session_status"
INNER

replay=build-try/qmreplay/qmreplay
echo
echo "Recorded sessions (store: build-try/try-store):"
"$replay" list --store "$store" || true
# The newest session that was not started from inside another one (the shells
# a login's start-up files run are sessions of their own, under it).
newest=$("$replay" list --json --store "$store" 2>/dev/null | grep '"parent": null' |
  sed -n 's/^ *{"id": "\([^"]*\)".*/\1/p' | tail -n 1)
if [ -n "$newest" ]; then
  echo
  echo "Replay the newest login:"
  echo "  $replay play $newest --store build-try/try-store"
  echo "(also: cat, grep TEXT, export ID --format asciicast, verify --all; $replay --help)"
fi
exit "$status"
