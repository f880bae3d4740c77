// Error codes and error records. A function returns 0 (or a count) on success
// and -1 or a negative verr_t on failure, and fills the errp_t its caller gave.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "libpal/env/malloc.h"  // PL_PRINTF

typedef int verr_t;

// Codes passed by name; the full set with texts is the table in verrmsg.cpp.
#define VERR_SUCCESS 0
#define VERR_GENERAL_FAILURE (-1)
#define VERR_INVALID_PARAMETER (-2)
#define VERR_INVALID_MAGIC (-3)
#define VERR_INVALID_HANDLE (-4)
#define VERR_INVALID_POINTER (-6)
#define VERR_MEMORY_ALLOCATION_FAILED (-8)
#define VERR_ALREADY_LOADED (-9)
#define VERR_PERMISSION_DENIED (-10)
#define VERR_VERSION_MISMATCH (-11)
#define VERR_NOT_IMPLEMENTED (-12)
#define VERR_INVALID_FLAGS (-13)
#define VERR_CANCELLED (-14)
#define VERR_NOT_EQUAL (-18)
#define VERR_WRONG_ORDER (-22)
#define VERR_ALREADY_INITIALIZED (-28)
#define VERR_INVALID_FUNCTION (-36)
#define VERR_NOT_SUPPORTED (-37)
#define VERR_ACCESS_DENIED (-38)
#define VERR_INTERRUPTED (-39)
#define VERR_TIMEOUT (-40)
#define VERR_BUFFER_OVERFLOW (-41)
#define VERR_TOO_MUCH_DATA (-42)
#define VERR_PROCESS_NOT_FOUND (-50)
#define VERR_TRY_AGAIN (-52)
#define VERR_PARSE_ERROR (-53)
#define VERR_OUT_OF_RANGE (-54)
#define VERR_NUMBER_TOO_BIG (-55)
#define VERR_NO_DIGITS (-56)
#define VERR_NEGATIVE_UNSIGNED (-57)
#define VERR_NO_TRANSLATION (-58)
#define VERR_INVALID_UTF8_ENCODING (-61)
#define VERR_INVALID_UTF16_ENCODING (-62)
#define VERR_NO_STR_MEMORY (-64)
#define VERR_OPERATION_CANCELLED (-70)
#define VERR_TRAILING_CHARS (-76)
#define VERR_TRAILING_SPACES (-77)
#define VERR_NOT_FOUND (-78)
#define VERR_INVALID_STATE (-79)
#define VERR_OUT_OF_RESOURCES (-80)
#define VERR_END_OF_STRING (-83)
#define VERR_INVALID_BASE64_ENCODING (-87)
#define VERR_CALLBACK_RETURN (-88)
#define VERR_AUTHENTICATION_FAILURE (-89)
#define VERR_NOT_POWER_OF_TWO (-90)
#define VERR_NO_CHANGE (-95)
#define VERR_UNSUPPORTED_ALIGNMENT (-97)
#define VERR_DUPLICATE (-98)
#define VERR_MISSING (-99)
#define VERR_FILE_IO_ERROR (-100)
#define VERR_OPEN_FAILED (-101)
#define VERR_FILE_NOT_FOUND (-102)
#define VERR_PATH_NOT_FOUND (-103)
#define VERR_INVALID_NAME (-104)
#define VERR_ALREADY_EXISTS (-105)
#define VERR_TOO_MANY_OPEN_FILES (-106)
#define VERR_SEEK (-107)
#define VERR_NEGATIVE_SEEK (-108)
#define VERR_SEEK_ON_DEVICE (-109)
#define VERR_END_OF_FILE (-110)
#define VERR_READ_ERROR (-111)
#define VERR_WRITE_ERROR (-112)
#define VERR_WRITE_PROTECT (-113)
#define VERR_SHARING_VIOLATION (-114)
#define VERR_FILE_LOCK_FAILED (-115)
#define VERR_CANT_CREATE (-117)
#define VERR_FILENAME_TOO_LONG (-120)
#define VERR_MEDIA_NOT_PRESENT (-121)
#define VERR_MEDIA_NOT_RECOGNIZED (-122)
#define VERR_DIR_NOT_EMPTY (-125)
#define VERR_NOT_A_DIRECTORY (-126)
#define VERR_IS_A_DIRECTORY (-127)
#define VERR_FILE_TOO_BIG (-128)
#define VERR_RESOURCE_BUSY (-138)
#define VERR_NOT_A_FILE (-139)
#define VERR_IS_A_FILE (-140)
#define VERR_PATH_ZERO_LENGTH (-145)
#define VERR_INVALID_FILE_HEAD (-147)
#define VERR_INVALID_FILE_BODY (-148)
#define VERR_FILE_READ_ONLY (-149)
#define VERR_DISK_IO_ERROR (-150)
#define VERR_DISK_IS_FULL (-152)
#define VERR_TOO_MANY_SYMLINKS (-156)
#define VERR_INTERNAL_ERROR (-225)
#define VERR_DEVICE_IO_ERROR (-250)
#define VERR_DEVICE_IO_BAD_UNIT (-251)
#define VERR_DEVICE_NOT_READY (-252)
#define VERR_DEVICE_IO_BAD_COMMAND (-253)
#define VERR_DEVICE_IO_CRC_ERROR (-254)
#define VERR_DEVICE_IO_BAD_LENGTH (-255)
#define VERR_DEVICE_IO_SECTOR_NOT_FOUND (-256)
#define VERR_DEVICE_IO_GENERAL_FAILURE (-257)
#define VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS (-258)
#define VERR_BROKEN_PIPE (-301)
#define VERR_NO_DATA (-304)
#define VERR_DEADLOCK (-365)
#define VERR_NET_IO_ERROR (-400)
#define VERR_NET_HOST_NOT_FOUND (-402)
#define VERR_NET_IN_PROGRESS (-436)
#define VERR_NET_ALREADY_IN_PROGRESS (-437)
#define VERR_NET_NOT_SOCKET (-438)
#define VERR_NET_MSG_SIZE (-440)
#define VERR_NET_PROTOCOL_NOT_SUPPORTED (-443)
#define VERR_NET_OPERATION_NOT_SUPPORTED (-445)
#define VERR_NET_ADDRESS_IN_USE (-448)
#define VERR_NET_DOWN (-450)
#define VERR_NET_UNREACHABLE (-451)
#define VERR_NET_CONNECTION_ABORTED (-453)
#define VERR_NET_CONNECTION_RESET_BY_PEER (-454)
#define VERR_NET_NOT_CONNECTED (-457)
#define VERR_NET_SHUTDOWN (-458)
#define VERR_NET_CONNECTION_REFUSED (-461)
#define VERR_NET_HOST_DOWN (-464)
#define VERR_NET_HOST_UNREACHABLE (-465)
#define VERR_NET_PROTOCOL_ERROR (-466)
#define VERR_INVALID_EXE_SIGNATURE (-600)
#define VERR_BAD_EXE_FORMAT (-608)
#define VERR_SYMBOL_NOT_FOUND (-609)
#define VERR_MODULE_NOT_FOUND (-610)
#define VERR_PRIVILEGE_NOT_HELD (-901)

#define ERRP_MSG_SIZE 4096

// The error record, owned by the caller. file and func are static texts of
// the failing place (not copied); an empty msg means the code's table text.
typedef struct errp_t {
  const char *file;
  const char *func;
  int line;
  verr_t code;
  char msg[ERRP_MSG_SIZE];
} errp_t;

// Text of a code; "Invalid error code" (logged at dbg) when not in the table.
const char *verr2str(verr_t code);
// Number of rows of the table (without its end row) and row i of it.
int verr_table_count(void);
int verr_table_row(int i, verr_t *code, const char **message);

// A NULL errp is ignored; a NULL fmt leaves msg empty; msg is cut at 4095 chars.
void errp_set(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *fmt, ...)
    PL_PRINTF(6, 7);
void errp_vset(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *fmt,
               va_list args);
// As errp_set, then " " (unless msg already ends with one) and suffix.
void errp_set_suffix(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *suffix,
                     const char *fmt, ...) PL_PRINTF(7, 8);
// Put the formatted context before errp's text (errp_str), so the inner cause
// stays readable; code and place stay the inner's. The result is cut as msg;
// the arguments must not point into errp's own message.
void errp_prefix(errp_t *errp, const char *fmt, ...) PL_PRINTF(2, 3);
// msg when not empty, else the code's table text.
const char *errp_str(const errp_t *errp);
void errp_copy(errp_t *dst, const errp_t *src);

// Fill errp with the place of the call: the one way to set an error. Helpers
// that report for their caller pass the caller's place to errp_set.
#define ERRP_SET(errp, code, ...) errp_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define ERRP_SET_SUFFIX(errp, code, suffix, ...) \
  errp_set_suffix((errp), __FILE__, __LINE__, __func__, (code), (suffix), __VA_ARGS__)
