/* Vantorell's full C API (libvantorell-api): keys from the caller, images in
 * memory, files by UTF-8 path, progress and cancelling, threads, and the
 * specific reason of a failure.
 *
 * Every function returns VANTORELL_OK or a result code (vantorell.h, and the
 * codes below). Any number of threads may call at once, each with its own key
 * and buffers. The bytes are those of BMPEncrypt and BMPDecrypt: a picture
 * encrypted by any route decrypts by any other.
 *
 * After a failed call, errno (GetLastError() on Windows) holds the reason from
 * the system call that failed, where one did (ENOENT for a missing key file or
 * source); vantorell_last_error() gives the reason in words. Neither means
 * anything after a success: read them only when a call has failed. */
#ifndef VANTORELL_API_H
#define VANTORELL_API_H

#include <stddef.h>
#include <stdint.h>

#include "vantorell/vantorell.h"

/* A program that links the static library defines VANTORELL_API_STATIC
 * (CMake's Vantorell::api_static does it). */
#if defined(VANTORELL_API_STATIC)
#define VANTORELL_API_FN
#elif defined(_WIN32)
#if defined(VANTORELL_API_BUILDING)
#define VANTORELL_API_FN __declspec(dllexport)
#else
#define VANTORELL_API_FN __declspec(dllimport)
#endif
#else
#define VANTORELL_API_FN __attribute__((visibility("default")))
#endif

/* The version, as its first three parts; vantorell_version() gives all of it. */
#define VANTORELL_VERSION_MAJOR 1
#define VANTORELL_VERSION_MINOR 0
#define VANTORELL_VERSION_PATCH 0

/* Result codes beyond those of vantorell.h. */
#define VANTORELL_E_CANCELLED 8 /* the progress callback asked to stop */
#define VANTORELL_E_WRONG_KEY 9 /* VANTORELL_CHECK_KEY: the decrypted picture is noise */

/* Pixel layouts: the byte order of a pixel, ORed with the order of the rows.
 * BGR and RGB take 3 bytes a pixel; BGRX and RGBX take 4, and their fourth
 * byte (alpha, or nothing) is never read or written. Bottom-up BGR is a BMP
 * file's own order. */
#define VANTORELL_BGR 0u
#define VANTORELL_RGB 1u
#define VANTORELL_BGRX 2u
#define VANTORELL_RGBX 3u
#define VANTORELL_BOTTOM_UP 0u    /* the first row in memory is the picture's bottom row */
#define VANTORELL_TOP_DOWN 0x100u /* the first row in memory is the picture's top row */

/* The most pixels a picture may have: 2^29 - 1, so that the cipher's largest
 * block, 8 bytes a pixel, has a 32-bit size. */
#define VANTORELL_MAX_PIXELS 536870911u

/* Option flags. */
#define VANTORELL_NO_SYNC 1u /* files: skip the fsyncs, for callers that need no durability */
/* Decryption of a file: when the decrypted picture looks like noise (the
 * likeliest cause is the wrong key), nothing is written and the call returns
 * VANTORELL_E_WRONG_KEY. A picture that is noise by nature needs the flag off. */
#define VANTORELL_CHECK_KEY 2u
/* Images by content: a 16-bit PNG is reduced to 8 bits a sample (refused
 * without it). */
#define VANTORELL_DEPTH_8 4u
/* Images with alpha (RGBA or grey-alpha PNG, 32-bit BMP) are refused unless
 * one of these says what to do with it. DROP reads the colour only. KEEP
 * ciphers the colour and leaves the alpha in the clear: the alpha shows the
 * picture's outline. With KEEP a file keeps its alpha through encryption and
 * decryption; it needs a PNG destination (a BMP one is refused: a BMP keeps no
 * alpha). */
#define VANTORELL_ALPHA_DROP 8u
#define VANTORELL_ALPHA_KEEP 16u

/* Key flags. */
#define VANTORELL_KEY_STREAMS 1u      /* vantorell_key_read: a pipe, fifo or /dev/fd/N too */
#define VANTORELL_KEY_REPLACE 1u      /* vantorell_key_write: replace an existing key file */
#define VANTORELL_KEY_MAKE_FOLDERS 2u /* vantorell_key_write: make the missing folders above it */

#if defined(__cplusplus)
extern "C" {
#endif

/* A key: the keystream's seed (never 0) and the initial chaining bytes in the
 * order red, green, blue, as in the key file's line "SSSSSSSS:RRGGBB". */
typedef struct vantorell_key {
  uint32_t seed;
  uint8_t chain[3];
} vantorell_key;

/* Called on the calling thread: once with done == 0 before any work, then as
 * work is done (every million pixels of the cipher, a few milliseconds; for
 * files also once the source is read), and once with done == total.
 * Returning nonzero asks the call to stop; see the functions for what is
 * left behind. */
typedef int(VANTORELL_CALL *vantorell_progress)(void *context, uint64_t done, uint64_t total);

/* How a call runs. NULL options mean the defaults, which are all zero.
 * `size` is sizeof the caller's struct, so that the struct can grow: fields
 * beyond it take their defaults. */
typedef struct vantorell_options {
  uint32_t size;
  uint32_t threads;            /* 0: every core; 1: the caller's thread only */
  uint32_t flags;              /* VANTORELL_NO_SYNC */
  vantorell_progress progress; /* may be NULL */
  void *context;               /* passed to progress */
  uint64_t max_pixels;         /* 0: the format's limit, 2^29 - 1; else larger is refused */
  /* Files: the destination's format, VANTORELL_FORMAT_BMP or _PNG;
   * VANTORELL_FORMAT_AUTO (0) takes it from the destination's name (.bmp,
   * .png) and, for a name without one (/dev/stdout), from the source. */
  uint32_t format;
} vantorell_options;

/* The defaults, with size set: vantorell_options o = VANTORELL_OPTIONS_INIT; */
#define VANTORELL_OPTIONS_INIT                                                                     \
  { sizeof(vantorell_options), 0u, 0u, NULL, NULL, 0u, 0u }

/* Parses a key file's line ("0123abcd:ff8000"), with an optional LF or CRLF;
 * `length` bytes of `text`, which need not end in NUL. Returns VANTORELL_OK,
 * VANTORELL_E_KEY for text that is not a key or has a zero seed, or
 * VANTORELL_E_ARGUMENT for a NULL pointer. vantorell_last_error() says what
 * is wrong, in the command line's words: "the key text begins with '0x': write the
 * key's hex digits without it", a byte-order mark, a second line, too few
 * digits, a zero seed. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_parse(const char *text, size_t length,
                                                            vantorell_key *key);

/* Writes the key file's line, 15 lowercase characters and a NUL, without a
 * newline. Returns VANTORELL_OK, VANTORELL_E_KEY for a zero seed, or
 * VANTORELL_E_ARGUMENT for a NULL pointer. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_format(const vantorell_key *key,
                                                             char text[16]);

/* Reads a key file. `path` is UTF-8 (any byte string on POSIX); NULL means the
 * default key file, found as BMPEncrypt finds it. The file must be a regular
 * file, not a symbolic link, readable by its owner only. Returns VANTORELL_OK
 * or VANTORELL_E_KEY (errno says why, where a system call failed). */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_load(const char *path, vantorell_key *key);

/* vantorell_key_load, and with VANTORELL_KEY_STREAMS in `flags` a named
 * `path` may also be a pipe or fifo, or /dev/fd/N for an open descriptor (as
 * the command line's -k and --key-fd take it). */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_read(const char *path, uint32_t flags,
                                                           vantorell_key *key);

/* The default key file's path in UTF-8 ($VANTORELL_KEY_FILE, else
 * $XDG_CONFIG_HOME/vantorell/key, else $HOME/.config/vantorell/key), valid
 * until the thread's next call; NULL when no variable gives one
 * (vantorell_last_error() says which to set). */
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_key_file(void);

/* Makes a new key from the operating system's random source, with a nonzero
 * seed. Returns VANTORELL_OK, or VANTORELL_E_KEY when the source fails. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_generate(vantorell_key *key);

/* Writes `key` to a new key file at `path` (UTF-8), readable by its owner
 * only; an existing file is never replaced. Returns VANTORELL_OK,
 * VANTORELL_E_KEY for a zero seed, VANTORELL_E_ARGUMENT for a NULL pointer,
 * or VANTORELL_E_DESTINATION (EEXIST when the file exists). */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_save(const vantorell_key *key,
                                                           const char *path);

/* vantorell_key_save, where `path` NULL means the default key file and
 * VANTORELL_KEY_REPLACE in `flags` replaces an existing key file (a symbolic
 * link in its place is replaced itself, never followed), and
 * VANTORELL_KEY_MAKE_FOLDERS makes the missing folders above the file,
 * readable by their owner only. Fails with
 * VANTORELL_E_DESTINATION and errno EEXIST for an existing key, ELOOP for a
 * symbolic link, EISDIR for a folder. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_key_write(const vantorell_key *key,
                                                            const char *path, uint32_t flags);

/* Encrypts or decrypts a picture in place: `height` rows of `width` pixels,
 * `stride` bytes apart, starting at `pixels` (the first byte in memory: the
 * bottom row for VANTORELL_BOTTOM_UP, the top row for VANTORELL_TOP_DOWN).
 * The result is the picture that BMPEncrypt (BMPDecrypt) gives for the same
 * picture as a BMP file. Bytes between rows, and the fourth byte of a 4-byte
 * layout, are left as they were (while the call runs, they may hold pixels:
 * do not read the buffer from another thread meanwhile).
 *
 * Returns VANTORELL_OK; VANTORELL_E_ARGUMENT for a NULL pointer, a zero width
 * or height, an unknown layout, a stride below 3 * width (4 * width for
 * BGRX/RGBX) or negative, or options with a zero size; VANTORELL_E_KEY for a
 * zero seed; VANTORELL_E_TOO_LARGE beyond the pixel limit (the format's, or
 * options->max_pixels), before anything is allocated; VANTORELL_E_MEMORY; or
 * VANTORELL_E_CANCELLED.
 *
 * Memory: nothing beyond the cipher's working memory for a 3-byte layout with
 * stride == 3 * width; other layouts also keep the bytes between the pixels
 * aside (stride - 3 * width bytes a row) while the cipher runs.
 *
 * Cancelling: only the progress callback's first call (done == 0), before the
 * buffer is first written, can cancel; the call then returns
 * VANTORELL_E_CANCELLED with the buffer untouched. Once the buffer is being
 * written, the callback's result is ignored and the call runs to the end, so
 * a buffer is never left half encrypted. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_pixels(const vantorell_key *key,
                                                                 uint8_t *pixels, uint32_t width,
                                                                 uint32_t height, ptrdiff_t stride,
                                                                 uint32_t layout,
                                                                 const vantorell_options *options);
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_pixels(const vantorell_key *key,
                                                                 uint8_t *pixels, uint32_t width,
                                                                 uint32_t height, ptrdiff_t stride,
                                                                 uint32_t layout,
                                                                 const vantorell_options *options);

/* Encrypts or decrypts the picture in the file `source` into `destination`.
 * The source's format comes from its first bytes (BMP, PNG, JPEG; see
 * "Images by content" below), the destination's from options->format or its
 * name: .bmp writes BMP and .png writes PNG whatever the source, a name
 * without either keeps the source's format (a JPEG source's becomes PNG), and
 * .jpg/.jpeg is refused with VANTORELL_E_FORMAT. BMP to BMP is what
 * BMPEncrypt and BMPDecrypt do: the bytes around the pixels are kept. A BMP
 * made from another format gets a plain 54-byte header. The destination is
 * replaced atomically, so that on any failure an existing destination is left
 * as it was. The source may be the destination, and may be a stream (a fifo,
 * /dev/stdin). Paths are UTF-8 on every platform (any byte string on POSIX).
 * `key` NULL means the key file. With VANTORELL_CHECK_KEY a decryption that
 * gives noise writes nothing and returns VANTORELL_E_WRONG_KEY. Returns
 * VANTORELL_OK or a result code. A nonzero return from any progress call,
 * the last one (done == total) included, cancels: that call comes once the
 * file is written but before it replaces the destination. A cancelled call
 * returns VANTORELL_E_CANCELLED with the destination as it was. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_file(const vantorell_key *key,
                                                               const char *source,
                                                               const char *destination,
                                                               const vantorell_options *options);
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_file(const vantorell_key *key,
                                                               const char *source,
                                                               const char *destination,
                                                               const vantorell_options *options);

/* Plans: the cipher for one picture size, made once and run on many frames
 * (a camera's, a video's), from any number of threads at once.
 *
 * The permutation and the keystream depend only on the key and the pixel
 * count, so a plan holds them ready: each frame then costs two passes over
 * memory on every core. The bytes are those of every other route.
 *
 * Memory: a plan holds 4 bytes a pixel (width * height * 4; under 1% more
 * above 65536 pixels). Each thread that runs a plan keeps scratch of 3 bytes
 * a pixel of the largest plan it has run, and about 200 KiB for each thread
 * that works on its frames, until the thread ends, so that calling again
 * allocates nothing: T threads that run plans at once hold T such areas. */
typedef struct vantorell_plan vantorell_plan; /* opaque */

/* Makes the plan for pictures of width x height pixels under `key`, on
 * options->threads threads (0: every core). Sets *plan to the new plan, or
 * to NULL on failure. Returns VANTORELL_OK; VANTORELL_E_ARGUMENT for a NULL
 * pointer, a zero width or height, or options with a zero size;
 * VANTORELL_E_KEY for a zero seed; VANTORELL_E_TOO_LARGE beyond the pixel
 * limit (the format's, or options->max_pixels); or VANTORELL_E_MEMORY. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_plan_create(const vantorell_key *key,
                                                              uint32_t width, uint32_t height,
                                                              const vantorell_options *options,
                                                              vantorell_plan **plan);

/* Encrypts or decrypts one frame of the plan's size in place, as
 * vantorell_encrypt_pixels (vantorell_decrypt_pixels) would with the plan's
 * key, width and height: the same pixels, stride and layouts, and the same
 * result codes. Any number of threads may run one plan at once, each on its
 * own frame. options->threads threads work on the frame (0: every core).
 * The progress callback hears of the start (where it can cancel, leaving the
 * frame untouched) and of the end. */
VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_encrypt_pixels(const vantorell_plan *plan, uint8_t *pixels, ptrdiff_t stride,
                              uint32_t layout, const vantorell_options *options);
VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_decrypt_pixels(const vantorell_plan *plan, uint8_t *pixels, ptrdiff_t stride,
                              uint32_t layout, const vantorell_options *options);

/* Releases a plan; NULL is fine. No call may be running on it. */
VANTORELL_API_FN void VANTORELL_CALL vantorell_plan_free(vantorell_plan *plan);

/* ---- Files through a plan ----------------------------------------------
 * Encrypts or decrypts the picture in the file `source` into `destination`
 * with the plan's key, as vantorell_encrypt_file (vantorell_decrypt_file)
 * does: the same formats, names, options, progress, cancelling,
 * VANTORELL_CHECK_KEY, result codes and output bytes. The cipher runs on the
 * plan's tables, so that many files of one size share one shuffle. A source
 * whose picture is not the plan's width x height writes nothing and returns
 * VANTORELL_E_ARGUMENT, saying both sizes; VANTORELL_E_MEMORY when this
 * thread's scratch cannot be had. Any number of threads may run files
 * through one plan at once. */
VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_encrypt_file(const vantorell_plan *plan, const char *source, const char *destination,
                            const vantorell_options *options);
VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_plan_decrypt_file(const vantorell_plan *plan, const char *source, const char *destination,
                            const vantorell_options *options);

/* ---- Images by content -------------------------------------------------
 * BMP, PNG and JPEG files, told apart by their first bytes, never by their
 * names. The same rules hold for every host: the pixel limit (max_pixels)
 * and the memory limit (3 bytes a pixel and 8 MiB) are checked from the
 * header before anything is allocated; 16-bit samples and alpha are refused
 * unless the options' flags say what to do (VANTORELL_DEPTH_8,
 * VANTORELL_ALPHA_DROP, VANTORELL_ALPHA_KEEP); a grey picture reads as RGB;
 * CMYK JPEGs are refused. A build without a format's library (the Windows
 * DLLs have no PNG or JPEG) refuses that format, saying so. JPEG is read,
 * never written: it would lose the pixels the cipher needs. */
#define VANTORELL_FORMAT_AUTO 0u
#define VANTORELL_FORMAT_BMP 1u
#define VANTORELL_FORMAT_PNG 2u
#define VANTORELL_FORMAT_JPEG 3u

/* A picture in memory, top row first. `layout` is VANTORELL_RGB |
 * VANTORELL_TOP_DOWN, or VANTORELL_RGBX | VANTORELL_TOP_DOWN when `alpha` is
 * nonzero (the fourth byte of each pixel is its alpha); either way the
 * pixels can go straight to vantorell_encrypt_pixels. `format` is the format
 * the picture was read from. A caller may fill one in itself to save its own
 * pixels (stride >= 3 * width, or 4 * width with alpha). */
typedef struct vantorell_image {
  uint32_t width;
  uint32_t height;
  ptrdiff_t stride; /* bytes from the start of one row to the next */
  uint32_t layout;
  uint32_t format; /* VANTORELL_FORMAT_BMP, _PNG or _JPEG */
  uint32_t alpha;  /* 1: 4 bytes a pixel, the fourth alpha; 0: 3 bytes, RGB */
  uint8_t *pixels;
} vantorell_image;

/* Reads the picture in the file at `path` (UTF-8) into a new image that the
 * caller frees with vantorell_image_free. options: max_pixels and the
 * depth and alpha flags; NULL for the defaults. Returns VANTORELL_OK,
 * VANTORELL_E_SOURCE, VANTORELL_E_FORMAT (with the reason: "notes.txt: not an
 * image (no BMP, PNG or JPEG signature); ..."), VANTORELL_E_TOO_LARGE,
 * VANTORELL_E_MEMORY or VANTORELL_E_ARGUMENT. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load(const char *path,
                                                             const vantorell_options *options,
                                                             vantorell_image **image);

/* The same for a file's `size` bytes held in memory at `data`. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_load_memory(
    const void *data, size_t size, const vantorell_options *options, vantorell_image **image);

/* Writes `image` to a new or replaced file at `path` (UTF-8), atomically, as
 * a BMP (a plain 54-byte header, 2835 pixels a metre; an image with alpha is
 * refused with VANTORELL_E_FORMAT) or a PNG (8-bit RGB, or RGBA when the image
 * has alpha). `format` is
 * VANTORELL_FORMAT_BMP, _PNG, or _AUTO for the one the name says (.bmp,
 * .png; another name is VANTORELL_E_ARGUMENT). VANTORELL_FORMAT_JPEG is
 * refused with VANTORELL_E_FORMAT. options: flags (VANTORELL_NO_SYNC); NULL
 * for the defaults. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_image_save(const vantorell_image *image,
                                                             const char *path, uint32_t format,
                                                             const vantorell_options *options);

/* Frees an image from vantorell_image_load*; NULL is ignored. */
VANTORELL_API_FN void VANTORELL_CALL vantorell_image_free(vantorell_image *image);

/* Encodes `image` as a BMP or PNG file in memory, as vantorell_image_save
 * writes it (format VANTORELL_FORMAT_BMP or _PNG), into a new block at *data
 * of *size bytes that the caller frees with vantorell_memory_free. */
VANTORELL_API_FN int32_t VANTORELL_CALL
vantorell_image_save_memory(const vantorell_image *image, uint32_t format,
                            const vantorell_options *options, void **data, size_t *size);

/* Encrypts or decrypts a whole picture file held in memory (`size` bytes at
 * `data`) into a new block at *output of *output_size bytes that the caller
 * frees with vantorell_memory_free. The rules are those of
 * vantorell_encrypt_file: the format from the bytes; the output's from
 * options->format, or the source's (a JPEG's becomes PNG); BMP to BMP keeps
 * every byte around the pixels; VANTORELL_CHECK_KEY refuses noise with
 * VANTORELL_E_WRONG_KEY. A nonzero return from a progress call cancels
 * (VANTORELL_E_CANCELLED, no output). The reasons name no file. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_encrypt_memory(const vantorell_key *key,
                                                                 const void *data, size_t size,
                                                                 const vantorell_options *options,
                                                                 void **output,
                                                                 size_t *output_size);
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_decrypt_memory(const vantorell_key *key,
                                                                 const void *data, size_t size,
                                                                 const vantorell_options *options,
                                                                 void **output,
                                                                 size_t *output_size);

/* Frees a block from vantorell_image_save_memory or vantorell_*_memory; NULL
 * is ignored. */
VANTORELL_API_FN void VANTORELL_CALL vantorell_memory_free(void *data);

/* Writes `size` bytes at `data` to a new or replaced file at `path` (UTF-8),
 * atomically: through a temporary file beside it, so that on any failure an
 * existing file is left as it was. For a host's other outputs (a report, a
 * picture it drew). options: flags (VANTORELL_NO_SYNC); NULL for the
 * defaults. Returns VANTORELL_OK, VANTORELL_E_ARGUMENT, VANTORELL_E_MEMORY or
 * VANTORELL_E_DESTINATION (errno says why). */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_write_file(const char *path, const void *data,
                                                             size_t size,
                                                             const vantorell_options *options);

/* Removes every temporary file that this process's calls are writing now, so
 * that a signal handler can leave nothing behind before the process ends.
 * Async-signal-safe; the calls whose files it removed then fail. */
VANTORELL_API_FN void VANTORELL_CALL vantorell_remove_temporaries(void);

/* ---- Analysis ------------------------------------------------------------
 * Measures of how well a picture hides its content, as `vantorell analyze`
 * prints them. The pixels are read in any layout, as the cipher reads them;
 * per-channel values are in the order red, green, blue. */
typedef struct vantorell_measures {
  uint32_t histogram[3][256]; /* how often each value occurs in each channel */
  double chi_square[3];       /* Pearson's chi-square against the flat histogram */
  double entropy[3];          /* Shannon entropy in bits, ideal 8 */
  /* Pearson's coefficient of neighbouring pixels: [0] right, [1] below, [2]
   * below right (on the picture as shown); NaN where it is undefined (no
   * pairs, or a constant side). */
  double correlation[3][3];
  /* 1 when the picture looks like noise by a sample of its neighbours (a
   * cipher image, or a decryption with the wrong key); 0 for a picture, or
   * one too small to tell. */
  int32_t looks_like_noise;
} vantorell_measures;

/* The difference between two pictures of one size. */
typedef struct vantorell_difference {
  double npcr; /* percentage of channel bytes that differ */
  double uaci; /* mean |a - b| / 255 over the channel bytes, in percent */
  uint32_t
      first_changed_pixel; /* index of the first differing pixel (row 0 at the top); N if none */
} vantorell_difference;

/* The 5% critical value of chi-square with 255 degrees of freedom: a flat
 * channel's statistic stays below it 95 times in 100. */
#define VANTORELL_CHI_SQUARE_CRITICAL 293.25

/* The changes whose cipher images the analysis compares with the cipher image. */
#define VANTORELL_CHANGE_PIXEL_FIRST 0  /* the red of pixel 0 raised by one (mod 256) */
#define VANTORELL_CHANGE_PIXEL_MIDDLE 1 /* the red of pixel N/2 raised by one */
#define VANTORELL_CHANGE_PIXEL_LAST 2   /* the red of pixel N-1 raised by one */
#define VANTORELL_CHANGE_KEY_BIT 3      /* the seed's lowest bit flipped (bit 1 for seed 1) */
#define VANTORELL_CHANGES 4

/* A picture encrypted in memory, and measured before and after. */
typedef struct vantorell_analysis {
  uint32_t width;
  uint32_t height;
  double chi_square_critical; /* VANTORELL_CHI_SQUARE_CRITICAL */
  int32_t chi_square_pass[3]; /* 1 where the cipher image's chi-square is below it */
  vantorell_measures plain;
  vantorell_measures cipher;
  vantorell_difference changes[VANTORELL_CHANGES]; /* indexed by VANTORELL_CHANGE_* */
} vantorell_analysis;

/* Measures a picture (pixels, width, height, stride and layout as for
 * vantorell_encrypt_pixels; the pixels are only read). Returns VANTORELL_OK,
 * VANTORELL_E_ARGUMENT, VANTORELL_E_TOO_LARGE or VANTORELL_E_MEMORY. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_measure_pixels(const uint8_t *pixels,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 vantorell_measures *measures);

/* The NPCR and UACI of two pictures of one size and layout. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_compare_pixels(const uint8_t *a, const uint8_t *b,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 vantorell_difference *difference);

/* Encrypts a copy of the picture with `key` and fills `analysis`: both
 * pictures' measures, the chi-square verdicts, and the differences that each
 * VANTORELL_CHANGE_* makes to the cipher image. Options as for
 * vantorell_encrypt_pixels (threads, max_pixels; the progress callback is not
 * called). Returns VANTORELL_OK or a result code; it needs memory for three
 * copies of the picture. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_analyze_pixels(const vantorell_key *key,
                                                                 const uint8_t *pixels,
                                                                 uint32_t width, uint32_t height,
                                                                 ptrdiff_t stride, uint32_t layout,
                                                                 const vantorell_options *options,
                                                                 vantorell_analysis *analysis);

/* A result code in words ("cannot open or read the source"), as the command
 * line prints it; "unknown result code" for others. Never NULL; static. */
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_status_text(int32_t status);

/* The specific reason of this thread's last failed call, in UTF-8, e.g.
 * "a.bmp: truncated: 3000 of 921654 bytes"; "" after a success. Every
 * function but this one, vantorell_status_text, vantorell_version, the
 * two worker calls and the host calls below sets it.
 * Valid until the thread's next call. Never NULL. */
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_last_error(void);

/* A file name as the library's reasons show it: unchanged when it is UTF-8
 * without control characters, else quoted as ls quotes it ('a'$'\n''b'), so
 * that a name cannot forge a line or a terminal sequence; `length` bytes of
 * `name`. Valid until the thread's next call; never NULL ("" when memory
 * runs out). Leaves vantorell_last_error() as it was. */
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_quote_name(const char *name, size_t length);

/* The library's version as written, "1.0.0.1". Never NULL; static. */
VANTORELL_API_FN const char *VANTORELL_CALL vantorell_version(void);

/* ---- Workers ----------------------------------------------------------
 * The library keeps one pool of worker threads for the process, made on
 * first use and stopped at exit or unload; every call with threads 0 takes
 * its threads from it. A host that runs many calls at once (a batch of
 * files) runs them on the same workers with vantorell_run_workers, so that
 * the process never has more threads at work than it has CPUs. */

/* The thread count that threads 0 means: the CPUs this process may use (its
 * affinity mask, capped by its cgroup's CPU quota rounded up), which is the
 * size of the pool. At least 1. */
VANTORELL_API_FN uint32_t VANTORELL_CALL vantorell_default_threads(void);

/* Runs work(context, worker, workers) once on each of up to `workers`
 * threads (0 means vantorell_default_threads()): the calling thread as
 * worker 0, the others idle workers of the pool. Returns, once every one has
 * returned, how many ran (at least 1; fewer than asked when the pool's
 * workers are busy). Calls made inside work() with threads above 1 take
 * their threads from the workers left idle. work must return normally: it
 * must not throw or jump out. */
VANTORELL_API_FN uint32_t VANTORELL_CALL vantorell_run_workers(
    uint32_t workers, void (*work)(void *context, uint32_t worker, uint32_t workers),
    void *context);

/* ---- Host calls ---------------------------------------------------------
 * What a host that writes many files (the command line's batch) needs of the
 * library beyond the calls above. None of them sets vantorell_last_error(). */

/* 1 when this build reads `format` (VANTORELL_FORMAT_BMP, _PNG or _JPEG) and,
 * for BMP and PNG, writes it; 0 otherwise (a build without libspng has no
 * PNG), so that a host can refuse an output name before any work. */
VANTORELL_API_FN int32_t VANTORELL_CALL vantorell_format_supported(uint32_t format);

/* Removes the temporary files that runs of this host which have ended (killed,
 * or cut off by a power loss) left in `folder` (UTF-8; "" is the current
 * folder). A temporary whose writer may still live, in this PID namespace or
 * another, is kept. Returns how many were removed; 0 when the folder cannot be
 * read, and always 0 on Windows, where a temporary goes with its writer. */
VANTORELL_API_FN uint64_t VANTORELL_CALL vantorell_remove_stale_temporaries(const char *folder);

/* Takes and frees a block of `bytes` as the file calls take their pixels, so
 * that the calling thread's heap has grown (and its pages have their advice)
 * before its first file: a worker of a batch calls it as it starts, with the
 * largest file's size. Never fails: a block that cannot be had, or one larger
 * than any file call takes (8 bytes a pixel of VANTORELL_MAX_PIXELS), is no harm. */
VANTORELL_API_FN void VANTORELL_CALL vantorell_reserve_memory(uint64_t bytes);

#if defined(__cplusplus)
}
#endif

#endif /* VANTORELL_API_H */
