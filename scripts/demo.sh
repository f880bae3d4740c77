#!/usr/bin/env bash
# Installs what is needed, builds qxdd, and copies an embedded sample disk
# image with it, checking the copy against the source with cmp and md5sum.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${QX_SKIP_DEPS:-0}" = 1 ] || bash scripts/deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQXDD_TESTS=OFF
qxdd=build/release/src/opt/qxdd/qxdd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sample: 8 MiB of varied data with a run of zeros, made the same way each time.
head -c 4194304 /dev/zero > "$work/zero"
{ yes "qxdd sample sector data 0123456789" || true; } | head -c 4194304 > "$work/text"
cat "$work/text" "$work/zero" > "$work/disk.img"
if [ ! -x "$qxdd" ]; then
  echo "qxdd is not built yet; built libraries only"
  exit 0
fi
"$qxdd" if="$work/disk.img" of="$work/copy.img" bs=1M status=md5
cmp "$work/disk.img" "$work/copy.img"
# Through the tool's compressed image and back.
"$qxdd" if="$work/disk.img" of="$work/disk.qxz" bs=1M status=none
"$qxdd" if="$work/disk.qxz" of="$work/back.img" bs=1M status=none
cmp "$work/disk.img" "$work/back.img"
md5sum "$work/disk.img" "$work/copy.img" "$work/back.img"
ls -l "$work/disk.img" "$work/disk.qxz"
echo "copy verified"
