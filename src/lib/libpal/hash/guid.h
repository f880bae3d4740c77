// GUIDs: 16 bytes from the kernel's random source, and their text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PL_GUID_MAX_STR 40

// length must be 16. Returns 0, or -1 when the kernel gave no random bytes.
int guid_get_buf(void *buffer, size_t length);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the little-endian words; length
// must be at least PL_GUID_MAX_STR. Returns buffer.
char *guid_fmt_str(const void *guid, char *buffer, size_t length);
// A new GUID as text; returns buffer.
char *guid_get_str(char *buffer, size_t length);
