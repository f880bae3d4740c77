// bsv network packets.
#include "libbsv/bsv_net.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "libbsv/bsv_type.h"
#include "libbsv/value.h"
#include "liblog/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/libpal.h"
#include "libpal/memory/rc4.h"

// Builds and checks packets of at most 1472 bytes that carry one record inside a session record.
// On the way out the header is written first, the payload is laid behind it, and the finishing
// step sets the length, appends the CRC and enciphers. On the way in the type check deciphers in
// place and verifies the packet, and only then can its session fields be read. Both directions
// share one key under a mutex. The cipher switch governs outgoing packets alone, since an incoming
// packet is judged by its own flag byte.
#define BSV_LOG(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

std::atomic<int> g_cipher{0};
std::mutex g_key_mu;
unsigned char g_key[256];
size_t g_key_len = 0;
std::atomic<int> g_app_id{-1};

void put_le(unsigned char *p, uint64_t v, int size) {
  for (int i = 0; i < size; i++) p[i] = (unsigned char)(v >> (8 * i));
}
// Bytes 2C 01 give 300 when read little-endian and 11265 when be is set.
uint64_t get_n(const unsigned char *p, int size, bool be) {
  uint64_t x = 0;
  for (int i = 0; i < size; i++) x = (x << 8) | p[be ? i : size - 1 - i];
  return x;
}

// Call with g_key_mu held, as it writes the key and its length. An empty or overlong variable
// leaves both as they were.
bool key_env() {
  const char *k = getenv("QX_BSV_KEY");
  if (!k || !k[0] || strlen(k) > sizeof g_key) return false;
  g_key_len = strlen(k);
  memcpy(g_key, k, g_key_len);
  return true;
}

// The state is built anew from the key on each call, so the same call enciphers and deciphers.
// False means no key was found and the bytes are unchanged.
bool rc4(unsigned char *p, size_t len) {
  std::lock_guard<std::mutex> lk(g_key_mu);
  if (g_key_len == 0 && !key_env()) return false;
  pl_rc4_state st;
  pl_rc4_setup(&st, g_key, g_key_len);
  pl_rc4_crypt(&st, p, p, len);
  memset(&st, 0, sizeof st);
  return true;
}

// -1 means not looked up yet. An unknown program name yields 0, which is cached like any other id;
// two threads racing here store the same value.
int app_id() {
  int id = g_app_id.load();
  if (id < 0) {
    id = bsv_app_id(program_invocation_short_name);
    g_app_id.store(id);
  }
  return id;
}

}  // namespace

void bsv_net_set_cipher(int on) {
  g_cipher.store(on ? 1 : 0);
  if (on) {
    std::lock_guard<std::mutex> lk(g_key_mu);
    if (g_key_len == 0 && !key_env())
      fprintf(stderr, "bsv packets are to be enciphered but no key is set (QX_BSV_KEY): none will be sent\n");
  }
}
int bsv_net_get_cipher(void) { return g_cipher.load(); }

int bsv_net_set_cipher_key(const void *key, size_t len) {
  std::lock_guard<std::mutex> lk(g_key_mu);
  if (!key) {
    memset(g_key, 0, sizeof g_key);
    g_key_len = 0;
    return 0;
  }
  if (len == 0 || len > sizeof g_key) return -1;
  memcpy(g_key, key, len);
  g_key_len = len;
  return 0;
}

void bsv_net_head_init(void *packet, int type) {
  auto *p = static_cast<unsigned char *>(packet);
  memcpy(p, "bsv", 3);
  // The cipher choice is fixed here. bsv_net_finish goes by this byte, so flipping the switch in
  // between does not affect a packet already begun.
  p[3] = BSV_NET_F_CRC | (g_cipher.load() ? BSV_NET_F_CIPHER : 0);
  put_le(p + 4, 0, 2);
  put_le(p + 6, (uint64_t)type, 2);
}

int bsv_net_finish(void *packet, int len) {
  auto *p = static_cast<unsigned char *>(packet);
  if (len < BSV_NET_HEAD) return -1;
  if (p[3] & BSV_NET_F_CRC) {
    // The CRC byte needs one byte of room behind len, and the length field counts it: 153 bytes of
    // content become a packet of 154.
    if (len > BSV_NET_MAX - 1) return -1;
    put_le(p + 4, (uint64_t)(len + 1), 2);
    p[len] = hash_crc8(p + 3, (size_t)(len - 3), 0);
    len++;
  } else {
    if (len > BSV_NET_MAX) return -1;
    put_le(p + 4, (uint64_t)len, 2);
  }
  // Comes last because the cipher covers the length, the type and the CRC. Without a key the
  // buffer still holds the plain packet, so a caller must not send it after -1.
  if ((p[3] & BSV_NET_F_CIPHER) && !rc4(p + 4, (size_t)(len - 4))) return -1;
  return len;
}

int bsv_net_pack_session(void *packet, int type_id, const void *rec, int rec_len) {
  if (!packet || (!rec && rec_len > 0) || rec_len < 0) return -1;
  auto *p = static_cast<unsigned char *>(packet);
  bsv_net_head_init(p, BSV_TYPE_SESSION);
  unsigned char *s = p + BSV_NET_HEAD;
  put_le(s, pl_sysinfo.host_id, 8);
  put_le(s + 8, pl_sysinfo.boot_time, 8);
  put_le(s + 16, (uint64_t)pl_sysinfo.start_real_time, 8);
  put_le(s + 24, pl_sysinfo.app_version, 4);
  put_le(s + 28, (uint64_t)app_id(), 2);
  s[30] = pl_sysinfo.os_kind;
  s[31] = pl_sysinfo.arch_kind;
  put_le(s + 32, (uint64_t)(type_id ? type_id : BSV_TYPE_LOG), 2);
  int off = BSV_NET_HEAD + BSV_NET_SESSION_HEAD;
  size_t hl = strnlen(pl_sysinfo.host_name, sizeof pl_sysinfo.host_name - 1);
  // Leaves one byte for the CRC. With a 10-character host name the record starts at 8 + 34 + 11 =
  // 53, so it may have at most 1418 bytes.
  if (off + (int)hl + 1 + rec_len > BSV_NET_MAX - 1) return -1;
  memcpy(p + off, pl_sysinfo.host_name, hl);
  p[off + hl] = 0;
  off += (int)hl + 1;
  if (rec_len) memcpy(p + off, rec, (size_t)rec_len);
  return bsv_net_finish(p, off + rec_len);
}

int bsv_parse_net_type(void *packet, int len) {
  auto *p = static_cast<unsigned char *>(packet);
  if (!p || len < 16) {
    BSV_LOG(LOG2_DBG, "len=%d error: len<16 \n", len);
    return -1;
  }
  if (memcmp(p, "bsv", 3) != 0) {
    BSV_LOG(LOG2_DBG, "magic 0x%x-0x%x-0x%x error\n", p[0], p[1], p[2]);
    return -1;
  }
  if (p[3] >= 16) {
    BSV_LOG(LOG2_DBG, "ver=%d not supportd\n", p[3] >> 4);
    return -1;
  }
  // Must precede the CRC and length checks, which read enciphered bytes. The flag stays set
  // afterwards, so parsing the same buffer twice would run the cipher over it again.
  if ((p[3] & BSV_NET_F_CIPHER) && !rc4(p + 4, (size_t)(len - 4))) {
    BSV_LOG(LOG2_DBG, "no cipher key for an enciphered packet\n");
    return -1;
  }
  // The CRC starts at the flag byte and stops before the trailer: for 154 bytes it covers 3 to 152
  // and is compared with byte 153.
  if ((p[3] & BSV_NET_F_CRC) && hash_crc8(p + 3, (size_t)(len - 4), 0) != p[len - 1]) {
    BSV_LOG(LOG2_DBG, "crc check failed\n");
    return -1;
  }
  bool be = p[3] & BSV_NET_F_BE;
  int dlen = (int)get_n(p + 4, 2, be);
  if (dlen != len) {
    BSV_LOG(LOG2_DBG, "len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, (int)be);
    return -1;
  }
  return (int)get_n(p + 6, 2, be);
}

int bsv_net_unpack_session(const void *packet, int len, bsv_value *, bsv_session *out) {
  auto *p = static_cast<const unsigned char *>(packet);
  if (!p || !out || len < BSV_NET_HEAD + BSV_NET_SESSION_HEAD + 1) return -1;
  bool be = p[3] & BSV_NET_F_BE;
  // The trailer is kept out of the search for the host name's NUL and out of data_len.
  int end = len - ((p[3] & BSV_NET_F_CRC) ? 1 : 0);
  const unsigned char *s = p + BSV_NET_HEAD;
  out->sid = get_n(s, 8, be);
  out->bid = get_n(s + 8, 8, be);
  out->stime = get_n(s + 16, 8, be);
  out->ver_id = (uint32_t)get_n(s + 24, 4, be);
  out->app_id = (uint16_t)get_n(s + 28, 2, be);
  out->os_id = s[30];
  out->arch_id = s[31];
  out->type_id = (uint16_t)get_n(s + 32, 2, be);
  int off = BSV_NET_HEAD + BSV_NET_SESSION_HEAD;
  if (off >= end) return -1;
  const void *nul = memchr(p + off, 0, (size_t)(end - off));
  // The numeric fields of out are already filled at this point, so after -1 its contents are
  // incomplete.
  if (!nul) return -1;
  out->hostname = reinterpret_cast<const char *>(p + off);
  int data = (int)(static_cast<const unsigned char *>(nul) - p) + 1;
  out->data = p + data;
  out->data_len = end - data;
  return 0;
}
