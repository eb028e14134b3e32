/* A Windows host of VantorellApi.dll: for each image named on the command
 * line, in the folder VANTORELL_TEST_DIR, the file route with a UTF-8 name
 * that is not ASCII and the pixel route on the BMP's own rows must both give
 * the Linux build's encryption (NAME.linux-enc) under the key file named by
 * VANTORELL_KEY_FILE; and a missing source must give its reason. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "vantorell/api.h"

static int passed = 0, failed = 0;
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (cond) {                                                                                    \
      ++passed;                                                                                    \
    } else {                                                                                       \
      ++failed;                                                                                    \
      printf("FAILED line %d: %s (%s)\n", __LINE__, #cond, vantorell_last_error());                \
    }                                                                                              \
  } while (0)

/* Reads a whole file by its UTF-8 name, through the wide functions. */
static long read_all(const char *path, unsigned char **data) {
  wchar_t wide[MAX_PATH * 2];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH * 2) == 0)
    return -1;
  FILE *f = _wfopen(wide, L"rb");
  if (!f)
    return -1;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  *data = malloc((size_t)size + 1);
  const long got = (long)fread(*data, 1, (size_t)size, f);
  fclose(f);
  return got == size ? size : -1;
}

static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The pixels of `height` rows `stride` bytes apart are the same (not the padding). */
static int same_rows(const unsigned char *a, const unsigned char *b, uint32_t width,
                     uint32_t height, ptrdiff_t stride) {
  int same = 1;
  for (uint32_t y = 0; y < height; ++y)
    same &= memcmp(a + y * stride, b + y * stride, width * 3) == 0;
  return same;
}

int main(int argc, char **argv) {
  const char *dir = getenv("VANTORELL_TEST_DIR");
  if (dir == NULL)
    return 2;
  vantorell_key key;
  CHECK(vantorell_key_load(NULL, &key) == VANTORELL_OK);
  for (int i = 1; i < argc; ++i) {
    char source[MAX_PATH], expected_path[MAX_PATH], named[MAX_PATH];
    snprintf(source, sizeof source, "%s\\%s", dir, argv[i]);
    snprintf(expected_path, sizeof expected_path, "%s\\%s.linux-enc", dir, argv[i]);
    snprintf(named, sizeof named, "%s\\\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-%s", dir, argv[i]);
    unsigned char *plain = NULL, *expected = NULL, *written = NULL;
    const long size = read_all(source, &plain);
    const long expected_size = read_all(expected_path, &expected);
    /* A source without its last row's padding gains it. */
    CHECK(size > 54 && expected_size >= size);
    if (size <= 54 || expected_size < size)
      continue;
    /* The file route, to a UTF-8 name. */
    CHECK(vantorell_encrypt_file(&key, source, named, NULL) == VANTORELL_OK);
    CHECK(read_all(named, &written) == expected_size &&
          memcmp(written, expected, (size_t)expected_size) == 0);
    /* The pixel route on the BMP's rows: bottom-up BGR, padded rows. */
    const uint32_t offset = le32(plain + 10), width = le32(plain + 18), height = le32(plain + 22);
    const ptrdiff_t stride = (ptrdiff_t)((width * 3 + 3) / 4 * 4);
    unsigned char *again = NULL;
    CHECK(read_all(source, &again) == size);
    CHECK(vantorell_encrypt_pixels(&key, plain + offset, width, height, stride,
                                   VANTORELL_BGR | VANTORELL_BOTTOM_UP, NULL) == VANTORELL_OK);
    CHECK(same_rows(plain + offset, expected + offset, width, height, stride));
    /* The same rows through a plan made and run on two threads. */
    vantorell_options two = VANTORELL_OPTIONS_INIT;
    two.threads = 2;
    vantorell_plan *plan = NULL;
    CHECK(vantorell_plan_create(&key, width, height, &two, &plan) == VANTORELL_OK);
    CHECK(vantorell_plan_encrypt_pixels(plan, again + offset, stride,
                                        VANTORELL_BGR | VANTORELL_BOTTOM_UP, &two) == VANTORELL_OK);
    CHECK(same_rows(again + offset, expected + offset, width, height, stride));
    vantorell_plan_free(plan);
    free(again);
    free(plain);
    free(expected);
    free(written);
  }
  char missing[MAX_PATH], out[MAX_PATH];
  snprintf(missing, sizeof missing, "%s\\missing.bmp", dir);
  snprintf(out, sizeof out, "%s\\out.bmp", dir);
  SetLastError(0);
  CHECK(vantorell_encrypt_file(&key, missing, out, NULL) == VANTORELL_E_SOURCE);
  CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
  CHECK(strstr(vantorell_last_error(), "missing.bmp: cannot open the source") != NULL);
  /* These DLLs have no PNG or JPEG library: a PNG is refused, saying so. */
  char png[MAX_PATH];
  snprintf(png, sizeof png, "%s\\picture.png", dir);
  FILE *file = fopen(png, "wb");
  CHECK(file != NULL && fwrite("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 1, 16, file) == 16);
  if (file != NULL) {
    fclose(file);
  }
  CHECK(vantorell_encrypt_file(&key, png, out, NULL) == VANTORELL_E_FORMAT);
  CHECK(strstr(vantorell_last_error(), "picture.png: a PNG file, and this build reads BMP only") !=
        NULL);
  CHECK(strcmp(vantorell_version(), VANTORELL_EXPECTED_VERSION) == 0);
  printf("api host: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
