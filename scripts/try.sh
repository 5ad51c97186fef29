#!/usr/bin/env bash
# Builds vqmsh and opens an interactive login session through it inside a
# private mount namespace: /etc, /usr, /var and /run are overlays whose
# changes vanish on exit, so the host is never changed. vqmsh is installed
# there at its real place in front of bash, with "log: debug" so its syslog
# lines show what it decided (they go to the host's syslog, if one runs).
#   scripts/try.sh            a login shell session (-vqmsh)
#   scripts/try.sh -c 'CMD'   a command session
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vqm_install_deps
# A build directory of its own, so the test build's settings stay as they are.
cmake -S . -B build-try -G Ninja -DVQM_TESTS=OFF -DVQM_BENCH=OFF >/dev/null
cmake --build build-try --target vqmsh >/dev/null
bin=$(pwd)/build-try/qmsh/vqmsh

ns=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
exec unshare "${ns[@]}" env VQMSH_BIN="$bin" bash -s -- "$@" 3<&0 <<'INNER'
set -euo pipefail
# The overlays' upper layers live on a tmpfs that only this namespace sees.
top=/mnt
mount -t tmpfs tmpfs "$top"
for d in etc usr var run; do
  mkdir -p "$top/$d.upper" "$top/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/$d.upper,workdir=$top/$d.work" "/$d"
done
mkdir -p /etc/veltraneqm /etc/veltranekx /usr/share/veltranekx/bin /var/veltraneqm /usr/bin/vqmx
# No daemon runs here: let root continue unaudited rather than wait for one.
printf 'log: debug\nqmd.watch.check.frequency: 0\n' > /etc/veltraneqm/veltraneqm.conf
printf 'root\n' > /etc/veltranekx/user.ignore
install -m 0755 "$VQMSH_BIN" /usr/share/veltranekx/bin/vqmsh
# Installed the usual way: the audit shell linked in place of bash, the real
# bash beside it as bash.qmaudit, and its protected copy under vqmx.
mv /usr/bin/bash /usr/bin/bash.qmaudit
cp -p /usr/bin/bash.qmaudit /usr/bin/vqmx/bash.qmaudit
ln -s /usr/share/veltranekx/bin/vqmsh /usr/bin/bash
echo "vqmsh sandbox: this session runs through the audit shell; exit to leave."
if [ $# -gt 0 ]; then
  exec -a bash /usr/bin/bash "$@" <&3
fi
exec -a -bash /usr/bin/bash <&3
INNER
