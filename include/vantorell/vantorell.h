/* Vantorell: encrypts and decrypts 24-bit uncompressed BMP images, file to file.
 *
 * Both functions read the key from the key file (see the README), read the
 * source image whole, and replace the destination atomically: on any failure
 * an existing destination is left as it was. They are safe to call from any
 * number of threads at once on different files.
 *
 * After a failed call, errno (GetLastError() on Windows) holds the reason from
 * the system call that failed (ENOENT for a missing key file or source,
 * ENOSPC, EROFS, EACCES, ...). Where no system call failed (a bad header, a
 * bad key, a bad path) it is left as it was when the function was called, as
 * it is after a success. So errno and GetLastError() mean something only
 * after a failure: read them only when a call has not returned VANTORELL_OK.
 *
 * Destinations by kind (POSIX). Only a regular file, or a new name, is
 * replaced atomically; it keeps its owner and group where the process may set
 * them, and otherwise loses its setuid and setgid bits. A destination that
 * names an open descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
 * /proc/self/fd/N) is written through that descriptor, at its offset and with
 * its O_APPEND: pipes, sockets, memfds and deleted files alike. A character
 * device or a fifo is written as a stream (a fifo waits for its reader). A
 * failed stream may have taken part of the image: there is nothing to roll
 * back. These are refused with VANTORELL_E_DESTINATION: a terminal and a
 * socket path (errno 0), a symbolic link to nothing (ENOENT: no file is made
 * from a link's text), and a link in a sticky world-writable folder owned by
 * neither the caller nor the folder's owner (EACCES, the kernel's
 * fs.protected_symlinks rule, applied whatever the sysctl says).
 *
 * The full API (keys from the caller, images in memory, the reason in words)
 * is in vantorell/api.h, in libvantorell-api. */
#ifndef VANTORELL_VANTORELL_H
#define VANTORELL_VANTORELL_H

#include <stdint.h>

#if defined(_WIN32)
#define VANTORELL_CALL __cdecl
#if defined(VANTORELL_BUILDING)
#define VANTORELL_API __declspec(dllexport)
#else
#define VANTORELL_API __declspec(dllimport)
#endif
/* Paths are UTF-16: wchar_t is 16 bits on Windows. */
typedef wchar_t vantorell_char16;
#else
#define VANTORELL_CALL
#define VANTORELL_API __attribute__((visibility("default")))
#if defined(__cplusplus)
typedef char16_t vantorell_char16;
#else
#include <uchar.h>
typedef char16_t vantorell_char16;
#endif
#endif

/* Result codes. They are ABI: published values are never renumbered. */
#define VANTORELL_OK 999          /* the destination was written */
#define VANTORELL_E_ARGUMENT 1    /* a path is null, not valid UTF-16, or too long */
#define VANTORELL_E_KEY 2         /* no key, or the key file is unusable */
#define VANTORELL_E_SOURCE 3      /* the source cannot be opened or read */
#define VANTORELL_E_FORMAT 4      /* not a BMP that we support, or truncated */
#define VANTORELL_E_TOO_LARGE 5   /* width x height exceeds 2^29 - 1 */
#define VANTORELL_E_MEMORY 6      /* memory could not be allocated */
#define VANTORELL_E_DESTINATION 7 /* the destination cannot be written */

#if defined(__cplusplus)
extern "C" {
#endif

/* Encrypts the BMP at `source` into `destination` (zero-terminated UTF-16).
 * Returns VANTORELL_OK once the destination is written, else an error code. */
VANTORELL_API int32_t VANTORELL_CALL BMPEncrypt(const vantorell_char16 *source,
                                                const vantorell_char16 *destination);

/* Decrypts a BMP written by BMPEncrypt under the same key.
 * Returns VANTORELL_OK once the destination is written, else an error code. */
VANTORELL_API int32_t VANTORELL_CALL BMPDecrypt(const vantorell_char16 *source,
                                                const vantorell_char16 *destination);

#if defined(__cplusplus)
}
#endif

#endif /* VANTORELL_VANTORELL_H */
