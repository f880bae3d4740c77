// errno to code, and the errno texts.
#include "libpal/comm/posix/verror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

// Translates errno values into verr_t codes and into readable text. The code mapping handles two
// contiguous socket ranges by arithmetic and the rest in a switch, where several errnos may share
// one code, so the way back cannot always restore the original errno. The text side has a bounded
// form that fills the caller's buffer and short forms that hand out strerror's own storage, which
// a later strerror call may overwrite.
verr_t os_verr_get(int eno) {
  // Sockets: ENOTSOCK..ESOCKTNOSUPPORT and EPFNOSUPPORT..ETOOMANYREFS run in
  // step with their code ranges.
  if (eno >= ENOTSOCK && eno <= ESOCKTNOSUPPORT) return -438 - (eno - ENOTSOCK);
  // ECONNRESET (104) lies 8 above EPFNOSUPPORT (96), so it gives -446 - 8 = -454. EOPNOTSUPP (95)
  // falls between the two ranges and is left to the switch.
  if (eno >= EPFNOSUPPORT && eno <= ETOOMANYREFS) return -446 - (eno - EPFNOSUPPORT);
  switch (eno) {
    case 0: return 0;
    case EPERM: case EACCES: return -38;
    case ENOENT: case ENODEV: return -102;
    case ESRCH: case ECHILD: return -50;
    case EINTR: case ERESTART: return -39;
    case EIO: return -250;
    case ENXIO: return -258;
    case E2BIG: case EOVERFLOW: return -42;
    case ENOEXEC: return -608;
    case EBADF: case EBADFD: return -4;
    // EWOULDBLOCK has the same value on Linux, so a second label for it would not compile.
    case EAGAIN: return -52;
    case ENOMEM: return -8;
    case EFAULT: return -6;
    case EBUSY: return -138;
    case EEXIST: return -105;
    case EXDEV: return -119;
    case ENOTDIR: return -103;
    case EISDIR: return -127;
    case EINVAL: case EDOM: case ERANGE: return -2;
    case ENFILE: case EMFILE: return -106;
    case ENOTTY: return -36;
    case ETXTBSY: return -114;
    case EFBIG: return -128;
    case ENOSPC: case EDQUOT: return -152;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case EPIPE: return -301;
    case EDEADLK: return -365;
    case ENAMETOOLONG: return -120;
    case ENOLCK: return -115;
    case ENOSYS: return -12;
    case ENOTEMPTY: return -125;
    case ELOOP: return -156;
    case ENODATA: return -304;
    case ENONET: return -405;
    case EPROTO: return -466;
    case ENOTUNIQ: return -406;
    case EILSEQ: return -58;
    case EOPNOTSUPP: return -37;
    case ETIMEDOUT: return -40;
    case ECONNREFUSED: return -461;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case EALREADY: return -437;
    case EINPROGRESS: return -436;
    case ENOMEDIUM: return -121;
    case EMEDIUMTYPE: return -122;
    case ECANCELED: return -14;
    default:
      PAL_LOG(LOG2_WARN, "unkown eno=%d\n", eno);
      return -1;
  }
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char *os_errno_str(int eno, char *buf, size_t len) {
  if (!buf || len == 0) return buf;
  char tmp[256];
  // The GNU strerror_r may return a static string and leave tmp untouched, so only the returned
  // pointer is used.
  const char *text = eno == 0 ? "ok" : strerror_r(eno, tmp, sizeof tmp);
  snprintf(buf, len, "%s", text ? text : "");
  // Trim white space at both ends.
  size_t n = strlen(buf);
  while (n && is_space(buf[n - 1])) buf[--n] = 0;
  size_t s = 0;
  while (buf[s] && is_space(buf[s])) s++;
  // The length n - s + 1 takes the NUL along: "  abc" has n = 5 and s = 2, so 4 bytes move. The
  // regions overlap, hence memmove.
  if (s) memmove(buf, buf + s, n - s + 1);
  if (!buf[0]) snprintf(buf, len, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
  return buf;
}

const char *os_errno_text(int eno) { return eno == 0 ? "ok" : strerror(eno); }
// Reads errno at the moment of the call, so call it before anything else that may change errno.
const char *os_errno_last_str(void) { return os_errno_text(errno); }
const char *os_errno_last_str2(void) { return os_errno_text(errno); }
