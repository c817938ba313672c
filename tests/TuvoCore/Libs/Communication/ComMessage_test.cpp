#include "Communication/ComMessage.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "NLog/NLog.h"
#include "CryptoTestSupport.h"
#include "NetTestSupport.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"
#include "time/time.h"

namespace {

using tuvotest::FromHex;
using tuvotest::LogCapture;
using tuvotest::ToHex;

std::string Python(const std::string& script) {
  std::string out;
  EXPECT_EQ(tuvotest::RunPython(script, &out), 0) << script;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Msg {
  ComMessage m;
  explicit Msg(int type = ComMessage_Type_Request, int bodySize = -1) {
    EXPECT_EQ(ComMessage_Initialize(&m, type, bodySize), 0);
  }
  ~Msg() { ComMessage_Dispose(&m); }
  std::string body() const { return ToHex(m.body.data, m.body.length); }
  void load(const std::vector<uint8_t>& bytes) {
    ComMessage_Reset(&m);
    ASSERT_EQ(Buffer_AddBuffer(&m.body, bytes.data(), (uint32_t)bytes.size()), 0);
    m.content = ComMessage_Content_JSON;
  }
};

// A compact JSON object text of exactly n characters: {"k":"xxx..."}.
std::string JsonOfLength(size_t n) { return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}"; }

TEST(ComMessageCodes, TablesNameEveryCode) {
  EXPECT_STREQ(ComMessage_TypeToString(0), "NONE");
  EXPECT_STREQ(ComMessage_TypeToString(4), "ConfirmServiceResponse");
  EXPECT_STREQ(ComMessage_TypeToString(8), "Request");
  EXPECT_STREQ(ComMessage_TypeToString(13), "ConfirmSegmentResponse");
  EXPECT_STREQ(ComMessage_TypeToString(14), "UNKNOWN");
  EXPECT_STREQ(ComMessage_StateToString(8), "RECEIVED");
  EXPECT_STREQ(ComMessage_StateToString(5), "TIMEOUT");
  EXPECT_STREQ(ComMessage_ProtoTypeToString(1), "VOVI");
  EXPECT_STREQ(ComMessage_ProtoTypeToString(8), "VUVEDE");
  EXPECT_STREQ(ComMessage_ContentToString(2), "JSON");
  EXPECT_STREQ(ComMessage_EventToString(6), "RESPONSE");
  EXPECT_STREQ(ComMessage_EventToString(17), "DECRYPTION_ERROR");
  EXPECT_STREQ(ComMessage_EventToString(-1), "UNKNOWN");
  EXPECT_EQ(ComMessage_Event_CHUNK_END, 16);
  EXPECT_EQ(ComMessage_Type_SegmentRequest, 11);
}

TEST(ComMessageRecord, InitializeBodies) {
  Msg none(ComMessage_Type_Request, 0);
  EXPECT_EQ(none.m.type, 8);
  EXPECT_EQ(none.m.highSpeed, 0);
  ComValue v;
  ComValue_SetUInt8(&v, 1);
  EXPECT_LT(ComMessage_WriteValue(&none.m, &v), 0) << "no body memory";
  EXPECT_EQ(none.m.body.length, 0u);

  Msg fixed(ComMessage_Type_Service, 16);
  EXPECT_EQ(fixed.m.body.capacity, 16u);
  EXPECT_EQ(fixed.m.body.autoGrow, 0);
  std::vector<uint8_t> seventeen(17, 1);
  EXPECT_EQ(Buffer_AddBuffer(&fixed.m.body, seventeen.data(), 17), -1);

  Msg growing(ComMessage_Type_Response, -1);
  EXPECT_EQ(growing.m.body.capacity, 64u);
  std::vector<uint8_t> many(200, 2);
  EXPECT_EQ(Buffer_AddBuffer(&growing.m.body, many.data(), 200), 0);

  ComMessage* p = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, -1, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, ComMessage_Type_Ack);
  ComMessage_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
  ComMessage_DisposePtr(&p);
  ComMessage_DisposePtr(nullptr);

  // Without memory: nothing is left behind (the leak checker would say so).
  WAllocator_FailAfter(0);
  EXPECT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, 10, &p), -1);
  WAllocator_FailAfter(1);
  EXPECT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, 10, &p), -2);
  EXPECT_EQ(p, nullptr);
  ComMessage m;
  WAllocator_FailAfter(0);
  EXPECT_EQ(ComMessage_Initialize(&m, 1, -1), -1);
  WAllocator_FailAfter(-1);

  EXPECT_EQ(ComMessage_Alloc(&growing.m, 8), 0) << "replaces the owned body";
  EXPECT_EQ(growing.m.body.capacity, 8u);
  EXPECT_EQ(growing.m.body.length, 0u);
}

TEST(ComMessageRecord, SetCopiesTheHeaderOnly) {
  Msg src(ComMessage_Type_Request, -1);
  src.m.state = ComMessage_State_WAITING;
  src.m.proto = ComMessage_ProtoType_VOVI;
  src.m.content = ComMessage_Content_STRING;
  ComValue_Parse("UI16(77)", &src.m.id);
  ComValue_Parse("UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)", &src.m.src);
  ComValue_Parse("STRING(dest)", &src.m.dst);
  ComValue_Parse("UI8(3)", &src.m.sequence);
  ComValue_Parse("STRING(net)", &src.m.network);
  ComValue_Parse("STRING(Core)", &src.m.function);
  ComValue_Parse("STRING(Services)", &src.m.channel);
  ComMessage_SetMethodString(&src.m, "list");
  ComValue_Parse("UI16(5)", &src.m.segment.id);
  src.m.segment.size = 1000;
  src.m.segment.address = 500;
  src.m.timeout = 2000;
  src.m.time = 123;
  src.m.highSpeed = 1;
  src.m.attempts = 3;
  src.m.retry = 2;
  src.m.resendAt = 999;
  src.m.hops = 1;
  src.m.cryptography.AES_Decrypted = 1;
  src.m.cryptography.RSA_Validated = 1;
  src.m.cryptography.signerId[15] = 0x42;
  static int ctx;
  ComMessage_SetCallback(
      &src.m, [](void*, int, ComMessage*, void*, uint64_t) { return 0; }, &ctx);
  const uint8_t body[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Buffer_AddBuffer(&src.m.body, body, 5), 0);
  uint8_t skip[2];
  Buffer_ReadBuffer(&src.m.body, skip, 2);

  Msg dst(ComMessage_Type_NONE, -1);
  ComMessage_Set(&dst.m, &src.m);
  EXPECT_EQ(dst.m.type, src.m.type);
  EXPECT_EQ(dst.m.proto, src.m.proto);
  EXPECT_EQ(dst.m.content, src.m.content);
  const ComValue* fields[][2] = {{&dst.m.id, &src.m.id},           {&dst.m.src, &src.m.src},
                                 {&dst.m.dst, &src.m.dst},         {&dst.m.sequence, &src.m.sequence},
                                 {&dst.m.network, &src.m.network}, {&dst.m.function, &src.m.function},
                                 {&dst.m.channel, &src.m.channel}, {&dst.m.method, &src.m.method},
                                 {&dst.m.segment.id, &src.m.segment.id}};
  for (auto& f : fields) EXPECT_EQ(ComValue_Compare(f[0], f[1]), 0);
  EXPECT_EQ(dst.m.segment.size, 1000u);
  EXPECT_EQ(dst.m.segment.address, 500u);
  EXPECT_EQ(dst.m.highSpeed, 1);
  EXPECT_EQ(dst.m.retry, 2);
  EXPECT_EQ(dst.m.hops, 1);
  EXPECT_EQ(memcmp(&dst.m.cryptography, &src.m.cryptography, sizeof(ComMessage_Cryptography)), 0);
  // Not copied: delivery state, timing, attempts, callbacks and the body.
  EXPECT_EQ(dst.m.state, 0);
  EXPECT_EQ(dst.m.timeout, 0u);
  EXPECT_EQ(dst.m.time, 0u);
  EXPECT_EQ(dst.m.attempts, 0u);
  EXPECT_EQ(dst.m.resendAt, 0u);
  EXPECT_EQ(dst.m.callbacks[0].function, nullptr);
  EXPECT_EQ(dst.m.body.length, 0u);

  // Copy takes every written byte, not only the unread ones.
  ASSERT_EQ(Buffer_AddUInt8(&dst.m.body, 0xEE), 0);
  EXPECT_EQ(ComMessage_Copy(&dst.m, &src.m), 0);
  EXPECT_EQ(dst.body(), "0102030405");
  Msg small(ComMessage_Type_NONE, 3);
  EXPECT_EQ(ComMessage_Clone(&small.m, &src.m), -1);
  EXPECT_EQ(ComMessage_Copy(&src.m, &src.m), 0);
  EXPECT_EQ(src.body(), "0102030405");
}

TEST(ComMessageRecord, MethodAndValues) {
  Msg msg;
  EXPECT_EQ(ComMessage_SetMethodString(&msg.m, "Discover"), 0);
  EXPECT_STREQ(ComValue_ToString(&msg.m.method), "STRING(Discover)");
  EXPECT_EQ(ComMessage_SetMethodString(&msg.m, std::string(129, 'm').c_str()), -1);
  EXPECT_STREQ(ComValue_ToString(&msg.m.method), "STRING(Discover)");
  EXPECT_EQ(ComMessage_SetMethodString(&msg.m, std::string(128, 'm').c_str()), 0);
  EXPECT_EQ(ComMessage_SetMethodString(&msg.m, ""), 0);
  EXPECT_EQ(msg.m.method.type, ComValue_Type_NONE);

  const char* values[] = {"STRING(Core)", "UI16(258)", "UUID(a3227d12-ea9c-7d54-e05c-83bcc24dd7e5)", "BOOL(True)"};
  for (const char* t : values) {
    ComValue v;
    ComValue_Parse(t, &v);
    ASSERT_EQ(ComMessage_WriteValue(&msg.m, &v), 0);
  }
  for (const char* t : values) {
    ComValue v;
    ASSERT_EQ(ComMessage_ReadValue(&msg.m, &v), 0);
    EXPECT_STREQ(ComValue_ToString(&v), t);
  }
  ComValue v;
  EXPECT_EQ(ComMessage_ReadValue(&msg.m, &v), -2);
}

TEST(ComMessageJSON, PlainBodies) {
  Msg empty;
  ASSERT_EQ(ComMessage_SetJSON(&empty.m, nullptr), 0);
  EXPECT_EQ(empty.body(), "7b7d00");
  EXPECT_EQ(empty.m.content, ComMessage_Content_JSON);

  std::string text = JsonOfLength(499);
  json_error_t err;
  json_t* j = json_loads(text.c_str(), 0, &err);
  ASSERT_NE(j, nullptr);
  Msg plain;
  ASSERT_EQ(ComMessage_SetJSON(&plain.m, j), 0);
  EXPECT_EQ(plain.m.body.length, 500u);
  EXPECT_EQ(std::string((char*)plain.m.body.data), text);
  json_t* back = ComMessage_ReadJSON(&plain.m);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(json_equal(back, j));
  json_decref(back);
  json_decref(j);

  // Compact form: no blanks.
  json_t* obj = json_pack("{s:i, s:[i,i]}", "code", 0, "data", 1, 2);
  Msg compact;
  ASSERT_EQ(ComMessage_SetJSON(&compact.m, obj), 0);
  EXPECT_STREQ((char*)compact.m.body.data, "{\"code\":0,\"data\":[1,2]}");
  json_decref(obj);

  // The text ends at its zero byte, or at the end of the body.
  Msg trailing;
  trailing.load(FromHex("7b2261223a317d00ffff"));
  back = ComMessage_ReadJSON(&trailing.m);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(back, "a")), 1);
  json_decref(back);
  Msg unterminated;
  unterminated.load(FromHex("7b2261223a327d"));
  back = ComMessage_ReadJSON(&unterminated.m);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(back, "a")), 2);
  json_decref(back);
}

TEST(ComMessageJSON, LongBodiesAreZlibStreamsPythonReads) {
  std::string text = JsonOfLength(500);
  json_error_t err;
  json_t* j = json_loads(text.c_str(), 0, &err);
  Msg msg;
  ASSERT_EQ(ComMessage_SetJSON(&msg.m, j), 0);
  std::string body = msg.body();
  EXPECT_EQ(body.substr(0, 10), "00000001f4");
  EXPECT_LT(msg.m.body.length, 100u) << "500 repetitive characters compress well";
  std::string py = Python("import zlib\nprint(zlib.decompress(bytes.fromhex('" + body.substr(10) + "')).decode())\n");
  EXPECT_EQ(py, text);
  json_t* back = ComMessage_ReadJSON(&msg.m);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(json_equal(back, j));
  json_decref(back);
  json_decref(j);

  // A larger, varied document.
  json_t* big = json_array();
  for (int i = 0; i < 400; i++) json_array_append_new(big, json_pack("{s:i, s:s}", "i", i * 7919, "n", "point"));
  Msg large;
  ASSERT_EQ(ComMessage_SetJSON(&large.m, big), 0);
  std::string script = "import zlib, json\nb = bytes.fromhex('" + large.body() +
                       "')\nt = zlib.decompress(b[5:])\nassert b[0] == 0 and int.from_bytes(b[1:5], 'big') == "
                       "len(t)\n"
                       "assert b[5:] == zlib.compress(t, 6), 'level 6 stream'\n"
                       "print(len(json.loads(t)))\n";
  EXPECT_EQ(Python(script), "400");
  back = ComMessage_ReadJSON(&large.m);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(json_equal(back, big));
  json_decref(back);
  json_decref(big);
}

TEST(ComMessageJSON, StreamsMadeByPythonDecode) {
  for (int level : {0, 1, 6, 9}) {
    std::string hex = Python(
        "import zlib, json\nt = json.dumps({'level': " + std::to_string(level) +
        ", 'items': list(range(300))}, separators=(',', ':')).encode()\n"
        "print((b'\\0' + len(t).to_bytes(4, 'big') + zlib.compress(t, " +
        std::to_string(level) + ")).hex())\n");
    Msg msg;
    msg.load(FromHex(hex));
    json_t* back = ComMessage_ReadJSON(&msg.m);
    ASSERT_NE(back, nullptr) << "level " << level;
    EXPECT_EQ(json_integer_value(json_object_get(back, "level")), level);
    EXPECT_EQ(json_array_size(json_object_get(back, "items")), 300u);
    json_decref(back);
  }
}

struct BadBodyCase {
  std::string hex;
  int content;
  const char* log;
  const char* what;
};

TEST(ComMessageJSON, BadBodiesAreRefusedWithALogLine) {
  std::string good = Python(
      "import zlib\nt = b'{\"a\":\"' + b'y' * 600 + b'\"}'\n"
      "print(len(t), zlib.compress(t).hex(), zlib.compress(b'not json at all ' * 40).hex())\n");
  size_t s1 = good.find(' '), s2 = good.find(' ', s1 + 1);
  uint32_t n = (uint32_t)std::stoul(good.substr(0, s1));
  std::string stream = good.substr(s1 + 1, s2 - s1 - 1);
  std::string notJson = good.substr(s2 + 1);
  // A body long enough that deflate could expand it past the text limit: refused
  // by the limit before anything is unpacked.
  std::string huge = stream + std::string(2 * 6000, '0');
  auto prefix = [](uint32_t len) {
    char h[16];
    snprintf(h, sizeof(h), "00%08x", len);
    return std::string(h);
  };
  std::string corrupt = stream;
  // The last byte belongs to the stream's Adler-32 check.
  corrupt.back() = corrupt.back() == '0' ? '1' : '0';
  const BadBodyCase cases[] = {
      {"7b7d00", ComMessage_Content_RAW, "ComMessage|ERR|Message content is not JSON!", "content not JSON"},
      {"", ComMessage_Content_JSON, "ComMessage|ERR|Failed to read JSON flag from message!", "empty body"},
      {"000000", ComMessage_Content_JSON, "ComMessage|ERR|Failed to read original JSON size from message!",
       "length cut short"},
      {prefix(n) + corrupt, ComMessage_Content_JSON, "ComMessage|ERR|Decompression failed! Code: -3", "bad stream"},
      {prefix(n) + stream.substr(0, stream.size() / 2), ComMessage_Content_JSON,
       "ComMessage|ERR|Decompression failed! Code: -3", "stream cut short"},
      {prefix(n - 1) + stream, ComMessage_Content_JSON, "ComMessage|ERR|Decompression failed! Code: -5",
       "length says less than the stream holds"},
      {prefix(n + 1) + stream, ComMessage_Content_JSON, "ComMessage|ERR|Decompression failed! Code: -3",
       "length says more than the stream holds"},
      {prefix(0x7FFFFFFF) + stream, ComMessage_Content_JSON, "ComMessage|ERR|Decompression failed! Code: -3",
       "length beyond what any stream of this size can hold"},
      {prefix(0xFFFFFFFF) + stream, ComMessage_Content_JSON,
       "ComMessage|ERR|Failed to allocate memory for decompression!", "length plus one beyond 32 bits"},
      {prefix((5u << 20) + 8) + huge, ComMessage_Content_JSON,
       "ComMessage|ERR|JSON text of 5242888 bytes is over the limit of 4194304 bytes, refused",
       "text beyond the limit, though the stream holds it"},
      {prefix(640) + notJson, ComMessage_Content_JSON,
       "ComMessage|ERR|Failed to parse JSON (compressed) data from message!", "compressed text not JSON"},
      {"7b2261223a00", ComMessage_Content_JSON,
       "ComMessage|ERR|Failed to parse JSON (uncompressed) data from message!", "plain text not JSON"},
  };
  for (const BadBodyCase& c : cases) {
    Msg msg;
    msg.load(FromHex(c.hex));
    msg.m.content = c.content;
    LogCapture log;
    testing::internal::CaptureStdout();
    json_t* j = ComMessage_ReadJSON(&msg.m);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(j, nullptr) << c.what;
    json_decref(j);
    ASSERT_EQ(log.levelLines().size(), 1u) << c.what;
    EXPECT_EQ(log.levelLines()[0], c.log) << c.what;
    if (std::string(c.what) == "plain text not JSON") {
      EXPECT_EQ(out, "JSON data:\r\n{\"a\":\r\n");
    }
  }
}

TEST(ComMessageJSON, WriteFailures) {
  LogCapture log;
  json_t* number = json_integer(5);
  Msg msg;
  EXPECT_EQ(ComMessage_SetJSON(&msg.m, number), -1);
  ASSERT_FALSE(log.levelLines().empty());
  EXPECT_EQ(log.levelLines().back(), "ComMessage|ERR|Failed to dump JSON data!");
  EXPECT_EQ(msg.m.content, ComMessage_Content_RAW);
  json_decref(number);

  json_t* obj = json_loads(JsonOfLength(100).c_str(), 0, nullptr);
  Msg small(ComMessage_Type_Request, 50);
  EXPECT_EQ(ComMessage_SetJSON(&small.m, obj), -2);
  EXPECT_EQ(small.m.body.length, 0u);
  json_decref(obj);
  json_t* longObj = json_loads(JsonOfLength(3000).c_str(), 0, nullptr);
  Msg tiny(ComMessage_Type_Request, 10);
  EXPECT_EQ(ComMessage_SetJSON(&tiny.m, longObj), -2);
  EXPECT_EQ(tiny.m.body.length, 0u);

  // Memory running out at every possible step: an error code, a consistent
  // message, and nothing leaked.
  bool sawMemoryFailure = false;
  for (int k = 0; k < 40; k++) {
    Msg each;
    WAllocator_FailAfter(k);
    int r = ComMessage_SetJSON(&each.m, longObj);
    WAllocator_FailAfter(-1);
    EXPECT_TRUE(r == 0 || r == -1 || r == -2 || r == -3 || r == -4) << k << ": " << r;
    if (r == -3) sawMemoryFailure = true;
    if (r != 0) {
      EXPECT_EQ(each.m.body.length, 0u);
      continue;
    }
    json_t* back = ComMessage_ReadJSON(&each.m);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(json_equal(back, longObj));
    json_decref(back);
  }
  EXPECT_TRUE(sawMemoryFailure);
  json_decref(longObj);
}

int g_calls[4];
int g_order[8];
int g_orderCount;

int Record(void* context, int event, ComMessage* message, void* argument, uint64_t now) {
  int which = (int)(intptr_t)context;
  g_calls[which]++;
  g_order[g_orderCount++] = which;
  EXPECT_EQ(now, 4242u);
  EXPECT_EQ(event, ComMessage_Event_RESPONSE);
  EXPECT_NE(argument, nullptr);
  EXPECT_NE(message, nullptr);
  return which == 2 ? 1 : 0;  // context 2 claims the event
}

TEST(ComMessageCallbacks, LaterSlotsSeeEventsFirst) {
  Msg msg;
  Msg response(ComMessage_Type_Response, 0);
  memset(g_calls, 0, sizeof(g_calls));
  g_orderCount = 0;
  EXPECT_EQ(ComMessage_EventCallback(&msg.m, ComMessage_Event_RESPONSE, &response.m, 4242), 0) << "no slot set";
  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)0), 0);
  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)1), 0);
  EXPECT_EQ(ComMessage_EventCallback(&msg.m, ComMessage_Event_RESPONSE, &response.m, 4242), 0);
  ASSERT_EQ(g_orderCount, 2);
  EXPECT_EQ(g_order[0], 1);
  EXPECT_EQ(g_order[1], 0);

  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)2), 0);
  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)3), 0);
  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)3), -1) << "a fifth";
  g_orderCount = 0;
  EXPECT_EQ(ComMessage_EventCallback(&msg.m, ComMessage_Event_RESPONSE, &response.m, 4242), 1);
  ASSERT_EQ(g_orderCount, 2) << "slot 3, then slot 2 answers 1 and the walk stops";
  EXPECT_EQ(g_order[0], 3);
  EXPECT_EQ(g_order[1], 2);

  int slot = -1;
  EXPECT_EQ(ComMessage_GetCallback(&msg.m, (void*)2, &slot), 0);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(ComMessage_RemoveCallback(&msg.m, (void*)2), 0);
  EXPECT_EQ(ComMessage_GetCallback(&msg.m, (void*)2, &slot), 1);
  g_orderCount = 0;
  EXPECT_EQ(ComMessage_EventCallback(&msg.m, ComMessage_Event_RESPONSE, &response.m, 4242), 0);
  EXPECT_EQ(g_orderCount, 3);
  EXPECT_EQ(ComMessage_SetCallback(&msg.m, Record, (void*)2), 0) << "the emptied slot is reused";
  EXPECT_EQ(ComMessage_GetCallback(&msg.m, (void*)2, &slot), 0);
  EXPECT_EQ(slot, 2);
}

TEST(ComMessageHeader, CrcAgreesWithPythonZlib) {
  Msg msg;
  ComValue_Parse("UI16(513)", &msg.m.id);
  ComValue_Parse("UUID(a3d1e733-0000-0000-0000-0254564f0001)", &msg.m.src);
  ComValue_Parse("STRING(router)", &msg.m.dst);
  ComValue_Parse("UI32(99)", &msg.m.sequence);
  ComValue_Parse("STRING(home)", &msg.m.network);
  ComValue_Parse("STRING(Core)", &msg.m.function);
  ComMessage_SetMethodString(&msg.m, "Discover");
  for (uint8_t retry : {0, 1, 200}) {
    msg.m.retry = retry;
    std::string texts;
    const ComValue* fields[] = {&msg.m.id,       &msg.m.src,     &msg.m.dst,   &msg.m.network,
                                &msg.m.function, &msg.m.channel, &msg.m.method};
    for (const ComValue* v : fields) texts += std::string("b'") + ComValue_ToString(v) + "\\0' + ";
    std::string expected =
        Python("import zlib\nprint(zlib.crc32(" + texts + "b'', (~" + std::to_string(retry) + ") & 0xffffffff))\n");
    EXPECT_EQ(std::to_string(ComMessage_GetHeaderCRC(&msg.m)), expected) << "retry " << (int)retry;
  }
  uint32_t before = ComMessage_GetHeaderCRC(&msg.m);
  ComValue_Parse("UI32(100)", &msg.m.sequence);
  EXPECT_EQ(ComMessage_GetHeaderCRC(&msg.m), before) << "sequence is not part of it";
  ComValue_Parse("STRING(Services)", &msg.m.channel);
  EXPECT_NE(ComMessage_GetHeaderCRC(&msg.m), before);
}

TEST(ComMessageHeader, PrintDump) {
  Msg msg(ComMessage_Type_Request, -1);
  msg.m.state = ComMessage_State_ENQUEUED;
  msg.m.proto = ComMessage_ProtoType_VOVI;
  msg.m.hops = 2;
  msg.m.retry = 1;
  msg.m.time = 1700000000000ULL;
  msg.m.segment.address = 7;
  msg.m.segment.size = 9;
  msg.m.cryptography.AES_Decrypted = 1;
  ComMessage_SetMethodString(&msg.m, "Discover");
  ASSERT_EQ(ComMessage_SetJSON(&msg.m, nullptr), 0);
  uint8_t skip;
  Buffer_ReadUInt8(&msg.m.body, &skip);
  char when[TIME_BUFFER_SIZE];
  ms_time_to_string(NULL, msg.m.time, 0, when, sizeof(when));
  testing::internal::CaptureStdout();
  ComMessage_Print("T", &msg.m);
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = std::string("\r\n-----------T-------------") +
                         "type(8): Requeststate(1): ENQUEUEDproto(1): VOVIcontent(2): JSONhighSpeed: False"
                         "hops: 2retry: 1time: 1700000000000 (" +
                         when +
                         ")id: NONE()sequence: NONE()network: NONE()src: NONE()dst: NONE()function: NONE()"
                         "channel: NONE()method: STRING(Discover)segment.id: NONE()segment.address: 7"
                         "segment.size = 9cryptography.RSA_Signed: Falsecryptography.RSA_Validated: False"
                         "cryptography.RSA_Encrypted: Falsecryptography.RSA_Decrypted: False"
                         "cryptography.AES_Encrypted: Falsecryptography.AES_Decrypted: True"
                         "cryptography.AES_Required: FalseBODY(2b): \r\nRAW(3b): \r\n-------------------------------";
  EXPECT_EQ(out, expected);
}

}  // namespace
