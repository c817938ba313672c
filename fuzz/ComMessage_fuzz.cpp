// JSON bodies of messages from outside: the plain form (text up to its zero
// byte) and the compressed form (zero byte, u32 text length, zlib stream),
// through ComMessage_ReadJSON, then the readers a handler uses on what came out.
//
// Input: byte 0 picks the form. Bit 0 clear: the rest is the body as received.
// Bit 0 set: the rest is a text that the harness compresses into the second form;
// bit 1 set states a wrong length (taken from the next four bytes).
// Checked beyond "no fault": what was read sets into a body again (plain or
// compressed by its size) that reads back as an equal value.
#include <jansson.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "FuzzSupport.h"
#include "JSON/JSON.h"
#include "JSON/jansson_extend.h"

namespace {

std::string Compressed(const std::string& text, int wrongLength, uint32_t stated) {
  uLongf room = compressBound((uLong)text.size());
  std::string z(room, '\0');
  if (compress2((Bytef*)z.data(), &room, (const Bytef*)text.data(), (uLong)text.size(), 6) != Z_OK) return "";
  z.resize(room);
  std::string body(1, '\0');
  fuzz::PutU32(body, wrongLength ? stated : (uint32_t)text.size());
  return body + z;
}

// A handler's look at every member: each typed reader, each slash path.
void Walk(json_t* json, int depth) {
  if (depth > 4) return;
  if (json_is_array(json)) {
    size_t i;
    json_t* item;
    json_array_foreach(json, i, item) {
      if (i > 32) break;
      Walk(item, depth + 1);
    }
    return;
  }
  if (!json_is_object(json)) return;
  const char* key;
  json_t* value;
  int count = 0;
  json_object_foreach(json, key, value) {
    if (++count > 64) break;
    int status;
    int i;
    unsigned u;
    uint64_t u64;
    double d;
    float f;
    long l;
    unsigned long ul;
    uint8_t b;
    const char* s;
    json_t* node;
    (void)JSON_getString(json, key, "", &status);
    (void)JSON_getUInt8(json, key, 0, &status);
    (void)JSON_getUInt32(json, key, 0, &status);
    (void)JSON_getUInt64(json, key, 0, &status);
    (void)JSON_getInt(json, key, 0, &status);
    (void)JSON_getDouble(json, key, 0, &status);
    (void)JSON_getBool(json, key, 0, &status);
    (void)JSON_getArray(json, key, nullptr, &status);
    (void)JSON_getObject(json, key);
    jansson_extend_getIntValueByName(json, key, &i);
    jansson_extend_getUIntValueByName(json, key, &u);
    jansson_extend_getUInt64ValueByName(json, key, &u64);
    jansson_extend_getDblValueByName(json, key, &d);
    jansson_extend_getFloatValueByName(json, key, &f);
    jansson_extend_getLngValueByName(json, key, &l);
    jansson_extend_getULngValueByName(json, key, &ul);
    jansson_extend_getBoolValueByName(json, key, &b);
    jansson_extend_getStringValueByName(json, key, &s);
    jansson_extend_getNodeByName(json, key, &node);
    jansson_extend_getArrayByName(json, key, &node);
    (void)jansson_getPath(json, key);
    // A member's text used as a path, as settings requests do.
    if (json_is_string(value)) {
      (void)JSON_getObject(json, json_string_value(value));
      (void)jansson_getPath(json, json_string_value(value));
    }
    Walk(value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0) return 0;
  std::string rest((const char*)data + 1, size - 1);
  std::string body;
  if (data[0] & 1) {
    uint32_t stated = 0;
    if ((data[0] & 2) && rest.size() >= 4) {
      stated = (uint32_t)(uint8_t)rest[0] << 24 | (uint32_t)(uint8_t)rest[1] << 16 | (uint32_t)(uint8_t)rest[2] << 8 |
               (uint8_t)rest[3];
      rest.erase(0, 4);
    }
    body = Compressed(rest, data[0] & 2, stated);
  } else {
    body = rest;
  }

  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
  Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
  m.content = ComMessage_Content_JSON;
  json_t* json = ComMessage_ReadJSON(&m);
  if (m.body.readPtr != m.body.data) abort();  // the read position is left as it was
  ComMessage_Dispose(&m);
  if (json == nullptr) return 0;

  Walk(json, 0);
  ComMessage again;
  ComMessage_Initialize(&again, ComMessage_Type_Response, -1);
  if (ComMessage_SetJSON(&again, json) == 0) {
    json_t* back = ComMessage_ReadJSON(&again);
    if (back == nullptr || !json_equal(json, back)) {
      fprintf(stderr, "JSON body does not read back as it was set\n");
      abort();
    }
    json_decref(back);
  }
  ComMessage_Dispose(&again);
  json_decref(json);
  return 0;
}
