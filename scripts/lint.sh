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

if [ "$what" = all ] || [ "$what" = format ]; then
  # Every C++ file in git follows the format.
  mapfile -t present < <(git ls-files '*.cc' '*.h')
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
  # Files the build generates (the tests' precompiled header) are not ours.
  mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/compile_commands.json |
    grep -v -e '_test\.cc$' -e '/tests/' -e '/bench/' -e '/fuzz_' -e '/CMakeFiles/' | sort -u)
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
