// Pseudo-random generators for non-secret data (fill patterns, test texts).
// Key material and GUIDs come from the kernel instead (see guid.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// xorshift32; the state starts at 0x811C9DC5 and the platform start-up seeds
// it with the time. Seeding sets the state to value - 1 (so 1 gives 0, which
// stays 0 for ever).
void pl_xorshift32_seed(uint32_t value);
uint32_t pl_xorshift32(void);
uint32_t pl_xorshift32_get(void);

// 32 bits from two C library rand() calls (shares its state).
uint32_t pl_rand32(void);
uint32_t pl_rand_u32(void);
// A value in [low, high); low < high.
uint32_t pl_rand_range(uint32_t low, uint32_t high);
// size - 1 random alphanumeric (or lower-case hex) characters and a NUL;
// nothing when size < 2.
void pl_rand_str(char *buffer, size_t size);
void pl_rand_hex(char *buffer, size_t size);

// Lagged additive generator with the C library random()'s initial table.
void pl_srandom(uint64_t seed);
uint32_t pl_random(void);
