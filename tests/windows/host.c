/* A Windows host of our own: loads Vantorell.dll, resolves the exports by name
 * and by ordinal, and encrypts and decrypts with wide paths. The folder named
 * by VANTORELL_TEST_DIR holds plain.bmp and linux-enc.bmp (the Linux build's
 * encryption of plain.bmp under the key in VANTORELL_KEY_FILE). */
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

static wchar_t dir[MAX_PATH];

static void join(wchar_t *out, const wchar_t *name) {
  swprintf(out, MAX_PATH, L"%ls\\%ls", dir, name);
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

int main(void) {
  if (!GetEnvironmentVariableW(L"VANTORELL_TEST_DIR", dir, MAX_PATH)) {
    printf("VANTORELL_TEST_DIR is not set\n");
    return 2;
  }
  printf("ANSI code page %u\n", GetACP());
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

  wchar_t plain[MAX_PATH], linux_enc[MAX_PATH], accented[MAX_PATH], back[MAX_PATH], emoji[MAX_PATH];
  join(plain, L"plain.bmp");
  join(linux_enc, L"linux-enc.bmp");
  join(accented, L"caf\u00e9.bmp"); /* in code page 1252 */
  join(back, L"back.bmp");
  join(emoji, L"\U0001F600.bmp"); /* in no ANSI code page but UTF-8 */

  wchar_t ascii[MAX_PATH];
  join(ascii, L"ascii.bmp");
  CHECK_CODE(encrypt(plain, ascii), VANTORELL_OK);
  CHECK(same_bytes(ascii, linux_enc));
  CHECK_CODE(encrypt(plain, accented), VANTORELL_OK);
  CHECK(same_bytes(accented, linux_enc));
  CHECK_CODE(decrypt(accented, back), VANTORELL_OK);
  CHECK(same_bytes(back, plain));
  /* In place: the destination may be the source. */
  CHECK_CODE(encrypt(back, back), VANTORELL_OK);
  CHECK(same_bytes(back, linux_enc));
  if (GetACP() != CP_UTF8) {
    CHECK_CODE(encrypt(plain, emoji), VANTORELL_E_ARGUMENT);
    CHECK(GetFileAttributesW(emoji) == INVALID_FILE_ATTRIBUTES);
  }
  const wchar_t lone[] = {0xD83D, L'x', 0};
  CHECK_CODE(encrypt(plain, lone), VANTORELL_E_ARGUMENT);
  CHECK_CODE(encrypt(NULL, back), VANTORELL_E_ARGUMENT);
  static wchar_t too_long[400];
  for (int i = 0; i < 300; ++i)
    too_long[i] = L'a';
  CHECK_CODE(encrypt(too_long, back), VANTORELL_E_ARGUMENT);
  wchar_t missing[MAX_PATH];
  join(missing, L"missing.bmp");
  CHECK_CODE(encrypt(missing, back), VANTORELL_E_SOURCE);
  wchar_t nowhere[MAX_PATH];
  join(nowhere, L"no-such-folder\\out.bmp");
  CHECK_CODE(encrypt(plain, nowhere), VANTORELL_E_DESTINATION);
  CHECK(FreeLibrary(module));
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
