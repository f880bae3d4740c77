// Partition lists of a device, and the window {start, size} of one of them.
#pragma once

#include <cstdint>

struct libpart_entry {
  uint64_t start_sector;  // in units of the device's sector size
  uint64_t nsectors;
  char name[256];
};

enum libpart_kind : int {
  LIBPART_VOLUME = 0,
  LIBPART_MBR = 1,
  LIBPART_GPT = 2,
  LIBPART_APPLE = 3,
  LIBPART_AMIGA = 4,
  LIBPART_DVH = 5,
};

struct libpart_list {
  libpart_entry **entries;
  int count;
  uint64_t size;
  uint32_t sector_bytes;
  int kind;
  const char *kind_name;
  char info[128];
};

struct libpart_window {
  int64_t start;
  int64_t size;
};

// 0, -1 (no device or no readable table), -2 (a device read failed); errtext
// is 4096 bytes.
int libpart_get(const char *path, libpart_list *list, char *errtext);
int libpart_get_vol(const char *path, int vol_idx, libpart_window *win, char *errtext);
void libpart_free(libpart_list *list);
const char *libpart_kind_name(int kind);
const char *mbr_type_name(uint8_t type);
// Installs libpart_get_vol as the block layer's reader of "vol_idx".
void libpart_register(void);
