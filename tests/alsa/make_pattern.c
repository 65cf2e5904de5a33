/* Writes the capture pattern that the file-backed test PCMs play back: interleaved-agnostic 32-bit
 * little-endian floats, sample k = ((k % 32768) - 16384) / 32768. Every value is exact in float and
 * maps to a whole int16, so capture tests can compare both encodings bit for bit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s OUTPUT SAMPLES\n", argv[0]);
    return 2;
  }
  unsigned long samples = strtoul(argv[2], NULL, 10);
  FILE *out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  for (unsigned long k = 0; k < samples; ++k) {
    float value = (float)((long)(k % 32768) - 16384) / 32768.0f;
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    unsigned char le[4] = {(unsigned char)bits, (unsigned char)(bits >> 8), (unsigned char)(bits >> 16),
                           (unsigned char)(bits >> 24)};
    if (fwrite(le, 1, 4, out) != 4) {
      perror(argv[1]);
      fclose(out);
      return 1;
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}
