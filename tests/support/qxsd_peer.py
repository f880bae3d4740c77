#!/usr/bin/python3
"""qxsd_peer.py ROOT [key=value...]: a second qxsd server for tests, written
from the protocol's description alone (Python's standard library, plus the
Debian lz4 module for the "lz4" transfer compressor when it is there).

It prints "port=N" on a line, then serves 127.0.0.1 until its standard input
ends; with port=N it listens on that port and serves until it is ended. It is strict: a request whose frame, version byte, field names, types
or order differ from the protocol is answered with errno 22 and written to
the file given by refused=PATH (one line each), so that a test can fail on
any request the client formed wrongly.

Keys: version=, plat=, level= (1 plain login, else challenge), user=,
password=, key_word= (the five letters of the login key), hash_algo= (hex),
refused=PATH.
"""
import hashlib
import os
import random
import socket
import struct
import sys
import threading

try:
    import lz4.block as lz4block
except ImportError:  # "lz4" is then refused at the compressor agreement
    lz4block = None

try:
    import xxhash
except ImportError:
    xxhash = None

T_ARRAY, T_TABLE, T_BINARY, T_STRING, T_INT64, T_INT32 = 1, 2, 3, 4, 5, 6
TABLE_MAX = 0xFFFFFF

conf = {"version": "1.8.5", "plat": "linux", "level": "2", "user": "", "password": "",
        "key_word": "QXSDK", "hash_algo": "fff", "refused": "", "port": "0"}
ROOT = ""
lock = threading.Lock()


class Refused(Exception):
    pass


def refuse(why):
    raise Refused(why)


# ---- blob tables -------------------------------------------------------

def parse_table(body):
    """The named fields of a top-level table, in order: [(name, type, payload)]."""
    if len(body) < 4:
        refuse("table shorter than its header")
    word = struct.unpack(">I", body[:4])[0]
    if word & 0x80000000 or (word >> 24) & 0x7F != T_TABLE:
        refuse("top level is not a plain table (header %08x)" % word)
    raw = word & TABLE_MAX
    if raw < 4 or raw > len(body):
        refuse("table length %d out of range" % raw)
    fields = []
    at = 4
    while at < raw:
        if raw - at < 4:
            refuse("attribute header cut at %d" % at)
        hw = struct.unpack(">I", body[at:at + 4])[0]
        alen = hw & TABLE_MAX
        typ = (hw >> 24) & 0x7F
        if not hw & 0x80000000:
            refuse("attribute at %d has no name" % at)
        if alen < 6 or at + alen > raw:
            refuse("attribute at %d has length %d" % (at, alen))
        nlen = struct.unpack(">H", body[at + 4:at + 6])[0]
        if nlen == 0 or 7 + nlen > alen or body[at + 6 + nlen] != 0:
            refuse("attribute at %d has a bad name" % at)
        name = body[at + 6:at + 6 + nlen].decode("latin-1")
        hdr = (nlen + 6) & ~3
        if 4 + hdr > alen:
            refuse("field %s shorter than its name header" % name)
        if any(body[at + 6 + nlen:at + 4 + hdr]):
            refuse("field %s: name padding not zero" % name)
        payload = bytes(body[at + 4 + hdr:at + alen])
        pad = (alen + 3) & ~3
        if at + pad > len(body):
            refuse("field %s padding cut" % name)
        if any(body[at + alen:at + pad]):
            refuse("field %s: padding not zero" % name)
        if typ == T_INT32 and len(payload) != 4 or typ == T_INT64 and len(payload) != 8:
            refuse("field %s: integer of %d bytes" % (name, len(payload)))
        if typ == T_STRING and (not payload or payload[-1] != 0):
            refuse("field %s: string without its terminator" % name)
        if typ > 8:
            refuse("field %s: type %d" % (name, typ))
        fields.append((name, typ, payload))
        at += pad
    if at != raw and (raw + 3) & ~3 != at:
        refuse("fields overrun the table")
    return fields


def field(name, typ, payload):
    nb = name.encode()
    hdr = (len(nb) + 6) & ~3
    head = struct.pack(">H", len(nb)) + nb + b"\0"
    head += b"\0" * (hdr - len(head))
    raw = 4 + hdr + len(payload)
    out = struct.pack(">I", 0x80000000 | (typ << 24) | raw) + head + payload
    return out + b"\0" * (((raw + 3) & ~3) - raw)


def f_i32(name, v):
    return field(name, T_INT32, struct.pack(">i", v))


def f_i64(name, v):
    return field(name, T_INT64, struct.pack(">q", v))


def f_str(name, s):
    return field(name, T_STRING, (s if isinstance(s, bytes) else s.encode()) + b"\0")


def f_bin(name, b):
    return field(name, T_BINARY, bytes(b))


def table(*fields):
    body = b"".join(fields)
    raw = 4 + len(body)
    if raw > TABLE_MAX:
        return None
    return struct.pack(">I", (T_TABLE << 24) | raw) + body


def expect(fields, spec):
    """Checks the request's fields against [(name, type)] in order."""
    got = [(n, t) for n, t, _ in fields]
    if got != spec:
        refuse("fields %s, want %s" % (got, spec))
    out = {}
    for (n, t, p) in fields:
        if t == T_INT32:
            out[n] = struct.unpack(">i", p)[0]
        elif t == T_INT64:
            out[n] = struct.unpack(">q", p)[0]
        elif t == T_STRING:
            out[n] = p[:-1].decode("utf-8", "surrogateescape")
        else:
            out[n] = p
    return out


S, I32, I64, B = T_STRING, T_INT32, T_INT64, T_BINARY


# ---- compressors -------------------------------------------------------

def pack(name, data):
    if name == "lz4" and data:
        return lz4block.compress(bytes(data), store_size=False)
    return bytes(data)


def unpack(name, data, plain):
    if name == "lz4" and plain:
        return lz4block.decompress(bytes(data), uncompressed_size=plain)
    return bytes(data)


# ---- hashing and counting ---------------------------------------------

ALGOS = [(0x1, "md5"), (0x2, "sha1"), (0x10, "sha256"), (0x40, "sha512"), (0x100, "sm3"), (0x400, "xxh3")]
# The "p" digests: every block hashed alone, the block digests folded into
# order-independent byte sums.
PALGOS = [(0x4, "md5"), (0x8, "sha1"), (0x20, "sha256"), (0x80, "sha512"), (0x200, "sm3"), (0x800, "xxh3")]
WHOLE = 0x553


def crc8(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def new_digest(name):
    if name == "xxh3":
        return xxhash.xxh3_128()
    return hashlib.new(name)


class Hashing:
    """Whole-stream digests of a file. The saved state is this server's own
    text: the range hashed so far, which a resumed context hashes again."""

    def __init__(self, fd, bits, state, bs=65536):
        self.fd = fd
        self.bs = bs if bs > 0 else 65536
        self.ctx = {n: new_digest(n) for b, n in ALGOS if bits & b}
        self.psums = {n: None for b, n in PALGOS if bits & b}
        self.records = {n: [] for n in self.psums}
        if bits & ~0xFFF:
            raise ValueError("hash bits %x beyond this server's set" % bits)
        self.start = self.end = None
        for line in (state or "").split("\n"):
            name, _, sums = line.partition(" ")
            if name.startswith("p") and name[1:] in self.psums:
                self.psums[name[1:]] = [int(x, 16) for x in sums.split(",")]
        state = (state or "").split("\n")[0]
        if state:
            parts = dict(kv.split("=", 1) for kv in state.split() if "=" in kv)
            if not state.startswith("peer ") or "start" not in parts or "end" not in parts:
                raise ValueError("saved state [%s] is not this server's" % state[:40])
            self.start, self.end = int(parts["start"]), int(parts["end"])
            saved = {n: v for n, v in self.psums.items()}
            self.feed(self.start, self.end - self.start)
            self.psums = saved
            if self.state().split("\n")[0] != state.strip():
                raise ValueError("saved state does not match the file's contents now")

    def feed(self, off, n, blocks=False):
        got = 0
        while got < n:
            b = os.pread(self.fd, min(self.bs, n - got), off + got)
            if not b:
                break
            for c in self.ctx.values():
                c.update(b)
            if blocks:
                for name in self.psums:
                    d = new_digest(name)
                    d.update(b)
                    dg = d.digest()
                    sums = self.psums[name] or [0] * len(dg)
                    self.psums[name] = [(x + y) & 0xFFFFFFFF for x, y in zip(sums, dg)]
                    self.records[name].append(dg.hex())
            got += len(b)
        return got

    def cal(self, off, n):
        if self.end is not None and off != self.end:
            raise ValueError("range at %d does not follow %d" % (off, self.end))
        if self.start is None:
            self.start = self.end = off
        for name in self.records:
            self.records[name] = []
        got = self.feed(off, n, blocks=True)
        if got == 0 and n:
            raise ValueError("end of file at %d" % off)
        self.end += got
        return self.state()

    def state(self):
        # The digests so far make the text tell contents apart (callers
        # compare two states), and let a resumed context check its re-read.
        sums = " ".join("%s=%s" % (n, c.copy().hexdigest()) for n, c in sorted(self.ctx.items()))
        text = "peer start=%d end=%d %s" % (self.start, self.end, sums)
        for b, n in PALGOS:
            if n in self.psums and self.psums[n] is not None:
                text += "\np%s %s" % (n, ",".join("%x" % x for x in self.psums[n]))
        return text

    def block_records(self):
        return "\n".join("p%s %s" % (n, "|".join(self.records[n])) for b, n in PALGOS if n in self.records)

    def get(self, bit):
        for b, n in ALGOS:
            if b == bit and n in self.ctx:
                return self.ctx.pop(n).digest()
        for b, n in PALGOS:
            if b == bit and n in self.psums:
                sums = self.psums[n] or [0] * new_digest(n).digest_size
                return bytes(crc8(struct.pack("<I", x)) for x in sums)
        return None


class Counting:
    def __init__(self, fd, state):
        self.fd = fd
        self.counts = [0] * 256
        if state:
            parts = state.split(",")
            if len(parts) == 256:
                self.counts = [int(p, 16) for p in parts]

    def cal(self, off, n):
        got = 0
        while got < n:
            b = os.pread(self.fd, min(1 << 22, n - got), off + got)
            if not b:
                break
            # bytes.count per value is far faster than a loop over the bytes
            self.counts = [a + b.count(bytes([v])) for v, a in enumerate(self.counts)]
            got += len(b)
        if got == 0 and n:
            raise ValueError("end of file at %d" % off)
        return ",".join("%x" % c for c in self.counts)


# ---- the connection ----------------------------------------------------

def safe_path(p):
    parts = [x for x in p.split("/") if x]
    if ".." in parts:
        refuse("path [%s] leaves the served directory" % p)
    return os.path.join(ROOT, *parts)


def posix_flags(mode):
    f = os.O_RDWR if mode & 0x4 else os.O_WRONLY if mode & 0x2 else os.O_RDONLY
    if mode & 0x8:
        f |= os.O_CREAT
    if mode & 0x20:
        f |= os.O_TRUNC
    return f


def read_n(sock, n):
    out = bytearray()
    while len(out) < n:
        b = sock.recv(n - len(out))
        if not b:
            return None
        out += b
    return bytes(out)


def login_key(user, password, cert):
    return hashlib.sha1((conf["key_word"] + user + password + cert).encode()).hexdigest()


def sha_form(password):
    import base64
    if not password:
        return ""
    return "{SHA}" + base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.logged_in = not conf["user"]
        self.cert = ""
        self.packer = "none"
        self.fds = {}
        self.next_fd = 3
        self.hash = None
        self.count = None
        self.fill = None

    def reply(self, cmd, eno, msg, *fields):
        t = table(f_i32("errno", eno), f_str("errno_str", msg), *fields)
        if t is None:
            t = table(f_i32("errno", 27), f_str("errno_str", "reply too large for one frame"))
        head = b"QX" + bytes([int(conf["level"]), cmd])
        self.sock.sendall(head + t + b"\0" * (((len(t) + 3) & ~3) - len(t)))

    def fd_of(self, v):
        if v not in self.fds:
            raise OSError(9, "bad fd")
        return self.fds[v]

    def serve(self):
        while True:
            head = read_n(self.sock, 8)
            if head is None:
                return
            word = struct.unpack(">I", head[4:8])[0]
            raw = word & TABLE_MAX
            pad = (raw + 3) & ~3
            rest = read_n(self.sock, pad - 4) if pad > 4 else b""
            if rest is None:
                return
            cmd = head[3]
            try:
                if head[:2] != b"QX":
                    refuse("magic %r" % head[:2])
                if head[2] != 1:
                    refuse("version byte %d" % head[2])
                if pad < 4:
                    refuse("table length %d" % raw)
                fields = parse_table(head[4:8] + rest)
                if cmd == 2:
                    expect(fields, [])
                    return
                self.handle(cmd, fields)
            except Refused as e:
                with lock:
                    if conf["refused"]:
                        with open(conf["refused"], "a") as f:
                            f.write("cmd=%d %s\n" % (cmd, e))
                self.reply(cmd, 22, "request refused for its form: %s" % e)
            except OSError as e:
                self.reply(cmd, e.errno or 5, e.strerror or str(e))
            except ValueError as e:
                self.reply(cmd, 22, str(e))

    def handle(self, cmd, fields):
        if cmd == 1:
            r = expect(fields, [("user", S), ("passwd", S)])
            if not conf["user"] or (r["user"] == conf["user"] and r["passwd"] == sha_form(conf["password"])):
                self.logged_in = True
                return self.reply(cmd, 0, "", f_i32("os_type", 0))
            return self.reply(cmd, 1, "Wrong user or password")
        if cmd == 90:
            r = expect(fields, [("user", S), ("ver", I32)])
            self.cert = "".join(random.choice("0123456789abcdef") for _ in range(256))
            self.user = r["user"]
            return self.reply(cmd, 0, "", f_i32("ver", 1), f_str("cert", self.cert))
        if cmd == 91:
            r = expect(fields, [("lkey", S)])
            ok = self.cert and self.user == conf["user"] and r["lkey"] == login_key(
                conf["user"], conf["password"], self.cert)
            self.cert = ""
            if ok:
                self.logged_in = True
                return self.reply(cmd, 0, "")
            return self.reply(cmd, 1, "Wrong user or password")
        if not self.logged_in:
            return self.reply(cmd, 1, "login required")
        if cmd == 4:
            expect(fields, [("param", S)])
            info = "ver=[%s]\nplat=[%s]\narch=[x86_64]\nbit=[64]\norder=[le]\nis_root=[0]\nlog_file=[]\n" % (
                conf["version"], conf["plat"])
            return self.reply(cmd, 0, "", f_str("info", info))
        if cmd == 10:
            r = expect(fields, [("path", S), ("mode", I64)])
            h = os.open(safe_path(r["path"]), posix_flags(r["mode"]), 0o644)
            v = self.next_fd
            self.next_fd += 1
            self.fds[v] = h
            return self.reply(cmd, 0, "", f_i64("fd", v))
        if cmd == 11:
            r = expect(fields, [("fd", I64)])
            os.close(self.fds.pop(r["fd"]) if r["fd"] in self.fds else self.fd_of(r["fd"]))
            return self.reply(cmd, 0, "")
        if cmd in (12, 29):
            spec = [("fd", I64), ("len", I32)] + ([("offset", I64)] if cmd == 29 else [])
            r = expect(fields, spec)
            h = self.fd_of(r["fd"])
            if r["len"] < 0:
                refuse("read of %d bytes" % r["len"])
            data = os.pread(h, r["len"], r["offset"]) if cmd == 29 else os.read(h, r["len"])
            return self.reply(cmd, 0, "", f_i32("len", len(data)), f_i32("flags", 0),
                              f_bin("data", pack(self.packer, data)))
        if cmd in (13, 30):
            spec = [("fd", I64), ("flags", I32), ("len", I32)] + ([("offset", I64)] if cmd == 30 else []) + [
                ("data", B)]
            r = expect(fields, spec)
            if r["flags"] != 0:
                refuse("write flags %d" % r["flags"])
            h = self.fd_of(r["fd"])
            data = unpack(self.packer, r["data"], r["len"])
            if len(data) != r["len"]:
                raise ValueError("unpacked %d of %d bytes" % (len(data), r["len"]))
            n = os.pwrite(h, data, r["offset"]) if cmd == 30 else os.write(h, data)
            return self.reply(cmd, 0, "", f_i32("len", n))
        if cmd == 14:
            r = expect(fields, [("fd", I64)])
            os.fsync(self.fd_of(r["fd"]))
            return self.reply(cmd, 0, "")
        if cmd == 15:
            r = expect(fields, [("fd", I64), ("offset", I64), ("mode", I64)])
            pos = os.lseek(self.fd_of(r["fd"]), r["offset"], r["mode"])
            return self.reply(cmd, 0, "", f_i64("offset", pos))
        if cmd == 16:
            r = expect(fields, [("fd", I64), ("len", I64)])
            os.ftruncate(self.fd_of(r["fd"]), r["len"])
            return self.reply(cmd, 0, "")
        if cmd == 19:
            r = expect(fields, [("fd", I64)])
            h = self.fd_of(r["fd"])
            st = os.fstat(h)
            return self.reply(cmd, 0, "", f_i32("type", 2), f_i64("len", st.st_size),
                              f_i64("offset", os.lseek(h, 0, os.SEEK_CUR)), f_i32("sector_bytes", 512),
                              f_str("info", ""))
        if cmd in (7, 26):
            r = expect(fields, [("path", S)] if cmd == 7 else [("fd", I64)])
            st = os.stat(safe_path(r["path"])) if cmd == 7 else os.fstat(self.fd_of(r["fd"]))
            return self.reply(cmd, 0, "", *self.stat_fields(st))
        if cmd == 20:
            return self.file_control(cmd, expect(fields, [("fd", I64), ("cmd", I32), ("len", I32), ("data", B)]))
        if cmd == 8:
            return self.conn_control(cmd, expect(fields, [("fd", I64), ("cmd", I32), ("data", B), ("olen", I32)]))
        sys.stderr.write("unsupported command %d\n" % cmd)
        return self.reply(cmd, 95, "command unsupported")

    def stat_fields(self, st):
        return [f_i32("type", 1 if os.path.stat.S_ISDIR(st.st_mode) else 2), f_i32("attrib_mode", st.st_mode & 0o7777),
                f_i32("uid", st.st_uid), f_i32("gid", st.st_gid), f_i64("len", st.st_size),
                f_i64("time_access", int(st.st_atime)), f_i64("time_write", int(st.st_mtime)),
                f_i64("time_create", int(st.st_ctime)), f_i32("time_access_ns", st.st_atime_ns % 10**9),
                f_i32("time_write_ns", st.st_mtime_ns % 10**9), f_i32("time_create_ns", st.st_ctime_ns % 10**9),
                f_i64("st_nlink", st.st_nlink), f_i64("st_dev", st.st_dev), f_i64("st_rdev", st.st_rdev),
                f_i64("st_ino", st.st_ino), f_i64("st_blksize", st.st_blksize), f_i64("st_blocks", st.st_blocks)]

    def file_control(self, cmd, r):
        code, data = r["cmd"], r["data"]
        if r["len"] != len(data):
            refuse("file control length %d for %d bytes" % (r["len"], len(data)))
        text = data[:-1].decode("latin-1") if data.endswith(b"\0") else data.decode("latin-1")
        if data and not data.endswith(b"\0"):
            refuse("file control text without its terminator")
        if r["fd"] != 0:
            self.fd_of(r["fd"])
        if code == 10001:
            if text == "none" or (text == "lz4" and lz4block):
                self.packer = text
                return self.reply(cmd, 0, "")
            return self.reply(cmd, 22, "unknown compressor")
        if code == 10002:
            if data:
                refuse("ping with an argument")
            return self.reply(cmd, 0, "")
        if code in (10100, 10105):
            if not text.lstrip("-").isdigit():
                refuse("timeout [%s]" % text)
            return self.reply(cmd, 0, "")
        sys.stderr.write("unsupported file control %d\n" % code)
        return self.reply(cmd, 95, "ioctl unsupported")

    def conn_control(self, cmd, r):
        code, data = r["cmd"], r["data"]
        if code not in (10114, 10115):
            if data and not data.endswith(b"\0"):
                refuse("control text without its terminator")
            text = data[:-1].decode("latin-1")
        else:
            text = ""

        def answer(b):
            if r["olen"] >= 0 and len(b) > r["olen"] and r["olen"] > 0:
                b = b[:r["olen"]]
            return self.reply(cmd, 0, "", f_bin("data", b))

        def words(n, kinds):
            parts = text.split("\t", n - 1) if kinds[-1] == "s" else text.split("\t")
            if len(parts) != n:
                refuse("control %d argument [%s]" % (code, text[:60]))
            return parts

        if code == 10:
            return answer(b"allow_set_readonly=1\r\n\0")
        if code == 10110:
            return answer(conf["hash_algo"].encode() + b"\0")
        if code == 10103:
            fd, bits, bs, pool, state = words(5, "xuuus")
            self.hash = Hashing(self.fd_of(int(fd, 16)), int(bits), state, int(bs))
            return answer(b"")
        if code == 10104:
            off, n = words(2, "du")
            if not self.hash:
                raise ValueError("hashing was not prepared")
            return answer(self.hash.cal(int(off), int(n)).encode() + b"\0")
        if code == 10105:
            (bit,) = words(1, "u")
            d = self.hash.get(int(bit)) if self.hash else None
            if d is None:
                raise ValueError("no digest for %s" % bit)
            return answer(d)
        if code == 10113:
            if data:
                refuse("block digests asked with an argument")
            if not self.hash:
                raise ValueError("hashing was not prepared")
            return answer(self.hash.block_records().encode() + b"\0")
        if code == 10106:
            fd, bits, bs, pool, state = words(5, "xduds")
            self.count = Counting(self.fd_of(int(fd, 16)), state)
            return answer(b"")
        if code == 10107:
            off, n = words(2, "du")
            if not self.count:
                raise ValueError("counting was not prepared")
            return answer(self.count.cal(int(off), int(n)).encode() + b"\0")
        if code == 10109:
            fd, fill, chunk = words(3, "xuu")
            self.fd_of(int(fd, 16))
            if not 0 <= int(fill) <= 256:
                refuse("fill %s" % fill)
            self.fill = (int(fd, 16), int(fill))
            return answer(b"")
        if code == 10108:
            off, n = words(2, "du")
            if not self.fill:
                raise ValueError("fill write was not prepared")
            h = self.fd_of(r["fd"])
            off, n = int(off), int(n)
            data = os.urandom(n) if self.fill[1] == 256 else bytes([self.fill[1]]) * n
            w = os.pwrite(h, data, off)
            return answer(str(w).encode() + b"\0")
        if code == 10114:
            return answer(self.chain_read(self.fd_of(r["fd"]), data))
        if code == 10115:
            return answer(self.chain_write(self.fd_of(r["fd"]), data))
        sys.stderr.write("unsupported connection control %d\n" % code)
        return self.reply(cmd, 95, "ioctl2 unsupported")

    def chain_read(self, h, lst):
        if len(lst) < 8 or (len(lst) - 8) % 8:
            refuse("extent list of %d bytes" % len(lst))
        base = struct.unpack("<Q", lst[:8])[0]
        out = bytearray()
        for k in range((len(lst) - 8) // 8):
            rel, n = struct.unpack("<iI", lst[8 + 8 * k:16 + 8 * k])
            b = os.pread(h, n, base + rel)
            out += struct.pack("<I", len(b)) + b
            if len(b) < n:
                break
        return bytes(out)

    def chain_write(self, h, lst):
        if len(lst) < 8:
            refuse("extent list of %d bytes" % len(lst))
        base = struct.unpack("<Q", lst[:8])[0]
        at = 8
        out = bytearray()
        while at < len(lst):
            if len(lst) - at < 8:
                refuse("extent header cut")
            rel, n = struct.unpack("<iI", lst[at:at + 8])
            at += 8
            if len(lst) - at < n:
                refuse("extent data cut")
            w = os.pwrite(h, lst[at:at + n], base + rel)
            at += n
            out += struct.pack("<I", w)
            if w < n:
                break
        return bytes(out)


def serve_one(sock):
    try:
        Conn(sock).serve()
    except (OSError, ConnectionError):
        pass
    finally:
        sock.close()


def main():
    global ROOT
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    ROOT = sys.argv[1]
    for a in sys.argv[2:]:
        k, _, v = a.partition("=")
        if k in conf:
            conf[k] = v
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", int(conf["port"])))
    ls.listen(16)
    print("port=%d" % ls.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            try:
                s, _ = ls.accept()
            except OSError:
                return
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve_one, args=(s,), daemon=True).start()

    if conf["port"] != "0":
        accept_loop()  # until the test ends the process
        return 0
    threading.Thread(target=accept_loop, daemon=True).start()
    try:
        while sys.stdin.buffer.read(256):
            pass
    except KeyboardInterrupt:
        pass
    ls.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
