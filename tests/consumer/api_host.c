/* A small host of the full C API, built against an installed Vantorell:
 * a frame in memory encrypted and decrypted, with a key made here.
 * Usage: api_host */
#include <stdio.h>
#include <string.h>
#include <vantorell/api.h>

int main(void) {
  vantorell_key key;
  if (vantorell_key_generate(&key) != VANTORELL_OK)
    return 1;
  unsigned char frame[4 * 3 * 3], plain[sizeof frame];
  for (size_t i = 0; i < sizeof frame; ++i)
    frame[i] = (unsigned char)(i * 37);
  memcpy(plain, frame, sizeof frame);
  vantorell_options options = VANTORELL_OPTIONS_INIT;
  int32_t status =
      vantorell_encrypt_pixels(&key, frame, 4, 3, 12, VANTORELL_RGB | VANTORELL_TOP_DOWN, &options);
  if (status == VANTORELL_OK)
    status = vantorell_decrypt_pixels(&key, frame, 4, 3, 12, VANTORELL_RGB | VANTORELL_TOP_DOWN,
                                      &options);
  if (status != VANTORELL_OK) {
    fprintf(stderr, "api_host: %s\n", vantorell_last_error());
    return 1;
  }
  printf("vantorell %s\n", vantorell_version());
  return memcmp(frame, plain, sizeof frame) == 0 ? 0 : 1;
}
