// pcap writer.
#include "libpal/mpcap/mpcap.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

#define BSV_LOG(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Shifts make the result independent of the host's byte order. 0xa1b2c3d4 is stored as d4 c3 b2 a1
// with swap 0 and as a1 b2 c3 d4 with swap 1.
void put32(unsigned char *p, uint32_t v, int swap) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * (swap ? 3 - i : i)));
}
void put16(unsigned char *p, uint16_t v, int swap) {
  for (int i = 0; i < 2; i++) p[i] = (unsigned char)(v >> (8 * (swap ? 1 - i : i)));
}
uint32_t get32(const unsigned char *p, int swap) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)p[i] << (8 * (swap ? 3 - i : i));
  return v;
}

// Takes over f: on failure the stream is closed here, so callers just return the result. The path
// is copied because pcap_dump_set_fsize reopens the file by name. p is only borrowed and must
// outlive the dumper.
pcap_dumper *make(pcap_handle *p, const char *path, FILE *f) {
  auto *d = static_cast<pcap_dumper *>(os_zalloc(sizeof(pcap_dumper)));
  if (!d || !(d->path = os_strdup(path))) {
    os_free(d);
    fclose(f);
    return nullptr;
  }
  d->p = p;
  d->f = f;
  return d;
}

}  // namespace

// Builds the 24-byte global header once, so that every dumper can write it out or compare against
// it. Any nonzero byte_order selects big-endian.
pcap_handle *pcap_open_dead(int linktype, int snaplen, int byte_order) {
  auto *p = static_cast<pcap_handle *>(os_zalloc(sizeof(pcap_handle)));
  if (!p) return nullptr;
  p->swap = byte_order ? 1 : 0;
  put32(p->head, PCAP_MAGIC, p->swap);
  // Version 2.4 sits at bytes 4 and 6. The two zero fields after it are the time zone offset and
  // the timestamp accuracy.
  put16(p->head + 4, 2, p->swap);
  put16(p->head + 6, 4, p->swap);
  put32(p->head + 8, 0, p->swap);
  put32(p->head + 12, 0, p->swap);
  put32(p->head + 16, (uint32_t)snaplen, p->swap);
  put32(p->head + 20, (uint32_t)linktype, p->swap);
  return p;
}

void pcap_close(pcap_handle *p) { os_free(p); }

// Mode "wb" empties an existing file; pcap_dump_open_append is the one that keeps it.
pcap_dumper *pcap_dump_open(pcap_handle *p, const char *path) {
  if (!p || !path) return nullptr;
  FILE *f = fopen(path, "wb");
  if (!f) return nullptr;
  if (fwrite(p->head, 1, PCAP_HEAD_SIZE, f) != PCAP_HEAD_SIZE) {
    fclose(f);
    return nullptr;
  }
  return make(p, path, f);
}

pcap_dumper *pcap_dump_open_append(pcap_handle *p, const char *path) {
  if (!p || !path) return nullptr;
  FILE *f = fopen(path, "ab+");
  if (!f) return nullptr;
  fseeko(f, 0, SEEK_END);
  off_t size = ftello(f);
  // A new or empty file has no header yet, so it gets one, just as in pcap_dump_open.
  if (size == 0) {
    if (fwrite(p->head, 1, PCAP_HEAD_SIZE, f) != PCAP_HEAD_SIZE) {
      fclose(f);
      return nullptr;
    }
    return make(p, path, f);
  }
  // Packets go only after a header of ours: same magic in the same byte
  // order, same version and link type. Anything else (text, another
  // capture) would be spoilt by them and could never be cut to the cap.
  unsigned char head[PCAP_HEAD_SIZE];
  // The first 8 bytes cover magic and version, and the 4 at offset 20 the link type. The snapshot
  // length at offset 16 is not compared, so a capture with another one is accepted. A file shorter
  // than the header fails at the first test.
  bool same = size >= PCAP_HEAD_SIZE && fseeko(f, 0, SEEK_SET) == 0 && fread(head, 1, sizeof head, f) == sizeof head &&
              memcmp(head, p->head, 8) == 0 && memcmp(head + 20, p->head + 20, 4) == 0;
  if (!same) {
    fclose(f);
    fprintf(stderr,
            "pcap [%s]: not a capture of link type %u in this byte order; it is left as it is and nothing is "
            "appended (remove it or name another file)\n",
            path, get32(p->head + 20, p->swap));
    return nullptr;
  }
  // C requires a repositioning call between reading and writing on one stream, so this is needed
  // after the header check.
  fseeko(f, 0, SEEK_END);
  return make(p, path, f);
}

// Writes a 16-byte packet header in the file's byte order, then caplen bytes of data. len is
// stored as given and does not affect how much is written. NULL data is accepted only when caplen
// is 0.
int pcap_dump(pcap_dumper *d, const pcap_pkthdr_s *h, const void *data) {
  if (!d || !d->f || !h || (!data && h->caplen)) return -1;
  unsigned char ph[PCAP_PKT_HEAD_SIZE];
  int s = d->p->swap;
  put32(ph, h->sec, s);
  put32(ph + 4, h->usec, s);
  put32(ph + 8, h->caplen, s);
  put32(ph + 12, h->len, s);
  if (fwrite(ph, 1, sizeof ph, d->f) != sizeof ph) return -1;
  if (h->caplen && fwrite(data, 1, h->caplen, d->f) != h->caplen) return -1;
  return 0;
}

int pcap_dump_flush(pcap_dumper *d) { return d && d->f ? fflush(d->f) : -1; }

// Gives the result of fclose, where buffered writes may still fail. The pcap_handle is left to its
// owner.
int pcap_dump_close(pcap_dumper *d) {
  if (!d) return -1;
  int r = d->f ? fclose(d->f) : 0;
  os_free(d->path);
  os_free(d);
  return r;
}

// Does nothing below max_size. Otherwise it loads the whole file, walks the packet headers to a
// cut point and writes the global header plus the rest. With max_size 1000 and nine packets of 116
// bytes the file has 1068 bytes; the walk stops at 604, the first start at or past 500, and 24 +
// 464 = 488 bytes remain.
int pcap_dump_set_fsize(pcap_dumper *d, int64_t max_size) {
  if (!d || !d->f) return -1;
  // The file is read back below through a second stream, which sees only what has been flushed.
  if (fflush(d->f) != 0 || fseeko(d->f, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(d->f);
  if (size < 0) {
    BSV_LOG(LOG2_ERR | LOG2_ERRNO, "ftell error: ");
    return -1;
  }
  if (size < max_size) return 0;
  FILE *in = fopen(d->path, "rb");
  std::vector<unsigned char> all((size_t)size);
  bool ok = in && fread(all.data(), 1, all.size(), in) == all.size();
  if (in) fclose(in);
  if (!ok) {
    BSV_LOG(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
    return -1;
  }
  // The first packet is always passed over.
  int64_t off = PCAP_HEAD_SIZE;
  bool first = true;
  while (first || off < max_size / 2) {
    // Makes sure a whole packet header is there before its caplen, at offset 8, is read. The test
    // after the step does the same for the packet's data.
    if (off + PCAP_PKT_HEAD_SIZE > size) {
      BSV_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", (int)off, (int)size);
      return -1;
    }
    uint32_t cap = get32(all.data() + off + 8, d->p->swap);
    off += PCAP_PKT_HEAD_SIZE + (int64_t)cap;
    first = false;
    if (off > size) {
      BSV_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", (int)off, (int)size);
      return -1;
    }
  }
  // A replacement by rename would turn a link into a plain file and cut the
  // file's other names off; a directory that takes no new files has no room
  // for it. Those captures are cut in place.
  struct stat lst, st;
  // A path that lstat cannot read is also handled in place.
  bool in_place = lstat(d->path, &lst) != 0 || S_ISLNK(lst.st_mode) || lst.st_nlink > 1;
  if (!in_place) {
    // The temporary file is put beside the capture, because rename cannot cross file systems.
    std::string tmp = std::string(d->path) + ".cut-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
      in_place = true;
    } else {
      FILE *out = fdopen(fd, "wb");
      ok = out && fwrite(d->p->head, 1, PCAP_HEAD_SIZE, out) == PCAP_HEAD_SIZE &&
           fwrite(all.data() + off, 1, (size_t)(size - off), out) == (size_t)(size - off);
      // The cut file takes the place of the old one with its mode (and
      // owner, where we may give it).
      if (out && fstat(fileno(d->f), &st) == 0) {
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) {
          // Not ours to give: it stays ours.
        }
        // mkstemp creates the file with owner-only access, so the old mode must be put back. It
        // comes after fchown, which may clear the set-id bits.
        fchmod(fileno(out), st.st_mode & 07777);
      }
      // Buffered bytes may reach the disk only at fclose, so its result must be known before the
      // rename.
      if (out && fclose(out) != 0) ok = false;
      // Without a stream nothing else owns the descriptor.
      if (!out) close(fd);
      if (!ok || rename(tmp.c_str(), d->path) != 0) {
        BSV_LOG(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
        unlink(tmp.c_str());
        return -1;
      }
      // After the rename, d->f still refers to the replaced file. The new one is opened by name
      // and swapped in so that later packets go to the cut capture.
      FILE *nf = fopen(d->path, "ab+");
      if (!nf) {
        BSV_LOG(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
        return -1;
      }
      fclose(d->f);
      d->f = nf;
      fseeko(d->f, 0, SEEK_END);
      return 0;
    }
  }
  // Mode "r+b" overwrites the existing file without emptying it, which keeps its links and other
  // names. The kept packets come from memory, so writing them further forward cannot destroy bytes
  // still to be copied.
  FILE *io = fopen(d->path, "r+b");
  size_t kept = (size_t)(size - off);
  ok = io && fwrite(d->p->head, 1, PCAP_HEAD_SIZE, io) == PCAP_HEAD_SIZE &&
       fwrite(all.data() + off, 1, kept, io) == kept && fflush(io) == 0 &&
       ftruncate(fileno(io), (off_t)(PCAP_HEAD_SIZE + kept)) == 0;
  if (io && fclose(io) != 0) ok = false;
  if (!ok) {
    BSV_LOG(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
    return -1;
  }
  // A stream opened with "wb" would otherwise go on writing at its old offset, past the new end,
  // and leave a hole.
  fseeko(d->f, 0, SEEK_END);
  return 0;
}

int pcap_dump_reset(pcap_dumper *d) { return d && d->kind >= 2 ? 0 : -1; }
int pcap_dump_start_pipe(pcap_dumper *d) { return d && d->kind >= 2 ? 0 : -1; }
