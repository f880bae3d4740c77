// Typed field lists.
#include "libpal/string/str_kv2.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libpal/comm/posix/verror2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/str_safe.h"

namespace {

// Converts between separated text and typed C variables, steered by a '|' list of type names such
// as "u32|str". The scan functions share one worker that splits text and types, pairs them by
// position and stores through the pointers in the argument list; the print function runs the other
// way. Arguments are read by type name alone, so they must agree with the list in order and width.
enum Type { T_BAD, T_U64, T_X64, T_U32, T_X32, T_INT, T_STR, T_ESTR };

Type type_of(const char *t) {
  static const struct { const char *name; Type type; } names[] = {
      {"u64", T_U64}, {"x64", T_X64}, {"u32", T_U32}, {"x32", T_X32}, {"int", T_INT}, {"str", T_STR},
      {"estr", T_ESTR}, {"uint64", T_U64}, {"uint32", T_U32}};
  // Names must match exactly, case included; "uint64" and "uint32" are second names for u64 and
  // u32.
  for (const auto &n : names)
    if (strcmp(t, n.name) == 0) return n.type;
  return T_BAD;
}

}  // namespace

int str_scanf_sep_val_imp(char *text, const char *set, int in_place, int with_sizes, const char *types, va_list ap) {
  if (!text || !set || !types) return -1;
  str_vector fields, tv;
  str_vector_init(&fields, 0);
  str_vector_init(&tv, 0);
  int rc = -1;
  int nf = in_place ? str_split_inplace(text, set, &fields) : str_split(text, set, &fields);
  int nt = str_split(types, "|", &tv);
  if (nf >= 0 && nt >= 0) {
    // The shorter list decides: "1,2,3" with "u32|str" stores two values, and outputs without a
    // field stay untouched.
    int n = nf < nt ? nf : nt;
    int stored = 0;
    for (int i = 0; i < n; i++) {
      const char *tname = tv.items[i];
      char *f = fields.items[i];
      Type t = type_of(tname);
      void *outp = va_arg(ap, void *);
      // Each pointer is followed by its size as a size_t when with_sizes is set. It is read for
      // strings too, though not checked there, to keep later arguments in step.
      size_t vlen = with_sizes ? va_arg(ap, size_t) : 0;
      if (t == T_BAD || !outp) {
        TXT_ERR("invalid param [%s]", tname);
        os_verr_set_errno(VERR_INVALID_PARAMETER);
        // Outputs stored before the bad entry keep their values, and string copies among them
        // still belong to the caller.
        stored = -1;
        break;
      }
      if (with_sizes) {
        bool ok = true;
        if (t == T_U64 || t == T_X64) ok = TXT_CHK(vlen == sizeof(uint64_t));
        else if (t == T_U32 || t == T_X32) ok = TXT_CHK(vlen == sizeof(uint32_t));
        else if (t == T_INT) ok = TXT_CHK(vlen == sizeof(int));
        if (!ok) {
          stored = -1;
          break;
        }
      }
      switch (t) {
        case T_U64: *static_cast<uint64_t *>(outp) = str_ato64u(f); break;
        case T_X64: *static_cast<uint64_t *>(outp) = str_ato64x(f); break;
        case T_U32: *static_cast<uint32_t *>(outp) = str_ato32u(f); break;
        case T_X32: *static_cast<uint32_t *>(outp) = str_ato32x(f); break;
        case T_INT: *static_cast<int *>(outp) = str_atoi(f); break;
        // In place the result points into text and lives as long as it does; otherwise it is a
        // copy that the caller frees.
        case T_STR: *static_cast<char **>(outp) = in_place ? f : txt_strdup(f); break;
        case T_ESTR:
          if (in_place) {
            *static_cast<char **>(outp) = str_unescape_cstr_inplace(f, nullptr);
          } else {
            size_t len = 0;
            char *s = str_unescape_cstr_dup(f, &len);
            *static_cast<char **>(outp) = s ? s : txt_strdup("");
          }
          break;
        default: break;
      }
      stored++;
    }
    rc = stored;
  }
  // In-place fields point into text; the copy form owns its results already.
  str_vector_exit(&fields);
  str_vector_exit(&tv);
  return rc;
}

int str_scanf_sep_val(const char *text, const char *set, int with_sizes, const char *types, ...) {
  if (!text) return -1;
  char *copy = txt_strdup(text);
  if (!copy) return -1;
  va_list ap;
  va_start(ap, types);
  // The worker duplicates string fields in this mode, so they outlive the copy freed below.
  int r = str_scanf_sep_val_imp(copy, set, 0, with_sizes, types, ap);
  va_end(ap);
  txt_free(copy);
  return r;
}

int str_scanf_sep_val2(char *text, const char *set, int with_sizes, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  // text is cut up by the split and must be writable; string outputs point into it and must not be
  // freed.
  int r = str_scanf_sep_val_imp(text, set, 1, with_sizes, types, ap);
  va_end(ap);
  return r;
}

int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types, ...) {
  if (!out || size == 0 || !types) return -1;
  if (!sep) sep = "";
  out[0] = 0;
  str_vector tv;
  str_vector_init(&tv, 0);
  if (str_split(types, "|", &tv) < 0) {
    str_vector_exit(&tv);
    return -1;
  }
  va_list ap;
  va_start(ap, types);
  int count = 0;
  for (uint32_t i = 0; i < tv.top; i++) {
    switch (type_of(tv.items[i])) {
      case T_U64: strcat_printf(out, size, "%llu%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep); break;
      case T_X64: strcat_printf(out, size, "%llx%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep); break;
      case T_U32: strcat_printf(out, size, "%u%s", va_arg(ap, unsigned), sep); break;
      case T_X32: strcat_printf(out, size, "%x%s", va_arg(ap, unsigned), sep); break;
      case T_INT: strcat_printf(out, size, "%d%s", va_arg(ap, int), sep); break;
      case T_STR: strcat_printf(out, size, "%s%s", va_arg(ap, const char *), sep); break;
      // "estr" can be scanned but not printed, so it ends here like an unknown name; out keeps
      // what was appended before.
      default:
        TXT_ERR("invalid param [%s]", tv.items[i]);
        os_verr_set_errno(VERR_INVALID_PARAMETER);
        va_end(ap);
        str_vector_exit(&tv);
        return -1;
    }
    count++;
  }
  va_end(ap);
  str_vector_exit(&tv);
  size_t n = strlen(out), sl = strlen(sep);
  // Each value was followed by sep, so 7 and "ab" with ',' give "7,ab," and end as "7,ab". The
  // tail is compared first, so nothing but a real sep is cut.
  if (count && sl && n >= sl && strcmp(out + n - sl, sep) == 0) out[n - sl] = 0;
  return count;
}
