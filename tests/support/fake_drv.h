// A recording, fault-injecting block driver for tests. Names of the form
// "fake://<name>[?options]" reach it (and "fakesd://<name>", the same disks
// under a driver typed as the remote one) (a non-local URL class); each name is one
// in-memory disk whose behaviour the test programs before opening it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/block.h"

namespace qxtest {

struct fake_range {
  int64_t off;
  int64_t len;
  int code;  // verr_t left in the device's error record
};

struct fake_disk {
  std::vector<uint8_t> data;   // content; its size is the device size unless size is set
  int64_t size = -1;           // fixed size (-1: data.size())
  int32_t sector_size = 512;   // what the driver reports (0: none)
  int32_t kind = 5;            // dev_info kind: 2 growable file, 5 disk, 6 memory-like
  bool growable = false;       // writes past the end grow the data
  bool drv_pos = false;        // driver keeps the position (offset -1 allowed)
  std::vector<fake_range> read_errors;
  std::vector<fake_range> write_errors;
  int64_t fail_after = -1;     // after this many bytes moved, fail until reopened
  int fail_code = VERR_DEVICE_IO_ERROR;
  int64_t zero_read_at = -1;   // a read at this offset gives 0 bytes and leaves zero_read_code
  int zero_read_code = VERR_DEVICE_IO_ERROR;
  int64_t short_read = 0;      // when > 0, reads return at most this many bytes
  int open_fail_code = 0;      // when non-zero, opens fail with it
  int open_fail_count = 0;     // ... this many times (then succeed)
  int32_t pack_cap = 0;
  int close_code = 0;          // when non-zero, close fails with it
  std::function<void(int64_t)> on_read;  // called with the offset of every read
  int64_t hash_algo = -1;      // when >= 0, the answer to BLOCK_GET_HASH_ALGO (remote-typed disks)
  // What happened.
  int opens = 0;
  int closes = 0;
  int64_t moved = 0;           // bytes moved since the last open
  std::vector<std::string> calls;  // "open", "read <off> <len>", "write <off> <len>", "ioctl <code>", "close", in order
  std::string last_url;        // the name the driver's open received
  std::vector<int> ioctls;         // the control codes alone
};

// Registers the driver with the block layer (once) and clears all disks.
void fake_drv_install();
// The disk behind "fake://<name>"; made on first use.
fake_disk &fake_disk_get(const std::string &name);
void fake_disk_reset();
std::mutex &fake_lock();

}  // namespace qxtest
