#include "BitHelper/BitHelper.h"

#include <cstring>

int BitHelper_GetBit(int32_t value, int n) {
  if (n < 0 || n > 31) return 0;
  return (int)(((uint32_t)value >> n) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, int n, int on) {
  if (!byte || n < 0 || n > 7) return;
  if (on == 1)
    *byte = (uint8_t)(*byte | (1u << n));
  else
    *byte = (uint8_t)(*byte & ~(1u << n));
}

int BitHelper_GetBit16(uint16_t value, int n) {
  if (n < 0 || n > 15) return 0;
  return (value >> n) & 1;
}

void BitHelper_SetBit16(uint16_t* word, int n, int on) {
  if (!word || n < 0 || n > 15) return;
  if (on == 1)
    *word = (uint16_t)(*word | (1u << n));
  else
    *word = (uint16_t)(*word & ~(1u << n));
}

void BitHelper_printfBits(const void* data, size_t n) {
  char text[256];
  size_t used = 0;
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; p && i < n && used < 255; i++)
    for (int b = 0; b < 8 && used < 255; b++) text[used++] = ((p[i] >> b) & 1) ? '1' : '0';
  text[used] = '\0';
  (void)text;
}

int isLittleEndian(void) {
  const uint16_t probe = 1;
  uint8_t first;
  memcpy(&first, &probe, 1);
  return first == 1;
}
