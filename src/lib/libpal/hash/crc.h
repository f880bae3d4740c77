// Table-driven CRCs. Each takes and returns a running value, so a buffer fed
// in pieces gives the same result as one call.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Poly 0x07, MSB first, no final XOR (CRC-8/SMBUS from 0). A NULL buffer gives 0.
uint8_t hash_crc8(const void *data, size_t length, uint8_t init);
// CRC-16/UMTS (poly 0x8005, MSB first) with the register held byte-swapped:
// from 0, "123456789" gives 0xE8FE.
uint16_t hash_crc16(const void *data, size_t length, uint16_t init);
// IEEE 802.3 CRC-32, inverted on entry and exit.
uint32_t hash_crc32(const void *data, size_t length, uint32_t crc);
// Reflected CRC-64 of the Jones polynomial, no inversion.
uint64_t hash_crc64(const void *data, size_t length, uint64_t crc);

// CRC-32 from 0 as lower-case hex without leading zeros, in one process-wide
// text (not reentrant).
const char *pl_crc32_str(const void *data, size_t length);
// CRC-32 (from 0) of a whole file into *crc; 0, or -1 when it cannot be opened
// or read.
int pl_crc32_file(const char *path, uint32_t *crc);
