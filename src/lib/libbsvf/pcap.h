// bsv records as packets of a pcap capture (user link types 147 to 161), and
// bsvf_log_attach, which gives the logger its bsv sink and bridge so that
// "*.pcap" log files and bsv UDP streams work in a program that calls it.
#pragma once

#include <stdint.h>

#include "libbsv/value.h"
#include "libpal/mpcap/mpcap.h"

struct bsvf_pcap {
  pcap_handle *p;
  pcap_dumper *d;
  bsv_value *desc;
};

int bsvf_type_2_dlt(int type);  // -1 for a type outside 1..15
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type);
bsvf_pcap *bsvf_pcap_create(const char *path, int type);
bsvf_pcap *bsvf_pcap_append(const char *path, int type);
int bsvf_pcap_write(bsvf_pcap *c, const void *rec, int len);
int bsvf_pcap_set_fsize(bsvf_pcap *c, int64_t max_size);
int bsvf_pcap_flush(bsvf_pcap *c);
int bsvf_pcap_reset(bsvf_pcap *c);
int bsvf_pcap_start_pipe(bsvf_pcap *c);
int bsvf_pcap_close(bsvf_pcap *c);

// Installs bsv_log_sink as the logger's sink and the bsv/pcap bridge of the
// log outputs. Idempotent; 0.
int bsvf_log_attach(void);
