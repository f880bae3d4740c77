// A small writer of classic pcap files (format 2.4).
#pragma once

#include <stdint.h>
#include <stdio.h>

#define PCAP_MAGIC 0xa1b2c3d4u
#define PCAP_HEAD_SIZE 24
#define PCAP_PKT_HEAD_SIZE 16

struct pcap_handle {
  unsigned char head[PCAP_HEAD_SIZE];  // global header in the file's byte order
  int swap;                            // 1: big-endian file
};

struct pcap_pkthdr_s {
  uint32_t sec, usec, caplen, len;
};

struct pcap_dumper {
  pcap_handle *p;
  int kind;  // 0 file; 2 and 3 belong to a pipe form not made here
  FILE *f;
  uint64_t pipe_count[2];
  char *path;
};

// byte_order 1: big-endian. NULL on failure.
pcap_handle *pcap_open_dead(int linktype, int snaplen, int byte_order);
void pcap_close(pcap_handle *p);
pcap_dumper *pcap_dump_open(pcap_handle *p, const char *path);
pcap_dumper *pcap_dump_open_append(pcap_handle *p, const char *path);
int pcap_dump(pcap_dumper *d, const pcap_pkthdr_s *h, const void *data);
int pcap_dump_flush(pcap_dumper *d);
int pcap_dump_close(pcap_dumper *d);
// Keeps the file near max_size: when it is that large, the packets from the
// first packet start at or past max_size/2 stay. They are read and written to
// a temporary file that replaces the capture, so a failure leaves it as it was.
int pcap_dump_set_fsize(pcap_dumper *d, int64_t max_size);
int pcap_dump_reset(pcap_dumper *d);
int pcap_dump_start_pipe(pcap_dumper *d);
