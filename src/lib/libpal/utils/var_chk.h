// Clamp for integer settings read from configuration.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// value, or fix (logged at warn when name is given) when value < min or, with
// a non-zero max, value > max.
int var_int_check(int value, const char *name, int min, int max, int fix);

#ifdef __cplusplus
}
#endif
