/*
 * Detects the processor features once at start-up and keeps two switches that say which digest
 * paths to use. The switches start at what was detected and can be changed at run time, but a path
 * the processor lacks cannot be switched on.
 */
#include "libpal/hash/hash_cpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

bool detect_sha()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & (1u << 29));
#else
    return false;
#endif
}

bool detect_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28), ssse3 = c & (1u << 9);
    if (!osxsave || !avx || !ssse3)
        return false;
    unsigned xlo, xhi;
    // The OSXSAVE test has to come first, because xgetbv faults when the system has not enabled
    // it.
    __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    if ((xlo & 6) != 6)     // XMM and YMM state saved by the system
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & (1u << 5)) && (b & (1u << 8));   // AVX2, BMI2
#else
    return false;
#endif
}

// These two come before the switches, which take their first values from them.
const bool g_has_sha = detect_sha();
const bool g_has_avx2 = detect_avx2();
std::atomic<bool> g_use_sha{g_has_sha};
std::atomic<bool> g_use_avx2{g_has_avx2};

} // namespace

int pl_hash_cpu_has_sha(void) { return g_has_sha; }
int pl_hash_cpu_has_avx2(void) { return g_has_avx2; }
int pl_hash_sha_ext_enabled(void) { return g_use_sha.load(std::memory_order_relaxed); }
int pl_hash_avx2_enabled(void) { return g_use_avx2.load(std::memory_order_relaxed); }
void pl_hash_set_sha_ext(int on)
{
    // Relaxed order is enough since the flag publishes no other data.
    g_use_sha.store(on && g_has_sha, std::memory_order_relaxed);
    g_use_avx2.store(on && g_has_avx2, std::memory_order_relaxed);
}
