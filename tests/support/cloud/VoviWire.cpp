#include "cloud/VoviWire.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace tuvotest {

uint16_t WireCrc16(const void* data, size_t length) {
  const uint8_t* p = (const uint8_t*)data;
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; i++) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
  }
  return (uint16_t)~crc;
}

static void PutU16(std::string& out, uint16_t v) {
  out.push_back((char)(v >> 8));
  out.push_back((char)(v & 0xFF));
}

static void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((char)((v >> shift) & 0xFF));
}

static void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back((char)((v >> shift) & 0xFF));
}

std::string BuildFrame(const std::string& body, uint8_t kind) {
  std::string f;
  f.push_back((char)kind);
  PutU16(f, (uint16_t)body.size());
  PutU16(f, WireCrc16(f.data(), 3));
  if (!body.empty()) {
    f += body;
    PutU16(f, WireCrc16(body.data(), body.size()));
  }
  return f;
}

static bool IsStart(uint8_t b) {
  return b == kFrameData || b == kFrameKeepalive || b == kFrameSendRequest || b == kFrameSendGrant;
}

void FrameReader::Feed(const void* data, size_t length) {
  pending_.append((const char*)data, length);
  size_t pos = 0;
  for (;;) {
    while (pos < pending_.size() && !IsStart((uint8_t)pending_[pos])) {
      pos++;
      skipped++;
    }
    if (pending_.size() - pos < 5) break;
    const uint8_t* h = (const uint8_t*)pending_.data() + pos;
    uint16_t crc = (uint16_t)((h[3] << 8) | h[4]);
    if (crc != WireCrc16(h, 3)) {
      headerErrors++;
      pos += 5;
      continue;
    }
    uint16_t len = (uint16_t)((h[1] << 8) | h[2]);
    if (len > kFrameMaxBody) {
      oversized++;
      pos += 5;
      continue;
    }
    if (len == 0) {
      frames_.push_back(Frame{h[0], std::string()});
      pos += 5;
      continue;
    }
    if (pending_.size() - pos < (size_t)len + 7) break;
    uint16_t bodyCrc = (uint16_t)((h[5 + len] << 8) | h[6 + len]);
    if (bodyCrc != WireCrc16(h + 5, len)) {
      bodyErrors++;
      pos += (size_t)len + 7;
      continue;
    }
    frames_.push_back(Frame{h[0], std::string((const char*)h + 5, len)});
    pos += (size_t)len + 7;
  }
  pending_.erase(0, pos);
}

bool FrameReader::Next(Frame* out) {
  if (frames_.empty()) return false;
  *out = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

// Payload bytes of the fixed-width types; -1 for the variable ones.
static int FixedWidth(uint8_t type) {
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: case ComValue_Type_I8: case ComValue_Type_BOOL: return 1;
    case ComValue_Type_UI16: case ComValue_Type_I16: return 2;
    case ComValue_Type_UI32: case ComValue_Type_I32: case ComValue_Type_FLOAT: return 4;
    case ComValue_Type_UI64: case ComValue_Type_I64: case ComValue_Type_DOUBLE: return 8;
    case ComValue_Type_UUID: return 16;
    case ComValue_Type_E48ID: case ComValue_Type_MAC: return 6;
    case ComValue_Type_IP: return 0;
    default: return -1;
  }
}

void PutValue(std::string& out, const ComValue& v) {
  out.push_back((char)v.type);
  switch (v.type) {
    case ComValue_Type_UI8: case ComValue_Type_I8: out.push_back((char)v.payload.ui8); break;
    case ComValue_Type_BOOL: out.push_back(v.payload.b == 1 ? 1 : 0); break;
    case ComValue_Type_UI16: case ComValue_Type_I16: PutU16(out, v.payload.ui16); break;
    case ComValue_Type_UI32: case ComValue_Type_I32: PutU32(out, v.payload.ui32); break;
    case ComValue_Type_FLOAT: {
      uint32_t bits;
      memcpy(&bits, &v.payload.f, 4);
      PutU32(out, bits);
      break;
    }
    case ComValue_Type_UI64: case ComValue_Type_I64: PutU64(out, v.payload.ui64); break;
    case ComValue_Type_DOUBLE: {
      uint64_t bits;
      memcpy(&bits, &v.payload.d, 8);
      PutU64(out, bits);
      break;
    }
    case ComValue_Type_STRING: {
      size_t n = strnlen(v.payload.text, COMVALUE_STRING_MAX);
      if (n > 127) n = 127;
      out.append(v.payload.text, n);
      out.push_back('\0');
      break;
    }
    case ComValue_Type_BUFFER:
      out.push_back((char)v.size);
      out.append((const char*)v.payload.bytes, v.size);
      break;
    case ComValue_Type_UUID: out.append((const char*)v.payload.uuid, 16); break;
    case ComValue_Type_E48ID: case ComValue_Type_MAC: out.append((const char*)v.payload.mac, 6); break;
    default: break;  // NONE, IP and unknown codes: the type byte alone
  }
}

int GetValue(const uint8_t*& p, const uint8_t* end, ComValue* v) {
  ComValue r;
  memset(&r, 0, sizeof r);
  if (p >= end) return -2;
  r.type = *p++;
  if (r.type > ComValue_Type_IP) return -3;
  size_t left = (size_t)(end - p);
  if (r.type == ComValue_Type_STRING) {
    const void* zero = memchr(p, 0, left);
    if (zero == nullptr) return -1;
    size_t n = (size_t)((const uint8_t*)zero - p);
    if (n > COMVALUE_STRING_MAX) return -1;
    memcpy(r.payload.text, p, n);
    r.size = (uint8_t)(n + 1);
    p += n + 1;
  } else if (r.type == ComValue_Type_BUFFER) {
    if (left < 1) return -1;
    uint8_t n = *p;
    if (n >= 130 || left < (size_t)n + 1) return -1;
    memcpy(r.payload.bytes, p + 1, n);
    r.size = n;
    p += (size_t)n + 1;
  } else {
    int w = FixedWidth(r.type);
    if (left < (size_t)w) return -1;
    uint64_t n = 0;
    switch (r.type) {
      case ComValue_Type_UUID: memcpy(r.payload.uuid, p, 16); break;
      case ComValue_Type_E48ID: case ComValue_Type_MAC: memcpy(r.payload.mac, p, 6); break;
      case ComValue_Type_BOOL: r.payload.b = p[0] != 0 ? 1 : 0; break;
      default:
        for (int i = 0; i < w; i++) n = (n << 8) | p[i];
        if (w == 1) r.payload.ui8 = (uint8_t)n;
        else if (w == 2) r.payload.ui16 = (uint16_t)n;
        else if (w == 4) {
          uint32_t u = (uint32_t)n;
          memcpy(&r.payload.ui32, &u, 4);
        } else if (w == 8) memcpy(&r.payload.ui64, &n, 8);
        break;
    }
    r.size = (uint8_t)(r.type == ComValue_Type_IP ? 4 : w);
    p += w;
  }
  *v = r;
  return 0;
}

std::string ValueKey(const ComValue& v) {
  std::string k;
  PutValue(k, v);
  return k;
}

bool SameValue(const ComValue& a, const ComValue& b) { return ValueKey(a) == ValueKey(b); }

std::string ValueText(const ComValue& v) {
  static const char* const names[] = {"NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",  "I32",  "I64",
                                      "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
  std::string name = v.type <= ComValue_Type_IP ? names[v.type] : "UNKNOWN";
  char tmp[64];
  std::string value;
  switch (v.type) {
    case ComValue_Type_UI8: snprintf(tmp, sizeof tmp, "%u", v.payload.ui8); value = tmp; break;
    case ComValue_Type_UI16: snprintf(tmp, sizeof tmp, "%u", v.payload.ui16); value = tmp; break;
    case ComValue_Type_UI32: snprintf(tmp, sizeof tmp, "%u", v.payload.ui32); value = tmp; break;
    case ComValue_Type_UI64: snprintf(tmp, sizeof tmp, "%llu", (unsigned long long)v.payload.ui64); value = tmp; break;
    case ComValue_Type_I8: snprintf(tmp, sizeof tmp, "%i", v.payload.i8); value = tmp; break;
    case ComValue_Type_I16: snprintf(tmp, sizeof tmp, "%i", v.payload.i16); value = tmp; break;
    case ComValue_Type_I32: snprintf(tmp, sizeof tmp, "%i", v.payload.i32); value = tmp; break;
    case ComValue_Type_I64: snprintf(tmp, sizeof tmp, "%lli", (long long)v.payload.i64); value = tmp; break;
    case ComValue_Type_BOOL: value = v.payload.b == 1 ? "True" : "False"; break;
    case ComValue_Type_FLOAT: snprintf(tmp, sizeof tmp, "%2.2f", v.payload.f); value = tmp; break;
    case ComValue_Type_DOUBLE: snprintf(tmp, sizeof tmp, "%2.4lf", v.payload.d); value = tmp; break;
    case ComValue_Type_STRING: value.assign(v.payload.text, strnlen(v.payload.text, COMVALUE_STRING_MAX)); break;
    case ComValue_Type_BUFFER: value = Hex(std::string((const char*)v.payload.bytes, v.size)); break;
    case ComValue_Type_UUID: {
      const uint8_t* u = v.payload.uuid;
      snprintf(tmp, sizeof tmp, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
               u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      value = tmp;
      break;
    }
    case ComValue_Type_E48ID: case ComValue_Type_MAC: value = Hex(std::string((const char*)v.payload.mac, 6)); break;
    case ComValue_Type_IP:
      snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", v.payload.ip[0], v.payload.ip[1], v.payload.ip[2], v.payload.ip[3]);
      value = tmp;
      break;
    default: break;
  }
  return name + "(" + value + ")";
}

ComValue ParseValue(const std::string& text) {
  ComValue v;
  memset(&v, 0, sizeof v);
  if (ComValue_Parse(text.c_str(), &v) < 0) memset(&v, 0, sizeof v);
  return v;
}

void WireMessage::SetMethod(const std::string& text) {
  memset(&method, 0, sizeof method);
  if (text.empty()) return;
  ComValue_SetString(&method, text.c_str(), 1);
}

static bool CryptoPresent(const WireMessage& m) { return m.rsaSigned || m.rsaEncrypted || m.aesEncrypted; }

static std::string EncodeHeader(const WireMessage& m) {
  std::string h;
  uint8_t f1 = 0x02, f2 = 0;
  if (Present(m.id)) f1 |= 0x01;
  if (Present(m.network)) f1 |= 0x04;
  if (Present(m.src)) f1 |= 0x08;
  if (Present(m.dst)) f1 |= 0x10;
  if (Present(m.function)) f1 |= 0x20;
  if (Present(m.channel)) f1 |= 0x40;
  if (Present(m.method)) f1 |= 0x80;
  if (Present(m.segmentId)) f2 |= 0x01;
  if (m.highSpeed) f2 |= 0x02;
  if (CryptoPresent(m)) f2 |= 0x04;
  h.push_back((char)m.version);
  h.push_back((char)f1);
  h.push_back((char)f2);
  h.push_back((char)m.hops);
  h.push_back((char)m.type);
  h.push_back((char)m.proto);
  h.push_back((char)m.content);
  if (f1 & 0x01) PutValue(h, m.id);
  PutValue(h, m.sequence);
  if (f1 & 0x04) PutValue(h, m.network);
  if (f1 & 0x08) PutValue(h, m.src);
  if (f1 & 0x10) PutValue(h, m.dst);
  if (f1 & 0x20) PutValue(h, m.function);
  if (f1 & 0x40) PutValue(h, m.channel);
  if (f1 & 0x80) PutValue(h, m.method);
  if (f2 & 0x01) {
    PutValue(h, m.segmentId);
    PutU32(h, m.segmentAddress);
    PutU32(h, m.segmentSize);
  }
  if (f2 & 0x04) {
    h.push_back(1);
    h.push_back((char)((m.rsaSigned ? 1 : 0) | (m.rsaEncrypted ? 2 : 0) | (m.aesEncrypted ? 4 : 0)));
  }
  return h;
}

std::string EncodePacket(const WireMessage& m) { return EncodeHeader(m) + m.body; }

size_t HeaderSize(const WireMessage& m) { return EncodeHeader(m).size(); }

int DecodePacket(const std::string& packet, WireMessage* out) {
  const uint8_t* p = (const uint8_t*)packet.data();
  const uint8_t* end = p + packet.size();
  WireMessage m;
  if (p >= end || *p == 0) return 1;
  m.version = *p++;
  if (end - p < 2) return -1;
  uint8_t f1 = *p++, f2 = *p++;
  if (end - p < 4) return -2;
  m.hops = *p++;
  m.type = *p++;
  m.proto = *p++;
  m.content = *p++;
  if (m.content >= 3) return -3;
  m.highSpeed = (f2 & 0x02) != 0;
  struct Field {
    uint8_t bit;
    ComValue* v;
    int code;
  } fields[] = {{0x01, &m.id, -4},      {0x02, &m.sequence, -5}, {0x04, &m.network, -6},  {0x08, &m.src, -7},
                {0x10, &m.dst, -8},     {0x20, &m.function, -9}, {0x40, &m.channel, -10}, {0x80, &m.method, -11}};
  for (const Field& f : fields)
    if ((f1 & f.bit) && GetValue(p, end, f.v) != 0) return f.code;
  if (f2 & 0x01) {
    if (GetValue(p, end, &m.segmentId) != 0) return -12;
    if (end - p < 4) return -13;
    m.segmentAddress = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    p += 4;
    if (end - p < 4) return -14;
    m.segmentSize = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    p += 4;
  }
  if (f2 & 0x04) {
    if (p >= end) return -15;
    if (*p++ != 1) return -16;
    if (p >= end) return -17;
    uint8_t bits = *p++;
    if (bits & 0xF8) return -18;
    m.rsaSigned = bits & 1;
    m.rsaEncrypted = (bits & 2) != 0;
    m.aesEncrypted = (bits & 4) != 0;
  }
  m.body.assign((const char*)p, (size_t)(end - p));
  *out = std::move(m);
  return 0;
}

WireMessage MakeReply(const WireMessage& m, uint8_t type, const ComValue& from) {
  WireMessage r;
  r.type = type;
  r.proto = m.proto;
  r.id = m.id;
  r.sequence = m.sequence;
  r.network = m.network;
  r.function = m.function;
  r.channel = m.channel;
  r.method = m.method;
  r.segmentId = m.segmentId;
  r.segmentAddress = m.segmentAddress;
  r.segmentSize = m.segmentSize;
  r.src = Present(m.dst) ? m.dst : from;
  r.dst = m.src;
  return r;
}

std::string JsonBody(const std::string& text) {
  if (text.size() <= 499) return text + std::string(1, '\0');
  uLongf room = compressBound((uLong)text.size());
  std::string z(room, '\0');
  if (compress2((Bytef*)&z[0], &room, (const Bytef*)text.data(), (uLong)text.size(), 6) != Z_OK) return std::string();
  z.resize(room);
  std::string out(1, '\0');
  PutU32(out, (uint32_t)text.size());
  return out + z;
}

bool ReadJsonBody(const std::string& body, std::string* text) {
  if (body.empty()) return false;
  if (body[0] != '\0') {
    size_t zero = body.find('\0');
    *text = body.substr(0, zero);
    return true;
  }
  if (body.size() < 5) return false;
  const uint8_t* p = (const uint8_t*)body.data();
  uLongf n = (uLongf)((uint32_t)p[1] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 8 | p[4]);
  if (n > (64u << 20)) return false;
  std::string out(n, '\0');
  uLongf got = n;
  if (uncompress((Bytef*)&out[0], &got, p + 5, (uLong)(body.size() - 5)) != Z_OK || got != n) return false;
  *text = out;
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back((char)(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tuvotest
