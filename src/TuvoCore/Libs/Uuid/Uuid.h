#pragma once
// The uuid value of the system: 16 raw bytes (most significant first) followed by
// their 36-character lower-case text. Every operation that changes the bytes
// regenerates the text, so a uuid can be passed wherever its raw bytes are
// expected. The all-zero uuid means "none".
#include <cstddef>
#include <cstdint>

#define UUID_SIZE 16
#define UUID_TEXT_SIZE 37

typedef struct uuid {
  uint8_t data[UUID_SIZE];
  char text[UUID_TEXT_SIZE];
} uuid;

uint8_t* uuid_GetData(uuid* u);
void uuid_Set(uuid* u, const uint8_t bytes[UUID_SIZE]);
// Copies min(n, 16) bytes over the start of the data; the rest stays.
void uuid_SetData(uuid* u, const void* bytes, size_t n);
void uuid_Copy(uuid* destination, const uuid* source);
void uuid_Export(uint8_t destination[UUID_SIZE], const uuid* u);
void uuid_Clear(uuid* u);
int uuid_IsEmpty(const uuid* u);
// 0 equal, else -1 or 1 by the first differing byte.
int uuid_Compare(const uuid* a, const uuid* b);

// Random version-4 uuid (libuuid).
void uuid_Generate(uuid* u);
// The MD5 digest of the text's bytes, unchanged (no version or variant bits).
void uuid_GenerateHash(uuid* u, const char* text);
// Name-based version-5 uuid (RFC 4122, SHA-1 over namespace then name).
// 0, -1 bad arguments, -2 the digest failed.
int uuid_GenerateV5(uuid* u, const uint8_t nameSpace[UUID_SIZE], const void* name, int length);

// 36 characters 8-4-4-4-12 and a NUL (37 bytes).
void uuid_ToString(const uint8_t data[UUID_SIZE], char* out);
// 32 hex characters without dashes and a NUL (33 bytes).
void uuid_ToStringEx(const uint8_t data[UUID_SIZE], char* out);
void uuid_Update(uuid* u);

// Characters consumed (36 for a well-formed text); -1 text shorter than 36,
// -2 no '-' at any of the positions 8, 13, 18, 23, -3 a pair is not hex (the
// uuid is then left as it was).
int uuid_ParseL(uuid* u, const char* text);
// 0 when uuid_ParseL consumed exactly 36 characters, else 1.
int uuid_Parse(uuid* u, const char* text);
// 1 on success, 0 otherwise.
int uuid_tryParse(uuid* u, const char* text);
// 1 when the text is exactly a 36-character 8-4-4-4-12 hex uuid, else 0.
int uuid_Validate(const char* text);
// 1 when n is 16 and not all bytes are zero.
int uuid_ValidateData(const void* bytes, size_t n);
