#!/bin/sh
# Copies killed with SIGKILL at random moments must resume with conv=resume to
# an output identical to the source: a plain file (cmp), a qxz image (read back
# by the independent reader) and a stream-optimised VMDK (qemu-img compare).
#
# Usage: kill_resume.sh QXDD [TRIES [MIB]]   (defaults: 12 tries, 64 MiB)
# Prints per format: tries (kills that landed before the copy ended),
# resumed (conv=resume ended with status 0), identical, and how many resumed
# copies started past offset 0.
set -u
QXDD=$1
TRIES=${2:-12}
MIB=${3:-64}
HERE=$(cd "$(dirname "$0")" && pwd)
REF="/usr/bin/python3 $HERE/../support/qxz_ref.py"
W=$(mktemp -d "${TMPDIR:-/tmp}/kill_resume.XXXXXX")
trap 'rm -rf "$W"' EXIT
cd "$W" || exit 1

# Random, zero and repeated stretches, so every writer meets stored, skipped
# and well-compressed blocks.
i=0
while [ $i -lt "$MIB" ]; do
  case $((i % 4)) in
    0 | 1) head -c 1048576 /dev/urandom ;;
    2) head -c 1048576 /dev/zero ;;
    3) yes "qxdd kill resume $i" | head -c 1048576 ;;
  esac
  i=$((i + 1))
done > src.raw

# One uninterrupted copy per format gives the time span the kills fall in.
span_ms() {
  t0=$(date +%s%N)
  "$QXDD" if=src.raw of="$1" bs=64k $2 status=none > /dev/null 2>&1
  t1=$(date +%s%N)
  rm -f out.*
  echo $(((t1 - t0) / 1000000))
}

same() {
  case $1 in
    raw) cmp -s src.raw out.raw ;;
    qxz) $REF read out.qxz back.raw > /dev/null 2>&1 && cmp -s src.raw back.raw ;;
    vmdk) qemu-img compare -q -f raw -F vmdk src.raw out.vmdk > /dev/null 2>&1 ;;
  esac
}

fail=0
for fmt in raw qxz vmdk; do
  case $fmt in
    raw) opts="conv=fsync" ;;
    qxz) opts="conv=fsync" ;;
    vmdk) opts="" ;;
  esac
  name=out.$fmt
  [ $fmt = vmdk ] && name="out.vmdk?pack_level=9"
  span=$(span_ms "$name" "$opts")
  [ "$span" -lt 20 ] && span=20
  tries=0 resumed=0 identical=0 early=0 n=0 midway=0
  while [ $tries -lt "$TRIES" ] && [ $n -lt $((TRIES * 3)) ]; do
    n=$((n + 1))
    rm -f out.* back.raw
    ms=$(( $(od -An -N4 -tu4 /dev/urandom) % span ))
    "$QXDD" if=src.raw of="$name" bs=64k $opts status=none > /dev/null 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
    if kill -9 $pid 2> /dev/null; then
      wait $pid 2> /dev/null
    else
      wait $pid 2> /dev/null
      early=$((early + 1))
      continue  # ended before the kill: no crash to resume from
    fi
    tries=$((tries + 1))
    # Where the resumed copy starts: what the output records as written.
    case $fmt in
      raw) at=$(stat -c %s out.raw 2> /dev/null || echo 0) ;;
      qxz) at=$(od -An -j24 -N8 -td8 out.qxz 2> /dev/null | tr -d ' ') ;;
      vmdk) at=$(od -An -j79 -N8 -tu8 out.vmdk 2> /dev/null | tr -d ' ') ;;
    esac
    [ "${at:-0}" -gt 0 ] && midway=$((midway + 1))
    "$QXDD" if=src.raw of="$name" bs=64k conv=resume status=none > resume.log 2>&1
    rc=$?
    # A kill before the output took its first block leaves nothing to resume:
    # that run then copies the whole input.
    [ $rc -eq 0 ] && resumed=$((resumed + 1))
    # A kill that lands after the last byte was written (a slow exit, as under
    # a sanitizer) leaves a whole output: the resume then ends with status 7,
    # "no data to copy", as it must; the output check below still applies.
    [ $rc -eq 7 ] && grep -q "error: no data to copy" resume.log && resumed=$((resumed + 1))
    if same $fmt; then
      identical=$((identical + 1))
    else
      echo "$fmt: kill at ${ms} ms: resume status $rc, output differs" >&2
      cat resume.log >&2
    fi
  done
  echo "$fmt: tries=$tries resumed=$resumed identical=$identical (span ${span} ms, resumed past 0: $midway, ended before the kill: $early)"
  [ $resumed -eq $tries ] && [ $identical -eq $tries ] || fail=1
done
exit $fail
