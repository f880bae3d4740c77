// Fuzz target: the strict number parsers, the size parser, versions and
// number literals. (The regex helpers are left out: the C library's regcomp
// itself needs gigabytes for patterns such as "a+++...+".)
#include <cstdint>
#include <cstring>
#include <string>

#include "libpal/string/str_num.h"
#include "liblog/log2.h"

static int quiet(int, const char *, const char *, int, const char *, int, const char *, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log2_set_hook(nullptr, &quiet);
    return true;
  }();
  (void)init;
  std::string s(reinterpret_cast<const char *>(data), size);
  s = s.c_str();
  const char *t = s.c_str();
  str_atoi(t);
  str_atoll(t);
  str_ato64u(t);
  str_ato32u(t);
  str_ato16u(t);
  str_ato8u(t);
  str_ato64x(t);
  str_ato32x(t);
  str_ato16x(t);
  str_ato8x(t);
  uint64_t v;
  int rc = str_atosize_chk(t, &v);
  if (rc == 0 && v != str_atosize(t)) __builtin_trap();
  str_version_to_u64(t);
  str_version_cmp(t, "1.2");
  for (int base : {0, 2, 8, 10, 16}) str_parse_all_number_s(t, base, true);
  str_check_class(t, 7);
  return 0;
}
