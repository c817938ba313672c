#pragma once
// The one typed value of the system: addresses, identities, session functions
// and channels, method names and point values. A fixed-size record that is
// copied by assignment and never owns memory.
//
// Text form "TYPE(value)", e.g. "STRING(Core)", "UI8(0)", "UUID(0511f1e8-...)".
// Text results live in the shared g_StringBuffer and are valid only until its
// next user: copy the first text before formatting a second one.
#include <cstddef>
#include <cstdint>

typedef struct json_t json_t;
struct uuid;

typedef enum ComValue_Type {
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
} ComValue_Type;

#define ComValue_Type_COUNT 18
// Longest STRING text (a terminator follows) and the size of the text/byte area.
#define COMVALUE_STRING_MAX 128
#define COMVALUE_DATA_SIZE 129

// Type names, indexed by code ("NONE" ... "IP").
extern const char* const ComValue_Type_PRI[ComValue_Type_COUNT];
// Payload widths in bits; time-series files size their records with these.
extern const uint16_t ComValue_Type_BitSize[ComValue_Type_COUNT];

typedef struct ComValue {
  uint8_t type;  // ComValue_Type code
  uint8_t size;  // bytes in use (BUFFER: byte count 0..129; STRING: length + 1)
  union {
    uint8_t ui8;
    uint16_t ui16;
    uint32_t ui32;
    uint64_t ui64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t b;  // BOOL: true only when exactly 1
    float f;
    double d;
    char text[COMVALUE_DATA_SIZE];      // STRING: at most 128 characters + NUL
    uint8_t bytes[COMVALUE_DATA_SIZE];  // BUFFER (size bytes); also the raw view of every type
    uint8_t uuid[16];
    uint8_t e48id[6];
    uint8_t mac[6];
    uint8_t ip[4];  // first octet first
  } payload;
} ComValue;

// Process-wide scratch value (e.g. a session channel parsed by ComValue_QuickParse);
// valid only until its next use.
extern ComValue g_ComValue;

// --- types ------------------------------------------------------------------
const char* ComValue_Type_ToString(int code);  // "UNKNOWN" above 17
int ComValue_Type_Parse(const char* name);     // exact name; 0 (NONE) when none matches
int ComValue_GetBitSize(int code);             // 0 for codes above 17
int ComValue_IsNumber(const ComValue* v);      // UI8..I64, FLOAT, DOUBLE
// Payload bytes: NONE/unknown 0, BOOL 1, STRING length + 1, BUFFER size, else the
// type's width (stored into size as well).
int ComValue_GetSize(ComValue* v);

// --- setting ----------------------------------------------------------------
void ComValue_Clear(ComValue* v);
void ComValue_SetUInt8(ComValue* v, uint8_t n);
// Longer than 128 characters: -1 and unchanged unless cut is nonzero (then the
// first 128 are taken). NULL text is taken as empty. 0.
int ComValue_SetString(ComValue* v, const char* text, int cut);
// asFloat nonzero: becomes FLOAT f. Otherwise f is converted into the present type.
void ComValue_SetFloat(ComValue* v, float f, int asFloat);
void ComValue_SetDouble(ComValue* v, double d, int asDouble);
// Converts src into dst's present type; 0, -1 for a type that cannot take it.
int ComValue_SetSmart(ComValue* dst, const ComValue* src);
// Type set, payload from the bytes of a fresh random uuid.
void ComValue_Randomize(ComValue* v, int type);

// Convenience setters: the value is cleared first and its size set.
void ComValue_SetUInt16(ComValue* v, uint16_t n);
void ComValue_SetUInt32(ComValue* v, uint32_t n);
void ComValue_SetUInt64(ComValue* v, uint64_t n);
void ComValue_SetInt8(ComValue* v, int8_t n);
void ComValue_SetInt16(ComValue* v, int16_t n);
void ComValue_SetInt32(ComValue* v, int32_t n);
void ComValue_SetInt64(ComValue* v, int64_t n);
void ComValue_SetBool(ComValue* v, int on);  // byte 1 when on is nonzero
// 0, -1 when n is above 129 (value unchanged).
int ComValue_SetBuffer(ComValue* v, const void* bytes, size_t n);
void ComValue_SetUUID(ComValue* v, const uint8_t bytes[16]);
void ComValue_SetE48ID(ComValue* v, const uint8_t bytes[6]);
void ComValue_SetMAC(ComValue* v, const uint8_t bytes[6]);
void ComValue_SetIP(ComValue* v, uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// --- text -------------------------------------------------------------------
const char* ComValue_ToString(const ComValue* v);     // "TYPE(value)"; NULL value: "NULL()"
const char* ComValue_ToString_ex(const ComValue* v);  // the value text alone
const char* ComValue_RandomizeToString(int type);
// Characters consumed through the closing ")", or a negative code:
//  -1 no text, -2 no "(", -3 type name not 1..15 characters, -4 unknown name,
//  -5 no ")"; then per type (scan failed / not all consumed):
//  UI8 -6/-7, UI16 -8/-9, UI32 -10/-11, UI64 -12/-13, I8 -14/-15, I16 -16/-17,
//  I32 -18/-19, I64 -20/-21, BOOL -22 (4 chars) -23 (5 chars) -24 (other length),
//  FLOAT -25/-26, DOUBLE -27/-28, BUFFER -29 (always), UUID -30,
//  E48ID -31/-32, MAC -33/-34, IP -35/-36. An integer (or IP octet) outside
//  its type is refused with the scan code, never wrapped (UI8(300), UI8(-1)).
// out (may be NULL) is written, whole, only on success.
int ComValue_Parse(const char* text, ComValue* out);
// Clears out, parses the string member key of a JSON object; -1 when missing or
// not a string, else the parse result.
int ComValue_ParseJSON(const json_t* json, const char* key, ComValue* out);
// Parses into g_ComValue and returns it; NULL (and an ERR log line) on failure.
ComValue* ComValue_QuickParse(const char* text);

// --- comparison and arithmetic ----------------------------------------------
int ComValue_Compare(const ComValue* a, const ComValue* b);  // 0 equal, 1 different
// Same types: out's payload = a - b in their layout, 0. Different types: 1.
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);
void ComValue_Increment(ComValue* v, double d);
void ComValue_Decrement(ComValue* v, int n);
void ComValue_Multiply(ComValue* v, double d);

// --- reading as a number ----------------------------------------------------
// Out-of-range floats saturate at the target's limits; NaN gives 0.
int32_t ComValue_ToInt32(const ComValue* v);
uint32_t ComValue_ToUInt32(const ComValue* v);
int64_t ComValue_ToInt64(const ComValue* v);
uint64_t ComValue_ToUInt64(const ComValue* v);
float ComValue_ToFloat(const ComValue* v);
double ComValue_ToDouble(const ComValue* v);
int ComValue_ToBool(const ComValue* v);
// 0, -1 no output, -2 not a UUID.
int ComValue_ToUUID(const ComValue* v, struct uuid* out);

// --- fixed byte form (time-series records) ----------------------------------
// Bytes written / read; -1 for a code above 17; -2 when room/avail is too small.
int ComValue_WriteToBuffer(const ComValue* v, uint8_t* out, size_t room);
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* in, size_t avail);
