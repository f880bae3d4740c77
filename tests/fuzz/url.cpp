// Fuzz target: the URL parser, the display forms, the query getters and
// setters, and the percent, Base64, C-escape and UTF decoders.
#include <cstdint>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_utf.h"
#include "libpal/string/url.h"

static int quiet(int, const char *, const char *, int, const char *, int, const char *, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = [] {
    log2_set_hook(nullptr, &quiet);
    return true;
  }();
  (void)init;
  std::string s(reinterpret_cast<const char *>(data), size);
  s = s.c_str();  // up to the first NUL, as every caller hands a C text
  str_url u;
  static char buf[URL_TEXT_SIZE], out[URL_TEXT_SIZE], t[URL_TEXT_SIZE];
  uint32_t bsize = size ? 1 + data[0] * 32 : URL_TEXT_SIZE;
  if (bsize > URL_TEXT_SIZE) bsize = URL_TEXT_SIZE;
  if (url_parser(&u, buf, bsize, s.c_str()) == 0) url_fmt(&u, out);
  url_safe_fmt(s.c_str(), out);
  url_safe_hide_fmt(s.c_str(), out);
  url_get_type(s.c_str());
  url_get_query(s.c_str(), "key", "", out, sizeof out);
  url_get_query_int(s.c_str(), "sector_size", 0);
  str_map_free(url_get_query_map(s.c_str()));
  strncpy(t, s.c_str(), sizeof t - 1);
  t[sizeof t - 1] = 0;
  url_set_query(t, "key", "v&w", 1, 1 + size % 4);
  url_add_path(t, "/p");
  str_unescape_url_args(s.c_str(), out, sizeof out);
  str_unescape_uri(s.c_str(), out, sizeof out);
  str_base64_decode(s.c_str(), out, size % 64 + 1);
  size_t len = 0;
  str_unescape_cstr_buf(s.c_str(), out, size % 128 + 1, &len);
  // The UTF converter takes counted input, NULs and odd lengths included.
  for (int from : {STR_UTF8, STR_UTF16LE}) {
    const char *in = reinterpret_cast<const char *>(data);
    size_t left = size;
    char *o = out;
    size_t oleft = size % 2 ? sizeof out : size;
    str_utf_convert(from, from == STR_UTF8 ? STR_UTF16LE : STR_UTF8, &in, &left, &o, &oleft);
  }
  return 0;
}
