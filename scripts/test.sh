#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer in build-san/
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vqm_install_deps

dir=build
# Line tables are all the tests' failures and sanitizer reports need; full
# debug information costs a third of the compile time.
flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-san
  flags=(-DVQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
# A compiler cache, when the machine has one, makes rebuilds in several
# checkouts cheap; the build is the same without it.
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
# Many tests spend their time waiting (for a timeout, a retry, a child), so
# twice as many run at once as there are cores.
ctest --output-on-failure -j "$(($(nproc) * 2))" --timeout 300
