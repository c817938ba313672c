#pragma once
// Structured device identity. Travels packed into 16 bytes (the byte order of
// its uuid text) and is carried as a UUID ComValue.
//
// Packed form: 0..3 typePrefix, 4..5 index (big-endian), 6 kind, 7 valueType,
// 8 zero, 9 flags (bits 0..2), 10..15 address.
#include <cstdint>

#include "Communication/ComValue.h"

struct uuid;

#define COMID_PACKED_SIZE 16
#define COMID_STRING_SIZE 37

typedef struct ComID {
  uint8_t typePrefix[4];  // first four bytes of the device-type uuid
  uint16_t index;         // configuration "index"
  uint32_t kind;          // 0..9
  uint32_t valueType;     // ComValue_Type code; 0 when kind is 0
  uint8_t reserved;       // not packed
  uint8_t flag0 : 1;
  uint8_t flag1 : 1;
  uint8_t flag2 : 1;
  uint8_t flagsReserved : 5;
  uint8_t address[6];     // hardware address (the MAC for the controller)
} ComID;

// Shared text buffer of every ComID text conversion.
extern char g_ComID_StringBuffer[COMID_STRING_SIZE];

void ComID_Clear(ComID* id);
void ComID_Set(ComID* dst, const ComID* src);   // nothing when either is NULL
void ComID_Copy(const ComID* src, ComID* dst);  // source first; nothing when either is NULL
void ComID_Pack(const ComID* id, uint8_t out[COMID_PACKED_SIZE]);
// 1 accepted, 0 refused (kind >= 10, valueType > 17 or nonzero with kind 0,
// byte 8 nonzero, flag bits 3..7 set). Fields read before a refusal stay written.
int ComID_Unpack(const uint8_t in[COMID_PACKED_SIZE], ComID* id);
// Exactly 36 characters of 16 hex pairs in the 8-4-4-4-12 layout; 1, 0.
int ComID_Parse(const char* text, ComID* id);
const char* ComID_ToString(const ComID* id);       // full 36-character text
const char* ComID_ToShortString(const ComID* id);  // "%08x-%012x": prefix and address
void ComID_ToUUID(const ComID* id, struct uuid* out);
// Parse result of "UUID(<full text>)" into value.
int ComID_ToComValue(const ComID* id, ComValue* value);
// 0, -1 either NULL, -2 not a UUID, -3 refused.
int ComID_FromComValue(ComID* id, const ComValue* value);
int ComID_Compare(const ComID* a, const ComID* b);  // 1 equal, 0 different
void ComID_Printf(const ComID* id);                 // no effect
