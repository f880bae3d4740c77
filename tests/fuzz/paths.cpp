// Fuzz target: the path editors, full paths, dot folding and the wildcard
// matcher (the first line of the input is the pattern, the rest the text).
#include <cstdint>
#include <cstring>
#include <string>

#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "liblog/log2.h"

// Turns each input into one C text and hands it to the path editors, resolvers, quoting and glob
// matchers in turn, with output limits set by the input's first byte so that both truncated and
// full results are reached.
static int quiet(int, const char *, const char *, int, const char *, int, const char *, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log2_set_hook(nullptr, &quiet);
    return true;
  }();
  (void)init;
  std::string s(reinterpret_cast<const char *>(data), size);
  s = s.c_str();
  // Yields 1 to 64: a first byte of 65 gives 65 % 64 + 1 = 2. Empty input gives 1 without reading
  // data.
  size_t cut = size ? data[0] % 64 + 1 : 1;
  char buf[4096], out[4096];
  path_clean_copy(s.c_str(), buf, cut);
  path_drive_to_unix_copy(s.c_str(), buf, cut);
  // The length is measured only after success, when out must hold a terminated text.
  if (path_resolve_dots(out, cut + 2, s.c_str()) && strlen(out) >= cut + 2) __builtin_trap();
  path_get_full(s.c_str(), "/base", out, cut + 2);
  path_get_full_unix(s.c_str(), NULL, out, sizeof out);
  path_join(out, cut, "/d", s.c_str());
  path_build_unescape_name(out, cut + 4, "/d", s.c_str());
  path_quote_buf(s.c_str(), out, cut + 2);
  path_is_absolute(s.c_str());
  path_is_root_only(s.c_str());
  std::string pat = s, text;
  size_t nl = s.find('\n');
  if (nl != std::string::npos) {
    pat = s.substr(0, nl);
    text = s.substr(nl + 1);
  }
  pl_glob_match(pat.c_str(), text.c_str(), false, false);
  pl_glob_list_imatch(text.c_str(), pat.c_str());
  return 0;
}
