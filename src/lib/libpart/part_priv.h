// What the table readers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpart/libpart.h"

#define PART_LOG(level, ...) log2_printf(nullptr, (level), "part", __FILE__, __LINE__, __func__, __VA_ARGS__)

struct part_ctx {
  bd_dev *dev;
  uint32_t sector_bytes;
  uint64_t size;
  std::vector<libpart_entry> entries;
  int kind;
  uint64_t last_ebr;
  int ebr_reads;
  // Tables of a chain already read (EBR sectors, Amiga PART blocks): a link
  // back to one of them ends the chain.
  std::vector<uint64_t> seen;
  // Why a table that is there cannot be used (the readers then give -3).
  std::string why;
};

// Whether block was seen before in this chain; notes it when not.
bool part_seen(part_ctx *c, uint64_t block);

// The readers give 0 (entries added or none), -1 (not this kind of table),
// -2 (a device read failed) or -3 (the table is there but damaged beyond
// use; c->why says how).

// Reads len bytes at off (any alignment): 0, or -2 when the read fails or
// comes back short.
int part_read(part_ctx *c, void *buf, uint32_t len, uint64_t off);
void part_add(part_ctx *c, uint64_t start, uint64_t n, const char *name);

inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
inline uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p + 4) << 32 | le32(p); }

int dvh_get_parts(part_ctx *c);
int amiga_get_parts(part_ctx *c);
int apple_get_parts(part_ctx *c);
int dos_get_parts(part_ctx *c);
int gpt_get_parts(part_ctx *c);
