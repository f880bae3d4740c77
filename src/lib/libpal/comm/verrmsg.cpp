// The code table and the error-record functions.
#include "libpal/comm/verrmsg.h"

#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

namespace {

// Holds the code-to-text table and the functions that fill, extend and read an error record. A
// record carries a place (file, line, function), a code and a message of fixed size, and an empty
// message means that the table text for the code speaks instead. Setting a record overwrites
// whatever it held; a caller further up may then put its own context in front, and readers fetch
// the final text. Lookups scan the table from the top and stop at the row with a null message, so
// that row has to stay last. The record functions do nothing when given a null record to write to.
struct verr_row {
  const char *message;
  int code;
};

// Row order is part of the interface: lookups take the first matching row.
const verr_row g_verr_table[] = {
    // General codes
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flags was given.", -13},
    {"The request was aborted.", -14},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.", -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).", -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is enabled.", -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference.", -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    // File and path codes
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in progress.", -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.", -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    {"A path does not start with a root specification.", -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent.", -146},
    {"Invalid file head data.", -147},
    {"Invalid file baby data.", -148},
    {"The specified file is read only.", -149},
    // Disk codes
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    // Search and internal codes
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    {"Internal error - this should never happen.", -225},
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    // Device codes
    {"Device i/o error.", -250},
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},
    // Pipe codes
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    // Semaphore and lock codes
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already.", -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    // Network codes
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    // Executable and module codes
    {"Invalid executable signature.", -600},
    {"Bad executable or dir.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    // Privilege codes
    {"This indicates that the process does not have sufficient privileges to perform the operation.", -901},
    {"An account is restricted in a certain way.", -902},
    {nullptr, 0},
};

// The subtraction leaves out the terminating row, so the count covers real entries only and row
// indexes run from 0 to kVerrRows - 1. It follows the table by itself when rows are added. The
// cast to int matches the signed index of verr_table_row and keeps its range check free of
// mixed-sign comparison.
constexpr int kVerrRows = static_cast<int>(sizeof g_verr_table / sizeof g_verr_table[0]) - 1;

}  // namespace

int verr_table_count(void) { return kVerrRows; }

// Gives access to the table by position, for walking it with verr_table_count as the limit. Either
// output may be null when the caller wants just the other one. An index outside the table returns
// -1 and leaves both outputs as they were. The message handed out is a string literal, so it stays
// valid for the life of the process and must not be freed.
int verr_table_row(int i, verr_t *code, const char **message) {
  if (i < 0 || i >= kVerrRows) return -1;
  if (code) *code = g_verr_table[i].code;
  if (message) *message = g_verr_table[i].message;
  return 0;
}

// Finds the text by a linear scan, so an unknown code costs a pass over the whole table plus a
// debug line. The result is never null, which lets errp_str and errp_prefix use it without a
// check. It is static text, not a buffer to write to.
const char *verr2str(verr_t code) {
  // The loop ends on the null message, not on the code: the terminating row also carries code 0,
  // but its message is tested before the code is compared. Code 0 itself is found at the first
  // row.
  for (const verr_row *r = g_verr_table; r->message; r++)
    if (r->code == code) return r->message;
  PAL_LOG(LOG2_DBG, "Invalid errno=%d (0x%x)\n", code, code);
  return "Invalid error code";
}

// Common core of the setters: stores place and code, then formats the message into the record. The
// arguments must not point into the same record's msg, because the buffer is emptied before they
// are read and is also the target of the formatting. To add to an existing message, use
// errp_prefix instead of passing the old text back in through %s.
void errp_vset(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *fmt,
               va_list args) {
  if (!errp) return;
  errp->file = file;
  errp->func = func;
  errp->line = line;
  errp->code = code;
  // Cleared before the fmt test, so a call without a format leaves an empty message rather than
  // the one from an earlier error. errp_str then falls back to the table text of the new code.
  errp->msg[0] = 0;
  if (!fmt) return;
  va_list ap;
  // vsnprintf uses up the list it is given. Working on a copy leaves the caller's args at its
  // starting position, so the caller can still format from it again and keeps the duty to va_end
  // it. Both early returns come before this copy, so there is nothing to release on those paths.
  va_copy(ap, args);
  // vsnprintf cuts at size-1 and terminates, which is the record's rule.
  if (vsnprintf(errp->msg, sizeof errp->msg, fmt, ap) < 0) errp->msg[0] = 0;
  va_end(ap);
}

// Variadic front of errp_vset, which does the null handling: errp may be null, and a null fmt
// records the code without a message.
void errp_set(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errp_vset(errp, file, line, func, code, fmt, ap);
  va_end(ap);
}

// Formats the message as errp_set does, then appends a separating blank and the suffix. With the
// message "open failed" and the suffix "ok" the record reads "open failed ok"; a format that
// already ends in a blank gets no second one. The suffix is appended as plain text, so percent
// signs in it are not interpreted. It must not point into the record's msg, which is rewritten
// before the suffix is read.
void errp_set_suffix(errp_t *errp, const char *file, int line, const char *func, verr_t code, const char *suffix,
                     const char *fmt, ...) {
  // errp_vset has its own null test, but the strlen below reads the record directly and needs this
  // one.
  if (!errp) return;
  va_list ap;
  va_start(ap, fmt);
  errp_vset(errp, file, line, func, code, fmt, ap);
  va_end(ap);
  // Silent forms: a cut message still names the failure, an emptied one not.
  size_t len = strlen(errp->msg);
  // The length is tested first because an empty message has no last character, and len - 1 would
  // wrap around to a huge index. An empty message gets the blank too, so the suffix then starts at
  // the second character.
  if (len == 0 || errp->msg[len - 1] != ' ') str_safecat2(errp->msg, sizeof errp->msg, " ");
  if (suffix) str_safecat2(errp->msg, sizeof errp->msg, suffix);
}

// Puts formatted context in front of the message while place and code stay as they were. Repeated
// calls stack up outermost first: "b: " added after "a: " gives "b: a: ...". The arguments must
// not point into the record's msg, since the old text is moved before the second formatting pass
// reads them. When both texts do not fit, the prefix has priority and the tail of the old message
// is dropped.
void errp_prefix(errp_t *errp, const char *fmt, ...) {
  if (!errp || !fmt) return;
  // In place, without a second message buffer: opens that nest run on small
  // worker stacks.
  char *msg = errp->msg;
  const size_t size = sizeof errp->msg;
  // An empty message stands for the table text, and a prefix alone would hide it from errp_str.
  // Writing that text out first keeps it: code -102 with the prefix "cfg: " becomes "cfg: File not
  // found."
  if (!msg[0]) str_safecopy2(msg, size, verr2str(errp->code));
  va_list ap, ap2;
  va_start(ap, fmt);
  // Two passes need two lists: the first call measures and uses up ap, the second writes from ap2.
  // The copy has to be taken before the first pass.
  va_copy(ap2, ap);
  // With a null buffer and size 0 nothing is written; the result is the full length the prefix
  // would need. That length must be known before the old text can be shifted. A result of 0 or a
  // negative one skips the block and leaves the message without a prefix.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    size_t k = (size_t)n < size - 1 ? (size_t)n : size - 1;
    size_t keep = strnlen(msg, size - 1);
    // Prefix, kept text and NUL must fit in size bytes. If size were 16, a 5-character prefix
    // before the 15 characters of "File not found." would give k = 5 and keep = 15 - 5 = 10, so
    // the result is "cfg: File not f" plus the NUL. A prefix of 15 or more characters gives k = 15
    // and keep = 0, and nothing of the old text remains.
    if (keep > size - 1 - k) keep = size - 1 - k;
    // Source and target overlap whenever the kept text is longer than the prefix, so memcpy would
    // not do here.
    memmove(msg + k, msg, keep);
    // Has to come before msg[k] is saved: when nothing of the old text is kept, this NUL is the
    // very byte that is saved and put back, and it ends the string.
    msg[k + keep] = 0;
    char first = msg[k];  // vsnprintf ends the prefix with a NUL over it
    // The size k + 1 leaves room for exactly k characters and the NUL, so even a longer prefix
    // cannot run into the moved text beyond the one saved byte.
    vsnprintf(msg, k + 1, fmt, ap2);
    msg[k] = first;
  }
  // Outside the block, because ap2 was copied on every path that gets this far, including those
  // with no prefix to write.
  va_end(ap2);
}

// Gives the text to show for a record and never returns null: the message if there is one,
// otherwise the table text of the code, and for a null record the text of VERR_INVALID_PARAMETER.
// A message is returned as a pointer into the record itself, so it lasts no longer than the record
// and changes when the record is set or prefixed again. Copy it if it must outlive that.
const char *errp_str(const errp_t *errp) {
  if (!errp) return verr2str(VERR_INVALID_PARAMETER);
  return errp->msg[0] ? errp->msg : verr2str(errp->code);
}

// Copies place, code and message from one record to another. An empty source message is not
// replaced by table text here; errp_str works that out from the copied code.
void errp_copy(errp_t *dst, const errp_t *src) {
  // Copying a record onto itself would hand the string copy the same buffer as source and target,
  // so that case ends here. With a null on either side the other record stays unchanged.
  if (!dst || !src || dst == src) return;
  dst->file = src->file;
  dst->func = src->func;
  dst->line = src->line;
  dst->code = src->code;
  str_safecopy2(dst->msg, sizeof dst->msg, src->msg);
}
