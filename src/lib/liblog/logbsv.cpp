// The bsv UDP stream and the bridge to the bsv record code.
#include "liblog/logbsv.h"

#include <string.h>
#include <strings.h>

#include <new>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

// Sends finished bsv packets over UDP without making the logging thread wait for the socket.
// log_bsv_udp_open parses the URL, registers log_bsv_udp_send with the bridge and starts
// bsvnet_main, which opens the socket. Until that thread is done, one packet is held for it to
// send; later packets go out directly. Both sides share a counted log_bsv_net, which closing
// detaches from the target.
std::atomic<const log_bsv_bridge *> g_bridge{nullptr};

void net_unref(log_bsv_net *n) {
  // fetch_sub returns the count before the drop, so the caller that sees 1 held the last
  // reference.
  if (n->refs.fetch_sub(1) != 1) return;
  if (os_udp h = n->udp.exchange(0)) os_udp_close(h);
  n->~log_bsv_net();
  os_free(n);
}

int bsvnet_main(void *arg) {
  auto *n = static_cast<log_bsv_net *>(arg);
  os_udp h = os_udp_open(n->host, n->port);
  n->udp.store(h);  // before the held packet is looked at
  // Pairs with the release store in log_bsv_udp_send: a length seen here means the held bytes are
  // complete.
  int len = n->held_len.load(std::memory_order_acquire);
  if (h && len > 0 && !n->closed.load()) os_udp_send(h, n->held, (size_t)len);
  // Set even when the open failed; sends then find no socket and return -1 instead of holding a
  // packet.
  n->thread_done.store(true, std::memory_order_release);
  net_unref(n);
  return 0;
}

}  // namespace

const log_bsv_bridge *log_set_bsv_bridge(const log_bsv_bridge *b) { return g_bridge.exchange(b); }
const log_bsv_bridge *log_get_bsv_bridge(void) { return g_bridge.load(); }

log_bsv_target *log_bsv_target_new(void) {
  void *m = os_zalloc(sizeof(log_bsv_target));
  if (!m) return nullptr;
  auto *t = new (m) log_bsv_target;
  t->port = LOG_BSV_DEFAULT_PORT;
  return t;
}

void log_bsv_target_free(log_bsv_target *t) {
  if (!t) return;
  log_bsv_udp_close(t);
  t->~log_bsv_target();
  os_free(t);
}

int log_bsv_udp_open(log_bsv_target *t, const char *url) {
  if (!t || !url) return -1;
  char shown[URL_TEXT_SIZE];
  const log_bsv_bridge *b = g_bridge.load();
  if (!b || !b->set_net_hook) {
    log2_diag_printf("bsvlog [%s]: bsv records are not available in this program\n", url_safe_fmt(url, shown));
    return -1;
  }
  str_url u;
  char buf[LOG_BSV_URL_SIZE * 2];
  if (url_parser(&u, buf, sizeof buf, url) < 0 || !u.host || !u.host[0]) {
    log2_diag_printf("url_parser%s failed\n", url_safe_fmt(url, shown));
    return -1;
  }
  // The old stream is closed only once the URL has parsed, so a bad URL leaves it running.
  log_bsv_udp_close(t);
  void *m = os_zalloc(sizeof(log_bsv_net));
  if (!m) return -1;
  auto *n = new (m) log_bsv_net;
  // Kept for display only (the socket uses host and port): no password.
  str_safecopy2(t->url, sizeof t->url, url_safe_fmt(url, shown));
  str_safecopy2(t->host, sizeof t->host, u.host);
  t->port = u.port ? u.port : LOG_BSV_DEFAULT_PORT;
  str_safecopy2(n->host, sizeof n->host, t->host);
  n->port = t->port;
  n->udp.store(0);
  n->held_len.store(0);
  n->thread_done.store(false);
  n->closed.store(false);
  n->refs.store(2);  // the target and the thread
  t->net = n;
  if (u.protocol && strcasecmp(u.protocol, "udps") == 0 && b->set_cipher) b->set_cipher(1);
  // Registered before the thread starts, so a packet arriving in between can already be held.
  b->set_net_hook(log_bsv_udp_send, n);
  os_thread *th = os_thread_init("bsvnet", bsvnet_main, n, 0);
  if (!th) {
    // Without a thread its reference is dropped here, and the close below drops the target's and
    // frees the record.
    n->refs.fetch_sub(1);
    log_bsv_udp_close(t);
    return -1;
  }
  os_thread_free(th);  // detached: it ends by itself
  return 0;
}

int log_bsv_udp_send(int flags, const void *packet, int len, void *user) {
  auto *n = static_cast<log_bsv_net *>(user);
  if (!n || !packet || len <= 0 || n->closed.load()) return -1;
  if (!n->thread_done.load(std::memory_order_acquire)) {
    // A nonzero length also marks the slot as taken: a second packet, or one above
    // LOG_BSV_HOLD_SIZE, is refused until the thread is done.
    if (n->held_len.load() == 0 && len <= LOG_BSV_HOLD_SIZE) {
      memcpy(n->held, packet, (size_t)len);
      n->held_flags = flags;
      n->held_len.store(len, std::memory_order_release);
      return 0;
    }
    return -1;  // lost while the socket is being opened
  }
  os_udp h = n->udp.load();
  return h ? (int)os_udp_send(h, packet, (size_t)len) : -1;
}

int log_bsv_udp_close(log_bsv_target *t) {
  if (!t) return 0;
  if (log_bsv_net *n = t->net) {
    const log_bsv_bridge *b = g_bridge.load();
    // The hook goes first, then the closed flag, and the reference last, because n may be freed by
    // net_unref.
    if (b && b->set_net_hook) b->set_net_hook(nullptr, nullptr);
    n->closed.store(true);
    t->net = nullptr;
    net_unref(n);
  }
  t->url[0] = 0;
  return 0;
}
