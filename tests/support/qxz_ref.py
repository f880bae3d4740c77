#!/usr/bin/python3
"""Reference reader and writer of the qxz image format, written from the layout
alone, to check our library against: it decodes the images we write and makes
images we never write (big-endian "QXZ1", "none" records, odd intervals).

Layout: 64-byte header {magic "QXZ0" (little-endian) or "QXZ1" (big-endian),
u16 major, u16 minor, u32 pack_type (0 none, 1 lz4), u32 block_len,
u32 sector_size, u32 reserved, i64 file_len, u32 off_cache_size, u32 reserved,
i64 off_cache, 16-byte guid}; records {u32 zlen, data, zero pad to 4, u32 zlen};
optional trailer at off_cache {u32 L|0x80000000, L/8 u64 entries, same word};
entry k = file offset of the record at logical (k+1)*interval, interval =
block_len * (off_cache_size // block_len).

Usage:
  qxz_ref.py read IMG OUT          decode to OUT, checking every record and the trailer
  qxz_ref.py info IMG              print the header, record count and trailer as JSON
  qxz_ref.py write IN IMG [--big] [--block-len N] [--pack lz4|none]
                          [--off-cache-size N] [--no-trailer]
"""
import json
import os
import struct
import sys

import lz4.block

HEAD = 64
TOP = 0x80000000


class Damaged(Exception):
    pass


def endian_of(magic):
    if magic == b"QXZ0":
        return "<"
    if magic == b"QXZ1":
        return ">"
    raise Damaged("bad magic %r" % magic)


def parse_header(b):
    if len(b) < HEAD:
        raise Damaged("short header")
    e = endian_of(b[:4])
    (major, minor, pack, bl, ss, _r1, flen, ocs, _r2, oc) = struct.unpack(e + "HHIIIIqIIq", b[4:48])
    return dict(endian=e, major=major, minor=minor, pack_type=pack, block_len=bl, sector_size=ss,
                file_len=flen, off_cache_size=ocs, off_cache=oc, guid=b[48:64].hex())


def interval(bl, ocs):
    if ocs == 0:
        ocs = 0x8000000
    return bl * (ocs // bl)


def walk(data):
    h = parse_header(data)
    e, bl, flen = h["endian"], h["block_len"], h["file_len"]
    if not 1 <= bl <= 0x40000000 or flen < 0:
        raise Damaged("bad header")
    pos, off, recs = HEAD, 0, []
    while off < flen:
        if pos + 4 > len(data):
            raise Damaged("records end at %d before file_len %d" % (off, flen))
        (z,) = struct.unpack_from(e + "I", data, pos)
        if z & TOP:
            raise Damaged("trailer at %d before file_len" % pos)
        if z == 0 or z > 2 * bl:
            raise Damaged("zlen %d at %d" % (z, pos))
        size = 8 + ((z + 3) & ~3)
        if pos + size > len(data):
            raise Damaged("record at %d truncated" % pos)
        (t,) = struct.unpack_from(e + "I", data, pos + size - 4)
        if t != z:
            raise Damaged("length words differ at %d" % pos)
        pad = data[pos + 4 + z:pos + size - 4]
        if pad.strip(b"\0"):
            raise Damaged("non-zero padding at %d" % pos)
        blen = min(bl, flen - off)
        recs.append((off, pos, z, blen))
        pos += size
        off += bl
    return h, recs, pos


def check_trailer(data, h, recs, end):
    e = h["endian"]
    oc = h["off_cache"]
    if oc == 0:
        if end != len(data):
            raise Damaged("%d bytes after the records without a trailer" % (len(data) - end))
        return []
    if oc != end:
        raise Damaged("trailer at %d, records end at %d" % (oc, end))
    (w,) = struct.unpack_from(e + "I", data, oc)
    (w2,) = struct.unpack_from(e + "I", data, len(data) - 4)
    L = w & ~TOP
    if w != w2 or not w & TOP or L != len(data) - oc - 8:
        raise Damaged("bad trailer")
    entries = list(struct.unpack_from(e + "%dQ" % (L // 8), data, oc + 4))
    iv = interval(h["block_len"], h["off_cache_size"])
    by_off = {r[0]: r[1] for r in recs}
    for k, foff in enumerate(entries):
        want = by_off.get((k + 1) * iv)
        if want != foff:
            raise Damaged("trailer entry %d is %d, record is at %s" % (k, foff, want))
    return entries


def unpack(h, rec, data):
    off, pos, z, blen = rec
    raw = data[pos + 4:pos + 4 + z]
    if h["pack_type"] == 1:
        out = lz4.block.decompress(raw, uncompressed_size=blen)
    elif h["pack_type"] == 0:
        out = raw
    else:
        raise Damaged("pack_type %d" % h["pack_type"])
    if len(out) != blen:
        raise Damaged("block at %d unpacks to %d bytes, not %d" % (off, len(out), blen))
    return out


def cmd_read(img, out):
    data = open(img, "rb").read()
    if len(data) == 0:
        open(out, "wb").close()
        return
    h, recs, end = walk(data)
    check_trailer(data, h, recs, end)
    with open(out, "wb") as f:
        for r in recs:
            f.write(unpack(h, r, data))


def cmd_info(img):
    data = open(img, "rb").read()
    h, recs, end = walk(data)
    h["records"] = len(recs)
    h["records_end"] = end
    h["trailer"] = check_trailer(data, h, recs, end)
    h["interval"] = interval(h["block_len"], h["off_cache_size"])
    print(json.dumps(h))


def cmd_write(src, img, big=False, block_len=65536, pack="lz4", ocs=0x8000000, trailer=True):
    e = ">" if big else "<"
    data = open(src, "rb").read()
    iv = interval(block_len, ocs)
    body = bytearray()
    entries = []
    off = 0
    pos = HEAD
    while off < len(data):
        blk = data[off:off + block_len]
        if pack == "lz4":
            z = lz4.block.compress(blk, mode="fast", acceleration=1, store_size=False)
        else:
            z = blk
        if off and iv and off % iv == 0:
            entries.append(pos)
        rec = struct.pack(e + "I", len(z)) + z + b"\0" * ((4 - len(z) % 4) % 4) + struct.pack(e + "I", len(z))
        body += rec
        pos += len(rec)
        off += len(blk)
    oc = 0
    tail = b""
    if trailer and entries:
        oc = pos
        L = 8 * len(entries)
        tail = struct.pack(e + "I", L | TOP) + struct.pack(e + "%dQ" % len(entries), *entries) + \
            struct.pack(e + "I", L | TOP)
    head = (b"QXZ1" if big else b"QXZ0") + struct.pack(
        e + "HHIIIIqIIq", 1, 0, 1 if pack == "lz4" else 0, block_len, 512, 0, len(data), ocs, 0, oc) + os.urandom(16)
    with open(img, "wb") as f:
        f.write(head + bytes(body) + tail)


def main(argv):
    try:
        if argv[1] == "read":
            cmd_read(argv[2], argv[3])
        elif argv[1] == "info":
            cmd_info(argv[2])
        elif argv[1] == "write":
            opts = dict(big=False, block_len=65536, pack="lz4", ocs=0x8000000, trailer=True)
            rest = argv[4:]
            i = 0
            while i < len(rest):
                a = rest[i]
                if a == "--big":
                    opts["big"] = True
                elif a == "--no-trailer":
                    opts["trailer"] = False
                elif a == "--block-len":
                    i += 1
                    opts["block_len"] = int(rest[i])
                elif a == "--pack":
                    i += 1
                    opts["pack"] = rest[i]
                elif a == "--off-cache-size":
                    i += 1
                    opts["ocs"] = int(rest[i])
                else:
                    raise SystemExit("unknown option " + a)
                i += 1
            cmd_write(argv[2], argv[3], **opts)
        else:
            raise SystemExit(__doc__)
    except Damaged as ex:
        print("qxz_ref: damaged image: %s" % ex, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
