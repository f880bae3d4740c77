// XTS-AES over 512-byte units with Key1 = Key2. Runs of blocks go through
// libcrypto's AES-256-ECB, which pipelines AES-NI over many blocks; single
// blocks and the primitives are mbed TLS's. The tweak arithmetic is ours.
#include "libcrypt/crypt_bs2.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

#define CRYPT_TAG "tag"
#define CRYPT_LOG(level, func, ...) log2_printf(nullptr, (level), CRYPT_TAG, __FILE__, __LINE__, (func), __VA_ARGS__)

struct cipher_sched {
  mbedtls_aes_context aes;
  // The same key for runs of blocks. None until a key is set, and none in a
  // bare primitive schedule: such a schedule ciphers block by block.
  EVP_CIPHER_CTX *run;
};

// The encryption schedule followed by the decryption schedule of one key.
// A cipher object holds one per lane, since a libcrypto context is one
// thread's at a time: lane 0 is the caller's, the others are taken by the
// pool's workers while they help.
struct cipher_key_area {
  cipher_sched enc;
  cipher_sched dec;
};

namespace {

constexpr int kWaitIdleMs = 120000;
constexpr uint32_t kUnitBlocks = CIPHER_BS_UNIT / 16;
// Units ciphered as one run: their data and tweaks (16 KiB) stay in L1.
constexpr size_t kChunkUnits = 16;
// Units whose first tweaks are ciphered as one run (a 64 KiB chunk's).
constexpr size_t kGroupUnits = 128;
// A large buffer is ciphered in chunks of this size, claimed one at a time
// (a chunk takes some 12 us on one thread).
constexpr size_t kChunk = 64 * 1024;
// Helpers that follow the rhythm of the calls (see cipher_bs_split).
constexpr int kHot = 3;
// A helper out of work looks this long for the next call before it sleeps:
// calls in a row come within it, a copy's next block does not.
constexpr uint64_t kHelperSpinNs = 20000;
// A helper's timer is set this long before the next call is due, which
// covers most of a timer's lateness on a virtual machine; the helper then
// looks for the call a while after it was due. Looking keeps a processor
// busy, which slows the copy's own (shared power and memory), so both are
// short.
constexpr uint64_t kTimerLeadNs = 80000;
// Calls further apart than this have no rhythm worth following.
constexpr uint64_t kRhythmMaxNs = 20000000;
// The longest look for a call past when it was due.
constexpr uint64_t kLookMaxNs = 300000;
// A helper on a timer due within this is not woken by a system call.
constexpr uint64_t kTimerWakeNs = 100000;
// A sleep's safety net for the stop flag; not a poll.
constexpr uint64_t kHelperSleepNs = 100000000;
// The caller's wait for chunks that helpers have claimed: it spins this long
// (a few chunks' time), then sleeps until the last one is done.
constexpr uint64_t kWaitSpinNs = 50000;

inline void load128(const uint8_t *p, uint64_t &lo, uint64_t &hi) {
  memcpy(&lo, p, 8);
  memcpy(&hi, p + 8, 8);
}

inline void store128(uint8_t *p, uint64_t lo, uint64_t hi) {
  memcpy(p, &lo, 8);
  memcpy(p + 8, &hi, 8);
}

// Multiply by x in GF(2^128), IEEE 1619 little-endian convention (x86-64 is
// little-endian, so the 64-bit halves are byte 0..7 and 8..15).
inline void gf_double(uint64_t &lo, uint64_t &hi) {
  uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (0x87 & (0 - carry));
}

inline void xor_block(uint8_t *b, uint64_t lo, uint64_t hi) {
  uint64_t a, c;
  load128(b, a, c);
  store128(b, a ^ lo, c ^ hi);
}

bool rounds_ok(const cipher_sched *s) { return s->aes.nr == 10 || s->aes.nr == 12 || s->aes.nr == 14; }

int key_bits(int len) {
  switch (len) {
    case 16:
    case 128:
      return 128;
    case 24:
    case 192:
      return 192;
    case 32:
    case 256:
      return 256;
    default:
      return -1;
  }
}

// The tweak of a unit: E_K(unit as 64-bit little-endian || 8 zero bytes).
void unit_tweak(uint64_t unit, const cipher_sched *tweak_keys, int cipher, uint64_t &lo, uint64_t &hi) {
  uint8_t t[16];
  store128(t, unit, 0);
  cipher_enc_block(cipher, tweak_keys, t);
  load128(t, lo, hi);
  mbedtls_platform_zeroize(t, sizeof(t));
}

// Tweak arithmetic on vectors, without branches or tables (the tweaks are
// key-derived). A 128-bit lane holds one tweak, byte 0 least significant.

// Times x: each 64-bit half shifted left; bit 63 carries into bit 64, bit
// 127 comes back as 0x87 in byte 0.
inline __m128i tw_double(__m128i t) {
  __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
  m = _mm_and_si128(m, _mm_set_epi32(0, 1, 0, 0x87));
  return _mm_xor_si128(_mm_add_epi64(t, t), m);
}

// Times x^8: a byte shift; the byte shifted out, b, comes back as the
// carry-less product b * 0x87 = b ^ b<<1 ^ b<<2 ^ b<<7 (below bit 15).
inline __m128i tw_times_x8(__m128i t) {
  __m128i b = _mm_srli_si128(t, 15);
  __m128i r = _mm_xor_si128(_mm_xor_si128(b, _mm_slli_epi64(b, 1)), _mm_xor_si128(_mm_slli_epi64(b, 2), _mm_slli_epi64(b, 7)));
  return _mm_xor_si128(_mm_slli_si128(t, 1), r);
}

// A whole unit: the 32 tweaks from T_0, each xored into its block of src
// and stored in data (src may be data), and kept in tw for the xor after
// the cipher. T_0..T_7 by doubling, then each T_(j+8) = T_j * x^8, so
// eight independent chains.
void unit_sse2(const uint8_t *t0, const uint8_t *src, uint8_t *data, uint8_t *tw) {
  __m128i t[8];
  t[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t0));
  for (int j = 1; j < 8; j++) t[j] = tw_double(t[j - 1]);
  // Unrolled whole, so that the chains stay in registers.
#pragma GCC unroll 32
  for (uint32_t j = 0; j < kUnitBlocks; j++) {
    __m128i &v = t[j & 7];
    if (j >= 8) v = tw_times_x8(v);
    const auto *in = reinterpret_cast<const __m128i *>(src + 16 * j);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(data + 16 * j), _mm_xor_si128(_mm_loadu_si128(in), v));
    _mm_store_si128(reinterpret_cast<__m128i *>(tw + 16 * j), v);
  }
}

void xor_sse2(uint8_t *data, const uint8_t *tw, size_t blocks) {
  for (size_t j = 0; j < blocks; j++) {
    auto *d = reinterpret_cast<__m128i *>(data + 16 * j);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), _mm_load_si128(reinterpret_cast<const __m128i *>(tw + 16 * j))));
  }
}

// GCC 12's AVX-512 intrinsics fill their unused source with a self-initialised
// value and warn about it at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Four tweaks to a register, one per 128-bit lane. Each lane times x^c for
// its own c below 58 (c given for both 64-bit halves of the lane): the bits
// shifted out of the low half enter the high half, those out of the high
// half come back times 0x87, as in tw_times_x8.
__attribute__((target("avx512f,avx512bw"))) inline __m512i tw_times_xn(__m512i v, __m512i c) {
  const __m512i low = _mm512_set_epi64(0, -1, 0, -1, 0, -1, 0, -1);
  __m512i s = _mm512_sllv_epi64(v, c);
  __m512i out = _mm512_srlv_epi64(v, _mm512_sub_epi64(_mm512_set1_epi64(64), c));
  out = _mm512_shuffle_epi32(out, _MM_PERM_BADC);
  __m512i carry = _mm512_andnot_si512(low, out);
  __m512i b = _mm512_and_si512(low, out);
  __m512i r = _mm512_xor_si512(_mm512_xor_si512(b, _mm512_slli_epi64(b, 1)),
                               _mm512_xor_si512(_mm512_slli_epi64(b, 2), _mm512_slli_epi64(b, 7)));
  return _mm512_xor_si512(_mm512_xor_si512(s, carry), r);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i tw_times_x8(__m512i v) {
  __m512i b = _mm512_bsrli_epi128(v, 15);
  __m512i r = _mm512_xor_si512(_mm512_xor_si512(b, _mm512_slli_epi64(b, 1)),
                               _mm512_xor_si512(_mm512_slli_epi64(b, 2), _mm512_slli_epi64(b, 7)));
  return _mm512_xor_si512(_mm512_bslli_epi128(v, 1), r);
}

// T_0..T_3 and T_4..T_7 from T_0, then each register of four times x^8
// gives the four after the next four: two short chains.
__attribute__((target("avx512f,avx512bw"))) void unit_avx512(const uint8_t *t0, const uint8_t *src, uint8_t *data,
                                                              uint8_t *tw) {
  __m512i a = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i *>(t0)));
  a = tw_times_xn(a, _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0));
  __m512i b = tw_times_xn(a, _mm512_set1_epi64(4));
  // Unrolled, so that both chains stay in registers.
#pragma GCC unroll 4
  for (uint32_t k = 0; k < kUnitBlocks / 4; k += 2) {
    if (k > 0) {
      a = tw_times_x8(a);
      b = tw_times_x8(b);
    }
    const uint8_t *in = src + 64 * k;
    uint8_t *d = data + 64 * k;
    _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(in), a));
    _mm512_storeu_si512(d + 64, _mm512_xor_si512(_mm512_loadu_si512(in + 64), b));
    _mm512_storeu_si512(tw + 64 * k, a);
    _mm512_storeu_si512(tw + 64 * k + 64, b);
  }
}

__attribute__((target("avx512f"))) void xor_avx512(uint8_t *data, const uint8_t *tw, size_t blocks) {
  size_t j = 0;
  for (; j + 4 <= blocks; j += 4) {
    uint8_t *d = data + 16 * j;
    _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(d), _mm512_loadu_si512(tw + 16 * j)));
  }
  xor_sse2(data + 16 * j, tw + 16 * j, blocks - j);
}

#pragma GCC diagnostic pop

struct tweak_ops {
  void (*unit)(const uint8_t *t0, const uint8_t *src, uint8_t *data, uint8_t *tw);
  void (*xor_run)(uint8_t *data, const uint8_t *tw, size_t blocks);
};

constexpr tweak_ops kSse2{unit_sse2, xor_sse2};
constexpr tweak_ops kAvx512{unit_avx512, xor_avx512};

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

std::atomic<const tweak_ops *> g_tweak_ops{nullptr};

const tweak_ops &tweak_impl() {
  const tweak_ops *ops = g_tweak_ops.load(std::memory_order_relaxed);
  if (!ops) {
    ops = has_avx512() ? &kAvx512 : &kSse2;
    g_tweak_ops.store(ops, std::memory_order_relaxed);
  }
  return *ops;
}

// Blocks s..e-1 of a unit (a unit cut short, or one not begun at block 0).
void unit_part(const uint8_t *t0, uint32_t s, uint32_t e, const uint8_t *src, uint8_t *data, uint8_t *tw) {
  uint64_t lo, hi;
  load128(t0, lo, hi);
  for (uint32_t j = 0; j < e; j++) {
    if (j >= s) {
      uint64_t a, c;
      load128(src, a, c);
      store128(data, a ^ lo, c ^ hi);
      store128(tw, lo, hi);
      src += 16;
      data += 16;
      tw += 16;
    }
    gf_double(lo, hi);
  }
  mbedtls_platform_zeroize(&lo, sizeof(lo));
  mbedtls_platform_zeroize(&hi, sizeof(hi));
}

// n blocks in place through a libcrypto context. It cannot fail once keyed
// with whole blocks; if it ever did, the data would be neither plain nor
// ciphered, so the process ends on the critical line.
void run_blocks(EVP_CIPHER_CTX *run, uint8_t *blocks, size_t n) {
  constexpr size_t kMaxRun = (size_t)INT_MAX / 16;
  while (n > 0) {
    size_t m = std::min(n, kMaxRun);
    int out = 0;
    if (EVP_CipherUpdate(run, blocks, &out, blocks, (int)(16 * m)) != 1 || out != (int)(16 * m)) {
      CRYPT_LOG(LOG2_CRIT, "run_blocks", "EVP_CipherUpdate failed on %zu blocks\n", m);
      return;
    }
    blocks += 16 * m;
    n -= m;
  }
}

// Per unit: every tweak first, xored into its block, then the blocks of up
// to kChunkUnits units as one run, then the tweaks again. The first tweaks
// of up to kGroupUnits units are one run before that. The first xor reads
// src and writes buf, the rest works in buf, so src == buf is in place and
// another src is read once and left as it is (a tail of fewer than 16
// bytes is copied unchanged).
template <bool enc>
void xts_run_par(const uint8_t *src, uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block,
                 const cipher_sched *data_keys, const cipher_sched *tweak_keys, int cipher) {
  if (src != buf && len % 16 != 0) memcpy(buf + len / 16 * 16, src + len / 16 * 16, len % 16);
  const tweak_ops &ops = tweak_impl();
  alignas(64) uint8_t tw[kChunkUnits * CIPHER_BS_UNIT];
  alignas(64) uint8_t t0[kGroupUnits * 16];
  struct {
    uint32_t s, e;  // the unit's blocks s..e-1 are in the buffer
  } u[kGroupUnits];
  size_t used = 0, used_t0 = 0;
  uint64_t blocks = len / 16;
  while (blocks > 0) {
    size_t nu = 0;
    while (blocks > 0 && nu < kGroupUnits) {
      uint64_t n = blocks >= kUnitBlocks ? kUnitBlocks : first_block + blocks;
      u[nu] = {first_block, (uint32_t)n};
      store128(t0 + 16 * nu, unit + nu, 0);
      blocks -= n - first_block;
      nu++;
      first_block = 0;
    }
    cipher_enc_blocks(cipher, tweak_keys, t0, nu);
    used_t0 = std::max(used_t0, 16 * nu);
    for (size_t c = 0; c < nu; c += kChunkUnits) {
      const size_t ce = std::min(nu, c + kChunkUnits);
      size_t nb = 0;
      const uint8_t *r = src;
      uint8_t *p = buf, *q = tw;
      for (size_t i = c; i < ce; i++) {
        if (u[i].s == 0 && u[i].e == kUnitBlocks)
          ops.unit(t0 + 16 * i, r, p, q);
        else
          unit_part(t0 + 16 * i, u[i].s, u[i].e, r, p, q);
        r += 16 * (u[i].e - u[i].s);
        p += 16 * (u[i].e - u[i].s);
        q += 16 * (u[i].e - u[i].s);
        nb += u[i].e - u[i].s;
      }
      if (enc)
        cipher_enc_blocks(cipher, data_keys, buf, nb);
      else
        cipher_dec_blocks(cipher, data_keys, buf, nb);
      ops.xor_run(buf, tw, nb);
      src += 16 * nb;
      buf += 16 * nb;
      used = std::max(used, 16 * nb);
    }
    unit += nu;
  }
  // The tweaks are key-derived: leave none of them on the stack.
  mbedtls_platform_zeroize(tw, used);
  mbedtls_platform_zeroize(t0, used_t0);
}

// The object this thread helps, and its lane there; lane 0 elsewhere.
thread_local const cipher_bs_ctx *tls_helped = nullptr;
thread_local int tls_lane = 0;

// A piece as the split hands it out: the task, and where its plain (or
// cipher) text is read from, the task's buffer for a call in place.
struct split_piece {
  cipher_bs_task task;
  const uint8_t *source;
};

void run_piece(const cipher_bs_task *t, const uint8_t *src, bool enc) {
  cipher_bs_ctx *c = t->owner;
  cipher_key_area *k = &c->keys[tls_helped == c ? tls_lane : 0];
  // The division truncates toward zero like the whole-buffer call's.
  uint64_t unit = (uint64_t)(t->offset / (int64_t)CIPHER_BS_UNIT);
  if (enc)
    xts_run_par<true>(src, t->buffer, t->length, unit, 0, &k->enc, &k->enc, c->cipher);
  else
    xts_run_par<false>(src, t->buffer, t->length, unit, 0, &k->dec, &k->enc, c->cipher);
}

void run_task(void *arg, bool enc) {
  auto *t = static_cast<cipher_bs_task *>(arg);
  run_piece(t, t->buffer, enc);
}

// Task bodies of a call from one buffer to another: arg is the task of a
// split_piece, its first member.
void enc_to_task(void *arg) {
  auto *p = reinterpret_cast<split_piece *>(static_cast<cipher_bs_task *>(arg));
  run_piece(&p->task, p->source, true);
}

void dec_to_task(void *arg) {
  auto *p = reinterpret_cast<split_piece *>(static_cast<cipher_bs_task *>(arg));
  run_piece(&p->task, p->source, false);
}

}  // namespace

// The call being spread over the helpers. Its buffer is cut into chunks that
// the caller and every helper that has started claim one at a time, so a
// helper that wakes late holds up nothing but a chunk it claimed. A helper
// may outlive the call that woke it: the generation in the ticket tells it
// that the call is over (or lets it help the next one).
//
// Each pool worker runs one helper for the object's whole life. Waking a
// sleeping thread costs the waker a system call and the other processor an
// interrupt: on a virtual machine tens of microseconds each, and the helper
// starts later still, when a 1 MiB call takes some 150 us. So the first
// kHot helpers follow the rhythm of the calls: between calls they sleep on
// a timer set a little before the next call is due and then look for it,
// and the caller wakes them by a plain store. The others sleep until a
// helper wakes them (not the caller), and only while the work left
// outlasts their start.
struct cipher_bs_helper {
  alignas(64) std::atomic<uint32_t> go{0};  // bumped to wake the helper
  std::atomic<uint32_t> state{0};           // kAwake, kTimed or kParked
  std::atomic<uint64_t> timer_at{0};        // a timed sleep's end (ns)
  std::atomic<uint64_t> kicked{0};          // when a system call woke it (ns)
};

struct cipher_bs_split {
  alignas(64) std::atomic<uint64_t> ticket{0};  // generation << 32 | next chunk
  alignas(64) std::atomic<uint32_t> done{0};    // chunks of this generation ciphered
  std::atomic<uint32_t> caller_parked{0};       // the caller sleeps on done
  // The call, written before its ticket is published and read after the
  // ticket; a claim succeeds only while the call they belong to is on.
  alignas(64) std::atomic<int64_t> off{0};
  std::atomic<uint8_t *> buf{nullptr};
  std::atomic<const uint8_t *> src{nullptr};  // buf for a call in place
  std::atomic<size_t> len{0};
  std::atomic<uint32_t> chunks{0};
  // Chunks below this may be claimed: all of them, but for a call whose
  // buffer is still being read, where it grows as the caller reads.
  std::atomic<uint32_t> avail{0};
  std::atomic<uint32_t> filling{0};  // while the caller reads such a call
  std::atomic<cipher_task_fn> fn{nullptr};
  // Chunk i is ciphered once marks[i] holds the call's generation, for
  // calls whose cipher text is handed on in order while the rest is
  // ciphered; marks_len of them (grown between calls).
  std::atomic<std::atomic<uint32_t> *> marks{nullptr};
  std::atomic<uint32_t> marks_len{0};
  // The rhythm, the caller's to write: when the last call began, and the
  // time from a call's start to the next one's of late (ns; 0 when unknown).
  alignas(64) std::atomic<uint64_t> began{0};
  std::atomic<uint64_t> period{0};
  // How long a helper woken by a system call took to start of late (ns),
  // and the helpers in the call now.
  std::atomic<int64_t> start_ns{100000};
  std::atomic<int> active{0};
  std::atomic<uint32_t> stop{0};  // the object closes: helpers return
  cipher_bs_helper *helpers = nullptr;
  int started = 0;  // helpers running (the first ones of the array)
  std::atomic<int64_t> chunk_ns{6000};  // what a chunk took the caller of late
};

namespace {

enum : uint32_t { kAwake = 0, kTimed = 1, kParked = 2 };

// The futex calls: a sleep while *w holds v (at most timeout_ns), and a
// wake of up to n sleepers. Spurious returns are fine: callers look again.
void word_wait(std::atomic<uint32_t> *w, uint32_t v, uint64_t timeout_ns) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec ts{(time_t)(timeout_ns / 1000000000), (long)(timeout_ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE, v, &ts, nullptr, 0);
}

void word_wake(std::atomic<uint32_t> *w, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

uint32_t chunks_left(const cipher_bs_split *s) {
  const uint32_t chunks = s->chunks.load(std::memory_order_relaxed);
  return chunks - std::min(chunks, (uint32_t)s->ticket.load(std::memory_order_relaxed));
}

// Whether a helper woken by a system call would start while the work left
// keeps the threads in the call busy (twice what a start took of late).
bool worth_waking(const cipher_bs_split *s) {
  const int64_t work = (int64_t)chunks_left(s) * s->chunk_ns.load(std::memory_order_relaxed) /
                       (s->active.load(std::memory_order_relaxed) + 1);
  return work >= 2 * s->start_ns.load(std::memory_order_relaxed);
}

// Whether helper i, told of a call, needs a system call to see it: one
// awake, or on a timer due soon, does not (the call would cost the waker
// more than the helper's wait).
bool needs_kick(const cipher_bs_helper &h) {
  const uint32_t st = h.state.load(std::memory_order_seq_cst);
  if (st == kAwake) return false;
  return st != kTimed || h.timer_at.load(std::memory_order_relaxed) > os_clock_ns() + kTimerWakeNs;
}

void kick(cipher_bs_helper &h) {
  h.kicked.store(os_clock_ns(), std::memory_order_relaxed);
  word_wake(&h.go, 1);
}

// Tells helper i of the call; true when it still needs a kick. The go
// store is sequentially consistent with the helper's state store and its
// look at go: either it sees the new go, or needs_kick sees it asleep.
bool tell(cipher_bs_split *s, int i) {
  cipher_bs_helper &h = s->helpers[i];
  h.go.fetch_add(1, std::memory_order_seq_cst);
  return needs_kick(h);
}

// Tells the hot helpers of a new call. A system call costs the caller its
// time, so it kicks one sleeping hot helper at most, which kicks the others
// when it starts (after a pause in the calls they all sleep).
void tell_hot(cipher_bs_split *s) {
  bool kicked = false;
  for (int i = 0; i < kHot && i < s->started; i++)
    if (tell(s, i) && !kicked) {
      kick(s->helpers[i]);
      kicked = true;
    }
}

// A hot helper that starts kicks the hot ones still asleep, while worth it.
void kick_hot(cipher_bs_split *s, int self) {
  for (int i = 0; i < kHot && i < s->started; i++)
    if (i != self && needs_kick(s->helpers[i]) && worth_waking(s)) kick(s->helpers[i]);
}

// A helper that starts tells two more of the call, the children of the hot
// ones' tree; past the hot ones they sleep, so only while worth waking.
void wake_more(cipher_bs_split *s, int i) {
  for (int j = 2 * i + 1; j <= 2 * i + 2; j++) {
    const int k = kHot + j - 1;
    if (k >= s->started || !worth_waking(s)) return;
    if (tell(s, k)) kick(s->helpers[k]);
  }
}

// Claims the next chunk of the call on and ciphers it: false when none is
// left.
bool split_one(cipher_bs_ctx *c, cipher_bs_split *s) {
  uint64_t t = s->ticket.load(std::memory_order_acquire);
  for (;;) {
    uint32_t next = (uint32_t)t;
    // Acquire on avail: the bytes the caller read into the chunk are seen.
    const uint32_t chunks = s->chunks.load(std::memory_order_acquire);
    if (next >= std::min(chunks, s->avail.load(std::memory_order_acquire))) return false;
    const int64_t off = s->off.load(std::memory_order_acquire);
    uint8_t *const buf = s->buf.load(std::memory_order_acquire);
    const uint8_t *const src = s->src.load(std::memory_order_acquire);
    const size_t len = s->len.load(std::memory_order_acquire);
    const cipher_task_fn fn = s->fn.load(std::memory_order_acquire);
    std::atomic<uint32_t> *const marks = s->marks.load(std::memory_order_acquire);
    const uint32_t marks_len = s->marks_len.load(std::memory_order_acquire);
    // Unchanged ticket: the fields read are this call's, and the chunk ours.
    if (!s->ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // The chunk's offset is that of its first unit: off may lie inside a
    // unit, and below 0 the division truncates toward zero.
    const size_t at = (size_t)next * kChunk;
    split_piece piece{{off / (int64_t)CIPHER_BS_UNIT * (int64_t)CIPHER_BS_UNIT + (int64_t)at, buf + at,
                       std::min(kChunk, len - at), c},
                      src + at};
    fn(&piece.task);
    // Release: the caller that looks at the mark or counts every chunk
    // done sees their bytes. A caller that went to sleep waiting for a
    // chunk is woken by each one.
    if (next < marks_len) marks[next].store((uint32_t)(t >> 32), std::memory_order_release);
    s->done.fetch_add(1, std::memory_order_seq_cst);
    if (s->caller_parked.load(std::memory_order_seq_cst)) word_wake(&s->done, 1);
    return true;
  }
}

// Sleeps on go while it holds seen, at most until the clock reads until
// (0: no limit but the stop flag's safety net), in the given state.
void helper_sleep(cipher_bs_split *s, cipher_bs_helper &h, uint32_t seen, uint32_t state, uint64_t until) {
  const uint64_t now = os_clock_ns();
  if (until && until <= now) return;
  h.timer_at.store(until, std::memory_order_relaxed);
  h.state.store(state, std::memory_order_seq_cst);
  if (h.go.load(std::memory_order_seq_cst) == seen && !s->stop.load(std::memory_order_seq_cst))
    word_wait(&h.go, seen, until ? until - now : kHelperSleepNs);
  h.state.store(kAwake, std::memory_order_relaxed);
}

// Looks at go until it changes or the clock reads until: true if it did.
// A long look gives the processor to any other thread that wants it.
bool helper_spin(cipher_bs_split *s, cipher_bs_helper &h, uint32_t seen, uint64_t until, bool yield) {
  while (h.go.load(std::memory_order_acquire) == seen) {
    if (s->stop.load(std::memory_order_relaxed) || os_clock_ns() >= until) return false;
    if (yield)
      sched_yield();
    else
      for (int k = 0; k < 16; k++) _mm_pause();
  }
  return true;
}

// A pool task for the object's life: helper i (lane i + 1) waits for a
// call, wakes more helpers, helps until no chunk is left, and waits again;
// it returns when the object closes.
void helper_loop(void *arg) {
  auto *task = static_cast<cipher_bs_task *>(arg);
  cipher_bs_ctx *c = task->owner;
  cipher_bs_split *s = c->split;
  const int i = (int)(task - c->tasks);
  cipher_bs_helper &h = s->helpers[i];
  const bool hot = i < kHot;
  // Timers of this thread fire when set, not up to 50 us later.
  if (hot) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  tls_helped = c;
  tls_lane = i + 1;
  uint32_t seen = 0;
  while (!s->stop.load(std::memory_order_acquire)) {
    const uint32_t g = h.go.load(std::memory_order_acquire);
    if (g != seen) {
      seen = g;
      // What a start after a system call takes, for the wake-up choices.
      const uint64_t kicked = h.kicked.exchange(0, std::memory_order_relaxed);
      if (kicked) {
        const int64_t lag = (int64_t)(os_clock_ns() - kicked);
        const int64_t was = s->start_ns.load(std::memory_order_relaxed);
        if (lag > 0) s->start_ns.store(was + (lag - was) / 4, std::memory_order_relaxed);
      }
      s->active.fetch_add(1, std::memory_order_relaxed);
      if (hot) kick_hot(s, i);
      wake_more(s, i);
      while (split_one(c, s)) {
      }
      // A call still being read: its next chunks come one read apart, too
      // soon to sleep, unless the reads are slow.
      for (uint64_t last = os_clock_ns(); s->filling.load(std::memory_order_acquire);) {
        if (split_one(c, s)) {
          last = os_clock_ns();
          continue;
        }
        if (os_clock_ns() - last >= kLookMaxNs) break;
        for (int k = 0; k < 16; k++) _mm_pause();
      }
      s->active.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // Calls in a row come within a short look.
    if (helper_spin(s, h, seen, os_clock_ns() + kHelperSpinNs, false)) continue;
    const uint64_t began = s->began.load(std::memory_order_relaxed);
    const uint64_t period = s->period.load(std::memory_order_relaxed);
    // Up a little before the next call is due, then look for it a while
    // past that: a period of late, within bounds. A call overdue by more
    // than that look (so for a helper back from its long sleep) has no
    // rhythm left to follow.
    const uint64_t due = began + period;
    const uint64_t look = std::min(std::max(kTimerLeadNs, period), kLookMaxNs);
    if (hot && began && period && period < kRhythmMaxNs && os_clock_ns() < due + look) {
      if (due > kTimerLeadNs) helper_sleep(s, h, seen, kTimed, due - kTimerLeadNs);
      if (helper_spin(s, h, seen, std::max(os_clock_ns(), due) + look, true)) continue;
    }
    helper_sleep(s, h, seen, kParked, 0);
  }
  tls_helped = nullptr;
  tls_lane = 0;
}

cipher_bs_split *split_new(int helpers) {
  void *m = os_zalloc(sizeof(cipher_bs_split));
  if (!m) return nullptr;
  auto *s = new (m) cipher_bs_split();
  s->helpers = static_cast<cipher_bs_helper *>(os_malloc_align(sizeof(cipher_bs_helper) * (size_t)helpers, 64));
  if (!s->helpers) {
    s->~cipher_bs_split();
    os_free(m);
    return nullptr;
  }
  for (int i = 0; i < helpers; i++) new (&s->helpers[i]) cipher_bs_helper();
  return s;
}

// Tells every helper to return and wakes the sleeping ones.
void split_stop(cipher_bs_split *s) {
  if (!s) return;
  s->stop.store(1, std::memory_order_seq_cst);
  for (int i = 0; i < s->started; i++) {
    s->helpers[i].go.fetch_add(1, std::memory_order_seq_cst);
    word_wake(&s->helpers[i].go, 1);
  }
}

void split_free(cipher_bs_split *s) {
  if (!s) return;
  os_free_align(s->helpers);
  os_free_align(s->marks.load(std::memory_order_relaxed));
  s->~cipher_bs_split();
  os_free(s);
}

int split_run(cipher_bs_ctx *ctx, int64_t off, const uint8_t *src, uint8_t *buf, size_t len, cipher_task_fn task_fn);

int crypt_buf(cipher_bs_ctx *ctx, int64_t off, const void *from, void *buf, size_t len, bool enc) {
  if (!ctx || !buf || !from || len == 0) return 0;
  auto *p = static_cast<uint8_t *>(buf);
  const auto *src = static_cast<const uint8_t *>(from);
  if (len > CIPHER_BS_SMALL && ctx->threads > 1) {
    if (src == p) return split_run(ctx, off, p, p, len, enc ? cipher_bs_enc_task : cipher_bs_dec_task);
    return split_run(ctx, off, src, p, len, enc ? enc_to_task : dec_to_task);
  }
  uint64_t unit = (uint64_t)(off / (int64_t)CIPHER_BS_UNIT);
  const cipher_key_area *k = ctx->keys;  // lane 0: the caller's
  if (src != p || cipher_parallel(ctx->cipher)) {
    if (enc)
      xts_run_par<true>(src, p, len, unit, 0, &k->enc, &k->enc, ctx->cipher);
    else
      xts_run_par<false>(src, p, len, unit, 0, &k->dec, &k->enc, ctx->cipher);
    return 0;
  }
  if (enc) {
    xts_encrypt(p, len, unit, 0, &k->enc, &k->enc, ctx->cipher);
  } else {
    xts_decrypt(p, len, unit, 0, &k->dec, &k->enc, ctx->cipher);
  }
  return 0;
}

// Freeing a libcrypto context wipes its key schedule.
void drop_run(cipher_sched *s) {
  EVP_CIPHER_CTX_free(s->run);
  s->run = nullptr;
}

void sched_free(cipher_sched *s) {
  mbedtls_aes_free(&s->aes);
  drop_run(s);
}

void key_area_free(cipher_key_area *k, int lanes) {
  if (!k) return;
  for (int i = 0; i < lanes; i++) {
    sched_free(&k[i].enc);
    sched_free(&k[i].dec);
  }
  mbedtls_platform_zeroize(k, sizeof(*k) * (size_t)lanes);
  os_free(k);
}

// The run context of a schedule, keyed for AES-256 in one direction.
int run_setkey(cipher_sched *s, const uint8_t *key, int enc) {
  if (!s->run) s->run = EVP_CIPHER_CTX_new();
  if (!s->run) return -1;
  if (EVP_CipherInit_ex(s->run, EVP_aes_256_ecb(), nullptr, key, nullptr, enc) != 1) return -1;
  // Runs are whole blocks; no padding, and nothing held back on decryption.
  EVP_CIPHER_CTX_set_padding(s->run, 0);
  return 0;
}

}  // namespace

// AES primitives.

cipher_sched *aes_sched_new(void) {
  auto *s = static_cast<cipher_sched *>(os_zalloc(sizeof(cipher_sched)));
  if (s) mbedtls_aes_init(&s->aes);
  return s;
}

void aes_sched_free(cipher_sched *s) {
  if (!s) return;
  sched_free(s);
  os_free(s);
}

int aes_set_encrypt_key(cipher_sched *s, const uint8_t *key, int len) {
  int bits = key_bits(len);
  if (!s || !key || bits < 0) return -1;
  // Keyed here alone, a schedule ciphers block by block: a run context
  // keyed before would still hold the old key.
  drop_run(s);
  return mbedtls_aes_setkey_enc(&s->aes, key, (unsigned)bits) == 0 ? 0 : -1;
}

int aes_set_decrypt_key(cipher_sched *s, const uint8_t *key, int len) {
  int bits = key_bits(len);
  if (!s || !key || bits < 0) return -1;
  drop_run(s);
  return mbedtls_aes_setkey_dec(&s->aes, key, (unsigned)bits) == 0 ? 0 : -1;
}

int aes_encrypt_block(const cipher_sched *s, uint8_t block[16]) {
  if (!rounds_ok(s)) return 1;
  // mbed TLS reads the context only; it takes it non-const.
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&s->aes), MBEDTLS_AES_ENCRYPT, block, block);
  return 0;
}

int aes_decrypt_block(const cipher_sched *s, uint8_t block[16]) {
  if (!rounds_ok(s)) return 1;
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&s->aes), MBEDTLS_AES_DECRYPT, block, block);
  return 0;
}

// Cipher dispatch.

int cipher_tweak_form(int want) {
  if (want == 0) g_tweak_ops.store(&kSse2, std::memory_order_relaxed);
  if (want == 1) g_tweak_ops.store(has_avx512() ? &kAvx512 : &kSse2, std::memory_order_relaxed);
  return &tweak_impl() == &kAvx512 ? 1 : 0;
}

// The batched form gives the plain form's bytes, and libcrypto ciphers its
// runs far faster than block by block.
bool cipher_parallel(int cipher) { return cipher == CIPHER_AES; }

void cipher_enc_block(int cipher, const cipher_sched *keys, uint8_t block[16]) {
  if (cipher == CIPHER_AES) aes_encrypt_block(keys, block);
}

void cipher_dec_block(int cipher, const cipher_sched *keys, uint8_t block[16]) {
  if (cipher == CIPHER_AES) aes_decrypt_block(keys, block);
}

void cipher_enc_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n) {
  if (cipher == CIPHER_AES && keys->run && rounds_ok(keys)) return run_blocks(keys->run, blocks, n);
  for (size_t i = 0; i < n; i++) cipher_enc_block(cipher, keys, blocks + 16 * i);
}

void cipher_dec_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n) {
  if (cipher == CIPHER_AES && keys->run && rounds_ok(keys)) return run_blocks(keys->run, blocks, n);
  for (size_t i = 0; i < n; i++) cipher_dec_block(cipher, keys, blocks + 16 * i);
}

const cipher_sched *cipher_enc_sched(const cipher_key_area *keys) { return &keys->enc; }
const cipher_sched *cipher_dec_sched(const cipher_key_area *keys) { return &keys->dec; }

namespace {

// The plain form, one block at a time; encryption and decryption differ only
// in the block routine.
template <bool Encrypt>
void xts_plain(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
               const cipher_sched *tweak_keys, int cipher) {
  uint64_t blocks = len / 16;
  uint64_t lo = 0, hi = 0;
  while (blocks > 0) {
    uint64_t n = blocks >= kUnitBlocks ? kUnitBlocks : first_block + blocks;
    unit_tweak(unit, tweak_keys, cipher, lo, hi);
    for (uint64_t j = 0; j < n; j++) {
      if (j >= first_block) {
        xor_block(buf, lo, hi);
        if constexpr (Encrypt)
          cipher_enc_block(cipher, data_keys, buf);
        else
          cipher_dec_block(cipher, data_keys, buf);
        xor_block(buf, lo, hi);
        buf += 16;
      }
      gf_double(lo, hi);
    }
    blocks -= n - first_block;
    unit++;
    first_block = 0;
  }
  // The tweak is key-derived: leave none of it on the stack.
  mbedtls_platform_zeroize(&lo, sizeof(lo));
  mbedtls_platform_zeroize(&hi, sizeof(hi));
}

}  // namespace

void xts_encrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher) {
  xts_plain<true>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_decrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher) {
  xts_plain<false>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_encrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher) {
  xts_run_par<true>(buf, buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_decrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher) {
  xts_run_par<false>(buf, buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void cipher_bs_enc_task(void *task) { run_task(task, true); }
void cipher_bs_dec_task(void *task) { run_task(task, false); }

// The object.

cipher_bs_ctx *cipher_bs_open2(const char *name, int threads) {
  if (!name || strcmp(name, "aes") != 0) return nullptr;
  auto *ctx = static_cast<cipher_bs_ctx *>(os_zalloc(sizeof(cipher_bs_ctx)));
  if (!ctx) return nullptr;
  ctx->cipher = CIPHER_AES;
  thread_pool_param tp{};
  tp.threads = threads > 0 ? threads : 0;
  tp.name = "cipher_thread_pool";
  ctx->pool = thread_pool_init(&tp);
  if (!ctx->pool) {
    CRYPT_LOG(LOG2_ERR, __func__, "thread_pool_init failed\n");
    os_free(ctx);
    return nullptr;
  }
  ctx->threads = tp.threads > 0 ? tp.threads : thread_pool_count(ctx->pool);
  if (ctx->threads < 1) ctx->threads = 1;
  const int lanes = ctx->threads + 1;
  ctx->keys = static_cast<cipher_key_area *>(os_zalloc(sizeof(cipher_key_area) * (size_t)lanes));
  ctx->tasks = static_cast<cipher_bs_task *>(os_zalloc(sizeof(cipher_bs_task) * (size_t)ctx->threads));
  ctx->split = split_new(ctx->threads);
  if (!ctx->keys || !ctx->tasks || !ctx->split) {
    thread_ctx_exit(ctx->pool);
    os_free(ctx->keys);
    os_free(ctx->tasks);
    split_free(ctx->split);
    os_free(ctx);
    return nullptr;
  }
  for (int i = 0; i < lanes; i++) {
    mbedtls_aes_init(&ctx->keys[i].enc.aes);
    mbedtls_aes_init(&ctx->keys[i].dec.aes);
  }
  for (int i = 0; i < ctx->threads; i++) ctx->tasks[i].owner = ctx;
  // One helper per worker, each dealt to the next worker while none ends.
  // Without a helper the caller ciphers every chunk itself.
  for (int i = 0; i < ctx->threads; i++) {
    if (thead_ctx_create(ctx->pool, helper_loop, &ctx->tasks[i]) != 0) break;
    ctx->split->started++;
  }
  return ctx;
}

cipher_bs_ctx *cipher_bs_open(const char *name) { return cipher_bs_open2(name, 0); }

int cipher_key_init(int cipher, const uint8_t *key, cipher_key_area *keys) {
  if (cipher != CIPHER_AES || !key || !keys) return -1;
  if (aes_set_encrypt_key(&keys->enc, key, 32) != 0) return -1;
  if (aes_set_decrypt_key(&keys->dec, key, 32) != 0) return -1;
  if (run_setkey(&keys->enc, key, 1) != 0 || run_setkey(&keys->dec, key, 0) != 0) return -1;
  return 0;
}

int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key) {
  if (!ctx) return -1;
  for (int i = 0; i <= ctx->threads; i++)
    if (cipher_key_init(ctx->cipher, key, &ctx->keys[i]) != 0) return -1;
  return 0;
}

int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len) {
  return crypt_buf(ctx, off, buf, buf, len, true);
}

int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len) {
  return crypt_buf(ctx, off, buf, buf, len, false);
}

int cipher_bs_encrypt_to(cipher_bs_ctx *ctx, int64_t off, const void *src, void *dst, size_t len) {
  return crypt_buf(ctx, off, src, dst, len, true);
}

int cipher_bs_decrypt_to(cipher_bs_ctx *ctx, int64_t off, const void *src, void *dst, size_t len) {
  return crypt_buf(ctx, off, src, dst, len, false);
}

int cipher_bs(cipher_bs_ctx *ctx, int64_t off, uint8_t *buf, size_t len, cipher_task_fn task_fn) {
  return split_run(ctx, off, buf, buf, len, task_fn);
}

namespace {

// Publishes a call to the helpers and tells the hot ones; answers its
// chunk count.
uint32_t split_start(cipher_bs_split *s, int64_t off, const uint8_t *src, uint8_t *buf, size_t len,
                     cipher_task_fn task_fn, bool filling = false) {
  const uint32_t chunks = (uint32_t)((len + kChunk - 1) / kChunk);
  const uint64_t gen = (s->ticket.load(std::memory_order_relaxed) >> 32) + 1;
  // The last call's ticket is closed before its fields change: a helper
  // still holding it (every chunk claimed) could otherwise read a larger
  // chunk count of this call and claim a chunk with the old ticket, which
  // the store of this one would then hand out again. A helper that reads
  // any field stored here sees the closed ticket, so its claim fails.
  s->ticket.store((gen << 32) | UINT32_MAX, std::memory_order_relaxed);
  s->off.store(off, std::memory_order_release);
  s->buf.store(buf, std::memory_order_release);
  s->src.store(src, std::memory_order_release);
  s->len.store(len, std::memory_order_release);
  s->chunks.store(chunks, std::memory_order_release);
  s->avail.store(filling ? 0 : chunks, std::memory_order_release);
  s->filling.store(filling ? 1 : 0, std::memory_order_release);
  s->fn.store(task_fn, std::memory_order_release);
  s->done.store(0, std::memory_order_relaxed);
  // The rhythm: the time from a call's start to the next one's, kept
  // toward the shorter periods (a pause longer than a rhythm is none). A
  // helper up early looks a while longer; one up late costs the call its
  // help.
  const uint64_t now = os_clock_ns(), last = s->began.load(std::memory_order_relaxed);
  if (last && now - last < kRhythmMaxNs) {
    const int64_t p = (int64_t)(now - last), was = (int64_t)s->period.load(std::memory_order_relaxed);
    s->period.store((uint64_t)(was == 0 ? p : was + (p - was) / (p < was ? 4 : 16)), std::memory_order_relaxed);
  }
  s->began.store(now, std::memory_order_relaxed);
  s->ticket.store(gen << 32, std::memory_order_release);
  tell_hot(s);
  return chunks;
}

// The caller ciphers one chunk of its call, timed for the wake-up choices:
// false when none is left to claim.
bool caller_one(cipher_bs_ctx *ctx, cipher_bs_split *s) {
  const uint64_t t = os_clock_ns();
  if (!split_one(ctx, s)) return false;
  const int64_t was = s->chunk_ns.load(std::memory_order_relaxed);
  s->chunk_ns.store(was + ((int64_t)(os_clock_ns() - t) - was) / 8, std::memory_order_relaxed);
  return true;
}

// The caller's wait, from start on, for chunks that helpers claimed and
// are ciphering: a few microseconds unless a helper lost its processor.
// It spins a while, then sleeps until a chunk is done. false after 120 s.
bool caller_wait(cipher_bs_split *s, uint32_t seen, uint64_t start) {
  const uint64_t now = os_clock_ns();
  if (now - start >= (uint64_t)kWaitIdleMs * 1000000) {
    CRYPT_LOG(LOG2_CRIT, "cipher_bs", "thread_pool_wait_idle ret=%d", -2);
    return false;
  }
  if (now - start < kWaitSpinNs) {
    for (int k = 0; k < 16; k++) _mm_pause();
    return true;
  }
  s->caller_parked.store(1, std::memory_order_seq_cst);
  if (s->done.load(std::memory_order_seq_cst) == seen) word_wait(&s->done, seen, 1000000);
  s->caller_parked.store(0, std::memory_order_relaxed);
  return true;
}

// Waits until n chunks of the call are done, so that no helper touches its
// buffers or counts it any more. false after 120 s.
bool wait_done(cipher_bs_split *s, uint32_t n) {
  const uint64_t start = os_clock_ns();
  for (;;) {
    const uint32_t d = s->done.load(std::memory_order_acquire);
    if (d >= n) return true;
    if (!caller_wait(s, d, start)) return false;
  }
}

int split_run(cipher_bs_ctx *ctx, int64_t off, const uint8_t *src, uint8_t *buf, size_t len, cipher_task_fn task_fn) {
  if (len == 0) return 0;
  cipher_bs_split *s = ctx->split;
  const uint32_t chunks = split_start(s, off, src, buf, len, task_fn);
  while (caller_one(ctx, s)) {
  }
  return wait_done(s, chunks) ? 0 : -1;
}

// Room for a call's chunk marks, grown between calls (no helper holds a
// call then). false when there is no memory for it.
bool marks_room(cipher_bs_split *s, uint32_t chunks) {
  if (s->marks_len.load(std::memory_order_relaxed) >= chunks) return true;
  auto *m = static_cast<std::atomic<uint32_t> *>(os_malloc_align(sizeof(std::atomic<uint32_t>) * chunks, 64));
  if (!m) return false;
  for (uint32_t i = 0; i < chunks; i++) new (&m[i]) std::atomic<uint32_t>(0);
  os_free_align(s->marks.exchange(m, std::memory_order_relaxed));
  s->marks_len.store(chunks, std::memory_order_relaxed);
  return true;
}

// Hands dst[at, at + n) to sink unless it stopped taking: it stops when it
// fails or takes fewer bytes. Adds what it took to *took.
void hand_on(cipher_sink_fn sink, void *arg, size_t at, size_t n, int64_t *took, bool *stopped) {
  if (*stopped) return;
  const int64_t r = sink(arg, at, n);
  if (r < 0) {
    *took = r;
    *stopped = true;
    return;
  }
  *took += r;
  if ((size_t)r < n) *stopped = true;
}

}  // namespace

int64_t cipher_bs_encrypt_each(cipher_bs_ctx *ctx, int64_t off, const void *from, void *to, size_t len,
                               cipher_sink_fn sink, void *arg) {
  if (!ctx || !from || !to || !sink) return -1;
  if (len == 0) return 0;
  const auto *src = static_cast<const uint8_t *>(from);
  auto *dst = static_cast<uint8_t *>(to);
  cipher_bs_split *s = ctx->split;
  const uint32_t want = (uint32_t)((len + kChunk - 1) / kChunk);
  int64_t took = 0;
  bool stopped = false;
  // A buffer the caller ciphers alone (or with no room for marks) is
  // handed on whole.
  if (len <= CIPHER_BS_SMALL || ctx->threads <= 1 || !marks_room(s, want)) {
    if (crypt_buf(ctx, off, src, dst, len, true) < 0) return -1;
    hand_on(sink, arg, 0, len, &took, &stopped);
    return took;
  }
  const uint32_t chunks = split_start(s, off, src, dst, len, enc_to_task);
  const uint32_t gen = (uint32_t)(s->ticket.load(std::memory_order_relaxed) >> 32);
  std::atomic<uint32_t> *const marks = s->marks.load(std::memory_order_relaxed);
  // The caller hands on whatever run of chunks is ciphered next, and
  // ciphers a chunk itself only when none is: the helpers cipher ahead
  // while the sink writes.
  uint32_t handed = 0;
  uint64_t idle = 0;
  while (handed < chunks) {
    // The count before the marks: a chunk whose mark is missed below is
    // not in it, so a wait for the count to change ends when it is done.
    const uint32_t d = s->done.load(std::memory_order_acquire);
    uint32_t ready = handed;
    while (ready < chunks && marks[ready].load(std::memory_order_acquire) == gen) ready++;
    if (ready > handed) {
      const size_t at = (size_t)handed * kChunk;
      hand_on(sink, arg, at, std::min(len, (size_t)ready * kChunk) - at, &took, &stopped);
      handed = ready;
      idle = 0;
      continue;
    }
    if (caller_one(ctx, s)) continue;
    if (!idle) idle = os_clock_ns();
    if (!caller_wait(s, d, idle)) return -1;
  }
  // Every chunk is marked; its helper may not have counted it yet, and the
  // next call must not see that count.
  return wait_done(s, chunks) ? took : -1;
}

int64_t cipher_bs_fill_each(cipher_bs_ctx *ctx, int enc, int64_t off, void *to, size_t len, cipher_source_fn source,
                            void *arg) {
  if (!ctx || !to || !source) return -1;
  if (len == 0) return 0;
  auto *buf = static_cast<uint8_t *>(to);
  // A buffer the caller ciphers alone is read whole.
  if (len <= CIPHER_BS_SMALL || ctx->threads <= 1) {
    const int64_t got = source(arg, 0, len);
    if (got > 0 && crypt_buf(ctx, off, buf, buf, (size_t)got, enc != 0) < 0) return -1;
    return got;
  }
  cipher_bs_split *s = ctx->split;
  const uint32_t chunks =
      split_start(s, off, buf, buf, len, enc ? cipher_bs_enc_task : cipher_bs_dec_task, /*filling=*/true);
  // Each whole chunk read is given to the helpers at once; a chunk read in
  // part (the end of the data) is the caller's, after the rest.
  int64_t got = 0, failed = 0;
  uint32_t full = 0;
  while (full < chunks) {
    const size_t at = (size_t)full * kChunk, n = std::min(kChunk, len - at);
    const int64_t r = source(arg, at, n);
    if (r < 0) {
      failed = r;
      break;
    }
    got += r;
    if ((size_t)r < n) break;
    // The helpers told at the start look for it (see helper_loop).
    s->avail.store(++full, std::memory_order_release);
  }
  s->filling.store(0, std::memory_order_release);
  while (caller_one(ctx, s)) {
  }
  if (!wait_done(s, full)) return -1;
  if (failed) return failed;
  const size_t tail = (size_t)full * kChunk;
  // As the whole-buffer call would cipher it: units counted from the one
  // that holds off.
  if ((size_t)got > tail &&
      crypt_buf(ctx, off / (int64_t)CIPHER_BS_UNIT * (int64_t)CIPHER_BS_UNIT + (int64_t)tail, buf + tail, buf + tail,
                (size_t)got - tail, enc != 0) < 0)
    return -1;
  return got;
}

int cipher_bs_close(cipher_bs_ctx *ctx) {
  if (!ctx) return 0;
  // Workers end first: a helper may still be looking at the call state.
  split_stop(ctx->split);
  if (ctx->pool) thread_ctx_exit(ctx->pool);
  os_free(ctx->tasks);
  key_area_free(ctx->keys, ctx->threads + 1);
  split_free(ctx->split);
  os_free(ctx);
  return 0;
}

str_vector *cipher_bs_alg_list(void) {
  str_vector *v = str_vector_new(STR_VEC_OWN);
  if (v && str_vector_push_back(v, "aes") < 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

// Block-layer hooks.

cipher_bs_ctx *cipher_bs_bd_open(const char *alg, const uint8_t key[64], errp_t *errp) {
  cipher_bs_ctx *c = cipher_bs_open(alg);
  if (!c) {
    // The name is no secret; the key never goes into a message.
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg ? alg : "");
    return nullptr;
  }
  if (cipher_setkey(c, key) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "cipher_setkey failed");
    cipher_bs_close(c);
    return nullptr;
  }
  return c;
}

int cipher_bs_bd_crypt(cipher_bs_ctx *c, int enc, uint8_t *data, size_t len, uint64_t unit) {
  int64_t off = (int64_t)(unit * CIPHER_BS_UNIT);
  return enc ? cipher_bs_encrypt(c, off, data, len) : cipher_bs_decrypt(c, off, data, len);
}

int cipher_bs_bd_crypt_to(cipher_bs_ctx *c, int enc, const uint8_t *src, uint8_t *dst, size_t len, uint64_t unit) {
  int64_t off = (int64_t)(unit * CIPHER_BS_UNIT);
  return enc ? cipher_bs_encrypt_to(c, off, src, dst, len) : cipher_bs_decrypt_to(c, off, src, dst, len);
}

int64_t cipher_bs_bd_encrypt_each(cipher_bs_ctx *c, const uint8_t *src, uint8_t *dst, size_t len, uint64_t unit,
                                  cipher_sink_fn sink, void *arg) {
  return cipher_bs_encrypt_each(c, (int64_t)(unit * CIPHER_BS_UNIT), src, dst, len, sink, arg);
}

int64_t cipher_bs_bd_decrypt_fill(cipher_bs_ctx *c, uint8_t *buf, size_t len, uint64_t unit, cipher_source_fn source,
                                  void *arg) {
  return cipher_bs_fill_each(c, 0, (int64_t)(unit * CIPHER_BS_UNIT), buf, len, source, arg);
}

void cipher_bs_bd_free(cipher_bs_ctx *c) { cipher_bs_close(c); }
