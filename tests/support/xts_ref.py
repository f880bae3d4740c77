#!/usr/bin/python3
"""Reference for the sector cipher, written from its description alone.

  xts_ref.py ref enc|dec KEYHEX OFFSET IN OUT
      AES-256 single blocks (ECB) and the construction as described: data
      units of 512 bytes numbered OFFSET / 512 (truncating), the one key as
      data key and tweak key, tweak = E_K(unit as 64-bit LE || 8 zero bytes),
      T_(j+1) = T_j * x in GF(2^128) (little-endian, 0x87), whole 16-byte
      blocks only, a tail of fewer than 16 bytes unchanged.
  xts_ref.py std dec KEYHEX OFFSET IN OUT
      The library's standard XTS-AES-256 with Key1 = Key2, one call per data
      unit (whole blocks of each unit). OpenSSL refuses to encrypt with equal
      halves, so only decryption is offered.
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MASK = (1 << 128) - 1


def unit_of(off):
    q = abs(off) // 512
    return (q if off >= 0 else -q) % (1 << 64)


def ref(op, key, off, data):
    ecb = Cipher(algorithms.AES(key), modes.ECB())
    tweak_enc = ecb.encryptor()
    blk = ecb.encryptor() if op == "enc" else ecb.decryptor()
    out = bytearray(data)
    unit = unit_of(off)
    blocks = len(data) // 16
    pos = 0
    while blocks:
        n = min(32, blocks)
        t = int.from_bytes(tweak_enc.update(struct.pack("<Q", unit) + bytes(8)), "little")
        for _ in range(n):
            x = int.from_bytes(out[pos:pos + 16], "little") ^ t
            y = int.from_bytes(blk.update(x.to_bytes(16, "little")), "little") ^ t
            out[pos:pos + 16] = y.to_bytes(16, "little")
            pos += 16
            t <<= 1
            if t >> 128:
                t = (t & MASK) ^ 0x87
        blocks -= n
        unit = (unit + 1) % (1 << 64)
    return bytes(out)


def std(op, key, off, data):
    assert op == "dec"
    out = bytearray(data)
    unit = unit_of(off)
    for pos in range(0, len(data), 512):
        chunk = data[pos:pos + 512]
        whole = len(chunk) // 16 * 16
        if whole >= 16:
            d = Cipher(algorithms.AES(key + key), modes.XTS(struct.pack("<Q", unit) + bytes(8))).decryptor()
            out[pos:pos + whole] = d.update(chunk[:whole]) + d.finalize()
        unit = (unit + 1) % (1 << 64)
    return bytes(out)


def main():
    kind, op, keyhex, off, src, dst = sys.argv[1:7]
    data = open(src, "rb").read()
    fn = ref if kind == "ref" else std
    open(dst, "wb").write(fn(op, bytes.fromhex(keyhex), int(off), data))


if __name__ == "__main__":
    main()
