// Mapping of system error numbers to TERROR codes. The table is keyed by the errors' names, so
// the indexes stay the same whatever values this platform gives the names.
#include "netc/Include/terror.h"

#include <cerrno>

namespace {

// Index n of the TERROR code 0xFEEFFF00 - n for a system error, or -1 when it has none.
int errorIndex(int e) {
    // On the usual Linux numbering the index is the error number minus 1 up to ELOOP, minus 2 for
    // ENOMSG and EIDRM, and minus 3 from ENODATA on, so no single subtraction could replace the
    // cases.
    switch (e) {
        case EPERM:
            return 0;
        case ENOENT:
            return 1;
        case ESRCH:
            return 2;
        case EINTR:
            return 3;
        case EIO:
            return 4;
        case ENXIO:
            return 5;
        case E2BIG:
            return 6;
        case ENOEXEC:
            return 7;
        case EBADF:
            return 8;
        case ECHILD:
            return 9;
        // EWOULDBLOCK has the same number on Linux, so a non-blocking call that would have to wait
        // maps here too; a second label for it would be a duplicate case and not compile.
        case EAGAIN:
            return 10;
        case ENOMEM:
            return 11;
        case EACCES:
            return 12;
        case EFAULT:
            return 13;
        case ENOTBLK:
            return 14;
        case EBUSY:
            return 15;
        case EEXIST:
            return 16;
        case EXDEV:
            return 17;
        case ENODEV:
            return 18;
        case ENOTDIR:
            return 19;
        case EISDIR:
            return 20;
        case EINVAL:
            return 21;
        case ENFILE:
            return 22;
        case EMFILE:
            return 23;
        case ENOTTY:
            return 24;
        case ETXTBSY:
            return 25;
        case EFBIG:
            return 26;
        case ENOSPC:
            return 27;
        case ESPIPE:
            return 28;
        case EROFS:
            return 29;
        case EMLINK:
            return 30;
        case EPIPE:
            return 31;
        case EDOM:
            return 32;
        case ERANGE:
            return 33;
        case EDEADLK:
            return 34;
        case ENAMETOOLONG:
            return 35;
        case ENOLCK:
            return 36;
        case ENOSYS:
            return 37;
        case ENOTEMPTY:
            return 38;
        case ELOOP:
            return 39;
        case ENOMSG:
            return 40;
        case EIDRM:
            return 41;
        // No case returns 42 to 57. Closing the gap would change the codes of all the errors
        // below.
        case ENODATA:
            return 58;
        case ETIME:
            return 59;
        case ENOSR:
            return 60;
        case EREMOTE:
            return 63;
        case ENOLINK:
            return 64;
        case EPROTO:
            return 68;
        case EMULTIHOP:
            return 69;
        case EBADMSG:
            return 71;
        case EOVERFLOW:
            return 72;
        case EILSEQ:
            return 81;
        case EUSERS:
            return 84;
        case ENOTSOCK:
            return 85;
        case EDESTADDRREQ:
            return 86;
        case EMSGSIZE:
            return 87;
        case EPROTOTYPE:
            return 88;
        case ENOPROTOOPT:
            return 89;
        case EPROTONOSUPPORT:
            return 90;
        case ESOCKTNOSUPPORT:
            return 91;
        // On Linux ENOTSUP is the same number as EOPNOTSUPP and maps with it.
        case EOPNOTSUPP:
            return 92;
        case EPFNOSUPPORT:
            return 93;
        case EAFNOSUPPORT:
            return 94;
        case EADDRINUSE:
            return 95;
        case EADDRNOTAVAIL:
            return 96;
        case ENETDOWN:
            return 97;
        case ENETUNREACH:
            return 98;
        case ENETRESET:
            return 99;
        case ECONNABORTED:
            return 100;
        case ECONNRESET:
            return 101;
        case ENOBUFS:
            return 102;
        case EISCONN:
            return 103;
        case ENOTCONN:
            return 104;
        case ESHUTDOWN:
            return 105;
        case ETOOMANYREFS:
            return 106;
        // With ETIMEDOUT as 110, the index 107 is 0x6B and the code is 0xFEEFFF00 - 0x6B =
        // 0xFEEFFE95.
        case ETIMEDOUT:
            return 107;
        case ECONNREFUSED:
            return 108;
        case EHOSTDOWN:
            return 109;
        case EHOSTUNREACH:
            return 110;
        case EALREADY:
            return 111;
        case EINPROGRESS:
            return 112;
        case ESTALE:
            return 113;
        case EDQUOT:
            return 119;
        // Errors without a case, such as ECANCELED, end here; -1 cannot clash with an index
        // because those start at 0.
        default:
            return -1;
    }
}

}  // namespace

// Works on the number passed in and does not read errno, so the caller has to pick errno up before
// another call overwrites it.
extern "C" TERROR tos_convert_error(int system_error) {
    // Zero gives TERROR_UNMAPPED and not TERROR_OK, so call this only after a failure. A negated
    // error number such as -EINVAL is not turned round either.
    if (system_error < 1) {
        return TERROR_UNMAPPED;
    }
    int n = errorIndex(system_error);
    // The test is for below zero because index 0 is a real mapping: EPERM gives 0xFEEFFF00 itself.
    return n < 0 ? TERROR_UNMAPPED : TERROR_CODE(n);
}

// Returns string literals, which the caller must not free or change. All failures share one text,
// so log the code as well to tell them apart.
extern "C" const char* terror_to_string(TERROR code) {
    return code == TERROR_OK ? "TERROR_OK" : "RADO ERROR";
}
