// ComValues from outside: the wire form (type byte, big-endian payload) as every
// header and body carries it, the fixed record form of the time-series files,
// and the text form "TYPE(value)" of JSON requests and settings.
//
// Checked beyond "no fault": a value read from the wire is written and read
// back equal (a STRING cut to the 127 characters the writer sends); a value parsed from text prints as text that parses again into
// an equal value (floats within the comparison's own tolerance); reading a
// number out of any value stays defined (saturating conversions).
#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComValue.h"
#include "FuzzSupport.h"

namespace {

bool IsNaN(const ComValue& v) {
  return (v.type == ComValue_Type_FLOAT && std::isnan(v.payload.f)) ||
         (v.type == ComValue_Type_DOUBLE && std::isnan(v.payload.d));
}

volatile uint64_t g_sink;

void ReadNumbers(const ComValue& v) {
  uint64_t sum = (uint64_t)ComValue_ToInt32(&v);
  sum += ComValue_ToUInt32(&v);
  sum += (uint64_t)ComValue_ToInt64(&v);
  sum += ComValue_ToUInt64(&v);
  sum += ComValue_ToFloat(&v) != 0.0f;
  sum += ComValue_ToDouble(&v) != 0.0;
  sum += (uint64_t)ComValue_ToBool(&v);
  g_sink = sum;
  ComValue copy = v;
  ComValue_SetSmart(&copy, &v);
}

void Fail(const char* what, const ComValue& v) {
  fprintf(stderr, "%s: %s\n", what, ComValue_ToString(&v));
  abort();
}

void WireForm(const uint8_t* data, size_t size) {
  std::string copy((const char*)data, size);
  Buffer b;
  Buffer_Set(&b, copy.data(), (uint32_t)copy.size());
  Buffer_ForwardWrite(&b, (uint32_t)copy.size());
  for (int i = 0; i < 64; i++) {
    ComValue v;
    if (Buffer_ReadComValue(&b, &v) != 0) break;
    ReadNumbers(v);
    (void)ComValue_ToString(&v);
    uint8_t area[256];
    Buffer out;
    Buffer_Set(&out, area, sizeof area);
    if (Buffer_AddComValue(&out, &v) != 0) Fail("wire value does not write", v);
    ComValue back;
    if (Buffer_ReadComValue(&out, &back) != 0) Fail("written value does not read", v);
    // The writer sends at most 127 characters of a STRING (the peers' form).
    ComValue sent = v;
    if (sent.type == ComValue_Type_STRING) sent.payload.text[127] = 0;
    if (!IsNaN(v) && ComValue_Compare(&sent, &back) != 0) Fail("wire round trip differs", v);
    uint8_t record[COMVALUE_DATA_SIZE + 1];
    int n = ComValue_WriteToBuffer(&v, record, sizeof record);
    if (n >= 0) {
      ComValue fixed;
      ComValue_Clear(&fixed);
      fixed.type = v.type;
      ComValue_ReadFromBuffer(&fixed, record, (size_t)n);
    }
  }
  // The fixed record form read straight from outside bytes (a damaged file).
  if (size > 0) {
    ComValue fixed;
    ComValue_Clear(&fixed);
    fixed.type = data[0];
    ComValue_ReadFromBuffer(&fixed, data + 1, size - 1);
    if (fixed.type < ComValue_Type_COUNT) (void)ComValue_ToString(&fixed);
  }
}

void TextForm(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);  // terminated, may hold NULs inside
  ComValue v;
  int used = ComValue_Parse(text.c_str(), &v);
  if (used < 0) return;
  if ((size_t)used > strlen(text.c_str())) Fail("parse consumed past the text", v);
  ReadNumbers(v);
  ComValue_Increment(&v, 1.5);
  ComValue_Decrement(&v, 1);
  ComValue_Multiply(&v, 2.0);
  ReadNumbers(v);
  ComValue_Parse(text.c_str(), &v);
  std::string printed = ComValue_ToString(&v);
  ComValue again;
  int r = ComValue_Parse(printed.c_str(), &again);
  // BUFFER has no text form to read; everything else must come back.
  if (v.type != ComValue_Type_BUFFER && v.type != ComValue_Type_NONE) {
    if (r < 0) Fail(("printed text does not parse (" + printed + ")").c_str(), v);
    if (!IsNaN(v) && ComValue_Compare(&v, &again) != 0) Fail(("text round trip differs (" + printed + ")").c_str(), v);
  }
  // The same text as a JSON member.
  json_t* object = json_pack("{s:s#}", "value", text.data(), strlen(text.c_str()));
  if (object != nullptr) {
    ComValue j;
    ComValue_ParseJSON(object, "value", &j);
    json_decref(object);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0) return 0;
  // Byte 0 picks the form; both see the rest.
  if (data[0] & 1)
    TextForm(data + 1, size - 1);
  else
    WireForm(data + 1, size - 1);
  return 0;
}
