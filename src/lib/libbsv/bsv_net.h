// bsv network packets: an 8-byte header, a session record with the embedded
// record, a CRC-8 trailer and an optional RC4 layer from byte 4 on.
//
// The RC4 key is a setting: bsv_net_set_cipher_key, or the environment
// variable QX_BSV_KEY (its text bytes, 1 to 256) read when the cipher is
// switched on without a key. With the cipher on and no key, no packet is
// made, so nothing meant to be enciphered goes out in the clear.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BSV_NET_HEAD 8
#define BSV_NET_MAX 1472
#define BSV_NET_SESSION_HEAD 34
#define BSV_NET_F_BE 0x01
#define BSV_NET_F_CRC 0x02
#define BSV_NET_F_CIPHER 0x04

struct bsv_net_head {
  char magic[3];
  uint8_t flags;
  uint16_t len;
  uint16_t type;
};

struct bsv_session {
  uint64_t sid, bid, stime;
  uint32_t ver_id;
  uint16_t app_id;
  uint8_t os_id, arch_id;
  uint16_t type_id;
  const char *hostname;  // into the packet
  const unsigned char *data;
  int data_len;
};

// Header of a packet of the given payload type; flags by the cipher switch.
void bsv_net_head_init(void *packet, int type);
// Length field, trailer and cipher; the final length, or -1 (too long, or the
// cipher is on without a key).
int bsv_net_finish(void *packet, int len);
// packet holds BSV_NET_MAX bytes: the packet length, or -1.
int bsv_net_pack_session(void *packet, int type_id, const void *rec, int rec_len);
// Checks and, when enciphered, deciphers the packet in place: the payload
// type, or -1 (logged at level 7).
int bsv_parse_net_type(void *packet, int len);
// Session fields of a checked (and deciphered) packet; 0 or -1.
int bsv_net_unpack_session(const void *packet, int len, struct bsv_value *desc, bsv_session *out);
void bsv_net_set_cipher(int on);
int bsv_net_get_cipher(void);
// 0, or -1 for an empty or overlong key. NULL clears it.
int bsv_net_set_cipher_key(const void *key, size_t len);
