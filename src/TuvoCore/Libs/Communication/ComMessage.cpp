#include "Communication/ComMessage.h"

#include <jansson.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"
#include "hex/hex.h"
#include "memory/memory.h"
#include "time/time.h"

const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT] = {
    "NONE",       "Service",  "ServiceRequest",  "ServiceResponse", "ConfirmServiceResponse",
    "UnAck",      "Ack",      "ConfirmAck",      "Request",         "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};

const char* const ComMessage_State_PRI[ComMessage_State_COUNT] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};

const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT] = {
    "NONE", "VOVI", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "QORMID", "VUVEDE",
};

const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT] = {"RAW", "STRING", "JSON"};

const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT] = {
    "SENDING",  "SENT",    "RESENT", "SEGMENTED", "REQUESTING",  "TRANSFERING",
    "RESPONSE", "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT", "ERROR",
    "REMOVED",  "CHUNK_START", "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR",
};

namespace {

const char* kTag = "ComMessage";

// The most a zlib stream can expand (deflate's limit is about 1032:1), so a
// declared length beyond it cannot be true.
const uint64_t kMaxInflateRatio = 1032;

const char* Name(const char* const* table, int count, int code) {
  return (code >= 0 && code < count) ? table[code] : "UNKNOWN";
}

voidpf ZAlloc(voidpf, uInt items, uInt size) {
  uint64_t n = (uint64_t)items * size;
  if (n == 0 || n > 0xFFFFFFFFu) return Z_NULL;
  return WAllocator_Alloc((size_t)n);
}

void ZFree(voidpf, voidpf p) { WAllocator_Free(p); }

int DumpToBuffer(const char* text, size_t size, void* data) {
  Buffer* b = (Buffer*)data;
  if (size > 0xFFFFFFFFu) return -1;
  return Buffer_AddBuffer(b, text, (uint32_t)size) == 0 ? 0 : -1;
}

// Compresses n bytes into one zlib stream (level 6) behind a 5-byte prefix:
// a zero byte and n big-endian. 0, -3 no memory, -4 compressor error.
int Compress(const uint8_t* text, uint32_t n, Buffer* out) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  int r = deflateInit(&z, 6);
  if (r == Z_MEM_ERROR) return -3;
  if (r != Z_OK) {
    NLOG(NLOG_ERR, kTag, "Compression failed! Code: %i", r);
    return -4;
  }
  uLong bound = deflateBound(&z, n);
  if ((uint64_t)bound + 5 > 0xFFFFFFFFu || Buffer_Allocate(out, (uint32_t)bound + 5, 0) != 0) {
    deflateEnd(&z);
    return -3;
  }
  Buffer_AddUInt8(out, 0);
  Buffer_AddUInt32(out, n);
  z.next_in = (Bytef*)text;
  z.avail_in = n;
  z.next_out = out->writePtr;
  z.avail_out = (uInt)bound;
  r = deflate(&z, Z_FINISH);
  uLong produced = z.total_out;
  deflateEnd(&z);
  if (r != Z_STREAM_END) {
    NLOG(NLOG_ERR, kTag, "Compression failed! Code: %i", r);
    Buffer_Free(out);
    return r == Z_MEM_ERROR ? -3 : -4;
  }
  Buffer_ForwardWrite(out, (uint32_t)produced);
  return 0;
}

// Inflates exactly n bytes from in into out (n + 1 bytes of room): Z_OK, or a
// zlib error code.
int Inflate(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t n) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  z.next_in = (Bytef*)in;
  z.avail_in = inLength;
  int r = inflateInit(&z);
  if (r != Z_OK) return r;
  z.next_out = out;
  // One byte more than declared: a stream that holds more than it says is
  // caught as a lie instead of being cut.
  z.avail_out = n + 1;
  r = inflate(&z, Z_FINISH);
  uLong produced = z.total_out;
  inflateEnd(&z);
  // More than declared: the text does not fit (Z_BUF_ERROR); less: the stream
  // ended early or was cut short (Z_DATA_ERROR).
  if (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) {
    if (produced > n) return Z_BUF_ERROR;
    return (r == Z_STREAM_END && produced == n) ? Z_OK : Z_DATA_ERROR;
  }
  return r;
}

}  // namespace

const char* ComMessage_TypeToString(int code) { return Name(ComMessage_Type_PRI, ComMessage_Type_COUNT, code); }
const char* ComMessage_StateToString(int code) { return Name(ComMessage_State_PRI, ComMessage_State_COUNT, code); }
const char* ComMessage_ProtoTypeToString(int code) {
  return Name(ComMessage_ProtoType_PRI, ComMessage_ProtoType_COUNT, code);
}
const char* ComMessage_ContentToString(int code) {
  return Name(ComMessage_Content_PRI, ComMessage_Content_COUNT, code);
}
const char* ComMessage_EventToString(int code) { return Name(ComMessage_Event_PRI, ComMessage_Event_COUNT, code); }

void ComMessage_Clear(ComMessage* m) {
  if (m) memset(m, 0, sizeof(*m));
}

int ComMessage_Initialize(ComMessage* m, int type, int bodySize) {
  if (!m) return -1;
  ComMessage_Clear(m);
  m->type = type;
  m->highSpeed = 0;
  if (bodySize > 0) return Buffer_Allocate(&m->body, (uint32_t)bodySize, 0) == 0 ? 0 : -1;
  if (bodySize < 0) return Buffer_Allocate(&m->body, BUFFER_DEFAULT_EXPAND, 1) == 0 ? 0 : -1;
  return 0;
}

int ComMessage_InitializePtr(int type, int bodySize, ComMessage** m) {
  if (!m) return -1;
  *m = NULL;
  ComMessage* record = (ComMessage*)WAllocator_Alloc(sizeof(ComMessage));
  if (!record) return -1;
  if (ComMessage_Initialize(record, type, bodySize) != 0) {
    WAllocator_Free(record);
    return -2;
  }
  *m = record;
  return 0;
}

void ComMessage_Dispose(ComMessage* m) {
  if (m) Buffer_Free(&m->body);
}

void ComMessage_Free(ComMessage* m) { ComMessage_Dispose(m); }

void ComMessage_DisposePtr(ComMessage** m) {
  if (!m || !*m) return;
  Buffer_Free(&(*m)->body);
  WAllocator_Free(*m);
  *m = NULL;
}

int ComMessage_Alloc(ComMessage* m, uint32_t size) {
  if (!m) return -1;
  // A body it already owns is given back rather than lost.
  Buffer_Free(&m->body);
  return Buffer_Allocate(&m->body, size, 0);
}

void ComMessage_Reset(ComMessage* m) {
  if (m) Buffer_Reset(&m->body);
}

void ComMessage_Set(ComMessage* dst, const ComMessage* src) {
  if (!dst || !src || dst == src) return;
  dst->type = src->type;
  dst->proto = src->proto;
  dst->content = src->content;
  dst->id = src->id;
  dst->src = src->src;
  dst->dst = src->dst;
  dst->sequence = src->sequence;
  dst->network = src->network;
  dst->function = src->function;
  dst->channel = src->channel;
  dst->method = src->method;
  dst->segment = src->segment;
  dst->highSpeed = src->highSpeed;
  dst->retry = src->retry;
  dst->hops = src->hops;
  dst->cryptography = src->cryptography;
}

int ComMessage_Copy(ComMessage* dst, const ComMessage* src) {
  if (!dst || !src) return -1;
  if (dst == src) return 0;
  ComMessage_Set(dst, src);
  Buffer_Reset(&dst->body);
  return Buffer_AddBuffer(&dst->body, src->body.data, src->body.length);
}

int ComMessage_Clone(ComMessage* dst, const ComMessage* src) { return ComMessage_Copy(dst, src); }

int ComMessage_SetMethodString(ComMessage* m, const char* text) {
  if (!m) return -1;
  if (!text || text[0] == '\0') {
    ComValue_Clear(&m->method);
    return 0;
  }
  return ComValue_SetString(&m->method, text, 0);
}

int ComMessage_WriteValue(ComMessage* m, const ComValue* v) {
  if (!m) return -1;
  return Buffer_AddComValue(&m->body, v);
}

int ComMessage_ReadValue(ComMessage* m, ComValue* v) {
  if (!m) return -1;
  return Buffer_ReadComValue(&m->body, v);
}

int ComMessage_SetJSON(ComMessage* m, const json_t* json) {
  if (!m) return -1;
  Buffer text;
  if (Buffer_Allocate(&text, 256, 1) != 0) return -3;
  if (!json) {
    Buffer_AddBuffer(&text, "{}", 2);
  } else if (json_dump_callback(json, DumpToBuffer, &text, JSON_COMPACT) != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to dump JSON data!");
    Buffer_Free(&text);
    return -1;
  }
  int result = 0;
  if (text.length <= COMMESSAGE_JSON_PLAIN_MAX) {
    if (Buffer_AddUInt8(&text, 0) != 0 || Buffer_AddBuffer(&m->body, text.data, text.length) != 0) result = -2;
  } else {
    Buffer packed;
    result = Compress(text.data, text.length, &packed);
    if (result == 0) {
      if (Buffer_AddBuffer(&m->body, packed.data, packed.length) != 0) result = -2;
      Buffer_Free(&packed);
    }
  }
  Buffer_Free(&text);
  if (result == 0) m->content = ComMessage_Content_JSON;
  return result;
}

json_t* ComMessage_ReadJSON(ComMessage* m) {
  if (!m) return NULL;
  if (m->content != ComMessage_Content_JSON) {
    NLOG(NLOG_ERR, kTag, "Message content is not JSON!");
    return NULL;
  }
  Buffer* b = &m->body;
  // Reading the body leaves its read position where it was.
  uint32_t start = Buffer_GetReadAddress(b);
  json_t* json = NULL;
  uint8_t flag = 0;
  if (Buffer_ReadUInt8(b, &flag) != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to read JSON flag from message!");
  } else if (flag != 0) {
    Buffer_ReverseRead(b, 1);
    const uint8_t* text = b->readPtr;
    const void* zero = memchr(text, 0, b->unread);
    size_t n = zero ? (size_t)((const uint8_t*)zero - text) : b->unread;
    json_error_t error;
    json = json_loadb((const char*)text, n, 0, &error);
    if (!json) {
      NLOG(NLOG_ERR, kTag, "Failed to parse JSON (uncompressed) data from message!");
      printf("JSON data:\r\n%.*s\r\n", (int)n, (const char*)text);
    }
  } else {
    uint32_t n = 0;
    if (Buffer_ReadUInt32(b, &n) != 0) {
      NLOG(NLOG_ERR, kTag, "Failed to read original JSON size from message!");
    } else {
      uint8_t* out = NULL;
      if (n == 0xFFFFFFFFu) {
        NLOG(NLOG_ERR, kTag, "Failed to allocate memory for decompression!");
      } else if ((uint64_t)n > (uint64_t)b->unread * kMaxInflateRatio + 64) {
        // More than the stream could ever hold: refused before any memory is taken.
        NLOG(NLOG_ERR, kTag, "Decompression failed! Code: %i", Z_DATA_ERROR);
      } else if (n > COMMESSAGE_JSON_TEXT_MAX) {
        NLOG(NLOG_ERR, kTag, "JSON text of %u bytes is over the limit of %u bytes, refused", (unsigned)n,
             (unsigned)COMMESSAGE_JSON_TEXT_MAX);
      } else if (!(out = (uint8_t*)WAllocator_Alloc((size_t)n + 1))) {
        NLOG(NLOG_ERR, kTag, "Failed to allocate memory for decompression!");
      } else {
        int r = Inflate(b->readPtr, b->unread, out, n);
        if (r != Z_OK) {
          NLOG(NLOG_ERR, kTag, "Decompression failed! Code: %i", r);
        } else {
          out[n] = 0;
          json_error_t error;
          json = json_loadb((const char*)out, n, 0, &error);
          if (!json) {
            NLOG(NLOG_ERR, kTag, "Failed to parse JSON (compressed) data from message!");
            printf("JSON data:\r\n%.*s\r\n", (int)n, (const char*)out);
          }
        }
        WAllocator_Free(out);
      }
    }
  }
  Buffer_SetReadAddress(b, start);
  return json;
}

int ComMessage_SetCallback(ComMessage* m, ComMessage_CallbackFunction function, void* context) {
  if (!m || !function) return -1;
  for (int i = 0; i < COMMESSAGE_CALLBACK_SLOTS; i++) {
    if (!m->callbacks[i].function) {
      m->callbacks[i].function = function;
      m->callbacks[i].context = context;
      return 0;
    }
  }
  return -1;
}

int ComMessage_GetCallback(ComMessage* m, void* context, int* slot) {
  if (!m) return 1;
  for (int i = 0; i < COMMESSAGE_CALLBACK_SLOTS; i++) {
    if (m->callbacks[i].function && m->callbacks[i].context == context) {
      if (slot) *slot = i;
      return 0;
    }
  }
  return 1;
}

int ComMessage_RemoveCallback(ComMessage* m, void* context) {
  if (!m) return 0;
  for (int i = 0; i < COMMESSAGE_CALLBACK_SLOTS; i++) {
    if (m->callbacks[i].context == context) {
      m->callbacks[i].function = NULL;
      m->callbacks[i].context = NULL;
    }
  }
  return 0;
}

int ComMessage_EventCallback(ComMessage* m, int event, void* argument, uint64_t now) {
  if (!m) return 0;
  for (int i = COMMESSAGE_CALLBACK_SLOTS - 1; i >= 0; i--) {
    ComMessage_Callback slot = m->callbacks[i];
    if (!slot.function) continue;
    int r = slot.function(slot.context, event, m, argument, now);
    if (r != 0) return r;
  }
  return 0;
}

uint32_t ComMessage_GetHeaderCRC(const ComMessage* m) {
  if (!m) return 0;
  const ComValue* fields[] = {&m->id, &m->src, &m->dst, &m->network, &m->function, &m->channel, &m->method};
  uint32_t crc = ~(uint32_t)m->retry;
  for (const ComValue* v : fields) {
    const char* text = ComValue_ToString(v);
    crc = crc32(crc, text, strlen(text) + 1);
  }
  return crc;
}

void ComMessage_Print(const char* title, const ComMessage* m) {
  if (!m) return;
  auto yes = [](uint8_t v) { return v ? "True" : "False"; };
  char when[TIME_BUFFER_SIZE];
  ms_time_to_string(NULL, m->time, 0, when, sizeof(when));
  printf("\r\n-----------%s-------------", title ? title : "");
  printf("type(%u): %s", (unsigned)m->type, ComMessage_TypeToString(m->type));
  printf("state(%u): %s", (unsigned)m->state, ComMessage_StateToString(m->state));
  printf("proto(%u): %s", (unsigned)m->proto, ComMessage_ProtoTypeToString(m->proto));
  printf("content(%u): %s", (unsigned)m->content, ComMessage_ContentToString(m->content));
  printf("highSpeed: %s", yes(m->highSpeed));
  printf("hops: %u", (unsigned)m->hops);
  printf("retry: %u", (unsigned)m->retry);
  printf("time: %llu (%s)", (unsigned long long)m->time, when);
  printf("id: %s", ComValue_ToString(&m->id));
  printf("sequence: %s", ComValue_ToString(&m->sequence));
  printf("network: %s", ComValue_ToString(&m->network));
  printf("src: %s", ComValue_ToString(&m->src));
  printf("dst: %s", ComValue_ToString(&m->dst));
  printf("function: %s", ComValue_ToString(&m->function));
  printf("channel: %s", ComValue_ToString(&m->channel));
  printf("method: %s", ComValue_ToString(&m->method));
  printf("segment.id: %s", ComValue_ToString(&m->segment.id));
  printf("segment.address: %u", m->segment.address);
  printf("segment.size = %u", m->segment.size);
  printf("cryptography.RSA_Signed: %s", yes(m->cryptography.RSA_Signed));
  printf("cryptography.RSA_Validated: %s", yes(m->cryptography.RSA_Validated));
  printf("cryptography.RSA_Encrypted: %s", yes(m->cryptography.RSA_Encrypted));
  printf("cryptography.RSA_Decrypted: %s", yes(m->cryptography.RSA_Decrypted));
  printf("cryptography.AES_Encrypted: %s", yes(m->cryptography.AES_Encrypted));
  printf("cryptography.AES_Decrypted: %s", yes(m->cryptography.AES_Decrypted));
  printf("cryptography.AES_Required: %s", yes(m->cryptography.AES_Required));
  printf("BODY(%ub): ", m->body.unread);
  hex_printf(m->body.readPtr, m->body.unread);
  printf("\r\nRAW(%ub): ", m->body.length);
  hex_printf(m->body.data, m->body.length);
  printf("\r\n-------------------------------");
}
