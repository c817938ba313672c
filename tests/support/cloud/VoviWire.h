#pragma once
// The router stand-in's own reading and writing of the vOvi wire: link frames,
// the network header and the ComValue wire coding. Written apart from the
// controller's layers on purpose, so that a fault shared by both sides cannot
// hide in a test that pits one against the other.
//
// Link frame: kind (0xFF data, 0xAA keepalive, 0xAB send request, 0xAC send
// grant), body length (u16, at most 500), CRC-16/X-25 of those three bytes,
// body, CRC-16/X-25 of the body when it is not empty; all big-endian.
//
// Network header: 01, flags (bit0 id, bit1 sequence (always), bit2 network,
// bit3 source, bit4 destination, bit5 function, bit6 channel, bit7 method),
// flags (bit0 segment fields, bit1 high speed, bit2 crypto byte), hop count,
// type, protocol, content, the present values in that order, segment id with
// u32 address and u32 size, 01 and the crypto bits (bit0 signed, bit1 RSA,
// bit2 AES), then the body.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "Communication/ComValue.h"

namespace tuvotest {

enum {
  kFrameData = 0xFF,
  kFrameKeepalive = 0xAA,
  kFrameSendRequest = 0xAB,
  kFrameSendGrant = 0xAC,
  kFrameMaxBody = 500,
};

// Message types and contents as on the wire.
enum {
  kTypeService = 1,
  kTypeServiceRequest = 2,
  kTypeServiceResponse = 3,
  kTypeConfirmServiceResponse = 4,
  kTypeUnAck = 5,
  kTypeAck = 6,
  kTypeConfirmAck = 7,
  kTypeRequest = 8,
  kTypeResponse = 9,
  kTypeConfirmResponse = 10,
  kTypeSegmentRequest = 11,
  kTypeSegmentResponse = 12,
  kTypeConfirmSegmentResponse = 13,
  kContentRaw = 0,
  kContentString = 1,
  kContentJson = 2,
  kProtoVovi = 1,
};

// CRC-16/X-25 (reflected 0x8408, init 0xFFFF, final inversion).
uint16_t WireCrc16(const void* data, size_t length);

// A whole link frame around body (kind 0xFF unless given).
std::string BuildFrame(const std::string& body, uint8_t kind = kFrameData);

// Cuts a byte stream into frames. Bytes that are not a start byte are skipped;
// a frame with a bad CRC or a length above 500 is dropped and counted, and
// hunting resumes with the byte after the ones it consumed.
class FrameReader {
 public:
  struct Frame {
    uint8_t kind = 0;
    std::string body;
  };
  void Feed(const void* data, size_t length);
  // The oldest complete frame; false when none is waiting.
  bool Next(Frame* out);
  uint32_t headerErrors = 0;
  uint32_t bodyErrors = 0;
  uint32_t oversized = 0;
  uint32_t skipped = 0;  // bytes outside any frame

 private:
  std::string pending_;
  std::deque<Frame> frames_;
};

// ComValue wire coding: type byte and payload (STRING at most 127 characters and
// a zero byte, BUFFER a length byte and the bytes, IP the type byte alone).
void PutValue(std::string& out, const ComValue& v);
// 0, or negative when the bytes end early or the type is unknown; p advances.
int GetValue(const uint8_t*& p, const uint8_t* end, ComValue* v);
// The wire bytes of a value, usable as a map key.
std::string ValueKey(const ComValue& v);
// Text form "TYPE(value)" written here, without the shared scratch buffer.
std::string ValueText(const ComValue& v);
// A value from its text form; NONE when it does not parse.
ComValue ParseValue(const std::string& text);
bool SameValue(const ComValue& a, const ComValue& b);
inline bool Present(const ComValue& v) { return v.type != ComValue_Type_NONE; }

struct WireMessage {
  uint8_t version = 1;
  uint8_t hops = 1;  // the byte on the wire: the sender's hop count plus one
  uint8_t type = 0;
  uint8_t proto = kProtoVovi;
  uint8_t content = kContentRaw;
  bool highSpeed = false;
  ComValue id{};
  ComValue sequence{};
  ComValue network{};
  ComValue src{};
  ComValue dst{};
  ComValue function{};
  ComValue channel{};
  ComValue method{};
  ComValue segmentId{};  // NONE: no segment fields
  uint32_t segmentAddress = 0;
  uint32_t segmentSize = 0;
  bool rsaSigned = false;
  bool rsaEncrypted = false;
  bool aesEncrypted = false;
  std::string body;

  std::string MethodText() const { return method.type == ComValue_Type_STRING ? method.payload.text : ""; }
  void SetMethod(const std::string& text);
};

// Header bytes followed by the body (one data-frame body).
std::string EncodePacket(const WireMessage& m);
// Size of the header alone.
size_t HeaderSize(const WireMessage& m);
// 0, or a negative code for a malformed header (the codes of the controller's
// reader: -1 flags, -2 fixed fields, -3 content, -4 .. -11 values, -12 .. -14
// segment fields, -15 .. -18 crypto byte); 1 for a version byte of 0.
int DecodePacket(const std::string& packet, WireMessage* out);

// A reply to m: id, sequence, network, function, channel, method and segment
// fields kept, source and destination swapped (source = from when m had no
// destination), protocol kept, no crypto flags and an empty body.
WireMessage MakeReply(const WireMessage& m, uint8_t type, const ComValue& from);

// JSON body forms: text with its zero byte up to 499 characters, else 00, the
// u32 text length and a zlib stream.
std::string JsonBody(const std::string& text);
// false when the body is neither form.
bool ReadJsonBody(const std::string& body, std::string* text);

// Hex text of bytes ("0a1b..."), and back (spaces allowed).
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

}  // namespace tuvotest
