#!/usr/bin/env bash
# Static checks: the house format (.clang-format) and a short list of
# clang-tidy checks (.clang-tidy) over the non-test sources. CI runs it after
# scripts/test.sh, whose build/compile_commands.json clang-tidy reads (the
# build directory is configured here when it is missing).
#   scripts/lint.sh          both checks
#   scripts/lint.sh format   only the format
#   scripts/lint.sh tidy     only clang-tidy
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vqm_install_deps

what=${1:-all}
status=0

# Files known to follow the format; the rest of the tree follows once it has
# been formatted in one go. A listed file that no longer exists is skipped.
format_files=(
  bench/lrpc2_codec_bench.cc
  bench/relay_bench_echo.cc
  client/include/client/simple_log.h
  include/vqm/check.h
  include/vqm/paths.h
  include/vqm/unique_fd.h
  lib/vqmfw/include/vqmfw/qm_common.h
  lrpc2/frame_access.h
  lrpc2/fuzz_lrpc2_parse.cc
  lrpc2/fuzz_lrpc2_transact.cc
  lrpc2/proto/client.cc
  lrpc2/proto/fields.cc
  lrpc2/proto/identity.cc
  lrpc2/proto/include/qmproto/client.h
  lrpc2/proto/include/qmproto/fields.h
  lrpc2/proto/include/qmproto/identity.h
  lrpc2/proto/include/qmproto/message_table.h
  lrpc2/proto/message_table_test.cc
  lrpc2/proto/proto_test.cc
  qmd/store/chain.h
  qmd/store/chain_test.cc
  qmd/store/journal.h
  qmd/store/store.h
  qmsh/always_allowed.cc
  qmsh/always_allowed.h
  qmsh/backend.cc
  qmsh/backend.h
  qmsh/child_launch.cc
  qmsh/continuation.cc
  qmsh/continuation.h
  qmsh/emergency_prompt.cc
  qmsh/emergency_prompt.h
  qmsh/exec_shell.cc
  qmsh/exec_shell.h
  qmsh/io_util.cc
  qmsh/io_util.h
  qmsh/io_util_test.cc
  qmsh/main.cc
  qmsh/obfuscation.h
  qmsh/pty_setup.h
  qmsh/recording_backend.h
  qmsh/session.h
  qmsh/session_env.h
  qmsh/session_env_test.cc
  qmsh/signals.cc
  qmsh/signals_test.cc
  qmsh/startup.h
  qmsh/unique_fd.h
  tests/support/binaries.cc
  tests/support/binaries_test.cc
  tests/support/fuzz_replay_main.cc
  tests/support/harness_util.h
  tests/support/include/testsupport/binaries.h
  tests/support/include/testsupport/sandbox.h
  tests/support/include/testsupport/unique_fd.h
  vfw/error_util.cc
  vfw/error_util_test.cc
  vfw/include/vfw/detail/syslog_sink.h
  vfw/include/vfw/properties.h
  vfw/internal_util.h
  vfw/properties_instance_test.cc
  vfw/syslog_capture_for_test.h
)

if [ "$what" = all ] || [ "$what" = format ]; then
  present=()
  for f in "${format_files[@]}"; do [ -e "$f" ] && present+=("$f"); done
  echo "clang-format: ${#present[@]} files"
  if ! clang-format-14 --dry-run --Werror "${present[@]}"; then
    echo "clang-format: run clang-format-14 -i on the files above" >&2
    status=1
  fi
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
  if [ ! -f build/compile_commands.json ]; then
    flags=()
    if command -v ccache >/dev/null 2>&1; then
      flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B build -G Ninja "${flags[@]}" >/dev/null
  fi
  # Generated headers come from the configure step; nothing needs building.
  mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/compile_commands.json |
    grep -v -e '_test\.cc$' -e '/tests/' -e '/bench/' -e '/fuzz_' | sort -u)
  echo "clang-tidy: ${#sources[@]} files"
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  tidy=0
  printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy-14 -p build --quiet >"$out" 2>&1 || tidy=1
  # Counts of the diagnostics the check list leaves out are only noise.
  grep -v -E '^[0-9]+ warnings? generated\.$' "$out" || true
  if ((tidy)); then
    echo "clang-tidy: findings above" >&2
    status=1
  fi
fi
exit $status
