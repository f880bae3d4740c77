// Clamp for integer settings.
#include "libpal/utils/var_chk.h"

#include "liblog/log2.h"

extern "C" {

int var_int_check(int value, const char *name, int min, int max, int fix) {
  if (value < min) {
    if (name)
      log2_printf(NULL, LOG2_WARN, "pal", __FILE__, __LINE__, __func__, "[%s]=%d < min=%d fix=%d", name, value, min,
                  fix);
    return fix;
  }
  // A max of 0 means no upper limit: min=-5, max=0 lets 7 through. fix is returned as given,
  // without being checked against the range itself.
  if (max != 0 && value > max) {
    if (name)
      log2_printf(NULL, LOG2_WARN, "pal", __FILE__, __LINE__, __func__, "[%s]=%d > max=%d fix=%d", name, value, max,
                  fix);
    return fix;
  }
  return value;
}

}  // extern "C"
