// bsv records in pcap captures.
#include "libbsvf/pcap.h"

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2.h"
#include "liblog/logbsv.h"
#include "libpal/env/malloc.h"

// Writes bsv records as packets into a pcap capture file and plugs that writer into the logger. A
// handle ties together a value description of the record type, a dead pcap handle carrying the
// link type, and a dumper on the file; writing takes the time stamp from the record through the
// description and dumps the rest as packet data. The logger reaches the same functions through a
// table of untyped adapters, which bsvf_log_attach installs.
#define BSVF_LOG(level, ...) log2_printf(NULL, (level), "bsvf", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Types 1 to 15 map onto link types by a fixed offset: 1 gives 147, 15 gives 161.
int bsvf_type_2_dlt(int type) {
  if (type < 1 || type > 15) {
    BSVF_LOG(LOG2_ERR, "type=%d error\n", type);
    return -1;
  }
  return type + 146;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type) {
  int dlt = bsvf_type_2_dlt(type);
  if (dlt < 0 || !path) return nullptr;
  // Zeroed so that a failure part way can go through bsvf_pcap_close, which tests d before closing
  // the dumper.
  auto *c = static_cast<bsvf_pcap *>(os_zalloc(sizeof(bsvf_pcap)));
  if (!c) return nullptr;
  if (!(c->desc = bsv_type_open_value(type))) {
    BSVF_LOG(LOG2_DBG, "bsv_value_init_form_type failed.\n");
  } else if (!(c->p = pcap_open_dead(dlt, 65536, bsv_type_get_os_endian(type)))) {
    BSVF_LOG(LOG2_DBG, "pcap_open_dead failed.\n");
  } else if (!(c->d = append ? pcap_dump_open_append(c->p, path) : pcap_dump_open(c->p, path))) {
    BSVF_LOG(LOG2_DBG, "pcap_dump_open failed.\n");
  } else {
    return c;
  }
  bsvf_pcap_close(c);
  return nullptr;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type) { return bsvf_pcap_create_imp(path, 0, type); }
bsvf_pcap *bsvf_pcap_append(const char *path, int type) { return bsvf_pcap_create_imp(path, 1, type); }

int bsvf_pcap_write(bsvf_pcap *c, const void *rec, int len) {
  if (!c || !rec) return -1;
  // At least one byte must remain after the 12 that are cut off; this also keeps len - 12 from
  // wrapping when made unsigned.
  if (len <= 12) {
    BSVF_LOG(LOG2_ERR, "expr[%s]: chk_assert failed\n", "len > 12");
    return -1;
  }
  pcap_pkthdr_s h;
  // The time fields are found by name in the type's description and read from the whole record,
  // before its head is skipped.
  int isec = bsv_value_find(c->desc, "sec"), iusec = bsv_value_find(c->desc, "usec");
  h.sec = (uint32_t)bsv_value_get_u64(c->desc, rec, len, isec);
  h.usec = (uint32_t)bsv_value_get_u64(c->desc, rec, len, iusec);
  // A 60-byte record becomes a 48-byte packet, captured in full, so both lengths are equal.
  h.caplen = h.len = (uint32_t)(len - 12);
  return pcap_dump(c->d, &h, static_cast<const unsigned char *>(rec) + 12);
}

int bsvf_pcap_set_fsize(bsvf_pcap *c, int64_t max_size) { return c ? pcap_dump_set_fsize(c->d, max_size) : -1; }
int bsvf_pcap_flush(bsvf_pcap *c) { return c ? pcap_dump_flush(c->d) : -1; }
int bsvf_pcap_reset(bsvf_pcap *c) { return c ? pcap_dump_reset(c->d) : -1; }
int bsvf_pcap_start_pipe(bsvf_pcap *c) { return c ? pcap_dump_start_pipe(c->d) : -1; }

int bsvf_pcap_close(bsvf_pcap *c) {
  if (!c) return -1;
  if (c->d) pcap_dump_close(c->d);
  pcap_close(c->p);
  bsv_value_exit(c->desc);
  os_free(c);
  return 0;
}

namespace {

// Captures opened by the logger use type 1, hence link type 147.
void *br_create(const char *path, int append) { return bsvf_pcap_create_imp(path, append, 1); }
int br_write(void *c, const void *rec, int len) { return bsvf_pcap_write(static_cast<bsvf_pcap *>(c), rec, len); }
int br_fsize(void *c, int64_t m) { return bsvf_pcap_set_fsize(static_cast<bsvf_pcap *>(c), m); }
int br_flush(void *c) { return bsvf_pcap_flush(static_cast<bsvf_pcap *>(c)); }
void br_close(void *c) { bsvf_pcap_close(static_cast<bsvf_pcap *>(c)); }

const log_bsv_bridge kBridge = {bsv_set_net_hook, bsv_set_file_hook, bsv_net_set_cipher, br_create,
                                br_write,         br_fsize,          br_flush,           br_close,
                                bsv_channels_exit};

}  // namespace

int bsvf_log_attach(void) {
  // The table has static storage, so the pointer stays valid for the whole run.
  log_set_bsv_bridge(&kBridge);
  log2_set_bsv_sink(bsv_log_sink);
  return 0;
}
