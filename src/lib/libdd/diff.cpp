// Diff and sync: each step hashes a large chunk of both devices at once (next
// to the data), compares the per-block digests in order, and moves only the
// differing blocks, batched into one chained request per side. "bin" reads
// both devices and compares the bytes.
#include "libdd/diff.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

// No usable per-block lists: the chunk is compared byte by byte.
constexpr int kNoLists = -100;
constexpr int kWaitPolls = 120000;
constexpr long long kMaxStep = 2147483647;

struct dd_diff_range {
  int64_t off;
  int64_t len;
};

// One side of a step: its task's result, kept apart from the other side's
// (both tasks run at once).
struct dd_diff_side {
  dd_ctx *ctx;
  bd_dev *dev;
  int which;  // 0 input, 1 output
  int64_t off;
  uint32_t len;
  uint8_t *buf;
  std::atomic<int64_t> got{0};
  std::atomic<int> err{0};
};

struct dd_diff_state {
  int32_t unit;
  int32_t maximum;
  uint8_t chained;
  file_chain chain;
  int32_t bs_count;
  int32_t step_len;
  uint32_t piece;
  uint32_t hash_bs;
  uint8_t *in_buf;
  uint8_t *out_buf;
  uint32_t buf_len;
  char *records[2];
  size_t records_size;
  std::atomic<int64_t> sync_bytes{0};
  mem_diff *recorder;
  bd_hash_param in_hash;
  bd_hash_param out_hash;
  uint32_t hash_bits;  // chosen at the first open
  thread_pool *pool;
  int64_t in_size;     // sizes as the first pass saw them (diff modes: both the smaller)
  int64_t out_size;
  uint8_t sized;
  std::vector<dd_diff_range> uncompared;
  dd_diff_side side[2];
  str_vector vec[2];
  std::atomic<int> worker_tid{0};  // the thread that runs the steps
  std::atomic<uint64_t> seen{0};   // differences counted by the last step, for SIGUSR1
  // A byte-by-byte pass that failed part way: the step at part_step was
  // compared up to part_upto, so a retry of that step (after a reopen) does
  // not record those differences twice.
  int64_t part_step = -1;
  int64_t part_upto = -1;
};

namespace {

bool hashing_mode(const dd_ctx *ctx) { return ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC; }

// The name of the job's device dev, as messages show it.
std::string name_of(dd_ctx *ctx, bd_dev *dev) {
  return dd_safe_name(dev == ctx->out_dev ? ctx->out_file : ctx->in_file);
}

// A device that serves chained requests and keeps its window and cipher
// right for them: the file driver runs every extent through the layer; any
// other device gets chained requests only without a window or a cipher.
bool chain_ok(bd_dev *dev) {
  if (!bd_is_plain_file(dev)) return false;
  if (dev->drv && dev->drv->type == BD_TYPE_FILE) return true;
  return dev->cipher == nullptr && dev->vol_start == 0 && !dev->vol_part;
}

int64_t chain_pread(void *dev, void *buf, uint32_t len, uint64_t off) {
  return bd_pread(static_cast<bd_dev *>(dev), buf, len, (int64_t)off);
}
int64_t chain_pwrite(void *dev, void *buf, uint32_t len, uint64_t off) {
  return bd_pwrite(static_cast<bd_dev *>(dev), buf, len, (int64_t)off);
}
int64_t chain_cread(void *dev, void *list, uint32_t lbs, void *reply, uint32_t cap) {
  return bd_chain_pread(static_cast<bd_dev *>(dev), (uintptr_t)list, lbs, (uintptr_t)reply, cap);
}
int64_t chain_cwrite(void *dev, void *list, uint32_t lbs, void *reply, uint32_t cap) {
  return bd_chain_pwrite(static_cast<bd_dev *>(dev), (uintptr_t)list, lbs, (uintptr_t)reply, cap);
}

int chain_progress(file_chain *chain, int side) {
  auto *ctx = static_cast<dd_ctx *>(chain->user);
  dd_diff_state *S = ctx->diff;
  file_chain_side *s = file_chain_side_of(chain, side);
  if (ctx->mode == DD_MODE_SYNC && s->wr_report) {
    S->sync_bytes += s->wr_report;
    s->wr_report = 0;
  }
  // Only the first side prints: the two sides may run on two threads.
  if (side == 0 && !(ctx->flags & DD_FLAG_STATUS_NONE)) print_progress(ctx, ctx->count, -1, -1);
  return dd_stopping(ctx) ? DD_STOPPED : 0;
}

int chain_error(file_chain *chain, int side) {
  auto *ctx = static_cast<dd_ctx *>(chain->user);
  file_chain_side *s = file_chain_side_of(chain, side);
  auto *dev = static_cast<bd_dev *>(s->fail.dev);
  dd_cprintf(OS_COLOR_RED, "%s [%s] offset=%lli errno=%d error: %s\n", s->fail.op, name_of(ctx, dev).c_str(),
             (long long)s->fail.offset, bd_get_errno(dev), bd_errstr(dev));
  s->err = s->fail.kind == 0 ? dd_write_err_class(ctx) : dd_read_err_class(ctx, dev);
  return 0;
}

// Reads len bytes unless the device ends first; bytes read or -1.
int64_t read_full(bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off) {
  uint32_t got = 0;
  while (got < len) {
    dev->error.code = 0;
    int64_t n = bd_pread(dev, buf + got, len - got, off + got);
    if (n < 0 || (n == 0 && bd_get_errno(dev) != 0)) return -1;
    if (n == 0) break;
    got += (uint32_t)n;
  }
  return got;
}

void hash_task(void *arg) {
  auto *t = static_cast<dd_diff_side *>(arg);
  dd_ctx *ctx = t->ctx;
  bd_hash_param &hp = t->which == 0 ? ctx->diff->in_hash : ctx->diff->out_hash;
  if (bd_hash_cal(t->dev, t->off, t->len, hp.state, sizeof(hp.state)) < 0) {
    t->err = dd_cal_err_class(ctx, t->dev);
    dd_cprintf(OS_COLOR_RED, "bd_hash_cal [%s] offset=%lld error: %s\n", name_of(ctx, t->dev).c_str(),
               (long long)t->off, bd_errstr(t->dev));
    return;
  }
  t->got = t->len;
}

void read_task(void *arg) {
  auto *t = static_cast<dd_diff_side *>(arg);
  int64_t n = read_full(t->dev, t->buf, t->len, t->off);
  if (n < 0) {
    t->err = dd_read_err_class(t->ctx, t->dev);
    dd_cprintf(OS_COLOR_RED, "read [%s] offset=%lli bs=%d errno=%d error: %s\n", name_of(t->ctx, t->dev).c_str(),
               (long long)t->off, (int)t->len, bd_get_errno(t->dev), bd_errstr(t->dev));
    return;
  }
  t->got = n;
}

struct chain_task {
  dd_ctx *ctx;
  int side;
  int ret;
  uint32_t bytes;
};

void chain_read_task(void *arg) {
  auto *t = static_cast<chain_task *>(arg);
  dd_ctx *ctx = t->ctx;
  file_chain *c = &ctx->diff->chain;
  t->ret = t->side == 0 ? file_chain_pread(ctx->in_dev, c, (uint64_t)ctx->in_off, &t->bytes)
                        : file_chain_pread2(ctx->out_dev, c, (uint64_t)ctx->out_off, &t->bytes);
}

// Waits for the step's tasks. They are always joined before this returns,
// also after a stop or the time-out, since they use the step's buffers.
int wait_tasks(dd_ctx *ctx) {
  thread_pool *pool = ctx->diff->pool;
  int ret = 0;
  int polls = 0;
  while (thread_pool_wait_idle(pool, 1) != 0) {
    if (dd_stopping(ctx)) {
      ret = DD_STOPPED;
      break;
    }
    if (++polls >= kWaitPolls) {
      DD_LOG(LOG2_ERR, "thread_pool_wait_idle timeout\n");
      ret = DD_ERR;
      break;
    }
  }
  if (ret != 0) thread_pool_wait_idle(pool, -1);
  return ret;
}

int run_pair(dd_ctx *ctx, thread_task_fn fn, void *a, void *b) {
  thread_pool *pool = ctx->diff->pool;
  if (thead_ctx_create(pool, fn, a) < 0) {
    dd_cprintf(OS_COLOR_RED, "thread_pool task error\n");
    return DD_ERR;
  }
  if (thead_ctx_create(pool, fn, b) < 0) {
    wait_tasks(ctx);
    dd_cprintf(OS_COLOR_RED, "thread_pool task error\n");
    return DD_ERR;
  }
  return wait_tasks(ctx);
}

void note_uncompared(dd_diff_state *S, int64_t off, int64_t len) {
  if (len <= 0) return;
  if (!S->uncompared.empty() && S->uncompared.back().off + S->uncompared.back().len == off)
    S->uncompared.back().len += len;
  else
    S->uncompared.push_back({off, len});
}

// A side that failed in a step: without "noerror" its error ends the job;
// with it, an I/O or CRC error of a comparison leaves the range uncompared
// (gives 1); every other error still ends the job.
int judge_side(dd_ctx *ctx, dd_diff_side &t) {
  int e = t.err.load();
  if (e == 0) return 0;
  if (!(ctx->flags & DD_FLAG_NOERROR)) return e;
  int c = dd_noerror_class(ctx, t.dev);
  return c != 0 ? c : 1;
}

// Sync: copies len bytes from the input to the output in pieces.
int sync_copy_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len) {
  dd_diff_state *S = ctx->diff;
  for (int64_t at = 0; at < len;) {
    if (dd_stopping(ctx)) return DD_STOPPED;
    uint32_t n = (uint32_t)(len - at < (int64_t)S->piece ? len - at : S->piece);
    int64_t got = dd_pread_imp(ctx, ctx->in_dev, S->in_buf, n, in_off + at);
    if (got < 0) {
      dd_cprintf(OS_COLOR_RED, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n", name_of(ctx, ctx->in_dev).c_str(),
                 (long long)(in_off + at), (int)n, bd_get_errno(ctx->in_dev), bd_errstr(ctx->in_dev));
      return (int)got;
    }
    if (got < n) {
      // The input ended before the size it reported: the output would be
      // left partly unsynced.
      dd_cprintf(OS_COLOR_RED, "pread [%s] offset=%lli bs=%d rlen=%lld error: short read\n",
                 name_of(ctx, ctx->in_dev).c_str(), (long long)(in_off + at), (int)n, (long long)got);
      return DD_ERR_READ;
    }
    int64_t w = bd_pwrite(ctx->out_dev, S->in_buf, n, out_off + at);
    if (w != n) {
      dd_cprintf(OS_COLOR_RED, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n", name_of(ctx, ctx->out_dev).c_str(),
                 (long long)(out_off + at), (int)n, bd_get_errno(ctx->out_dev),
                 w < 0 ? bd_errstr(ctx->out_dev) : "short write");
      return w < 0 ? dd_write_err_class(ctx) : DD_ERR_WRITE;
    }
    S->sync_bytes += n;
    at += n;
    print_progress(ctx, ctx->count, -1, -1);
  }
  return 0;
}

// The chunk without usable digests: both sides are read in pieces and
// compared; the diff records differing bytes or hash blocks, the sync
// rewrites the differing hash blocks.
int resolve_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len) {
  dd_diff_state *S = ctx->diff;
  int64_t at = 0;
  if (S->part_step == in_off && S->part_upto > in_off && S->part_upto - in_off < len) at = S->part_upto - in_off;
  S->part_step = in_off;
  S->part_upto = in_off + at;
  for (; at < len; S->part_upto = in_off + at) {
    if (dd_stopping(ctx)) return DD_STOPPED;
    uint32_t n = (uint32_t)(len - at < (int64_t)S->piece ? len - at : S->piece);
    S->side[0].dev = ctx->in_dev;
    S->side[1].dev = ctx->out_dev;
    S->side[0].off = in_off + at;
    S->side[1].off = out_off + at;
    S->side[0].buf = S->in_buf;
    S->side[1].buf = S->out_buf;
    for (auto &t : S->side) {
      t.len = n;
      t.got = 0;
      t.err = 0;
    }
    int r = run_pair(ctx, read_task, &S->side[0], &S->side[1]);
    if (r < 0) return r;
    int j0 = judge_side(ctx, S->side[0]), j1 = judge_side(ctx, S->side[1]);
    if (j0 < 0) return j0;
    if (j1 < 0) return j1;
    int64_t a = S->side[0].got, b = S->side[1].got;
    if (ctx->mode == DD_MODE_SYNC) {
      if (j0 || a < n) {
        dd_cprintf(OS_COLOR_RED, "pread [%s] offset=%lli bs=%d rlen=%lld error: cannot sync this range\n",
                   name_of(ctx, ctx->in_dev).c_str(), (long long)(in_off + at), (int)n, (long long)a);
        return DD_ERR_READ;
      }
      if (j1) b = 0;  // unreadable output: rewrite the whole piece
      for (uint32_t k = 0; k < n; k += S->hash_bs) {
        uint32_t blen = n - k < S->hash_bs ? n - k : S->hash_bs;
        if ((int64_t)(k + blen) <= b && memcmp(S->in_buf + k, S->out_buf + k, blen) == 0) continue;
        int64_t w = bd_pwrite(ctx->out_dev, S->in_buf + k, blen, out_off + at + k);
        if (w != blen) {
          dd_cprintf(OS_COLOR_RED, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n",
                     name_of(ctx, ctx->out_dev).c_str(), (long long)(out_off + at + k), (int)blen,
                     bd_get_errno(ctx->out_dev), w < 0 ? bd_errstr(ctx->out_dev) : "short write");
          return w < 0 ? dd_write_err_class(ctx) : DD_ERR_WRITE;
        }
        S->sync_bytes += blen;
      }
    } else {
      int64_t both = (j0 || j1) ? 0 : (a < b ? a : b);
      if (both > 0) {
        if (S->unit == DD_DIFF_BLOCKS) {
          for (int64_t k = 0; k < both; k += S->hash_bs) {
            int64_t blen = both - k < S->hash_bs ? both - k : S->hash_bs;
            if (memcmp(S->in_buf + k, S->out_buf + k, (size_t)blen) != 0)
              mem_diff_add_bs(S->recorder, (uint64_t)(in_off + at + k), (uint64_t)blen);
          }
        } else {
          mem_diff_cmp(S->recorder, (uint64_t)(in_off + at), S->in_buf, (size_t)both, S->out_buf, (size_t)both);
        }
      }
      // What either side could not give was not compared.
      if (both < n) {
        if (!(ctx->flags & DD_FLAG_NOERROR)) {
          dd_cprintf(OS_COLOR_RED, "read [%s] offset=%lli error: the device ended before its size\n",
                     name_of(ctx, a < b ? ctx->in_dev : ctx->out_dev).c_str(), (long long)(in_off + at + both));
          return DD_ERR_READ;
        }
        note_uncompared(S, in_off + at + both, n - both);
      }
    }
    at += n;
  }
  S->part_step = S->part_upto = -1;
  return 0;
}

// Per-block digests of one side's last step; false when there are none.
bool block_list(dd_ctx *ctx, int which, uint32_t blocks) {
  dd_diff_state *S = ctx->diff;
  bd_dev *dev = which == 0 ? ctx->in_dev : ctx->out_dev;
  char *rec = S->records[which];
  if (bd_hash_bs_get(dev, rec, S->records_size) < 0) return false;
  if (file_hash_split_record(rec, &S->vec[which]) < 0) {
    DD_LOG(LOG2_ERR, "return hash_item error\n");
    return false;
  }
  return S->vec[which].top == blocks;
}

int dd_diff_or_sync(dd_ctx *ctx, uint32_t step_len) {
  dd_diff_state *S = ctx->diff;
  uint32_t blocks = (step_len + S->hash_bs - 1) / S->hash_bs;
  // Both lists are always fetched: that also starts the next step's lists.
  bool lists = (S->hash_bits & FILE_HASH_PXXH3) != 0;
  bool in_ok = lists && block_list(ctx, 0, blocks);
  bool out_ok = lists && block_list(ctx, 1, blocks);
  if (!in_ok || !out_ok) {
    // A whole-stream state covers everything hashed so far: equal states
    // mean equal data up to here.
    if (!lists && strcmp(S->in_hash.state, S->out_hash.state) == 0) return 0;
    return kNoLists;
  }
  int r = file_chain_begin(&S->chain);
  if (r < 0) return DD_ERR;
  bool any = false;
  // In order, block by block: the fold of a "p" state ignores the order,
  // so moved blocks would look equal.
  for (uint32_t i = 0; i < blocks; i++) {
    if (dd_stopping(ctx)) {
      file_chain_end(&S->chain);
      return DD_STOPPED;
    }
    if (strcmp(S->vec[0].items[i], S->vec[1].items[i]) == 0) continue;
    uint32_t off = i * S->hash_bs;
    uint32_t len = step_len - off < S->hash_bs ? step_len - off : S->hash_bs;
    if (ctx->mode == DD_MODE_DIFF_HASH && S->unit == DD_DIFF_BLOCKS) {
      mem_diff_add_bs(S->recorder, (uint64_t)(ctx->in_off + off), len);
    } else if (file_chain_add(&S->chain, off, len) < 0) {
      file_chain_end(&S->chain);
      dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", len);
      return DD_ERR;
    }
    any = true;
  }
  file_chain_add(&S->chain, 0, 0);
  int ret = 0;
  if (any && ctx->mode == DD_MODE_DIFF_HASH && S->unit == DD_DIFF_BYTES) {
    chain_task a{ctx, 0, 0, 0}, b{ctx, 1, 0, 0};
    ret = run_pair(ctx, chain_read_task, &a, &b);
    if (ret == 0 && file_chain_stopped(&S->chain)) ret = DD_STOPPED;
    if (ret == 0) ret = a.ret < 0 ? a.ret : b.ret < 0 ? b.ret : 0;
    if (ret == 0) {
      uint64_t short_off = 0;
      if (file_chain_diff(&S->chain, S->recorder, &short_off) < 0) {
        if (!(ctx->flags & DD_FLAG_NOERROR)) {
          dd_cprintf(OS_COLOR_RED,
                     "read offset=%llu error: a block was not read in full, the comparison is incomplete\n",
                     (unsigned long long)short_off);
          ret = DD_ERR_READ;
        } else {
          // Record each extent's unread part.
          file_chain_side *s0 = S->chain.side, *s1 = S->chain.fctx;
          for (int i = 0; i < s0->extents->count; i++) {
            auto *e0 = static_cast<file_chain_extent *>(s0->extents->items[i]);
            auto *e1 = static_cast<file_chain_extent *>(s1->extents->items[i]);
            uint32_t both = e0->rlen < e1->rlen ? e0->rlen : e1->rlen;
            note_uncompared(S, ctx->in_off + e0->offset + both, (int64_t)e0->len - both);
          }
        }
      }
    }
  } else if (any && ctx->mode == DD_MODE_SYNC) {
    uint32_t got = 0, put = 0;
    ret = file_chain_pread(ctx->in_dev, &S->chain, (uint64_t)ctx->in_off, &got);
    if (ret == 0 && file_chain_stopped(&S->chain)) ret = DD_STOPPED;
    file_chain_extent *e = ret == 0 ? file_chain_first_short(&S->chain, 0, 0) : nullptr;
    if (e) {
      dd_cprintf(OS_COLOR_RED, "pread [%s] offset=%lli bs=%u rlen=%u error: short read, the block cannot be synced\n",
                 name_of(ctx, ctx->in_dev).c_str(), (long long)(ctx->in_off + e->offset), e->len, e->rlen);
      ret = DD_ERR_READ;
    }
    if (ret == 0) ret = file_chain_pwrite(ctx->out_dev, &S->chain, (uint64_t)ctx->out_off, &put);
    if (ret == 0 && file_chain_stopped(&S->chain)) ret = DD_STOPPED;
    // Bytes written since the last progress report.
    S->sync_bytes += S->chain.side->wr_report;
    S->chain.side->wr_report = 0;
    e = ret == 0 ? file_chain_first_short(&S->chain, 0, 1) : nullptr;
    if (e) {
      dd_cprintf(OS_COLOR_RED, "pwrite [%s] offset=%lli bs=%u wlen=%u error: short write, the block is not synced\n",
                 name_of(ctx, ctx->out_dev).c_str(), (long long)(ctx->out_off + e->offset), e->rlen, e->wlen);
      ret = DD_ERR_WRITE;
    }
  }
  file_chain_end(&S->chain);
  return ret;
}

void fmt_size(int64_t v, char *buf, size_t size) { str_fmt_size((uint64_t)(v < 0 ? 0 : v), 0, buf, size); }

}  // namespace

bool dd_diff_mode(const dd_ctx *ctx) {
  return ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC;
}

int dd_diff_setup(dd_ctx *ctx, const dd_opt *opt) {
  auto *S = new (std::nothrow) dd_diff_state();
  if (!S) return 1;
  ctx->diff = S;
  for (auto &v : S->vec) str_vector_init(&v, STR_VEC_REF);
  S->unit = ctx->mode == DD_MODE_DIFF_BIN ? DD_DIFF_BYTES : (opt->diff_unit == DD_DIFF_BLOCKS ? DD_DIFF_BLOCKS : DD_DIFF_BYTES);
  S->maximum = ctx->diff_max < 0 ? 0 : ctx->diff_max;
  S->bs_count = ctx->bs_count;
  S->piece = ctx->ibs;
  S->hash_bits = (uint32_t)ctx->hash_mode;
  if (hashing_mode(ctx)) {
    if (ctx->hash_bs == 0) {
      DD_LOG(LOG2_ERR, "hash_bs must > 0\n");
      return 1;
    }
    if (ctx->ibs % ctx->hash_bs != 0) {
      DD_LOG(LOG2_ERR, "hash_bs=%d bs/hash_bs Must be a multiple\n", ctx->hash_bs);
      return 1;
    }
    int64_t step = (int64_t)ctx->hash_bs * ctx->bs_count;
    if (step > kMaxStep) {
      DD_LOG(LOG2_ERR, "ibs=%lli error range: [1-%lli]\n", (long long)step, kMaxStep);
      return 1;
    }
    S->hash_bs = ctx->hash_bs;
    S->chained = 1;
    file_chain &c = S->chain;
    c.two_sided = ctx->mode == DD_MODE_DIFF_HASH;
    c.read = chain_pread;
    c.write = chain_pwrite;
    c.cread = chain_cread;
    c.cwrite = chain_cwrite;
    c.progress = chain_progress;
    c.error = chain_error;
    c.user = ctx;
    c.buf_size = S->piece > 65536 ? S->piece : 65536;
    if (file_chain_init(&c) < 0) {
      dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", S->piece);
      return 1;
    }
    S->records_size = (size_t)S->bs_count * 256;
    for (auto &r : S->records) {
      r = static_cast<char *>(os_zalloc(S->records_size));
      if (!r) {
        dd_cprintf(OS_COLOR_RED, "malloc [%zu] fail\n", S->records_size);
        return 1;
      }
    }
    for (bd_hash_param *hp : {&S->in_hash, &S->out_hash}) {
      hp->block_size = S->hash_bs;
      hp->use_pool = (ctx->flags & DD_FLAG_CAL_ONE_TASK) ? 0 : 1;
      hp->force_local = (ctx->flags & DD_FLAG_CAL_FORCE_LOCAL) ? 1 : 0;
    }
    ctx->ibs = ctx->obs = (uint32_t)step;
  } else {
    S->hash_bs = ctx->ibs;
  }
  int mflag = S->unit == DD_DIFF_BLOCKS ? MDIFF_BS_MODE : 0;
  S->recorder = mem_diff_new(mflag, S->maximum);
  // The bin mode compares whole steps of ibs; the others re-read and copy
  // in pieces of ibs.
  S->buf_len = ctx->mode == DD_MODE_DIFF_BIN ? ctx->ibs : S->piece;
  S->in_buf = static_cast<uint8_t *>(os_malloc_align(S->buf_len, 4096));
  S->out_buf = static_cast<uint8_t *>(os_malloc_align(S->buf_len, 4096));
  if (!S->recorder || !S->in_buf || !S->out_buf) {
    dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", S->buf_len);
    return 1;
  }
  thread_pool_param pp{0, "dd_thread_pool", nullptr};
  S->pool = thread_pool_init(&pp);
  if (!S->pool) {
    DD_LOG(LOG2_ERR, "thread_pool_init failed\n");
    return 1;
  }
  for (int i = 0; i < 2; i++) {
    S->side[i].ctx = ctx;
    S->side[i].which = i;
  }
  ctx->has_input = ctx->has_output = 1;
  return 0;
}

void dd_diff_print_mode(dd_ctx *ctx) {
  dd_diff_state *S = ctx->diff;
  const char *hm = ctx->hash_mode == 0 ? "auto" : file_hash_mode_2_str((uint32_t)ctx->hash_mode);
  if (ctx->mode == DD_MODE_SYNC) {
    fprintf(stderr, "sync_hash_mode=[%s]\n", hm);
    fprintf(stderr, "sync_hash_bs_count=[%d]\n", S->bs_count);
    fprintf(stderr, "sync_hash_bs=[%d]\n", S->hash_bs);
    return;
  }
  if (ctx->mode_from_diff_operand) fprintf(stderr, "diff_mode=[auto]\n");
  if (ctx->mode == DD_MODE_DIFF_HASH) {
    fprintf(stderr, "diff_real_mode=[hash]\n");
    fprintf(stderr, "diff_hash_mode=[%s]\n", hm);
    fprintf(stderr, "diff_hash_bs_count=[%d]\n", S->bs_count);
    fprintf(stderr, "diff_hash_bs=[%d]\n", S->hash_bs);
  } else {
    fprintf(stderr, "diff_real_mode=[bin]\n");
  }
  fprintf(stderr, "diff_max=%u\n", (unsigned)S->maximum);
}

int dd_diff_prepare(dd_ctx *ctx, bool first) {
  dd_diff_state *S = ctx->diff;
  if (!S->sized) {
    // Steps, tails and the final truncation follow the input's size: a pipe
    // or a generator would leave nothing compared and an emptied output.
    if (ctx->in_size <= 0 && ctx->in_size_type == BLOCK_SIZE_UNLIMITED) {
      dd_cprintf(OS_COLOR_RED,
                 "error: the size of [%s] is unknown (a pipe or a generator); %s needs an input of known size\n",
                 dd_safe_name(ctx->in_file).c_str(), ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode");
      return DD_ERR;
    }
    S->sized = 1;
    S->in_size = ctx->in_size;
    S->out_size = ctx->out_size;
    if (ctx->mode != DD_MODE_SYNC && S->in_size != S->out_size) {
      mem_diff_set_status(S->recorder, MDIFF_ERR_LENGTH);
      int64_t m = S->in_size < S->out_size ? S->in_size : S->out_size;
      S->in_size = S->out_size = m;
    }
  }
  if (ctx->mode != DD_MODE_SYNC) ctx->in_size = ctx->out_size = S->in_size;
  if (!hashing_mode(ctx)) return 0;
  S->chain.chain_read = chain_ok(ctx->in_dev);
  S->chain.chain_write = chain_ok(ctx->out_dev);
  if (first && S->hash_bits == 0) {
    int64_t a = 0, b = 0;
    if (bd_ioctl(ctx->in_dev, BLOCK_GET_HASH_ALGO, &a, sizeof(a)) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", dd_safe_name(ctx->in_file).c_str(),
                 bd_errstr(ctx->in_dev));
      return DD_ERR;
    }
    if (bd_ioctl(ctx->out_dev, BLOCK_GET_HASH_ALGO, &b, sizeof(b)) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(),
                 bd_errstr(ctx->out_dev));
      return DD_ERR;
    }
    if ((a & FILE_HASH_PXXH3) && (b & FILE_HASH_PXXH3)) {
      S->hash_bits = FILE_HASH_PXXH3;
      fprintf(stderr, "real_hash_mode=xxh3_128\n");
    } else {
      S->hash_bits = FILE_HASH_MD5;
      fprintf(stderr, "real_hash_mode=md5\n");
    }
  }
  S->in_hash.hash_bits = S->out_hash.hash_bits = S->hash_bits;
  // Every pass hashes both sides from where it starts, so equal whole-stream
  // states still mean equal data since that point.
  S->in_hash.state[0] = S->out_hash.state[0] = 0;
  struct {
    bd_dev *dev;
    const char *name;
    bd_hash_param *hp;
  } sides[2] = {{ctx->in_dev, ctx->in_file, &S->in_hash}, {ctx->out_dev, ctx->out_file, &S->out_hash}};
  for (auto &s : sides) {
    if (bd_hash_init(s.dev, s.hp) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_hash_init [%s] error: %s\n", dd_safe_name(s.name).c_str(), bd_errstr(s.dev));
      return DD_ERR;
    }
    if (bd_hash_bs_get(s.dev, nullptr, 0) < 0)
      dd_cprintf(OS_COLOR_RED, "bd_hash_bs_get [%s] error: %s\n", dd_safe_name(s.name).c_str(), bd_errstr(s.dev));
  }
  return 0;
}

int dd_diff_sync(dd_ctx *ctx) {
  dd_diff_state *S = ctx->diff;
  S->worker_tid = os_gettid();
  S->seen = mem_diff_count(S->recorder);
  for (auto &t : S->side) {
    t.err = 0;
    t.got = 0;
  }
  int64_t bs = ctx->ibs;
  int64_t in_left = S->in_size - ctx->in_off;
  int64_t out_left = (ctx->mode == DD_MODE_SYNC ? S->out_size : S->in_size) - ctx->out_off;
  if (in_left < 0) in_left = 0;
  if (out_left < 0) out_left = 0;
  int64_t step_len = in_left < out_left ? in_left : out_left;
  if (step_len > bs) step_len = bs;
  int64_t tail = 0;
  if (ctx->mode == DD_MODE_SYNC) {
    // Input beyond the output's end is copied as it is.
    tail = (in_left < bs ? in_left : bs) - step_len;
    if (tail < 0) tail = 0;
  }
  S->step_len = (int32_t)step_len;
  DD_LOG(LOG2_VERB, "off=%lld len=%d\n", (long long)ctx->in_off, (int)step_len);
  if (step_len == 0 && tail == 0) return 0;

  if (step_len > 0) {
    S->side[0].dev = ctx->in_dev;
    S->side[1].dev = ctx->out_dev;
    S->side[0].off = ctx->in_off;
    S->side[1].off = ctx->out_off;
    S->side[0].buf = S->in_buf;
    S->side[1].buf = S->out_buf;
    S->side[0].len = S->side[1].len = (uint32_t)step_len;
    int r = run_pair(ctx, hashing_mode(ctx) ? hash_task : read_task, &S->side[0], &S->side[1]);
    if (r < 0) return r;
    int j0 = judge_side(ctx, S->side[0]), j1 = judge_side(ctx, S->side[1]);
    if (j0 < 0) return j0;
    if (j1 < 0) return j1;
    if (ctx->mode == DD_MODE_DIFF_BIN) {
      int64_t a = S->side[0].got, b = S->side[1].got;
      int64_t both = (j0 || j1) ? 0 : (a < b ? a : b);
      if (both > 0)
        mem_diff_cmp(S->recorder, (uint64_t)ctx->in_off, S->in_buf, (size_t)both, S->out_buf, (size_t)both);
      if (both < step_len) {
        if (!(ctx->flags & DD_FLAG_NOERROR)) {
          dd_cprintf(OS_COLOR_RED, "read [%s] offset=%lli error: the device ended before its size\n",
                     name_of(ctx, a < b ? ctx->in_dev : ctx->out_dev).c_str(), (long long)(ctx->in_off + both));
          return DD_ERR_READ;
        }
        note_uncompared(S, ctx->in_off + both, step_len - both);
      }
    } else if (j0 || j1) {
      // Under "noerror": a side could not be hashed.
      if (ctx->mode == DD_MODE_SYNC) {
        if (j0) {
          dd_cprintf(OS_COLOR_RED, "error: the input cannot be read at offset=%lli, the output is not synced\n",
                     (long long)ctx->in_off);
          return DD_ERR_READ;
        }
        r = sync_copy_range(ctx, ctx->in_off, ctx->out_off, step_len);
      } else {
        r = resolve_range(ctx, ctx->in_off, ctx->out_off, step_len);
      }
      if (r < 0) return r;
    } else if (S->part_step == ctx->in_off) {
      // A retried step whose byte-by-byte pass had begun goes on with it.
      r = resolve_range(ctx, ctx->in_off, ctx->out_off, step_len);
      if (r < 0) return r;
    } else {
      r = dd_diff_or_sync(ctx, (uint32_t)step_len);
      DD_LOG(LOG2_VERB, "ret=%d\n", r);
      if (r == kNoLists) r = resolve_range(ctx, ctx->in_off, ctx->out_off, step_len);
      if (r < 0) return r;
    }
    ctx->in_off += step_len;
    ctx->out_off += step_len;
  }
  if (tail > 0) {
    int r = sync_copy_range(ctx, ctx->in_off, ctx->out_off, tail);
    if (r < 0) return r;
    ctx->in_off += tail;
    ctx->out_off += tail;
    step_len += tail;
  }
  if (step_len == (int64_t)ctx->obs) {
    ctx->out_full++;
    ctx->in_full++;
  } else {
    ctx->out_part++;
    ctx->in_part++;
  }
  ctx->done += step_len;
  return 1;
}

int dd_sync_finish(dd_ctx *ctx) {
  // Only a pass that read the whole input knows where the output must end
  // (count= stops it early).
  if (ctx->in_off < ctx->diff->in_size) return 0;
  int64_t size = bd_get_size(ctx->out_dev);
  if (size == ctx->out_off) return 0;
  bd_dev *out = ctx->out_dev;
  if (out->vol_start != 0 || out->vol_part || ctx->out_size_type == BLOCK_SIZE_FIXED) {
    // A truncation takes a device size, not a window's: it would cut the
    // disk behind a partition or a sector offset. Such an output keeps its
    // bytes past the input's end.
    dd_cprintf(OS_COLOR_RED,
               "warn: [%s] is a fixed window of %lld bytes; %lld bytes after the input's end were left as they are\n",
               dd_safe_name(ctx->out_file).c_str(), (long long)size, (long long)(size - ctx->out_off));
    return 0;
  }
  if (bd_truncate(ctx->out_dev, ctx->out_off) < 0) {
    dd_cprintf(OS_COLOR_RED, "truncate [%s] offset=%lli error: %s\n", dd_safe_name(ctx->out_file).c_str(),
               (long long)ctx->out_off, bd_errstr(ctx->out_dev));
    return dd_write_err_class(ctx);
  }
  return 0;
}

int dd_diff_verdict(dd_ctx *ctx) {
  dd_diff_state *S = ctx->diff;
  if (!S || !S->recorder) return DD_ERR;
  int st = mem_diff_status(S->recorder);
  if (st == MDIFF_ERR_LENGTH) return DD_DIFF_LEN;
  if (st != 0 || mem_diff_count(S->recorder) != 0) return DD_DIFF_NOT_SAME;
  if (!S->uncompared.empty()) return DD_ERR_READ;
  return 0;
}

int dd_diff_report(dd_ctx *ctx, int result) {
  dd_diff_state *S = ctx->diff;
  if (!S || !S->recorder) return DD_ERR;
  int tid = S->worker_tid.load();
  if (tid != 0 && tid != os_gettid()) {
    // A summary asked for while the steps run (SIGUSR1): the records are
    // still being added, so only the count is shown.
    char line[128];
    snprintf(line, sizeof(line), "diff so far: %llu difference(s)\n", (unsigned long long)S->seen.load());
    os_color_fputs(stdout, OS_COLOR_REVERSE, line);
    fflush(stdout);
    return 0;
  }
  int code = dd_diff_verdict(ctx);
  if (code == 0 && result != 0) code = DD_ERR_READ;
  char line[512];
  const char *verdict = code == 0                 ? "diff_same=[YES]\n"
                        : code == DD_DIFF_LEN     ? "diff_same=[Unequal length]\n"
                        : code == DD_DIFF_NOT_SAME ? "diff_same=[NO not same!!!]\n"
                                                   : "diff_same=[UNKNOWN not all compared]\n";
  os_color_fputs(stdout, OS_COLOR_REVERSE, verdict);
  lbuf *list = mem_diff_list(S->recorder);
  uint64_t stored = mem_diff_list_count(S->recorder);
  if (stored > 0) {
    os_color_fputs(stdout, OS_COLOR_REVERSE, "Offsets:\n");
    lbuf_iter it;
    lbuf_iter_init(list, &it);
    if (S->unit == DD_DIFF_BLOCKS) {
      while (auto *r = static_cast<mem_diff_block *>(lbuf_iter_next(&it))) {
        snprintf(line, sizeof(line), "0x%llx\n", (unsigned long long)r->offset);
        os_color_fputs(stdout, OS_COLOR_REVERSE, line);
      }
    } else {
      while (auto *r = static_cast<mem_diff_byte *>(lbuf_iter_next(&it))) {
        snprintf(line, sizeof(line), "0x%llx:\t %02x %02x\n", (unsigned long long)r->offset, r->a, r->b);
        os_color_fputs(stdout, OS_COLOR_REVERSE, line);
      }
    }
  }
  if (mem_diff_status(S->recorder) != MDIFF_STOPPED) {
    uint64_t count = mem_diff_count(S->recorder);
    // Against what was compared: bytes, or hash blocks for block records.
    int64_t done = ctx->done.load();
    double denom = S->unit == DD_DIFF_BLOCKS ? (double)((done + S->hash_bs - 1) / (S->hash_bs ? S->hash_bs : 1))
                                             : (double)done;
    double pct = denom > 0 ? (double)count * 100.0 / denom : 0.0;
    if (pct > 100.0) pct = 100.0;
    char sz[64];
    fmt_size((int64_t)count, sz, sizeof(sz));
    snprintf(line, sizeof(line), "%d Show, %lli (%s) difference(s) found, %0.3f%%\n", (int)stored,
             (long long)count, sz, pct);
    os_color_fputs(stdout, OS_COLOR_REVERSE, line);
  }
  if (!S->uncompared.empty()) {
    os_color_fputs(stdout, OS_COLOR_RED, "Not compared (unreadable):\n");
    for (const auto &r : S->uncompared) {
      snprintf(line, sizeof(line), "0x%llx +%lld\n", (unsigned long long)r.off, (long long)r.len);
      os_color_fputs(stdout, OS_COLOR_RED, line);
    }
  }
  fflush(stdout);
  return dd_stopping(ctx) ? DD_STOPPED : code;
}

void dd_diff_progress_suffix(dd_ctx *ctx, char *line, size_t size) {
  dd_diff_state *S = ctx->diff;
  if (!S) return;
  char sz[64];
  size_t n = strlen(line);
  if (ctx->mode == DD_MODE_DIFF_HASH && S->recorder) {
    int64_t c = (int64_t)mem_diff_count(S->recorder);
    fmt_size(c, sz, sizeof(sz));
    snprintf(line + n, size - n, " diff_count=%lli (%s)", (long long)c, sz);
  } else if (ctx->mode == DD_MODE_SYNC) {
    int64_t b = S->sync_bytes.load();
    fmt_size(b, sz, sizeof(sz));
    snprintf(line + n, size - n, " sync_bytes=%lli (%s)", (long long)b, sz);
  }
}

int64_t dd_sync_bytes(const dd_ctx *ctx) { return ctx->diff ? ctx->diff->sync_bytes.load() : 0; }

void dd_diff_free(dd_ctx *ctx) {
  dd_diff_state *S = ctx->diff;
  if (!S) return;
  // The pool goes first: no task may outlive the buffers.
  if (S->pool) thread_ctx_exit(S->pool);
  file_chain_end(&S->chain);
  file_chain_exit(&S->chain);
  if (S->recorder) mem_diff_free(S->recorder);
  os_free_align(S->in_buf);
  os_free_align(S->out_buf);
  for (char *r : S->records) os_free(r);
  for (auto &v : S->vec) str_vector_exit(&v);
  delete S;
  ctx->diff = nullptr;
}
