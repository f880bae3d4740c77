// Non-cryptographic hashes. None keeps state; none is fit for secrets.
#pragma once

#include <stddef.h>
#include <stdint.h>

// MurmurHash2, seed 0x0BADCAFE; the key hash of the dictionary. NULL or 0 gives 0.
uint32_t hash_murmur2(const void *data, size_t length);
// Jenkins one-at-a-time. NULL or 0 gives 0.
uint32_t hash_one_at_a_time(const void *data, size_t length);
// SipHash-2-4 with an all-zero key.
uint64_t hash_siphash(const void *data, size_t length);
// SipHash-2-4 with a 16-byte key.
uint64_t hash_siphash_key(const void *data, size_t length, const uint8_t key[16]);
// The first two 32-bit words of MurmurHash3 x86 128 (seed 0), first word low.
uint64_t hash_murmur3(const void *data, size_t length);
// XXH64, seed 0.
uint64_t hash_xxh64(const void *data, size_t length);
