/* The exports, called from C as a host would: result codes, UTF-16 paths with
 * non-ASCII names, an unpaired surrogate, null paths, and errno after a
 * failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <uchar.h>
#include <unistd.h>

#include "vantorell/vantorell.h"

/* Failed checks are counted and the run goes on; main turns the count into the exit status. */
static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    ++checks;                                                                                      \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* Filled in by main before any path is built; both path helpers read it. */
static char dir[256];

/* An ASCII folder name followed by a UTF-16 file name. */
static void wide_path(char16_t *out, const char16_t *name) {
  /* The caller's buffer must hold the folder, the slash, the name and the terminator. */
  size_t n = 0;
  for (const char *p = dir; *p; ++p)
    out[n++] = (char16_t)(unsigned char)*p;
  out[n++] = u'/';
  while (*name)
    out[n++] = *name++;
  out[n] = 0;
}

/* The name's bytes are copied unchanged, so a UTF-8 name here finds the file that wide_path names
   in UTF-16. */
static void narrow_path(char *out, const char *name) {
  sprintf(out, "%s/%s", dir, name);
}

static long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Compares byte by byte. Files of unequal length differ where one gives EOF and the other a byte;
   a file that cannot be opened counts as different. */
static int same_file(const char *a, const char *b) {
  FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
  int same = fa && fb;
  while (same) {
    int ca = fgetc(fa), cb = fgetc(fb);
    if (ca != cb)
      same = 0;
    if (ca == EOF || cb == EOF)
      break;
  }
  if (fa)
    fclose(fa);
  if (fb)
    fclose(fb);
  return same;
}

static void write_bmp(const char *path, int w, int h) {
  /* w & 3 is the row padding, since 3w + w is a multiple of 4: a width of 7 gives 21 + 3 = 24
     bytes. */
  const int stride = 3 * w + (w & 3);
  const int size = 54 + stride * h;
  unsigned char head[54] = {'B', 'M'};
  FILE *f = fopen(path, "wb");
  /* BMP fields are little-endian, so the lowest byte goes first. A 7 x 5 image has size 54 + 24 *
     5 = 174. */
  for (int i = 0; i < 4; ++i) {
    head[2 + i] = (unsigned char)(size >> (8 * i));
    head[18 + i] = (unsigned char)(w >> (8 * i));
    head[22 + i] = (unsigned char)(h >> (8 * i));
  }
  head[10] = 54;
  head[14] = 40;
  head[26] = 1;
  head[28] = 24;
  fwrite(head, 1, sizeof head, f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < stride; ++x)
      fputc(x < 3 * w ? (x * 7 + y * 13) & 255 : 0, f);
  fclose(f);
}

/* errno after a failed call: the failed system call's reason, or, where no
 * system call failed, what it was before the call. */
static int errno_after(int32_t (*export)(const vantorell_char16 *, const vantorell_char16 *),
                       const char16_t *source, const char16_t *destination, int32_t expected) {
  errno = EDOM; /* something no file operation gives */
  const int32_t code = export(source, destination);
  /* Saved at once, as the fprintf below may change errno. */
  const int error = errno;
  if (code != expected) {
    fprintf(stderr, "result %d, expected %d\n", code, expected);
    /* No errno value is -1, so the caller's comparison fails as well. */
    return -1;
  }
  return error;
}

/* Runs `body` in a child with a private mount namespace, where it may mount
 * small filesystems that vanish with it. Returns the child's exit status, or
 * 77 when no namespace can be had here. */
static int in_mount_namespace(int (*body)(void)) {
  /* Output still buffered would be copied into the child and printed twice, because the child
     flushes too. */
  fflush(NULL);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      /* Not root: a user namespace of our own may still mount tmpfs. */
      const uid_t uid = getuid();
      /* Both ids are read before the user namespace exists; inside it they would show as overflow
         ids until the maps are written. */
      const gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        _exit(77);
      char map[64];
      /* The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
         first. A kernel without this file needs no denial. */
      int fd = open("/proc/self/setgroups", O_WRONLY);
      if (fd >= 0) {
        (void)!write(fd, "deny", 4);
        close(fd);
      }
      /* The fields are inside id, outside id and count: "1000 1000 1" maps user 1000 to itself and
         nobody else. */
      snprintf(map, sizeof map, "%u %u 1", (unsigned)uid, (unsigned)uid);
      fd = open("/proc/self/uid_map", O_WRONLY);
      if (fd < 0 || write(fd, map, strlen(map)) < 0)
        _exit(77);
      close(fd);
      snprintf(map, sizeof map, "%u %u 1", (unsigned)gid, (unsigned)gid);
      fd = open("/proc/self/gid_map", O_WRONLY);
      if (fd < 0 || write(fd, map, strlen(map)) < 0)
        _exit(77);
      close(fd);
    }
    /* Without this, a mount made in the child could propagate back to the parent's namespace where
       / is shared. */
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
      _exit(77);
    const int result = body();
    /* _exit does not flush stdio, so the body's output is flushed by hand. */
    fflush(NULL);
    _exit(result);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  /* A child killed by a signal gives 100, which is neither success nor the 77 of a skip. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

/* The bodies take no arguments: check_errno fills these two before the fork and the child inherits
   them. */
static char16_t big_source[300];
static char mount_point[300];

/* A destination on a 16 KiB tmpfs, for an image of 30 KiB. */
static int full_disk(void) {
  if (mount("vantorell-full", mount_point, "tmpfs", 0, "size=16k") != 0)
    return 77;
  char16_t out[300];
  wide_path(out, u"full/out.bmp");
  const int error = errno_after(BMPEncrypt, big_source, out, VANTORELL_E_DESTINATION);
  printf("errno for a full disk: %d (%s)\n", error, strerror(error));
  struct stat st;
  const int left = stat(mount_point, &st) == 0 && st.st_nlink == 2 ? 0 : 1;
  return error == ENOSPC && !left ? 0 : 1;
}

/* The folder exists but is mounted read-only, so the expected reason is EROFS and not ENOENT. */
static int read_only(void) {
  if (mount("vantorell-ro", mount_point, "tmpfs", MS_RDONLY, "size=16k") != 0)
    return 77;
  char16_t out[300];
  wide_path(out, u"full/out.bmp");
  const int error = errno_after(BMPEncrypt, big_source, out, VANTORELL_E_DESTINATION);
  printf("errno for a read-only folder: %d (%s)\n", error, strerror(error));
  return error == EROFS ? 0 : 1;
}

/* The bodies report by exit status because counters changed in the child would be lost with it. A
   skip counts as no check at all. */
static void check_mounted(const char *what, int (*body)(void)) {
  const int status = in_mount_namespace(body);
  if (status == 77) {
    printf("skipped: %s (no private mount namespace or tmpfs here)\n", what);
    return;
  }
  ++checks;
  if (status != 0) {
    fprintf(stderr, "check failed: %s (status %d)\n", what, status);
    ++failures;
  }
}

static void check_errno(void) {
  char16_t src[300], missing[300], out[300], not_bmp[300];
  wide_path(src, u"plain.bmp");
  wide_path(missing, u"no-such-folder/out.bmp");
  wide_path(out, u"out.bmp");
  /* The key file serves as a source that can be read but is no BMP. */
  wide_path(not_bmp, u"key");

  int error = errno_after(BMPEncrypt, src, missing, VANTORELL_E_DESTINATION);
  printf("errno for a missing folder: %d (%s)\n", error, strerror(error));
  CHECK(error == ENOENT);
  /* The same absent folder now makes the source path fail. */
  CHECK(errno_after(BMPDecrypt, missing, out, VANTORELL_E_SOURCE) == ENOENT);
  /* No system call failed: errno is as the caller left it. */
  CHECK(errno_after(BMPEncrypt, not_bmp, out, VANTORELL_E_FORMAT) == EDOM);
  CHECK(errno_after(BMPEncrypt, NULL, out, VANTORELL_E_ARGUMENT) == EDOM);
  /* A successful call must leave errno alone too. */
  CHECK(errno_after(BMPEncrypt, src, out, VANTORELL_OK) == EDOM);
  char out_narrow[300];
  narrow_path(out_narrow, "out.bmp");
  unlink(out_narrow);

  char big[300];
  narrow_path(big, "big.bmp");
  /* 100 x 100 pixels take 54 + 300 * 100 = 30054 bytes, more than the 16384 of the small tmpfs. */
  write_bmp(big, 100, 100);
  wide_path(big_source, u"big.bmp");
  narrow_path(mount_point, "full");
  /* The parent makes the mount point, but mounts appear only in the child's namespace, so the
     parent can remove the empty folder afterwards. */
  mkdir(mount_point, 0700);
  check_mounted("errno for a full disk", full_disk);
  check_mounted("errno for a read-only folder", read_only);
  rmdir(mount_point);
  unlink(big);
}

int main(void) {
  /* mkdtemp replaces the X's in place, so the template must sit in a writable array. */
  strcpy(dir, "/tmp/vantorell-c-XXXXXX");
  if (!mkdtemp(dir))
    return 1;
  char key[300];
  narrow_path(key, "key");
  FILE *k = fopen(key, "w");
  fputs("0badc0de:123456\n", k);
  fclose(k);
  /* A key file that group or others can read is refused, whatever the umask gave it. */
  chmod(key, 0600);
  setenv("VANTORELL_KEY_FILE", key, 1);

  char plain[300];
  narrow_path(plain, "plain.bmp");
  /* Width 7 gives three padding bytes per row, so the round trip covers padding too. */
  write_bmp(plain, 7, 5);

  char16_t src[300], jp[300], emoji[300], back[300], lone[300];
  wide_path(src, u"plain.bmp");
  wide_path(jp, u"暗号化.bmp");
  wide_path(emoji, u"\U0001F600.bmp");
  wide_path(back, u"back.bmp");

  CHECK(BMPEncrypt(src, jp) == VANTORELL_OK);
  char jp_narrow[300];
  narrow_path(jp_narrow, "暗号化.bmp");
  /* Finding the file by its UTF-8 name shows how the export converted the path; encryption keeps
     the length. */
  CHECK(file_size(jp_narrow) == file_size(plain));
  CHECK(BMPDecrypt(jp, emoji) == VANTORELL_OK);
  char emoji_narrow[300];
  /* These four bytes are U+1F600 in UTF-8, which the UTF-16 path spells as a surrogate pair. */
  narrow_path(emoji_narrow, "\xF0\x9F\x98\x80.bmp");
  CHECK(same_file(emoji_narrow, plain));

  /* An unpaired surrogate is refused, never replaced. */
  const char16_t lone_name[] = {0xD83D, u'.', u'b', u'm', u'p', 0};
  wide_path(lone, lone_name);
  CHECK(BMPEncrypt(src, lone) == VANTORELL_E_ARGUMENT);
  CHECK(BMPEncrypt(lone, back) == VANTORELL_E_ARGUMENT);
  /* A low surrogate before a high one is no pair either. */
  const char16_t low_first[] = {0xDC00, 0xD800, 0};
  CHECK(BMPDecrypt(low_first, back) == VANTORELL_E_ARGUMENT);

  CHECK(BMPEncrypt(NULL, back) == VANTORELL_E_ARGUMENT);
  CHECK(BMPDecrypt(src, NULL) == VANTORELL_E_ARGUMENT);
  /* An empty path is not an argument error: it fails as a file that cannot be opened. */
  CHECK(BMPEncrypt(u"", back) == VANTORELL_E_SOURCE);
  CHECK(BMPEncrypt(src, u"") == VANTORELL_E_DESTINATION);

  /* Paths up to 4095 bytes pass; longer ones are refused. */
  static char16_t longest[5000];
  for (int i = 0; i < 4095; ++i)
    longest[i] = u'a';
  longest[4095] = 0;
  /* E_SOURCE shows that the path passed the length check and failed only as a file. */
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_SOURCE);
  /* Overwrites the terminator, making the path 4096 bytes long. */
  longest[4095] = u'a';
  longest[4096] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_ARGUMENT);
  for (int i = 0; i < 1365; ++i)
    longest[i] = u'語'; /* 3 bytes each: 4095 */
  longest[1365] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_SOURCE);
  /* The limit counts UTF-8 bytes, not units: 1366 units make 4095 + 1 = 4096 bytes and are
     refused. */
  longest[1365] = u'a';
  longest[1366] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_ARGUMENT);

  /* Runs while the key and plain.bmp still exist, as its calls need both. */
  check_errno();

  /* Earlier calls succeeded with this key, so a failure now shows that it is looked up again on a
     later call. No call after this point can succeed. */
  unlink(key);
  CHECK(errno_after(BMPEncrypt, src, back, VANTORELL_E_KEY) == ENOENT);
  CHECK(file_size(plain) > 0 && access(plain, F_OK) == 0);

  /* rmdir needs an empty folder. back.bmp is not listed because every call that names it is
     expected to fail. */
  unlink(plain);
  unlink(jp_narrow);
  unlink(emoji_narrow);
  rmdir(dir);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
