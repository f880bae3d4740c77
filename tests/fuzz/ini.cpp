// Fuzz target: the INI parser over text and over a file, the accessors, and
// a save that must read back the same values.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/libpal.h"
#include "libpal/string/str_vector.h"
#include "support/tmp_dir.h"

static int quiet(int, const char *, const char *, int, const char *, int, const char *, va_list) { return 0; }

using dict_t = std::map<std::string, std::map<std::string, std::string>>;

static dict_t dump(conf_handle *c) {
  dict_t d;
  str_vector *secs = conf_get_sections(c);
  for (uint32_t i = 0; secs && i < secs->top; i++) {
    str_vector *keys = conf_get_keys(c, secs->items[i]);
    for (uint32_t j = 0; keys && j < keys->top; j++)
      d[secs->items[i]][keys->items[j]] = conf_get_str(c, secs->items[i], keys->items[j], "?");
    str_vector_free(keys);
  }
  str_vector_free(secs);
  str_vector *top = conf_get_keys(c, "");
  for (uint32_t j = 0; top && j < top->top; j++) d[""][top->items[j]] = conf_get_str(c, "", top->items[j], "?");
  str_vector_free(top);
  return d;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    log2_set_hook(nullptr, &quiet);
    // The platform's fatal-signal handler would hide crashes from the fuzzer.
    const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction old[5];
    for (int i = 0; i < 5; i++) sigaction(sigs[i], nullptr, &old[i]);
    pl_init();
    for (int i = 0; i < 5; i++) sigaction(sigs[i], &old[i], nullptr);
    return qxtest::test_tmpdir() + "/f.ini";
  }();
  std::string s(reinterpret_cast<const char *>(data), size);
  std::string text = s.c_str();
  conf_handle *c = conf_load_str(text.c_str(), 0);
  if (!c) return 0;
  dict_t d = dump(c);
  conf_get_int_path(c, "a:b", 0);
  str_vector_free(conf_get_list(c, "l"));
  conf_close(c);

  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  c = conf_load(path.c_str());
  // A file holding NUL bytes may read differently from its C text.
  if (!c) return 0;
  bool same_text = text.size() == size;
  if (same_text && dump(c) != d) abort();
  int saved = conf_save(c);
  conf_close(c);
  if (saved == 0) {
    c = conf_load(path.c_str());
    if (!c) abort();
    if (same_text && dump(c) != d) abort();
    conf_close(c);
  }
  return 0;
}
