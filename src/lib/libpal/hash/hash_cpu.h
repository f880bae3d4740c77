// Run-time choice of the processor-specific digest paths: the x86 SHA
// extensions for SHA-1 and SHA-256, AVX2 with BMI2 for SHA-512.
#pragma once

// 1 when the processor has the SHA extensions (with SSSE3 and SSE4.1).
int pl_hash_cpu_has_sha(void);
// 1 when it has AVX2 and BMI2 and the system saves the AVX registers.
int pl_hash_cpu_has_avx2(void);
// 1 while SHA-1 and SHA-256 use the SHA-extension path.
int pl_hash_sha_ext_enabled(void);
// 1 while SHA-512 uses the AVX2 path.
int pl_hash_avx2_enabled(void);
// Chooses the paths: 0 forces the portable code on every machine (tests and
// benchmarks compare both), 1 selects each path the processor supports.
void pl_hash_set_sha_ext(int on);
