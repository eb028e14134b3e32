/* The exports, called from C as a host would: result codes, UTF-16 paths with
 * non-ASCII names, an unpaired surrogate, and null paths. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uchar.h>
#include <unistd.h>

#include "vantorell/vantorell.h"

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

static char dir[256];

/* An ASCII folder name followed by a UTF-16 file name. */
static void wide_path(char16_t *out, const char16_t *name) {
  size_t n = 0;
  for (const char *p = dir; *p; ++p)
    out[n++] = (char16_t)(unsigned char)*p;
  out[n++] = u'/';
  while (*name)
    out[n++] = *name++;
  out[n] = 0;
}

static void narrow_path(char *out, const char *name) {
  sprintf(out, "%s/%s", dir, name);
}

static long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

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
  const int stride = 3 * w + (w & 3);
  const int size = 54 + stride * h;
  unsigned char head[54] = {'B', 'M'};
  FILE *f = fopen(path, "wb");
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

int main(void) {
  strcpy(dir, "/tmp/vantorell-c-XXXXXX");
  if (!mkdtemp(dir))
    return 1;
  char key[300];
  narrow_path(key, "key");
  FILE *k = fopen(key, "w");
  fputs("0badc0de:123456\n", k);
  fclose(k);
  chmod(key, 0600);
  setenv("VANTORELL_KEY_FILE", key, 1);

  char plain[300];
  narrow_path(plain, "plain.bmp");
  write_bmp(plain, 7, 5);

  char16_t src[300], jp[300], emoji[300], back[300], lone[300];
  wide_path(src, u"plain.bmp");
  wide_path(jp, u"暗号化.bmp");
  wide_path(emoji, u"\U0001F600.bmp");
  wide_path(back, u"back.bmp");

  CHECK(BMPEncrypt(src, jp) == VANTORELL_OK);
  char jp_narrow[300];
  narrow_path(jp_narrow, "暗号化.bmp");
  CHECK(file_size(jp_narrow) == file_size(plain));
  CHECK(BMPDecrypt(jp, emoji) == VANTORELL_OK);
  char emoji_narrow[300];
  narrow_path(emoji_narrow, "\xF0\x9F\x98\x80.bmp");
  CHECK(same_file(emoji_narrow, plain));

  /* An unpaired surrogate is refused, never replaced. */
  const char16_t lone_name[] = {0xD83D, u'.', u'b', u'm', u'p', 0};
  wide_path(lone, lone_name);
  CHECK(BMPEncrypt(src, lone) == VANTORELL_E_ARGUMENT);
  CHECK(BMPEncrypt(lone, back) == VANTORELL_E_ARGUMENT);
  const char16_t low_first[] = {0xDC00, 0xD800, 0};
  CHECK(BMPDecrypt(low_first, back) == VANTORELL_E_ARGUMENT);

  CHECK(BMPEncrypt(NULL, back) == VANTORELL_E_ARGUMENT);
  CHECK(BMPDecrypt(src, NULL) == VANTORELL_E_ARGUMENT);
  CHECK(BMPEncrypt(u"", back) == VANTORELL_E_SOURCE);
  CHECK(BMPEncrypt(src, u"") == VANTORELL_E_DESTINATION);

  /* Paths up to 4095 bytes pass; longer ones are refused. */
  static char16_t longest[5000];
  for (int i = 0; i < 4095; ++i)
    longest[i] = u'a';
  longest[4095] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_SOURCE);
  longest[4095] = u'a';
  longest[4096] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_ARGUMENT);
  for (int i = 0; i < 1365; ++i)
    longest[i] = u'語'; /* 3 bytes each: 4095 */
  longest[1365] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_SOURCE);
  longest[1365] = u'a';
  longest[1366] = 0;
  CHECK(BMPEncrypt(longest, back) == VANTORELL_E_ARGUMENT);

  unlink(key);
  CHECK(BMPEncrypt(src, back) == VANTORELL_E_KEY);
  CHECK(file_size(plain) > 0 && access(plain, F_OK) == 0);

  unlink(plain);
  unlink(jp_narrow);
  unlink(emoji_narrow);
  rmdir(dir);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
