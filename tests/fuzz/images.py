#!/usr/bin/python3
"""Mutation run over the image and partition readers.

Small images of every format qxdd reads through its libraries (QCOW, QCOW2,
VMDK sparse and stream-optimized, VHD, VHDX, Expert Witness), of VDI (its
own reader) and partitioned
disks (MBR by sfdisk, GPT by sgdisk) are made by the peer tools, and by qxdd
itself where it writes the format. Each mutant (bytes changed, or the file
cut) is read by qxdd (the sanitizer build, ideally) and by the peer:

  crash      qxdd died on a signal or a sanitizer report
  hang       qxdd did not end within the time limit
  accepted   qxdd exited 0 on a file the peer rejects
  differs    both read the file, the bytes differ
  same, both_refuse, stricter (qxdd refused what the peer read): fine
  excepted   accepted, but the format has no checksum and the peer reads the
             same bytes (qemu-img check complaining of its own tables); or
             a VHD whose block bitmap marks a sector unwritten, which qxdd
             reads as zeros and qemu-img (ignoring bitmaps) as stored

Usage: images.py --qxdd PATH [--mutants N] [--seed S] [--jobs J] [--keep DIR]
Exit status 1 when any crash, hang, accepted or differs case was found.
"""
import argparse
import concurrent.futures as cf
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 60


def run(cmd, timeout=TIMEOUT, env=None):
    """(status, stderr text); status None when the time ran out."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout, env=env)
        return p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, ""


def must(cmd, **kw):
    rc, err = run(cmd, **kw)
    if rc != 0:
        sys.exit("images.py: %s failed (%s): %s" % (" ".join(cmd), rc, err))


def run_out(cmd, timeout=TIMEOUT):
    """(status, standard output and error); status None when the time ran out."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, ""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- peers

def qemu_peer(fmt, check):
    def peer(img, out):
        if check:
            rc, _ = run(["qemu-img", "check", "-q", "-f", fmt, img])
            # 0 clean, 3 leaked clusters only: both leave the data readable.
            if rc not in (0, 3):
                bad_check = True
            else:
                bad_check = False
        else:
            bad_check = False
        rc, _ = run(["qemu-img", "convert", "-f", fmt, "-O", "raw", img, out])
        return (rc == 0 and not bad_check), (rc == 0)
    return peer


def ewf_peer(img, out):
    rc, text = run_out(["ewfverify", img])
    # A stored hash lost to the mutant (its section damaged) fails ewfverify
    # though every chunk checked: the data stays readable, as qxdd reads it.
    ok = rc == 0 or ("stored in file:\t\tN/A" in text and "errors:" not in text
                     and "calculated over data" in text)
    base = out[:-4]
    rc2, _ = run(["ewfexport", "-u", "-q", "-f", "raw", "-t", base, img])
    if rc2 == 0 and os.path.exists(base + ".raw"):
        os.replace(base + ".raw", out)
    return ok, rc2 == 0 and os.path.exists(out)


def part_peer(img, out):
    """Partition 1 as sfdisk sees it (it checks GPT CRCs and falls back to the
    backup); a disk without a table is one volume, as qxdd gives it."""
    try:
        p = subprocess.run(["sfdisk", "-J", img], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, False
    data = read(img)
    parts = []
    if p.returncode == 0:
        try:
            t = json.loads(p.stdout.decode())["partitiontable"]
            for e in t.get("partitions", []):
                if t.get("label") == "dos" and e.get("type", "").lower() in ("5", "f", "85"):
                    continue
                parts.append((int(e["start"]), int(e["size"])))
        except (ValueError, KeyError):
            return False, False
    if not parts:
        # No table the peer reads: the whole disk, unless sfdisk refused it.
        write(out, data)
        return p.returncode == 0 or data[510:512] != b"\x55\xaa", True
    start, size = parts[0]
    if (start + size) * 512 > len(data):
        return False, False
    write(out, data[start * 512:(start + size) * 512])
    return True, True


def gpt_peer(img, out):
    """Partition 1 as sgdisk sees it: it checks both GPT headers and arrays
    and takes the good copy; with neither it makes a new, empty table."""
    try:
        p = subprocess.run(["sgdisk", "-p", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, False
    text = p.stdout.decode("utf-8", "replace")
    if p.returncode != 0 or "Creating new GPT entries" in text:
        return False, False
    # sgdisk warns of CRC faults but lists the table all the same: the table
    # counts as read only where one header and its own array are intact.
    if "CRCs don't match" in text:
        v = subprocess.run(["sgdisk", "-v", img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=TIMEOUT).stdout.decode("utf-8", "replace")
        ok = lambda what: ("%s: OK" % what) in v
        if not ((ok("Main header") and ok("Main partition table")) or
                (ok("Backup header") and ok("Backup partition table"))):
            return False, False
    rows = []
    seen_head = False
    for line in text.splitlines():
        if line.startswith("Number  Start"):
            seen_head = True
            continue
        f = line.split()
        if seen_head and len(f) >= 3 and f[0].isdigit():
            rows.append((int(f[1]), int(f[2])))
    data = read(img)
    if not rows:
        return False, False
    first, last = rows[0]
    if (last + 1) * 512 > len(data):
        return False, False
    write(out, data[first * 512:(last + 1) * 512])
    return True, True


# ---------------------------------------------------------------- formats

def make_formats(qxdd, work, src):
    """{name: (path of the good image, extension, qxdd query, peer, checksum)}"""
    w = lambda n: os.path.join(work, n)
    f = {}
    for name, args, fmt, check in [
        ("qcow2", ["-O", "qcow2"], "qcow2", True),
        ("qcow", ["-O", "qcow"], "qcow", False),
        ("c.qcow2", ["-O", "qcow2", "-c"], "qcow2", True),
        ("vmdk", ["-O", "vmdk"], "vmdk", True),
        ("stream.vmdk", ["-O", "vmdk", "-o", "subformat=streamOptimized"], "vmdk", True),
        ("vhd", ["-O", "vpc"], "vpc", False),
        ("vhdx", ["-O", "vhdx"], "vhdx", True),
        ("vdi", ["-O", "vdi"], "vdi", True),
        ("zg.vmdk", ["-O", "vmdk", "-o", "zeroed_grain=on"], "vmdk", True),
        ("z.qcow2", ["-O", "qcow2"], "qcow2", True),
    ]:
        ext = name.split(".")[-1]
        path = w("good_" + name.replace(".", "_") + "." + ext)
        must(["qemu-img", "convert", "-f", "raw"] + args + [src, path])
        if name.startswith("z"):
            # Clusters and grains zeroed in place: the zero flag of QCOW2,
            # the zeroed-grain entries of VMDK.
            must(["qemu-io", "-f", fmt, "-c", "write -z 65536 131072", path])
        # VMDK, QCOW, VPC and VDI keep no checksum over their tables or data.
        f[name] = (path, ext, "", qemu_peer(fmt, check), name in ("vhdx",))
    must(["ewfacquire", "-u", "-q", "-t", w("good_e01"), "-c", "best", src])
    f["e01"] = (w("good_e01.E01"), "E01", "", ewf_peer, True)
    must([qxdd, "if=" + src, "of=" + w("tool_e01.e01")])
    f["tool.e01"] = (w("tool_e01.e01"), "e01", "", ewf_peer, True)
    must([qxdd, "if=" + src, "of=" + w("tool_vmdk.vmdk")])
    f["tool.vmdk"] = (w("tool_vmdk.vmdk"), "vmdk", "", qemu_peer("vmdk", True), False)

    disk = read(src) * 4  # 4 MiB
    for name, table in [
        ("mbr", None),
        ("gpt", None),
    ]:
        path = w("good_" + name + ".img")
        write(path, disk)
        if name == "mbr":
            p = subprocess.run(["sfdisk", "-q", path], input=b"label: dos\nstart=2048, size=2048, type=83\n"
                               b"start=4096, size=2048, type=7\n", stdout=subprocess.DEVNULL)
        else:
            p = subprocess.run(["sgdisk", "-o", "-n", "1:2048:+1M", "-n", "2:0:+1M", path],
                               stdout=subprocess.DEVNULL)
        if p.returncode != 0:
            sys.exit("images.py: making the %s disk failed" % name)
        f[name] = (path, "img", "?vol_idx=1", gpt_peer if name == "gpt" else part_peer, name == "gpt")
    return f


def mutate(good, rng):
    data = bytearray(good)
    kind = rng.random()
    if kind < 0.25:
        # Cut anywhere, inside the headers, or just inside the last cluster.
        r = rng.random()
        if r < 0.5:
            cut = rng.randrange(len(data))
        elif r < 0.75:
            cut = rng.randrange(min(len(data), 8192))
        else:
            cut = len(data) - rng.randrange(1, min(len(data), 70000))
        return bytes(data[:max(0, cut)]), "cut at %d" % cut
    flips = rng.randrange(1, 9)
    where = []
    for _ in range(flips):
        r = rng.random()
        if r < 0.6:
            off = rng.randrange(min(len(data), 65536))  # the tables near the start
        elif r < 0.75:
            off = len(data) - 1 - rng.randrange(min(len(data), 20000))  # footers, backups
        else:
            off = rng.randrange(len(data))
        data[off] = rng.randrange(256) if rng.random() < 0.8 else data[off] ^ (1 << rng.randrange(8))
        where.append(off)
    return bytes(data), "bytes at " + ",".join(map(str, sorted(where)))


KEEP_ALL = False


def vhd_unmarked_only(img, qdata, pdata):
    """True when every 512-byte sector where qxdd and qemu-img differ is one
    that the dynamic VHD's block bitmap marks unwritten, and qxdd read it as
    zeros: the format says so (libvhdi follows it), qemu-img ignores the
    bitmap, and no checksum covers it."""
    import struct
    d = read(img)
    if len(d) < 1536 or d[:8] != b"conectix":
        return False
    dyn = struct.unpack(">Q", d[16:24])[0]
    if d[dyn:dyn + 8] != b"cxsparse":
        return False
    bat = struct.unpack(">Q", d[dyn + 16:dyn + 24])[0]
    entries = struct.unpack(">I", d[dyn + 28:dyn + 32])[0]
    bsize = struct.unpack(">I", d[dyn + 32:dyn + 36])[0]
    if bsize == 0 or bsize % 512 or len(qdata) != len(pdata):
        return False
    spb = bsize // 512
    for sec in range(len(qdata) // 512):
        a, b = qdata[sec * 512:(sec + 1) * 512], pdata[sec * 512:(sec + 1) * 512]
        if a == b:
            continue
        blk, i = divmod(sec, spb)
        if blk >= entries or a != bytes(512):
            return False
        e = struct.unpack(">I", d[bat + 4 * blk:bat + 4 * blk + 4])[0]
        if e == 0xFFFFFFFF or e * 512 + i // 8 >= len(d):
            return False
        if d[e * 512 + i // 8] >> (7 - i % 8) & 1:
            return False
    return True


def one_case(qxdd, work, fmt, spec, idx, seed):
    good_path, ext, query, peer, checksum = spec
    rng = random.Random("%d/%s/%d" % (seed, fmt, idx))
    data, how = mutate(read(good_path), rng)
    d = os.path.join(work, "c_%s_%d" % (fmt.replace(".", "_"), idx))
    os.mkdir(d)
    img = os.path.join(d, "m." + ext)
    write(img, data)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(work, "lsan.supp")
    qout = os.path.join(d, "q.raw")
    rc, err = run([qxdd, "if=" + img + query, "of=" + qout], env=env)
    result = "same"
    if rc is None:
        result = "hang"
    elif rc >= 128 or rc < 0 or rc == 254 or "Sanitizer" in err or "runtime error:" in err:
        result = "leak" if "LeakSanitizer" in err and "ERROR: AddressSanitizer" not in err else "crash"
    else:
        pout = os.path.join(d, "p.raw")
        accepts, pread = peer(img, pout)
        if rc == 0:
            same = pread and os.path.exists(pout) and os.path.exists(qout) and read(pout) == read(qout)
            if accepts and not same:
                result = "differs"
                if ext == "vhd" and pread and vhd_unmarked_only(img, read(qout), read(pout)):
                    result = "excepted"
            elif not accepts:
                result = "excepted" if (same and not checksum) else "accepted"
        else:
            result = "stricter" if accepts else "both_refuse"
    if result in ("same", "stricter", "both_refuse") and not (KEEP_ALL and result == "stricter"):
        shutil.rmtree(d, ignore_errors=True)
    else:
        write(os.path.join(d, "why.txt"), ("%s: %s (qxdd status %s)\n%s" % (result, how, rc, err[-4000:])).encode())
    return fmt, result, d, how


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qxdd", required=True)
    ap.add_argument("--mutants", type=int, default=1100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="folder for the cases found (default: a temporary one, removed when clean)")
    ap.add_argument("--keep-stricter", action="store_true", help="keep the cases qxdd alone refused, too")
    a = ap.parse_args()
    global KEEP_ALL
    KEEP_ALL = a.keep_stricter
    for tool in ("qemu-img", "ewfacquire", "ewfverify", "ewfexport", "sfdisk", "sgdisk"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("images.py: %s is missing (scripts/deps.sh installs it)" % tool)
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    work = a.keep or tempfile.mkdtemp(prefix="qxfuzz_")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(a.seed)
    # 1 MiB: random, zeros and a counting run, so that every format holds
    # allocated, sparse and compressible clusters.
    src = os.path.join(work, "src.raw")
    blob = bytes(rng.randrange(256) for _ in range(393216)) + bytes(393216) + \
        bytes((i // 512) & 0xFF for i in range(262144))
    write(src, blob)
    # libewf 20140813 drops the buffer of a chunk it fails to read: the
    # library's own leak, known so that ours still show.
    write(os.path.join(work, "lsan.supp"), b"leak:libewf_chunk_data_initialize\n")
    fmts = make_formats(a.qxdd, work, src)
    names = sorted(fmts)
    jobs = [(names[i % len(names)], i // len(names)) for i in range(a.mutants)]
    counts = {}
    found = []
    with cf.ThreadPoolExecutor(max_workers=a.jobs) as ex:
        futs = [ex.submit(one_case, a.qxdd, work, f, fmts[f], i, a.seed) for f, i in jobs]
        for fu in cf.as_completed(futs):
            fmt, result, d, how = fu.result()
            counts.setdefault(fmt, {}).setdefault(result, 0)
            counts[fmt][result] += 1
            if result not in ("same", "stricter", "both_refuse", "excepted"):
                found.append((fmt, result, d, how))
    total = {}
    for fmt in names:
        c = counts.get(fmt, {})
        print("%-11s %s" % (fmt, " ".join("%s=%d" % kv for kv in sorted(c.items()))))
        for k, v in c.items():
            total[k] = total.get(k, 0) + v
    for fmt, result, d, how in sorted(found):
        print("FOUND %s %s: %s (%s)" % (fmt, result, how, d))
    bad = sum(total.get(k, 0) for k in ("crash", "hang", "accepted", "differs", "leak"))
    print("mutants=%d crashes=%d hangs=%d accepted=%d differs=%d leaks=%d excepted=%d" %
          (a.mutants, total.get("crash", 0), total.get("hang", 0), total.get("accepted", 0),
           total.get("differs", 0), total.get("leak", 0), total.get("excepted", 0)))
    if not bad and not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    elif bad:
        print("cases kept in " + work)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
