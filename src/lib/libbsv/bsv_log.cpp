// The bsv sink.
#include "libbsv/bsv_log.h"

#include <errno.h>
#include <string.h>

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/rbuf.h"
#include "libpal/os/os_panic.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_num.h"
#include "libpal/value/value2.h"

// Turns log messages into binary records and hands them to readers in this process and to two
// optional hooks. bsv_log_sink packs a message, calls the hooks and passes the record to
// bsv_publish, which writes it to the ring of each started reader whose rules do not drop it.
// Readers are opened by channel name; bsv_open_log adds batch reading and text formatting on top.
// g_ch_mu guards the channel table and the reader arrays, and since a logging thread waits for it
// while holding the logger's lock, code that holds it must not log.
#define BSV_LOG(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// The sink loads both fields without a lock, hence the atomics; a null fn means no hook.
struct hook_slot {
  std::atomic<bsv_hook_fn> fn{nullptr};
  std::atomic<void *> user{nullptr};
};
hook_slot g_net, g_file;

const char kDevPrefix[] = "d:\\work\\qxs\\";

// The channel table and every channel's reader array.
std::mutex g_ch_mu;
bsv_channel *g_channels[BSV_CHANNEL_MAX];
// Sum of the channels' used counts. It changes under g_ch_mu, but bsv_publish reads it without the
// lock to leave early when nobody listens.
std::atomic<int> g_readers_total{0};
// Incomplete until bsv_reg_log runs: that sets desc, and bsv_reg_channel supplies the reader
// array.
bsv_channel g_log_channel = {"log", nullptr, BSV_TYPE_LOG, 0, BSV_NET_MAX, BSV_READER_MAX, 0, nullptr};
std::once_flag g_log_once;
int g_log_reg = -1;

// Variable lookup for the rule engine. user must point to exactly the nested pair bsv_filter_drop
// builds, descriptor first, then record and length, as the cast is unchecked.
int reader_var(const char *name, qexpr_val *out, void *user) {
  auto *a = static_cast<std::pair<const bsv_value *, std::pair<const void *, int>> *>(user);
  bsv_field_val v;
  if (bsv_value_get_by_name(a->first, a->second.first, a->second.second, name, &v) < 0) return -1;
  out->type = v.type;
  out->num = v.num;
  out->str = v.str;
  return 0;
}

// Rules that could never hold as written are refused at load, in the rule
// parser's words: a field the record does not have, or a number field
// compared with a text that is not a decimal number (it would drop or keep
// every record).
struct rule_check {
  const bsv_value *desc;
  char *err;
  // Once set, later rules are skipped, so err keeps the first reason.
  bool bad;
};

int check_rule(int enabled, int is_cmd, const char *var, int opcode, const char *value, int, void *user) {
  auto *c = static_cast<rule_check *>(user);
  // Disabled rules and commands are not checked, so they may name unknown fields.
  if (c->bad || !enabled || is_cmd) return 0;
  int i = bsv_value_find(c->desc, var);
  if (i < 0) {
    snprintf(c->err, QEXPR_ERR_SIZE, "var [%s] does not exist", var);
    c->bad = true;
    return 0;
  }
  // Text fields accept every opcode and value; the checks below are for numbers.
  if (c->desc->val[i].type == VALUE_TYPE_STRING) return 0;
  switch (opcode) {
    case 2: case 3: case 6: case 7: case 10: case 11: {
      char *end = nullptr;
      errno = 0;
      strtoull(value, &end, 10);
      // strtoull alone is too lenient: it skips a leading space and takes a sign, so "-5" would
      // become a huge number. "12x" fails because end stops at the x, and a value too large for 64
      // bits fails through errno.
      if (!value[0] || *end || errno || value[0] == '-' || value[0] == '+' || value[0] == ' ') {
        snprintf(c->err, QEXPR_ERR_SIZE, "var [%s] is a number: value [%s] is not a decimal number", var, value);
        c->bad = true;
      }
      return 0;
    }
    case 0: case 1: return 0;
    default:
      snprintf(c->err, QEXPR_ERR_SIZE, "var [%s] is a number: opcode=[%s] Unsupported", var, qexpr_opcode_name(opcode));
      c->bad = true;
      return 0;
  }
}

// The reader must be out of its channel's array first, or g_ch_mu must be held, because
// bsv_publish would otherwise use freed memory.
void free_reader(bsv_reader *r) {
  if (r->ring) rbuf_exit(r->ring);
  qexpr_free(r->rules);
  bsv_value_exit(r->desc);
  os_free(r);
}

}  // namespace

int bsv_reg_channel(bsv_channel *ch) {
  if (!ch) return -1;
  // Made before the lock: nothing that may log (the allocator does when it
  // fails) runs under the channel mutex, which a logging thread waits for
  // while it holds the logger's.
  bsv_reader **fresh = nullptr;
  if (!ch->readers && !(fresh = static_cast<bsv_reader **>(os_zalloc(sizeof(bsv_reader *) * (size_t)ch->slots))))
    return -1;
  int r = -1;
  {
    std::lock_guard<std::mutex> lk(g_ch_mu);
    bool known = false;
    // Registering the same channel twice succeeds without taking a second slot.
    for (bsv_channel *c : g_channels) known = known || c == ch;
    if (known) {
      r = 0;
    } else {
      for (bsv_channel *&c : g_channels) {
        if (c) continue;
        // Only done once a free table slot is found. The swap leaves fresh null, so the os_free
        // below releases the array only when it went unused, as with a known channel or a full
        // table.
        if (!ch->readers) std::swap(ch->readers, fresh);
        c = ch;
        r = 0;
        break;
      }
    }
  }
  os_free(fresh);
  return r;
}

int bsv_reg_log(void) {
  // Runs once per process, even with several threads logging at the same time; later calls return
  // the stored result.
  std::call_once(g_log_once, [] {
    BSV_LOG(LOG2_VERB, "==>\n");
    g_log_channel.desc = bsv_type_get_desc(BSV_TYPE_LOG);
    g_log_reg = bsv_reg_channel(&g_log_channel);
  });
  return g_log_reg;
}

bsv_reader *bsv_reader_open(const char *name, char *err) {
  auto set = [&](const char *m) {
    if (err) snprintf(err, BSV_ERR_SIZE, "%s", m);
  };
  auto *r = static_cast<bsv_reader *>(os_zalloc(sizeof(bsv_reader)));
  if (!r) {
    set("memory allocation failed");
    return nullptr;
  }
  std::string text = name ? name : "";
  // The name may carry options: "log?bsv_rbuf_size=4m&x=1" gives channel "log" and size text "4m".
  // The 14 below is the length of "bsv_rbuf_size=".
  std::string chname = text.substr(0, text.find('?'));
  std::string size_text = "1m";
  size_t q = text.find("bsv_rbuf_size=");
  if (text.find('?') != std::string::npos && q != std::string::npos) {
    size_text = text.substr(q + 14);
    size_text = size_text.substr(0, size_text.find('&'));
  }
  uint64_t size = str_atosize(size_text.c_str());
  // A size of 0 becomes 1 MiB, and the cap of 1 GiB keeps the cast to int below positive.
  if (size == 0) size = 0x100000;
  if (size > 0x40000000) size = 0x40000000;
  // Makes the log channel available even if nothing has been logged yet.
  bsv_reg_log();
  bsv_channel *ch = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ch_mu);
    for (bsv_channel *c : g_channels)
      if (c && chname == c->name) ch = c;
  }
  if (!ch) {
    set("name does not exist");
    os_free(r);
    return nullptr;
  }
  // The ring is made outside the channel mutex: rbuf_init logs.
  r->ring = rbuf_init((int)size, ch->max_len);
  if (!r->ring) {
    set("memory allocation failed");
    os_free(r);
    return nullptr;
  }
  r->channel = ch;
  // Set before the reader enters the array, so it receives records from that moment without a call
  // to bsv_reader_start.
  r->state = 1;
  bool placed = false;
  {
    std::lock_guard<std::mutex> lk(g_ch_mu);
    for (int i = 0; ch->readers && i < ch->slots; i++) {
      if (ch->readers[i]) continue;
      ch->readers[i] = r;
      ch->used++;
      g_readers_total++;
      placed = true;
      break;
    }
  }
  if (!placed) {
    // A reader that would never receive a record is no reader.
    set("no free reader slot");
    // The reader never reached the array, so no publisher can see it and no lock is needed.
    free_reader(r);
    return nullptr;
  }
  return r;
}

int bsv_reader_close(bsv_reader *r) {
  if (!r) return -1;
  {
    // Unlinking under the mutex waits for a running bsv_publish to finish; after that no publisher
    // can reach the reader, and it can be freed outside the lock.
    std::lock_guard<std::mutex> lk(g_ch_mu);
    if (bsv_channel *ch = r->channel) {
      for (int i = 0; i < ch->slots; i++)
        if (ch->readers && ch->readers[i] == r) {
          ch->readers[i] = nullptr;
          ch->used--;
          g_readers_total--;
        }
    }
  }
  free_reader(r);
  return 0;
}

// Stopping only makes bsv_publish skip the reader: its slot, its rules and the records already in
// its ring stay.
int bsv_reader_start(bsv_reader *r) { return r ? (r->state = 1, 0) : -1; }
int bsv_reader_stop(bsv_reader *r) { return r ? (r->state = 0, 0) : -1; }

// Returns 0 for an open reader and -1 otherwise, so the result must not be used as a boolean. The
// reader is looked up by its address in the channel's array.
int bsv_reader_is_open(bsv_reader *r) {
  if (!r || !r->channel) return -1;
  std::lock_guard<std::mutex> lk(g_ch_mu);
  for (int i = 0; i < r->channel->slots; i++)
    if (r->channel->readers[i] == r) return 0;
  return -1;
}

int bsv_reader_get_info(bsv_reader *r, bsv_reader_info *out) {
  if (!r || !r->channel || !out) return -1;
  out->type = r->channel->type;
  out->endian = r->channel->endian;
  out->max_len = r->channel->max_len;
  snprintf(out->desc, sizeof out->desc, "%s", r->channel->desc ? r->channel->desc : "");
  return 0;
}

int bsv_reader_set_rules(bsv_reader *r, const char *rules) {
  if (!r || !rules) return -1;
  // Everything that may log (loading, its errors, allocations) is done
  // before the channel mutex is taken: the publisher holds the logger's lock
  // while it waits for that mutex. The new rule set replaces the old one
  // whole under the mutex; it starts from the old one's mode.
  qexpr_ctx *fresh = qexpr_new(nullptr);
  if (!fresh) return -1;
  if (r->rules) qexpr_set_mode(fresh, r->rules->rule_mode);
  bsv_value *desc = nullptr;
  // The descriptor is built with the first rule set and reused by later ones, since a reader's
  // channel does not change.
  if (!r->desc && !(desc = bsv_value_init(r->channel->desc, r->channel->endian))) {
    qexpr_free(fresh);
    return -1;
  }
  char err[QEXPR_ERR_SIZE];
  int rc = qexpr_load_str(fresh, rules, err);
  if (rc == 0) {
    // Not shared yet: its lists are read without its lock.
    rule_check chk = {desc ? desc : r->desc, err, false};
    for (const qexpr_rule *l : {fresh->main_rules, fresh->inc_rules})
      for (const qexpr_rule *q = l; q && !chk.bad; q = q->next)
        check_rule(q->enabled, q->mode == QEXPR_CMD, q->var, q->opcode, q->value, 0, &chk);
    if (chk.bad) rc = -1;
  }
  // Nothing has been swapped yet, so after a bad rule text the reader goes on with its old rules.
  if (rc < 0) {
    qexpr_free(fresh);
    bsv_value_exit(desc);
    BSV_LOG(LOG2_ERR, "rules: %s\n", err);
    return rc;
  }
  {
    std::lock_guard<std::mutex> lk(g_ch_mu);  // the publisher reads rules and desc under it
    std::swap(r->rules, fresh);
    if (!r->desc) std::swap(r->desc, desc);
  }
  // After the swap fresh holds the old rule set, which no publisher can be using any more, so it
  // is freed outside the mutex.
  qexpr_free(fresh);
  bsv_value_exit(desc);
  return rc;
}

int bsv_reader_read(bsv_reader *r, void *buf, int size) {
  return r ? rbuf_read_records(r->ring, buf, size) : -1;
}

int bsv_reader_stats(bsv_reader *r, bsv_reader_stat *out) {
  rbuf_stats st;
  if (!r || !out || rbuf_get_stats(r->ring, &st) < 0) return -1;
  out->write_bytes = st.write_bytes;
  out->write_count = st.write_count;
  out->read_bytes = st.read_bytes;
  out->read_calls = st.read_calls;
  out->drop_bytes = st.drop_bytes;
  out->drop_count = st.drop_count;
  return 0;
}

// Returns 1 to drop the record and 0 to keep it. Without a descriptor or rules, or on any engine
// result other than 1, the record is kept.
int bsv_filter_drop(const bsv_value *desc, const void *rec, int len, qexpr_ctx *rules) {
  if (!desc || !rules) return 0;
  std::pair<const bsv_value *, std::pair<const void *, int>> a{desc, {rec, len}};
  return qexpr_filter_drop(rules, reader_var, &a) == 1;
}

int bsv_publish(bsv_channel *ch, const void *rec, int len) {
  if (!ch || g_readers_total.load() == 0) return 0;
  std::lock_guard<std::mutex> lk(g_ch_mu);
  int seen = 0;
  // Stops as soon as all used readers were seen, so one reader in the first slot costs one step.
  // With used at 0 the array is not touched, which matters while readers is still null.
  for (int i = 0; i < ch->slots && seen < ch->used; i++) {
    bsv_reader *r = ch->readers[i];
    if (!r) continue;
    seen++;
    if (r->state != 1) continue;
    // Filtering happens before the write, so dropped records take no space in this reader's ring.
    if (r->rules && bsv_filter_drop(r->desc, rec, len, r->rules)) continue;
    rbuf_write(r->ring, rec, len);
  }
  return 0;
}

// Frees the readers as well as the arrays, so a bsv_reader pointer still held by a caller is dead
// after this and must not be closed.
void bsv_channels_exit(void) {
  std::lock_guard<std::mutex> lk(g_ch_mu);
  for (bsv_channel *&c : g_channels) {
    if (!c) continue;
    for (int i = 0; i < c->slots; i++)
      if (c->readers[i]) {
        free_reader(c->readers[i]);
        c->readers[i] = nullptr;
      }
    // Subtracted per channel, before used is cleared, to keep the total equal to the sum of the
    // counts.
    g_readers_total -= c->used;
    c->used = 0;
    os_free(c->readers);
    c->readers = nullptr;
    c = nullptr;
  }
}

bsv_log_reader *bsv_open_log(void) {
  char err[BSV_ERR_SIZE];
  bsv_reader *r = bsv_reader_open("log", err);
  if (!r) {
    BSV_LOG(LOG2_ERR, "bsv_open(log), error: %s\n", err);
    return nullptr;
  }
  auto *h = static_cast<bsv_log_reader *>(os_zalloc(sizeof(bsv_log_reader)));
  // The log reader gets a descriptor of its own for unpacking, apart from r->desc, which the
  // publisher uses for filtering under the mutex.
  if (!h || !(h->desc = bsv_value_init(r->channel->desc, r->channel->endian))) {
    BSV_LOG(LOG2_ERR, "bsv_value_init(log) [%s], failed\n", r->channel->desc);
    os_free(h);
    bsv_reader_close(r);
    return nullptr;
  }
  h->r = r;
  bsv_reader_start(r);
  return h;
}

void bsv_close_log(bsv_log_reader *h) {
  if (!h) return;
  bsv_reader_close(h->r);
  bsv_value_exit(h->desc);
  os_free(h);
}

// Hands out one record per call from a batch copied out of the ring, and refills the batch only
// when it is used up. The pointer stored in rec points into h->batch, so it is valid only until a
// later call refills it or the log reader is closed.
int bsv_read_raw_log(bsv_log_reader *h, const unsigned char **rec) {
  chk_assert(h != NULL, -1);
  if (h->batch_off >= h->batch_len) {
    // A batch must hold at least one whole slot of the ring.
    int n = rbuf_read_records(h->r->ring, h->batch, sizeof h->batch);
    if (n <= 0) return n;
    h->batch_len = n;
    h->batch_off = 0;
  }
  // The iterator is rebuilt on each call and resumes at batch_off, which is moved on below once a
  // record was found.
  rbuf_iter it = {h->batch, h->batch_len, h->batch_off, h->r->ring->bs_byte};
  int len = 0;
  const void *p = rbuf_iter_next(&it, &len);
  if (!p) {
    // Gives up the rest of an unreadable batch, so the next call reads a new one instead of
    // failing at the same place again.
    h->batch_off = h->batch_len;
    return -1;
  }
  chk_assert(len != 0, -1);
  h->batch_off = it.off;
  if (rec) *rec = static_cast<const unsigned char *>(p);
  return len;
}

int bsv_read_log(bsv_log_reader *h, int *level, char *text, int size) {
  chk_assert(h != NULL, -1);
  chk_assert(level != NULL, -1);
  if (!text || size <= 0) return -1;
  const unsigned char *rec = nullptr;
  int n = bsv_read_raw_log(h, &rec);
  // A result of 0 or less is passed on with level and text unwritten.
  if (n <= 0) return n;
  bsv_log_fields f;
  if (bsv_log_unpack(rec, n, h->desc, &f) < 0) return -1;
  *level = f.level;
  time_t t = (time_t)f.sec;
  struct tm tm;
  localtime_r(&t, &tm);
  int w = snprintf(text, (size_t)size, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %u --- [%s] %s %s(): %s",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   (int)(f.usec / 1000), log_prefix_2_str(f.level), f.pid, f.tid_name, f.tag, f.func, f.msg);
  if (w < 0) return -1;
  // snprintf returns the full length even when it cuts the text: with size 100 and a line of 150
  // characters the result is 99, the length really stored.
  return w < size ? w : size - 1;
}

char *bsv_log_stats_str(bsv_log_reader *h) {
  rbuf_stats st;
  if (!h || rbuf_get_stats(h->r->ring, &st) < 0) return nullptr;
  // Large enough: six numbers of up to 20 characters with their labels stay below 200 bytes.
  char b[512];
  snprintf(b, sizeof b,
           "write_byte=%lli\nread_byte=%lli\ndrop_byte=%lli\nwrite_count=%lli\nread_count=%lli\ndrop_count=%lli\n",
           (long long)st.write_bytes, (long long)st.read_bytes, (long long)st.drop_bytes, (long long)st.write_count,
           (long long)st.read_calls, (long long)st.drop_count);
  // A heap copy that the caller owns. Its read_count line shows the number of read calls, not of
  // records.
  return os_strdup(b);
}

int bsv_stub_zero(void) { return 0; }

int bsv_set_net_hook(bsv_hook_fn hook, void *user) {
  // user is stored before fn, so a sink that sees a newly installed hook also finds its argument
  // in place.
  g_net.user.store(user);
  g_net.fn.store(hook);
  return 0;
}

int bsv_set_file_hook(bsv_hook_fn hook, void *user) {
  g_file.user.store(user);
  g_file.fn.store(hook);
  return 0;
}


void bsv_log_sink(int flags, const char *tag, const char *file, int line, const char *func, const char *msg) {
  // The bsv and network code log too: they must not feed themselves.
  if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
  bsv_reg_log();
  // Shortens the path to the part below the source root; the -1 leaves out the terminator, which
  // would never match inside a longer path.
  if (file && strncmp(file, kDevPrefix, sizeof kDevPrefix - 1) == 0) file += sizeof kDevPrefix - 1;
  unsigned char rec[BSV_LOG_MAX];
  // Only the low 8 bits of flags go into the record as its level; the hooks get the full flags.
  int len = bsv_log_pack(rec, flags & 0xff, tag, file ? file : "", line, func ? func : "", msg ? msg : "");
  if (len < 0) return;
  // The network hook gets the record wrapped in a session packet, and only for messages with a bit
  // of 0xc00 set. The file hook below gets each packed record as it is. Both buffers are on this
  // stack, so a hook has to copy what it wants to keep.
  if (bsv_hook_fn h = g_net.fn.load(); h && (flags & 0xc00)) {
    unsigned char pkt[BSV_NET_MAX];
    int n = bsv_net_pack_session(pkt, BSV_TYPE_LOG, rec, len);
    if (n > 0) h(flags, pkt, n, g_net.user.load());
  }
  if (bsv_hook_fn h = g_file.fn.load()) h(flags, rec, len, g_file.user.load());
  bsv_publish(&g_log_channel, rec, len);
}
