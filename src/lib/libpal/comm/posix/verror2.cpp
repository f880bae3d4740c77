// Code to errno: the inverse of os_verr_get, one errno chosen where several
// share a code.
#include "libpal/comm/posix/verror2.h"

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

// Maps verr_t codes back to errno values and can store the result in the thread's errno. The two
// socket ranges are undone by the mirrored arithmetic, and the other codes go through a switch
// that ends in a logged EPERM. Since os_verr_get merges errnos, a round trip may land on a
// sibling: EACCES becomes -38 and returns as EPERM.
int verr_2_posix(verr_t code) {
  if (code <= -438 && code >= -444) return ENOTSOCK + (-438 - code);
  // For -448 the offset is -446 + 448 = 2, and EPFNOSUPPORT + 2 is EADDRINUSE.
  if (code <= -446 && code >= -459) return EPFNOSUPPORT + (-446 - code);
  switch (code) {
    case 0: return 0;
    case -1: return EPERM;
    case -2: return EINVAL;
    case -4: return EBADF;
    case -6: return EFAULT;
    case -8: return ENOMEM;
    case -12: return ENOSYS;
    case -14: return ECANCELED;
    case -36: return ENOTTY;
    case -37: return EOPNOTSUPP;
    case -38: return EPERM;
    case -39: return EINTR;
    case -40: return ETIMEDOUT;
    case -42: return E2BIG;
    case -50: return ESRCH;
    case -52: return EAGAIN;
    case -58: return EILSEQ;
    case -70: return ECANCELED;
    case -102: return ENOENT;
    case -103: return ENOTDIR;
    case -105: return EEXIST;
    case -106: return EMFILE;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -114: return ETXTBSY;
    case -115: return ENOLCK;
    case -119: return EXDEV;
    case -120: return ENAMETOOLONG;
    case -121: return ENOMEDIUM;
    case -122: return EMEDIUMTYPE;
    case -125: return ENOTEMPTY;
    case -127: return EISDIR;
    case -128: return EFBIG;
    case -138: return EBUSY;
    case -152: return ENOSPC;
    case -156: return ELOOP;
    case -250: return EIO;
    case -252: return ENXIO;
    case -258: return ENXIO;
    case -301: return EPIPE;
    case -304: return ENODATA;
    case -365: return EDEADLK;
    case -405: return ENONET;
    case -406: return ENOTUNIQ;
    case -436: return EINPROGRESS;
    case -437: return EALREADY;
    // Sits in the gap between the two ranges and shares its errno with -37, the code os_verr_get
    // gives for EOPNOTSUPP.
    case -445: return EOPNOTSUPP;
    case -461: return ECONNREFUSED;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -466: return EPROTO;
    case -608: return ENOEXEC;
    default:
      PAL_LOG(LOG2_WARN, "unkown verrno = %d\n", code);
      return EPERM;
  }
}

int verr_set_errno(verr_t code) {
  int e = verr_2_posix(code);
  // Stored after the mapping, so whatever the warn line does to errno is overwritten. Code 0
  // clears errno.
  errno = e;
  return e;
}

int os_verr_set_errno(verr_t code) { return verr_set_errno(code); }
