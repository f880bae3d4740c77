// libFuzzer target for the chained-extent formats: request lists run by the
// local executors over a small in-memory device, and replies taken apart by
// a read and a write pass. Nothing may read or write outside its buffers.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "libpal/tframe/file_chain.h"

namespace {

std::vector<uint8_t> g_dev(1 << 16);

int64_t mem_read(void *, void *buf, uint32_t len, uint64_t off) {
  if (off >= g_dev.size()) return 0;
  uint64_t n = g_dev.size() - off < len ? g_dev.size() - off : len;
  memcpy(buf, g_dev.data() + off, n);
  return (int64_t)n;
}
int64_t mem_write(void *, void *buf, uint32_t len, uint64_t off) {
  if (off >= g_dev.size()) return -1;
  uint64_t n = g_dev.size() - off < len ? g_dev.size() - off : len;
  memcpy(g_dev.data() + off, buf, n);
  return (int64_t)n;
}
const file_chain_ops kOps = {mem_read, mem_write, nullptr};

const uint8_t *g_reply;
size_t g_reply_len;
int64_t canned(void *, void *, uint32_t, void *reply, uint32_t cap) {
  size_t n = g_reply_len < cap ? g_reply_len : cap;
  memcpy(reply, g_reply, n);
  return (int64_t)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint8_t sel = data[0];
  data++;
  size--;
  std::vector<uint8_t> list(data, data + size);
  uint32_t cap = 256u << (sel >> 5);  // 256 .. 32 KiB
  std::vector<uint8_t> reply(cap);
  errp_t e{};
  switch (sel & 3) {
    case 0:
      file_chain_cpread_buf(nullptr, &kOps, list.data(), (uint32_t)list.size(), reply.data(), cap, &e);
      break;
    case 1:
      file_chain_cpwrite_buf(nullptr, &kOps, list.data(), (uint32_t)list.size(), reply.data(), cap, &e);
      break;
    default: {
      // Extents from the first bytes, the rest is the reply.
      file_chain c{};
      c.chain_read = c.chain_write = 1;
      c.read = mem_read;
      c.write = mem_write;
      c.cread = canned;
      c.cwrite = canned;
      c.buf_size = 4096;
      if (file_chain_init(&c) < 0 || file_chain_begin(&c) < 0) return 0;
      size_t n = size < 4 ? size : 4;
      for (size_t i = 0; i < n; i++) file_chain_add(&c, (uint32_t)i * 600, 1 + data[i] * 8u);
      file_chain_add(&c, 0, 0);
      g_reply = data + n;
      g_reply_len = size - n;
      uint32_t got = 0;
      file_chain_pread(nullptr, &c, 0, &got);
      if (sel & 1) file_chain_pwrite(nullptr, &c, 0, &got);
      file_chain_end(&c);
      file_chain_exit(&c);
      break;
    }
  }
  return 0;
}
