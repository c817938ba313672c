#include "random/random.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "memory/memory.h"
#include "portability/portability.h"

uint64_t g_LastRandomSeedNumber = 0;

namespace {

void SeedOnce() {
  if (g_LastRandomSeedNumber != 0) return;
  g_LastRandomSeedNumber = SystemMonotonicMS(NULL);
  srand((unsigned int)(g_LastRandomSeedNumber & 0xFFFFFFFFu));
}

int Pick(int min, int max) {
  int range = max - min;
  if (range == 0 || range == -1) return min;
  SeedOnce();
  return min + rand() % range;
}

}  // namespace

uint8_t getRandomUInt8(uint8_t min, uint8_t max) { return (uint8_t)Pick(min, max); }

uint16_t getRandomUInt16(uint16_t min, uint16_t max) { return (uint16_t)Pick(min, max); }

float getRandomFloat(float min, float max) {
  if (max == min) return min;
  if (max < min) return 0.0f;
  return min + (float)rand() * (1.0f / 2147483648.0f) * (max - min);
}

int generateRandom(void* buffer, size_t n) {
  if (!buffer) return -1;
  uint8_t* p = (uint8_t*)buffer;
  size_t done = 0;
  while (done < n) {
    uuid_t raw;
    uuid_generate_random(raw);
    size_t take = n - done < 15 ? n - done : 15;
    memcpy(p + done, raw, take);
    done += take;
  }
  return 0;
}

int Random_Buffer(void* buffer, size_t n) {
  if (!buffer) return -1;
  uint8_t* p = (uint8_t*)buffer;
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(rand() & 0xFF);
  return 0;
}

void GenerateUniqueID(uint8_t out[8]) {
  if (!out) return;
  uint64_t now = SystemMonotonicMS(NULL);
  uint8_t image[8];
  Memory_UInt64ToBuffer(&now, image);
  memcpy(out, image, 4);
  uint16_t a = getRandomUInt16(0, 0xFFFF);
  uint16_t b = getRandomUInt16(0, 0xFFFF);
  Memory_UInt16ToBuffer(&a, out + 4);
  Memory_UInt16ToBuffer(&b, out + 6);
  for (int i = 0; i < 8; i++) out[i] = (uint8_t)(out[i] * out[7 - i]);
}
