// Run-time choice of the processor-specific digest paths (x86 SHA extensions).
#pragma once

// 1 when the processor has the SHA extensions (with SSSE3 and SSE4.1).
int pl_hash_cpu_has_sha(void);
// 1 while SHA-1 and SHA-256 use the SHA-extension path.
int pl_hash_sha_ext_enabled(void);
// Chooses the path: 0 forces the portable code on every machine (tests and
// benchmarks compare both), 1 selects the extensions when the processor has them.
void pl_hash_set_sha_ext(int on);
