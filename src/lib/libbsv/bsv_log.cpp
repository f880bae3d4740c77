// The bsv sink.
#include "libbsv/bsv_log.h"

#include <string.h>

#include <atomic>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"

namespace {

struct hook_slot {
  std::atomic<bsv_hook_fn> fn{nullptr};
  std::atomic<void *> user{nullptr};
};
hook_slot g_net, g_file;

const char kDevPrefix[] = "d:\\work\\qxs\\";

}  // namespace

int bsv_set_net_hook(bsv_hook_fn hook, void *user) {
  g_net.user.store(user);
  g_net.fn.store(hook);
  return 0;
}

int bsv_set_file_hook(bsv_hook_fn hook, void *user) {
  g_file.user.store(user);
  g_file.fn.store(hook);
  return 0;
}


void bsv_log_sink(int flags, const char *tag, const char *file, int line, const char *func, const char *msg) {
  // The bsv and network code log too: they must not feed themselves.
  if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
  if (file && strncmp(file, kDevPrefix, sizeof kDevPrefix - 1) == 0) file += sizeof kDevPrefix - 1;
  unsigned char rec[BSV_LOG_MAX];
  int len = bsv_log_pack(rec, flags & 0xff, tag, file ? file : "", line, func ? func : "", msg ? msg : "");
  if (len < 0) return;
  if (bsv_hook_fn h = g_net.fn.load(); h && (flags & 0xc00)) {
    unsigned char pkt[BSV_NET_MAX];
    int n = bsv_net_pack_session(pkt, BSV_TYPE_LOG, rec, len);
    if (n > 0) h(flags, pkt, n, g_net.user.load());
  }
  if (bsv_hook_fn h = g_file.fn.load()) h(flags, rec, len, g_file.user.load());
}
