/* A Windows host of our own: loads Vantorell.dll, resolves the exports by name
 * and by ordinal, and encrypts and decrypts with wide paths. The folder named
 * by VANTORELL_TEST_DIR holds the images named on the command line, each with
 * the Linux build's encryption (NAME.linux-enc) under the key in
 * VANTORELL_KEY_FILE and its decryption (NAME.linux-dec); sample.bmp is one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "vantorell/vantorell.h"

typedef int32_t(__cdecl *Operation)(const wchar_t *, const wchar_t *);

static int passed = 0, failed = 0;
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (cond) {                                                                                    \
      ++passed;                                                                                    \
    } else {                                                                                       \
      ++failed;                                                                                    \
      printf("FAILED line %d: %s\n", __LINE__, #cond);                                             \
    }                                                                                              \
  } while (0)

#define CHECK_CODE(expr, expected)                                                                 \
  do {                                                                                             \
    const int32_t code_ = (expr);                                                                  \
    if (code_ == (expected)) {                                                                     \
      ++passed;                                                                                    \
    } else {                                                                                       \
      ++failed;                                                                                    \
      printf("FAILED line %d: %s gave %d\n", __LINE__, #expr, (int)code_);                         \
    }                                                                                              \
  } while (0)

/* Room for the longest path the wide functions take. */
#define PATH_UNITS 32768

static wchar_t dir[MAX_PATH];

/* Returns a new path of `dir`, a backslash and `name` (freed by the caller). */
static wchar_t *join(const wchar_t *base, const wchar_t *name) {
  wchar_t *out = malloc(PATH_UNITS * sizeof *out);
  swprintf(out, PATH_UNITS, L"%ls\\%ls", base, name);
  return out;
}

static wchar_t *in_dir(const wchar_t *name) {
  return join(dir, name);
}

static long read_all(const wchar_t *path, unsigned char **data) {
  FILE *f = _wfopen(path, L"rb");
  if (!f)
    return -1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  *data = malloc((size_t)size + 1);
  size = (long)fread(*data, 1, (size_t)size, f);
  fclose(f);
  return size;
}

static int same_bytes(const wchar_t *a, const wchar_t *b) {
  unsigned char *da = NULL, *db = NULL;
  long na = read_all(a, &da), nb = read_all(b, &db);
  int same = na >= 0 && na == nb && memcmp(da, db, (size_t)na) == 0;
  free(da);
  free(db);
  return same;
}

/* Returns the path of IMAGE.SUFFIX in the test folder (freed by the caller). */
static wchar_t *beside(const wchar_t *image, const wchar_t *suffix) {
  wchar_t name[MAX_PATH];
  swprintf(name, MAX_PATH, L"%ls.%ls", image, suffix);
  return in_dir(name);
}

/* Encrypts `source` into `encrypted` and decrypts that into `decrypted`,
 * expecting the Linux build's bytes for `image` at each step. */
static void round_trip(Operation encrypt, Operation decrypt, const wchar_t *image,
                       const wchar_t *source, const wchar_t *encrypted, const wchar_t *decrypted) {
  wchar_t *linux_enc = beside(image, L"linux-enc");
  wchar_t *linux_dec = beside(image, L"linux-dec");
  CHECK_CODE(encrypt(source, encrypted), VANTORELL_OK);
  CHECK(same_bytes(encrypted, linux_enc));
  CHECK_CODE(decrypt(encrypted, decrypted), VANTORELL_OK);
  CHECK(same_bytes(decrypted, linux_dec));
  free(linux_enc);
  free(linux_dec);
}

int wmain(int argc, wchar_t **argv) {
  if (!GetEnvironmentVariableW(L"VANTORELL_TEST_DIR", dir, MAX_PATH)) {
    printf("VANTORELL_TEST_DIR is not set\n");
    return 2;
  }
  printf("ANSI code page %u, %u-bit\n", GetACP(), (unsigned)(8 * sizeof(void *)));
  HMODULE module = LoadLibraryW(L"Vantorell.dll");
  CHECK(module != NULL);
  if (!module)
    return 1;
  Operation encrypt = (Operation)(void *)GetProcAddress(module, "BMPEncrypt");
  Operation decrypt = (Operation)(void *)GetProcAddress(module, "BMPDecrypt");
  CHECK(encrypt != NULL && decrypt != NULL);
  CHECK((void *)encrypt == (void *)GetProcAddress(module, MAKEINTRESOURCEA(1)));
  CHECK((void *)decrypt == (void *)GetProcAddress(module, MAKEINTRESOURCEA(2)));
  CHECK(GetProcAddress(module, MAKEINTRESOURCEA(3)) == NULL);
  if (!encrypt || !decrypt)
    return 1;

  /* Every image the Linux build encrypted and decrypted: the same bytes. */
  for (int i = 1; i < argc; ++i) {
    wchar_t *source = in_dir(argv[i]);
    wchar_t *enc = beside(argv[i], L"win-enc");
    wchar_t *dec = beside(argv[i], L"win-dec");
    round_trip(encrypt, decrypt, argv[i], source, enc, dec);
    free(source);
    free(enc);
    free(dec);
  }

  wchar_t *plain = in_dir(L"sample.bmp");
  wchar_t *back = in_dir(L"back.bmp");
  /* Names in code page 1252, in no ANSI code page but a Japanese one, and in
   * none at all. */
  const wchar_t *names[] = {L"caf\u00e9.bmp", L"\u65e5\u672c\u8a9e.bmp", L"\U0001F600.bmp"};
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
    wchar_t *path = in_dir(names[i]);
    round_trip(encrypt, decrypt, L"sample.bmp", plain, path, back);
    CHECK(GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES);
    free(path);
  }
  /* In place: the destination may be the source. */
  wchar_t *linux_enc = in_dir(L"sample.bmp.linux-enc");
  CHECK_CODE(encrypt(back, back), VANTORELL_OK);
  CHECK(same_bytes(back, linux_enc));

  /* Beyond MAX_PATH: eight folders of 100 characters (over 800 in all) below
   * the test folder, given once with backslashes and once with slashes. */
  wchar_t *deep = malloc(PATH_UNITS * sizeof *deep);
  swprintf(deep, PATH_UNITS, L"\\\\?\\%ls", dir);
  for (int level = 0; level < 8; ++level) {
    wchar_t part[101];
    for (int i = 0; i < 100; ++i)
      part[i] = (wchar_t)(L'a' + level);
    part[100] = 0;
    wchar_t *next = join(deep, part);
    CHECK(CreateDirectoryW(next, NULL));
    free(deep);
    deep = next;
  }
  wchar_t *long_enc = join(deep + 4, L"\u65e5\u672c\u8a9e-enc.bmp"); /* without \\?\ */
  wchar_t *long_back = join(deep + 4, L"back.bmp");
  CHECK(wcslen(long_enc) > MAX_PATH);
  round_trip(encrypt, decrypt, L"sample.bmp", plain, long_enc, long_back);
  for (wchar_t *c = long_back; *c; ++c)
    if (*c == L'\\')
      *c = L'/';
  CHECK_CODE(encrypt(plain, long_back), VANTORELL_OK);
  for (wchar_t *c = long_back; *c; ++c)
    if (*c == L'/')
      *c = L'\\';
  CHECK(same_bytes(long_back, linux_enc));

  /* Still refused: unpaired surrogates, no path, a path longer than any. */
  const wchar_t lone_high[] = {0xD83D, L'x', 0};
  const wchar_t lone_low[] = {L'a', 0xDE00, 0};
  /* Where no system call failed, GetLastError() is the caller's. */
  SetLastError(12345);
  CHECK_CODE(encrypt(plain, lone_high), VANTORELL_E_ARGUMENT);
  CHECK(GetLastError() == 12345);
  CHECK_CODE(encrypt(lone_low, back), VANTORELL_E_ARGUMENT);
  CHECK_CODE(encrypt(NULL, back), VANTORELL_E_ARGUMENT);
  wchar_t *too_long = malloc((PATH_UNITS + 1) * sizeof *too_long);
  for (int i = 0; i < PATH_UNITS; ++i)
    too_long[i] = L'a';
  too_long[PATH_UNITS] = 0;
  CHECK_CODE(encrypt(too_long, back), VANTORELL_E_ARGUMENT);
  wchar_t *missing = in_dir(L"missing.bmp");
  CHECK_CODE(encrypt(missing, back), VANTORELL_E_SOURCE);
  CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
  wchar_t *nowhere = in_dir(L"no-such-folder\\out.bmp");
  CHECK_CODE(encrypt(plain, nowhere), VANTORELL_E_DESTINATION);
  CHECK(GetLastError() == ERROR_PATH_NOT_FOUND);
  /* A folder as the destination: refused, and no temporary file stays. */
  wchar_t *folder = in_dir(L"folder.bmp");
  CHECK(CreateDirectoryW(folder, NULL));
  CHECK_CODE(encrypt(plain, folder), VANTORELL_E_DESTINATION);
  wchar_t *pattern = in_dir(L".vantorell-*");
  WIN32_FIND_DATAW found;
  CHECK(FindFirstFileW(pattern, &found) == INVALID_HANDLE_VALUE);

  /* The key through a folder outside the ANSI code page, named by
   * VANTORELL_KEY_FILE and then by %APPDATA%. */
  wchar_t *key = in_dir(L"key");
  wchar_t *appdata = in_dir(L"\u65e5\u672c\u8a9e");
  wchar_t *config = join(appdata, L"vantorell");
  wchar_t *moved_key = join(config, L"key");
  CHECK(CreateDirectoryW(appdata, NULL) && CreateDirectoryW(config, NULL));
  CHECK(CopyFileW(key, moved_key, TRUE));
  wchar_t *by_key = in_dir(L"by-key.bmp");
  CHECK(SetEnvironmentVariableW(L"VANTORELL_KEY_FILE", moved_key));
  CHECK_CODE(encrypt(plain, by_key), VANTORELL_OK);
  CHECK(same_bytes(by_key, linux_enc));
  CHECK(SetEnvironmentVariableW(L"VANTORELL_KEY_FILE", NULL));
  CHECK(SetEnvironmentVariableW(L"APPDATA", appdata));
  CHECK_CODE(encrypt(plain, by_key), VANTORELL_OK);
  CHECK(same_bytes(by_key, linux_enc));
  CHECK(DeleteFileW(moved_key));
  CHECK_CODE(encrypt(plain, by_key), VANTORELL_E_KEY);

  CHECK(FreeLibrary(module));
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
