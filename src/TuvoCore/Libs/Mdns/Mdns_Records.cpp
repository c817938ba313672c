#include "Mdns/Mdns_Records.h"

#include <strings.h>

#include <cstring>

// ---- builder ----

static int put_bytes(DNS_Builder* b, const void* data, uint32_t n) {
  if (b->overflow || b->capacity - b->position < n) {
    b->overflow = 1;
    return -2;
  }
  if (n > 0) memcpy(b->output + b->position, data, n);
  b->position += n;
  return 0;
}

static int put8(DNS_Builder* b, uint8_t v) { return put_bytes(b, &v, 1); }

static int put16(DNS_Builder* b, uint16_t v) {
  uint8_t t[2] = {(uint8_t)(v >> 8), (uint8_t)v};
  return put_bytes(b, t, 2);
}

static int put32(DNS_Builder* b, uint32_t v) {
  uint8_t t[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  return put_bytes(b, t, 4);
}

static void set16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static int begin(DNS_Builder* b, uint8_t* output, uint32_t capacity, uint16_t id, uint16_t flags) {
  if (b == NULL || output == NULL || capacity < 12) return -1;
  memset(b, 0, sizeof(*b));
  b->output = output;
  b->capacity = capacity;
  put16(b, id);
  put16(b, flags);
  for (int i = 0; i < 4; i++) put16(b, 0);
  return 0;
}

int DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* output, uint32_t capacity, uint16_t id) {
  return begin(builder, output, capacity, id, 0);
}

int DNS_Builder_BeginResponse(DNS_Builder* builder, uint8_t* output, uint32_t capacity, uint16_t id) {
  return begin(builder, output, capacity, id, 0x8400);
}

// Every label 1..63 characters; checked before anything is written so that a
// refused name leaves no half-written labels or table entries behind.
static int check_name(const char* name) {
  const char* p = name;
  if (*p == '\0') return 0;
  while (*p != '\0') {
    const char* dot = strchr(p, '.');
    size_t len = dot ? (size_t)(dot - p) : strlen(p);
    if (len == 0) return -4;
    if (len > 63) return -3;
    if (dot == NULL) break;
    p = dot + 1;  // a trailing dot ends the name
  }
  return 0;
}

int DNS_Builder_WriteName(DNS_Builder* builder, const char* name) {
  if (builder == NULL || name == NULL) return -1;
  if (builder->overflow) return -2;
  int rc = check_name(name);
  if (rc != 0) return rc;
  const char* p = name;
  while (*p != '\0') {
    for (int i = 0; i < builder->nameCount; i++) {
      if (strcasecmp(builder->names[i], p) == 0) return put16(builder, (uint16_t)(0xC000 | builder->nameOffsets[i]));
    }
    size_t rest = strlen(p);
    if (builder->position < 0x4000 && builder->nameCount < DNS_BUILDER_NAMES && rest <= DNS_NAME_MAX) {
      memcpy(builder->names[builder->nameCount], p, rest + 1);
      builder->nameOffsets[builder->nameCount] = (uint16_t)builder->position;
      builder->nameCount++;
    }
    const char* dot = strchr(p, '.');
    size_t len = dot ? (size_t)(dot - p) : rest;
    if (put8(builder, (uint8_t)len) != 0 || put_bytes(builder, p, (uint32_t)len) != 0) return -2;
    if (dot == NULL) break;
    p = dot + 1;
  }
  return put8(builder, 0);
}

int DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t rrclass, uint8_t unicast) {
  if (builder == NULL || name == NULL) return -1;
  if (builder->overflow) return -2;
  int rc = DNS_Builder_WriteName(builder, name);
  if (rc == 0) rc = put16(builder, type);
  if (rc == 0) rc = put16(builder, (uint16_t)((rrclass & 0x7FFF) | (unicast ? 0x8000 : 0)));
  if (rc == 0) builder->questionCount++;
  return rc;
}

// State to undo a record that could not be completed.
typedef struct RecordMark {
  uint32_t position;
  int32_t nameCount;
  uint32_t lengthAt;
} RecordMark;

static int record_begin(DNS_Builder* b, const char* name, uint16_t type, uint16_t rrclass, uint32_t ttl,
                        RecordMark* mark) {
  if (b->overflow) return -2;
  mark->position = b->position;
  mark->nameCount = b->nameCount;
  int rc = DNS_Builder_WriteName(b, name);
  if (rc == 0) rc = put16(b, type);
  if (rc == 0) rc = put16(b, rrclass);
  if (rc == 0) rc = put32(b, ttl);
  mark->lengthAt = b->position;
  if (rc == 0) rc = put16(b, 0);
  return rc;
}

static int record_end(DNS_Builder* b, int rc, const RecordMark* mark, uint8_t additional) {
  if (rc == 0) {
    uint32_t length = b->position - mark->lengthAt - 2;
    if (length > 65535) {
      rc = -5;
    } else {
      set16(b->output + mark->lengthAt, (uint16_t)length);
      if (additional)
        b->additionalCount++;
      else
        b->answerCount++;
      return 0;
    }
  }
  if (!b->overflow) {
    // Not counted, so not kept: the message stays readable.
    b->position = mark->position;
    b->nameCount = mark->nameCount;
  }
  return rc;
}

int DNS_AppendPTR(DNS_Builder* builder, const char* name, const char* target, uint32_t ttl, uint8_t additional) {
  if (builder == NULL || name == NULL || target == NULL) return -1;
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_PTR, DNS_CLASS_IN, ttl, &mark);
  if (rc == 0) rc = DNS_Builder_WriteName(builder, target);
  return record_end(builder, rc, &mark, additional);
}

int DNS_AppendSRV(DNS_Builder* builder, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                  const char* target, uint32_t ttl, uint8_t additional) {
  if (builder == NULL || name == NULL || target == NULL) return -1;
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_SRV, 0x8001, ttl, &mark);
  if (rc == 0) rc = put16(builder, priority);
  if (rc == 0) rc = put16(builder, weight);
  if (rc == 0) rc = put16(builder, port);
  if (rc == 0) rc = DNS_Builder_WriteName(builder, target);
  return record_end(builder, rc, &mark, additional);
}

int DNS_AppendTXT(DNS_Builder* builder, const char* name, const char* const* texts, int count, uint32_t ttl,
                  uint8_t additional) {
  if (builder == NULL || name == NULL || (texts == NULL && count > 0)) return -1;
  for (int i = 0; i < count; i++) {
    if (texts[i] == NULL) return -1;
    if (strlen(texts[i]) > 255) return -5;
  }
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_TXT, 0x8001, ttl, &mark);
  if (rc == 0 && count <= 0) rc = put8(builder, 0);
  for (int i = 0; rc == 0 && i < count; i++) {
    size_t len = strlen(texts[i]);
    rc = put8(builder, (uint8_t)len);
    if (rc == 0) rc = put_bytes(builder, texts[i], (uint32_t)len);
  }
  return record_end(builder, rc, &mark, additional);
}

int DNS_AppendA(DNS_Builder* builder, const char* name, const uint8_t* address4, uint32_t ttl, uint8_t additional) {
  if (builder == NULL || name == NULL || address4 == NULL) return -1;
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_A, 0x8001, ttl, &mark);
  if (rc == 0) rc = put_bytes(builder, address4, 4);
  return record_end(builder, rc, &mark, additional);
}

int DNS_AppendAAAA(DNS_Builder* builder, const char* name, const uint8_t* address16, uint32_t ttl,
                   uint8_t additional) {
  if (builder == NULL || name == NULL || address16 == NULL) return -1;
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_AAAA, 0x8001, ttl, &mark);
  if (rc == 0) rc = put_bytes(builder, address16, 16);
  return record_end(builder, rc, &mark, additional);
}

int DNS_AppendNSEC(DNS_Builder* builder, const char* name, const uint16_t* types, int count, uint32_t ttl,
                   uint8_t additional) {
  if (builder == NULL || name == NULL || (types == NULL && count > 0)) return -1;
  uint8_t bitmap[32] = {0};
  int highest = -1;
  for (int i = 0; i < count; i++) {
    if (types[i] > 255) return -5;
    bitmap[types[i] / 8] |= (uint8_t)(0x80 >> (types[i] % 8));
    if (types[i] > highest) highest = types[i];
  }
  RecordMark mark;
  int rc = record_begin(builder, name, DNS_TYPE_NSEC, 0x8001, ttl, &mark);
  if (rc == 0) rc = DNS_Builder_WriteName(builder, name);
  if (rc == 0 && highest >= 0) {
    uint8_t bytes = (uint8_t)(highest / 8 + 1);
    rc = put8(builder, 0);
    if (rc == 0) rc = put8(builder, bytes);
    if (rc == 0) rc = put_bytes(builder, bitmap, bytes);
  }
  return record_end(builder, rc, &mark, additional);
}

int DNS_Builder_Finish(DNS_Builder* builder) {
  if (builder == NULL || builder->output == NULL) return -1;
  if (builder->overflow) return -2;
  set16(builder->output + 4, builder->questionCount);
  set16(builder->output + 6, builder->answerCount);
  set16(builder->output + 10, builder->additionalCount);
  return (int)builder->position;
}

// ---- reader ----

static uint16_t get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static uint32_t get32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output, uint32_t outputSize) {
  if (message == NULL || output == NULL || outputSize == 0) return -1;
  uint32_t cur = position;
  int64_t consumed = -1;
  int jumps = 0;
  uint32_t out = 0;
  output[0] = '\0';
  for (;;) {
    if (cur >= length) return -4;
    uint8_t b = message[cur];
    if ((b & 0xC0) == 0xC0) {
      if (cur + 1 >= length) return -4;
      uint32_t offset = ((uint32_t)(b & 0x3F) << 8) | message[cur + 1];
      if (consumed < 0) consumed = (int64_t)cur + 2 - position;
      if (++jumps > 16) return -4;
      if (offset >= length) return -4;
      cur = offset;
      continue;
    }
    if ((b & 0xC0) != 0) return -4;
    if (b == 0) {
      if (consumed < 0) consumed = (int64_t)cur + 1 - position;
      break;
    }
    if ((uint64_t)cur + 1 + b > length) return -4;
    uint32_t need = out + (out > 0 ? 1 : 0) + b;
    if (need + 1 > outputSize) return -4;
    if (out > 0) output[out++] = '.';
    memcpy(output + out, message + cur + 1, b);
    out += b;
    output[out] = '\0';
    cur += 1 + b;
  }
  return (int)consumed;
}

int DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length) {
  if (reader == NULL || message == NULL) return -1;
  memset(reader, 0, sizeof(*reader));
  if (length < 12) return -4;
  reader->message = message;
  reader->length = length;
  reader->position = 12;
  reader->id = get16(message);
  reader->questionCount = get16(message + 4);
  reader->answerCount = get16(message + 6);
  reader->authorityCount = get16(message + 8);
  reader->additionalCount = get16(message + 10);
  return 0;
}

int DNS_Query_NextQuestion(DNS_Reader* reader, DNS_Question* question) {
  if (reader == NULL || question == NULL || reader->message == NULL) return -1;
  if (reader->questionsSkipped || reader->questionsRead >= reader->questionCount) return 0;
  int n = DNS_ParseName(reader->message, reader->length, reader->position, question->name, sizeof(question->name));
  if (n < 0) return -4;
  uint32_t p = reader->position + (uint32_t)n;
  if (reader->length - p < 4) return -4;
  question->type = get16(reader->message + p);
  uint16_t cls = get16(reader->message + p + 2);
  question->rrclass = cls & 0x7FFF;
  question->unicastResponse = (cls & 0x8000) ? 1 : 0;
  reader->position = p + 4;
  reader->questionsRead++;
  return 1;
}

int DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record) {
  if (reader == NULL || record == NULL || reader->message == NULL) return -1;
  if (!reader->questionsSkipped) {
    DNS_Question q;
    int rc;
    while ((rc = DNS_Query_NextQuestion(reader, &q)) == 1) {
    }
    if (rc < 0) return rc;
    reader->questionsSkipped = 1;
  }
  uint32_t total = (uint32_t)reader->answerCount + reader->authorityCount + reader->additionalCount;
  if (reader->recordsRead >= total) return 0;
  memset(record, 0, sizeof(*record));
  const uint8_t* m = reader->message;
  int n = DNS_ParseName(m, reader->length, reader->position, record->name, sizeof(record->name));
  if (n < 0) return -4;
  uint32_t p = reader->position + (uint32_t)n;
  if (reader->length - p < 10) return -4;
  record->type = get16(m + p);
  uint16_t cls = get16(m + p + 2);
  record->rrclass = cls & 0x7FFF;
  record->cacheFlush = (cls & 0x8000) ? 1 : 0;
  record->ttl = get32(m + p + 4);
  uint16_t rdlength = get16(m + p + 8);
  uint32_t data = p + 10;
  if (reader->length - data < rdlength) return -4;
  switch (record->type) {
    case DNS_TYPE_A:
      if (rdlength < 4) return -4;
      memcpy(record->address, m + data, 4);
      break;
    case DNS_TYPE_AAAA:
      if (rdlength < 16) return -4;
      memcpy(record->address, m + data, 16);
      break;
    case DNS_TYPE_PTR:
      n = DNS_ParseName(m, reader->length, data, record->target, sizeof(record->target));
      if (n < 0 || (uint32_t)n > rdlength) return -4;
      break;
    case DNS_TYPE_SRV:
      if (rdlength < 6) return -4;
      record->priority = get16(m + data);
      record->weight = get16(m + data + 2);
      record->port = get16(m + data + 4);
      n = DNS_ParseName(m, reader->length, data + 6, record->target, sizeof(record->target));
      if (n < 0 || (uint32_t)n > rdlength - 6u) return -4;
      break;
    case DNS_TYPE_TXT:
      record->txt = m + data;
      record->txtLength = rdlength;
      break;
    default:
      break;
  }
  reader->position = data + rdlength;
  reader->recordsRead++;
  return 1;
}

int DNS_TXT_Find(const uint8_t* data, uint32_t length, const char* key, const char** value, uint32_t* valueLength) {
  if (data == NULL || key == NULL) return -1;
  size_t keyLength = strlen(key);
  if (keyLength == 0) return -6;
  uint32_t pos = 0;
  while (pos < length) {
    uint32_t len = data[pos];
    if (len > length - pos - 1) return -6;
    const char* entry = (const char*)data + pos + 1;
    const char* eq = (const char*)memchr(entry, '=', len);
    size_t nameLength = eq ? (size_t)(eq - entry) : len;
    if (nameLength == keyLength && strncasecmp(entry, key, keyLength) == 0) {
      if (value) *value = eq ? eq + 1 : entry + len;
      if (valueLength) *valueLength = eq ? (uint32_t)(len - nameLength - 1) : 0;
      return 0;
    }
    pos += 1 + len;
  }
  return -6;
}
