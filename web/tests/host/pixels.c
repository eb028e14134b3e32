/* The native pixel API on a canvas frame, for the module's test to compare
 * with: 4-byte pixels (RGBX, top row first) from standard input, the result
 * on standard output.
 * Usage: vantorell_pixels encrypt|decrypt WIDTH HEIGHT KEYLINE < FRAME > OUT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vantorell/api.h>

int main(int argc, char **argv) {
  if (argc != 5 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
    fprintf(stderr, "usage: %s encrypt|decrypt WIDTH HEIGHT KEYLINE < FRAME > OUT\n", argv[0]);
    return 2;
  }
  const unsigned long width = strtoul(argv[2], NULL, 10);
  const unsigned long height = strtoul(argv[3], NULL, 10);
  if (width == 0 || height == 0 || width > 1u << 16 || height > 1u << 16) {
    fprintf(stderr, "vantorell_pixels: width and height must be 1 to 65536\n");
    return 2;
  }
  const size_t size = (size_t)width * height * 4;
  unsigned char *frame = malloc(size);
  if (frame == NULL || fread(frame, 1, size, stdin) != size) {
    fprintf(stderr, "vantorell_pixels: expected %zu bytes on standard input\n", size);
    return 1;
  }
  vantorell_key key;
  int32_t status = vantorell_key_parse(argv[4], strlen(argv[4]), &key);
  if (status == VANTORELL_OK) {
    const uint32_t layout = VANTORELL_RGBX | VANTORELL_TOP_DOWN;
    status = strcmp(argv[1], "encrypt") == 0
                 ? vantorell_encrypt_pixels(&key, frame, (uint32_t)width, (uint32_t)height,
                                            (ptrdiff_t)width * 4, layout, NULL)
                 : vantorell_decrypt_pixels(&key, frame, (uint32_t)width, (uint32_t)height,
                                            (ptrdiff_t)width * 4, layout, NULL);
  }
  if (status != VANTORELL_OK) {
    fprintf(stderr, "vantorell_pixels: %s\n", vantorell_last_error());
    return 1;
  }
  const int written = fwrite(frame, 1, size, stdout) == size;
  free(frame);
  return written ? 0 : 1;
}
