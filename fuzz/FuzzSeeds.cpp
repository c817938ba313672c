// Writes the seed inputs of the fuzz targets ("seed-*" files in
// fuzz/corpus/<target>/), each made by the program's own encoders in the form
// its target reads. Run by "./fuzz.sh seeds"; the crash inputs kept beside the
// seeds are left alone.
#include <jansson.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "Bundles/Bundles.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "FuzzSeeds.h"
#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "Mdns/Mdns_Records.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "crc16/crc16.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"

namespace {

std::string g_dir;

void Write(const char* target, const char* name, const std::string& bytes) { fuzz::WriteSeed(target, name, bytes); }

}  // namespace

namespace fuzz {

std::vector<void (*)()>& SeedWriters() {
  static std::vector<void (*)()> writers;
  return writers;
}

SeedRegistration::SeedRegistration(void (*writer)()) { SeedWriters().push_back(writer); }

void WriteSeed(const char* target, const char* name, const std::string& bytes) {
  std::string dir = g_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed-" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
}

}  // namespace fuzz

namespace {

std::string Body(const ComMessage& m) { return std::string((const char*)m.body.data, m.body.length); }

ComValue V(const char* text) {
  ComValue v;
  ComValue_Parse(text, &v);
  return v;
}

// --- network packets ------------------------------------------------------------------

// The packet of a message (network header and body); the message is disposed.
std::string Built(ComMessage* in) {
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
  vOviNetwork_BuildMessage(nullptr, &out, in);
  std::string s = Body(out);
  ComMessage_Dispose(in);
  ComMessage_Dispose(&out);
  return s;
}

std::string Packet(int type, const char* method, const char* json, int content = ComMessage_Content_JSON,
                   const char* function = "STRING(Core)", uint16_t id = 7) {
  ComMessage in;
  ComMessage_Initialize(&in, type, -1);
  ComValue_SetUInt16(&in.id, id);
  in.src = V(fuzz::kPeerId);
  in.dst = V(fuzz::kOwnId);
  in.network = V(fuzz::kNetworkId);
  in.function = V(function);
  in.proto = ComMessage_ProtoType_VOVI;
  if (method != nullptr) ComMessage_SetMethodString(&in, method);
  if (json != nullptr) {
    json_error_t e;
    json_t* j = json_loads(json, 0, &e);
    ComMessage_SetJSON(&in, j);
    json_decref(j);
  }
  in.content = content;
  return Built(&in);
}

std::string TimePacket() {
  ComMessage in;
  ComMessage_Initialize(&in, ComMessage_Type_Service, -1);
  ComMessage_SetMethodString(&in, "UTC");
  Buffer_AddUInt8(&in.body, 2);
  Buffer_AddUInt64(&in.body, 1700000000000ULL);
  return Built(&in);
}

std::string SegmentPacket(uint32_t address, uint32_t size, const std::string& body) {
  ComMessage in;
  ComMessage_Initialize(&in, ComMessage_Type_SegmentRequest, -1);
  ComValue_SetUInt16(&in.id, 9);
  in.src = V(fuzz::kPeerId);
  in.dst = V(fuzz::kOwnId);
  in.function = V("STRING(Core)");
  in.proto = ComMessage_ProtoType_VOVI;
  ComValue_SetUInt16(&in.segment.id, 3);
  in.segment.address = address;
  in.segment.size = size;
  Buffer_AddBuffer(&in.body, body.data(), (uint32_t)body.size());
  return Built(&in);
}

std::string Framed(const std::vector<std::string>& packets) {
  std::string s;
  for (const auto& p : packets) {
    fuzz::PutU16(s, (uint16_t)p.size());
    s += p;
  }
  return s;
}

void Network() {
  std::string request = Packet(ComMessage_Type_Request, "Discover", "{\"a\":1,\"b\":\"text\"}");
  std::string big = "{\"list\":[";
  for (int i = 0; i < 80; i++) big += (i ? ",\"" : "\"") + std::string("entry-") + std::to_string(i) + "\"";
  big += "]}";
  Write("vOviNetwork", "request", Framed({request}));
  Write("vOviNetwork", "time", Framed({TimePacket()}));
  Write("vOviNetwork", "service", Framed({Packet(ComMessage_Type_Service, "CF", nullptr, 0)}));
  Write("vOviNetwork", "ack", Framed({Packet(ComMessage_Type_Ack, "Set", "{\"v\":true}")}));
  Write("vOviNetwork", "response-unmatched", Framed({Packet(ComMessage_Type_Response, "Get", "{\"code\":0}")}));
  Write("vOviNetwork", "compressed", Framed({Packet(ComMessage_Type_Request, "Put", big.c_str())}));
  std::string announce = {1, 8, 0, ComValue_Type_UI16, 0, 12};
  fuzz::PutU32(announce, 4000);
  std::string chunk = std::string(1, 1) + "0123456789ab";
  Write("vOviNetwork", "segments",
        Framed({SegmentPacket(0, 12, announce), SegmentPacket(1, 0, chunk), SegmentPacket(1, 12, std::string(1, 1))}));
  Write("vOviNetwork", "two-requests", Framed({request, Packet(ComMessage_Type_Request, "Other", "[1,2]")}));

  // With the harness's cryptography (the top bits of the length): a signed
  // request; an "Encrypt" under the device key, then a request in the
  // encrypted session it opened; a "PubKey" question.
  auto withMode = [](int mode, const std::string& p) {
    std::string s;
    fuzz::PutU16(s, (uint16_t)(mode << 14 | p.size()));
    return s + p;
  };
  Write("vOviNetwork", "signed", withMode(1, request));
  std::string offer = {1, 1, 32};
  for (int i = 0; i < 32; i++) offer.push_back((char)(0x40 + i));
  offer.push_back(16);
  for (int i = 0; i < 16; i++) offer.push_back((char)(0x70 + i));
  std::string encrypt = Packet(ComMessage_Type_ServiceRequest, "Encrypt", nullptr, ComMessage_Content_RAW);
  encrypt += offer;
  Write("vOviNetwork", "encrypt-then-aes",
        withMode(2, encrypt) + withMode(3, Packet(ComMessage_Type_Request, "Discover", "{\"x\":1}")) +
            withMode(3, Packet(ComMessage_Type_Service, "EncryptRelease", nullptr, 0)));
  Write("vOviNetwork", "pubkey", Framed({Packet(ComMessage_Type_ServiceRequest, "PubKey", nullptr, 0)}));
}

// --- link streams ---------------------------------------------------------------------

std::string LinkFrame(uint8_t kind, const std::string& body) {
  vOviLinkBuffer b;
  memset(&b, 0, sizeof b);
  vOviLink_ResetBuffer(&b);
  memcpy(b.frame + VOVILINK_HEADER_SIZE, body.data(), body.size());
  b.length = (uint16_t)body.size();
  vOviLink_PrepareBuffer(&b, kind);
  return std::string((const char*)b.frame, b.length);
}

void Link() {
  std::string request = Packet(ComMessage_Type_Request, "Discover", "{\"a\":1}");
  std::string stream = LinkFrame(0xAA, "") + LinkFrame(0xFF, request) + LinkFrame(0xAB, "") + LinkFrame(0xAC, "") +
                       LinkFrame(0xFF, TimePacket());
  // Raw form: byte 0 even, read sizes, the stream, their count last.
  std::string sizes = {(char)0x10, (char)0x81, (char)0x03};
  Write("vOviLink", "raw-stream", std::string(1, 0) + sizes + stream + std::string(1, (char)sizes.size()));
  Write("vOviLink", "raw-noise", std::string(1, 0) + sizes + "\x01\x02" + stream.substr(0, 7) + stream +
                                     std::string(1, (char)sizes.size()));
}

// --- ComValue, JSON bodies ------------------------------------------------------------

void Values() {
  const char* texts[] = {"UI8(200)",   "UI16(65535)", "UI32(4000000000)", "UI64(18446744073709551615)",
                         "I8(-5)",     "I16(-300)",   "I32(-70000)",      "I64(-9000000000)",
                         "BOOL(true)", "FLOAT(1.5)",  "DOUBLE(-2.25e10)", "STRING(Core)",
                         "UUID(5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6)",    "E48ID(0a0b0c0d0e0f)",
                         "MAC(aa:bb:cc:dd:ee:ff)",    "IP(192.0.2.1)",    "NONE()"};
  std::string wire(1, 0);
  uint8_t area[4096];
  Buffer b;
  Buffer_Set(&b, area, sizeof area);
  int i = 0;
  for (const char* t : texts) {
    ComValue v = V(t);
    Buffer_AddComValue(&b, &v);
    Write("ComValue", (std::string("text-") + std::to_string(i++)).c_str(), std::string(1, 1) + t);
  }
  ComValue buffer;
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ComValue_SetBuffer(&buffer, bytes, sizeof bytes);
  Buffer_AddComValue(&b, &buffer);
  Write("ComValue", "wire-all", wire + std::string((const char*)area, b.length));
}

void Json() {
  const char* small = "{\"function\":\"Discover\",\"n\":12,\"d\":1.5,\"t\":true,\"path\":\"a/b\",\"a\":[1,{\"x\":null}]}";
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
  json_error_t e;
  json_t* j = json_loads(small, 0, &e);
  ComMessage_SetJSON(&m, j);
  json_decref(j);
  Write("ComMessage", "plain", std::string(1, 0) + Body(m));
  ComMessage_Dispose(&m);

  std::string big = "{\"values\":{";
  for (int i = 0; i < 60; i++) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i * 1000);
  big += "},\"name\":\"" + std::string(100, 'x') + "\"}";
  ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
  j = json_loads(big.c_str(), 0, &e);
  ComMessage_SetJSON(&m, j);
  json_decref(j);
  Write("ComMessage", "compressed", std::string(1, 0) + Body(m));
  ComMessage_Dispose(&m);
  Write("ComMessage", "harness-compressed", std::string(1, 1) + small);
  Write("ComMessage", "harness-wrong-length", std::string(1, 3) + std::string("\x00\x00\x00\x10", 4) + big);
}

// --- DNS ------------------------------------------------------------------------------

void Dns() {
  uint8_t q[512];
  int n = Tuvo_DNSClient_BuildQuery(q, sizeof q, 0x1337, "router.example");
  std::string reply((const char*)q, (size_t)n);
  reply[2] = (char)0x81;  // response, recursion desired
  reply[3] = (char)0x80;
  reply[7] = 1;  // one answer
  reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\xc0\x00\x02\x07", 16);
  Write("DNS", "unicast-a", std::string(1, 0) + reply);
  std::string cname = reply.substr(0, (size_t)n);
  cname[7] = 2;
  cname += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x05\x02ns\xc0\x13", 18);
  cname += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x05\x00\x04\x7f\x00\x00\x01", 16);
  Write("DNS", "unicast-cname", std::string(1, 0) + cname);

  uint8_t out[1232];
  DNS_Builder b;
  DNS_Builder_BeginResponse(&b, out, sizeof out, 0);
  const char* service = "_tuvo._tcp.local";
  const char* instance = "Controller 1._tuvo._tcp.local";
  const char* host = "tuvo-1.local";
  const char* txt[] = {"id=5e7a1d20", "path=/", "flag"};
  const uint8_t a4[] = {192, 0, 2, 10};
  uint8_t a6[16] = {0xfe, 0x80};
  a6[15] = 1;
  const uint16_t types[] = {DNS_TYPE_A, DNS_TYPE_AAAA};
  DNS_AppendPTR(&b, service, instance, 4500, 0);
  DNS_AppendSRV(&b, instance, 0, 0, 8080, host, 120, 1);
  DNS_AppendTXT(&b, instance, txt, 3, 4500, 1);
  DNS_AppendA(&b, host, a4, 120, 1);
  DNS_AppendAAAA(&b, host, a6, 120, 1);
  DNS_AppendNSEC(&b, host, types, 2, 120, 1);
  int length = DNS_Builder_Finish(&b);
  Write("DNS", "mdns-service", std::string(1, 1) + std::string((const char*)out, (size_t)length));
  DNS_Builder_BeginQuery(&b, out, sizeof out, 0);
  DNS_AppendQuestion(&b, service, DNS_TYPE_PTR, DNS_CLASS_IN, 0);
  length = DNS_Builder_Finish(&b);
  Write("DNS", "mdns-query", std::string(1, 1) + std::string((const char*)out, (size_t)length));
}

// --- key records ----------------------------------------------------------------------

void Keys() {
  ComPrivateKey priv;
  ComPrivateKey_Initialize(&priv, nullptr, COMKEY_TYPE_OWNER);
  if (ComPrivateKey_Generate(&priv, 1, "6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", COMKEY_TYPE_OWNER) != 0) exit(1);
  ComPrivateKey_SetMail(&priv, "owner@example.org");
  static uint8_t bytes[4096];
  size_t n = sizeof bytes;
  ComPrivateKey_ToBytes(&priv, bytes, &n);
  std::string plain((const char*)bytes, n);
  Write("ComKeys", "private-plain", std::string(1, 1) + plain);
  // The framed form: byte 0 = private | frame | version 3 (bits 2-3 = 2), the body alone.
  Write("ComKeys", "private-plain-body", std::string(1, 1 | 2 | 8) + plain.substr(3, plain.size() - 5));

  ComPublicKey pub;
  ComPublicKey_Initialize(&pub, nullptr, COMKEY_TYPE_OWNER);
  ComPrivateKey_ExportPublicKey(&priv, &pub);
  n = sizeof bytes;
  ComPublicKey_ToBytes(&pub, bytes, &n);
  std::string unsignedRecord((const char*)bytes, n);
  Write("ComKeys", "public-unsigned", std::string(1, 0) + unsignedRecord);
  uuid self = priv.uuid;
  ComPublicKey_Sign(&pub, 1900000000000ULL, &self, ComPrivateKey_SoftUnlock(&priv));
  n = sizeof bytes;
  ComPublicKey_ToBytes(&pub, bytes, &n);
  std::string signedRecord((const char*)bytes, n);
  Write("ComKeys", "public-self-signed", std::string(1, 0) + signedRecord);
  Write("ComKeys", "public-signed-body", std::string(1, 2 | 8) + signedRecord.substr(3, signedRecord.size() - 5));

  if (ComPrivateKey_LockWithPassphrase(&priv, "a passphrase") == 0) {
    n = sizeof bytes;
    ComPrivateKey_ToBytes(&priv, bytes, &n);
    Write("ComKeys", "private-locked", std::string(1, 1) + std::string((const char*)bytes, n));
  }
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

// --- HTTP responses -------------------------------------------------------------------

void Http() {
  // byte 0: bits 0-1 request, bit 2 the peer ends the connection at the end,
  // bit 3 that end is an orderly close (else a reset), bit 4 a download is
  // checked against a digest it cannot match, bits 5-7 read size (7: a small body limit).
  auto b = [](int request, int end, int orderly, int digest, int size) {
    return (char)(request | end << 2 | orderly << 3 | digest << 4 | size << 5);
  };
  const char memory = b(0, 1, 1, 0, 5), stream = b(1, 1, 1, 0, 3), file = b(2, 1, 1, 1, 6), digest = b(3, 1, 1, 0, 6);
  Write("SimpleHTTPClient", "identity",
        std::string(1, memory) +
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"ok\": true}\n");
  Write("SimpleHTTPClient", "chunked",
        std::string(1, stream) +
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
  Write("SimpleHTTPClient", "download", std::string(1, file) + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd");
  Write("SimpleHTTPClient", "error-page",
        std::string(1, file) + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  Write("SimpleHTTPClient", "digest-retry",
        std::string(1, digest) +
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"tuvo\", qop=\"auth\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
            "algorithm=MD5\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Write("SimpleHTTPClient", "basic-retry",
        std::string(1, digest) +
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tuvo\"\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  // Bodies that end with the connection: closed in order, reset, and past a small limit.
  const std::string untilClose = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                 std::string(259, 'u');
  Write("SimpleHTTPClient", "until-close", std::string(1, b(2, 1, 1, 0, 2)) + untilClose);
  Write("SimpleHTTPClient", "until-close-stream", std::string(1, b(1, 1, 1, 0, 4)) + untilClose);
  Write("SimpleHTTPClient", "until-reset", std::string(1, b(2, 1, 0, 0, 2)) + untilClose);
  Write("SimpleHTTPClient", "until-close-limit", std::string(1, b(0, 1, 1, 0, 7)) + untilClose);
  Write("SimpleHTTPClient", "no-content", std::string(1, b(0, 0, 0, 0, 1)) + "HTTP/1.1 204 No Content\r\n\r\n");
  // Interim answers before the final one.
  Write("SimpleHTTPClient", "interim",
        std::string(1, b(2, 1, 1, 0, 5)) +
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Framing that contradicts itself: two lengths, a bodiless answer naming one.
  Write("SimpleHTTPClient", "two-lengths",
        std::string(1, b(0, 1, 1, 0, 5)) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld");
  Write("SimpleHTTPClient", "no-content-length",
        std::string(1, b(2, 0, 0, 0, 5)) + "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello");
  // A body followed by more than its length.
  Write("SimpleHTTPClient", "past-length",
        std::string(1, b(2, 1, 1, 0, 6)) + "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + std::string(60, 'a') +
            std::string(500, 'X'));
  Write("SimpleHTTPClient", "past-length-memory",
        std::string(1, b(0, 1, 1, 0, 0)) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n");
}

// --- segment programs -----------------------------------------------------------------

void Segments() {
  // Send 1200 bytes, then move everything across unchanged, a second and again.
  std::string send = {0x40, 0x04, (char)0xB0};
  std::string move = {(char)0xBF, 0x00};
  std::string tick = {(char)0xC2};
  Write("vOviSegment", "clean-transfer", send + move + tick + move + tick + move + move + tick + move);
  // The same with the answers to the sender swapped for lies.
  std::string lie = {(char)0x81, 0x02, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00};
  Write("vOviSegment", "lying-receiver", send + move.substr(0, 1) + std::string(1, 0) + lie + tick + move + tick);
  // Receiver side: announce 100 bytes, two chunks, a confirm.
  std::string announce = {0x00, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 100, 9, 1, 8, ComValue_Type_UI16, 0, 9, 0, 0, 0x07, (char)0xD0};
  std::string chunk1 = {0x00, 0x02, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 11, 1};
  chunk1 += "0123456789";
  std::string chunk2 = {0x00, 0x03, 0x05, 0, 0, 0, 11, 0, 0, 0, 0, 11, 1};
  chunk2 += "abcdefghij";
  std::string confirm = {0x00, 0x04, 0x05, 0, 0, 0, 1, 0, 0, 0, 100, 1, 1};
  Write("vOviSegment", "injected-receiver", announce + tick + chunk1 + chunk2 + confirm + tick);
}

// --- bundles --------------------------------------------------------------------------

std::string Sha(const std::string& s) {
  char out[65];
  Bundles_Sha256Hex((const uint8_t*)s.data(), s.size(), out);
  return out;
}

void Bundles() {
  std::string logic = "{\"id\":\"8d0f6a31-4c2e-4b7a-9e15-3f2a1b0c9d88\",\"name\":\"Heating\",\"blocks\":[]}";
  std::string page = "{\"id\":\"main\",\"elements\":[{\"point\":\"heating.temperature\"},{\"point\":\"x\"}]}";
  std::string font = std::string("FONT") + std::string(28, '\x01');
  std::string manifest =
      "{\"uuid\":\"b0d1e2f3-a4b5-4c6d-8e7f-901234567890\",\"name\":\"Demo\",\"version\":\"1.2.3\","
      "\"description\":\"d\",\"entry\":\"heating\",\"autostart\":true,\"authors\":[\"a\",\"\",\"b\"],\"files\":[]}";
  auto entry = [](const std::string& name, const std::string& data) {
    std::string s(1, (char)name.size());
    s += name;
    fuzz::PutU16(s, (uint16_t)data.size());
    return s + data;
  };
  std::string described;
  fuzz::PutU16(described, (uint16_t)manifest.size());
  described += manifest + entry("apps/heating.logic", logic) + entry("pages/main.oled", page) +
               entry("fonts/small.font", font) + entry("notes.txt", "not listed");
  Write("Bundles", "hashed", std::string(1, 2) + described);
  Write("Bundles", "unhashed", std::string(1, 0) + described);

  // A raw archive as an upload delivers it (its signatures are not the harness's).
  std::string path = fuzz::Root() + "/seed.bundle";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::string key = "not a key record";
  std::string signature(128, '\x5a');
  std::string hashed = manifest;
  hashed.replace(hashed.find("\"files\":[]"), 10,
                 "\"files\":[{\"path\":\"apps/heating.logic\",\"sha256\":\"" + Sha(logic) + "\"}]");
  const std::pair<const char*, const std::string*> files[] = {
      {"publickey.cpk", &key}, {"manifest.json", &hashed}, {"signature.bin", &signature}, {"apps/heating.logic", &logic}};
  for (const auto& f : files)
    zip_file_add(za, f.first, zip_source_buffer(za, f.second->data(), f.second->size(), 0), ZIP_FL_OVERWRITE);
  zip_close(za);
  FILE* in = fopen(path.c_str(), "rb");
  std::string archive;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in)) > 0) archive.append(buf, got);
  fclose(in);
  Write("Bundles", "raw-archive", std::string(1, 1) + archive);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: FuzzSeeds <corpus folder>\n");
    return 2;
  }
  g_dir = argv[1];
  fuzz::Setup();
  Network();
  Link();
  Values();
  Json();
  Dns();
  Keys();
  Http();
  Segments();
  Bundles();
  for (auto* writer : fuzz::SeedWriters()) writer();
  return 0;
}
