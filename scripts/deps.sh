#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some
# are missing. Sourced by the other scripts.
vqm_install_deps() {
  local pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
              libbenchmark-dev util-linux procps coreutils passwd
              pkg-config libsqlite3-dev libssl-dev libdeflate-dev
              openssh-server openssh-client rsync tmux vim-tiny less
              clang-format-14 clang-tidy-14)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}
