#include "ZQM_RSA/ZQM_RSA.h"

#include <bsd/stdlib.h>
#include <cstring>

ZQM_RSA_Internal g_ZQM_Internal;
uint8_t g_ZQM_RSALib_Initialized = 0;

int ZQM_RSA_InitializeLib(void) {
  if (g_ZQM_RSALib_Initialized) return 0;
  ltc_mp = ltm_desc;
  memset(&g_ZQM_Internal, 0, sizeof(g_ZQM_Internal));
  g_ZQM_Internal.yarrowIndex = -1;
  g_ZQM_Internal.sha1Index = -1;
  if (register_prng(&yarrow_desc) == -1) return -1;
  if (register_hash(&sha1_desc) == -1) return -2;
  g_ZQM_Internal.yarrowIndex = find_prng("yarrow");
  g_ZQM_Internal.sha1Index = find_hash("sha1");
  if (g_ZQM_Internal.yarrowIndex < 0) return -1;
  if (g_ZQM_Internal.sha1Index < 0) return -2;

  uint8_t seed[16];
  s_read_ZQM_ChosenRandomFunc(seed, sizeof(seed));
  int rc = yarrow_start(&g_ZQM_Internal.yarrow);
  if (rc == CRYPT_OK) rc = yarrow_add_entropy(seed, sizeof(seed), &g_ZQM_Internal.yarrow);
  if (rc == CRYPT_OK) rc = yarrow_ready(&g_ZQM_Internal.yarrow);
  zeromem(seed, sizeof(seed));
  if (rc != CRYPT_OK) return -1;
  g_ZQM_RSALib_Initialized = 1;
  return 0;
}

int s_read_ZQM_ChosenRandomFunc(void* buffer, size_t length) {
  if (buffer != NULL && length > 0) arc4random_buf(buffer, length);
  return 0;
}
