#!/usr/bin/env bash
# Installs the Debian packages that building and testing qxdd need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
  cmake ninja-build g++ pkg-config python3 git \
  libgtest-dev libgmock-dev \
  libcurl4-openssl-dev libssl-dev libmbedtls-dev liblz4-dev libxxhash-dev zlib1g-dev \
  libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev \
  coreutils xxhash lz4 openssl qemu-utils ewf-tools fdisk gdisk parted tcpdump \
  microsocks tinyproxy dante-server \
  openssh-client openssh-server \
  python3-lz4 python3-cryptography python3-xxhash python3-pyftpdlib >/dev/null
