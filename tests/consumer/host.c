/* Writes a 70-byte BMP into FOLDER, encrypts and decrypts it through files under the key file
   named in the environment, and compares the result with the original bytes. The macro has to
   precede the first include, as it makes stdlib.h declare setenv in strict C modes. */
#define _POSIX_C_SOURCE 200809L
/* A small host built against an installed Vantorell: encrypts and decrypts a
 * 2 x 2 image. Usage: host KEYFILE FOLDER */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vantorell/vantorell.h>

/* Gives one UTF-16 unit per byte, which is right for ASCII only; the terminating zero is copied
   too. */
static void widen(char16_t *out, const char *in) {
  while ((*out++ = (char16_t)(unsigned char)*in++) != 0) {
  }
}

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  setenv("VANTORELL_KEY_FILE", argv[1], 1);
  char plain[512], enc[512], dec[512];
  snprintf(plain, sizeof plain, "%s/plain.bmp", argv[2]);
  snprintf(enc, sizeof enc, "%s/enc.bmp", argv[2]);
  snprintf(dec, sizeof dec, "%s/dec.bmp", argv[2]);
  unsigned char bmp[70] = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40,
                           0,   0,   0,  2, 0, 0, 0, 2, 0, 0, 0,  1, 0, 24};
  for (int i = 54; i < 70; ++i)
    bmp[i] = (unsigned char)(i * 37);
  /* A row is 2 x 3 = 6 bytes padded to 8, so padding starts at 54 + 6 and 62 + 6. */
  bmp[60] = bmp[61] = bmp[68] = bmp[69] = 0; /* row padding */
  FILE *f = fopen(plain, "wb");
  fwrite(bmp, 1, sizeof bmp, f);
  fclose(f);
  char16_t wplain[512], wenc[512], wdec[512];
  widen(wplain, plain);
  widen(wenc, enc);
  widen(wdec, dec);
  if (BMPEncrypt(wplain, wenc) != VANTORELL_OK || BMPDecrypt(wenc, wdec) != VANTORELL_OK) {
    fprintf(stderr, "host: a call failed\n");
    return 1;
  }
  unsigned char back[70];
  f = fopen(dec, "rb");
  const size_t n = fread(back, 1, sizeof back, f);
  fclose(f);
  const int ok = n == sizeof bmp && memcmp(back, bmp, sizeof bmp) == 0;
  printf("%s\n", ok ? "round trip exact" : "round trip differs");
  return ok ? 0 : 1;
}
