#pragma once
// DNS messages as multicast DNS (RFC 6762) uses them: a builder with name
// compression for questions and PTR, SRV, TXT, A, AAAA and NSEC records, and a
// reader whose every step stays inside the message. Nothing here logs; all
// failures are return values.
#include <cstddef>
#include <cstdint>

#define DNS_TYPE_A 1
#define DNS_TYPE_PTR 12
#define DNS_TYPE_TXT 16
#define DNS_TYPE_AAAA 28
#define DNS_TYPE_SRV 33
#define DNS_TYPE_NSEC 47
#define DNS_CLASS_IN 1

#define DNS_NAME_MAX 255
#define DNS_BUILDER_NAMES 40

typedef struct DNS_Builder {
  uint8_t* output;  // owned by the caller
  uint32_t capacity;
  uint32_t position;
  char names[DNS_BUILDER_NAMES][DNS_NAME_MAX + 1];  // suffixes already written
  uint16_t nameOffsets[DNS_BUILDER_NAMES];
  int32_t nameCount;
  uint16_t questionCount;
  uint16_t answerCount;
  uint16_t additionalCount;
  uint8_t overflow;  // once set, every write fails until the next Begin
} DNS_Builder;

typedef struct DNS_Reader {
  const uint8_t* message;
  uint32_t length;
  uint32_t position;
  uint16_t id;
  uint16_t questionCount;
  uint16_t answerCount;
  uint16_t authorityCount;
  uint16_t additionalCount;
  uint16_t questionsRead;
  uint32_t recordsRead;
  uint8_t questionsSkipped;
} DNS_Reader;

typedef struct DNS_Question {
  char name[DNS_NAME_MAX + 1];
  uint16_t type;
  uint16_t rrclass;  // low 15 bits
  uint8_t unicastResponse;
} DNS_Question;

typedef struct DNS_Record {
  char name[DNS_NAME_MAX + 1];
  uint16_t type;
  uint16_t rrclass;  // low 15 bits
  uint8_t cacheFlush;
  uint32_t ttl;
  uint8_t address[16];  // A: 4 bytes, AAAA: 16
  char target[DNS_NAME_MAX + 1];  // PTR and SRV
  uint16_t priority, weight, port;  // SRV
  const uint8_t* txt;  // TXT: raw data inside the message
  uint16_t txtLength;
} DNS_Record;

// Builder results: 0, -1 NULL argument, -2 output full (or already overflowed),
// -3 a label over 63 characters, -4 an empty label, -5 a text over 255
// characters, an NSEC type over 255, or record data over 65535 bytes. A record
// that fails for any reason but a full output leaves the message as it was.
int DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* output, uint32_t capacity, uint16_t id);
int DNS_Builder_BeginResponse(DNS_Builder* builder, uint8_t* output, uint32_t capacity, uint16_t id);
int DNS_Builder_WriteName(DNS_Builder* builder, const char* name);
int DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t rrclass, uint8_t unicast);
int DNS_AppendPTR(DNS_Builder* builder, const char* name, const char* target, uint32_t ttl, uint8_t additional);
int DNS_AppendSRV(DNS_Builder* builder, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                  const char* target, uint32_t ttl, uint8_t additional);
int DNS_AppendTXT(DNS_Builder* builder, const char* name, const char* const* texts, int count, uint32_t ttl,
                  uint8_t additional);
int DNS_AppendA(DNS_Builder* builder, const char* name, const uint8_t* address4, uint32_t ttl, uint8_t additional);
int DNS_AppendAAAA(DNS_Builder* builder, const char* name, const uint8_t* address16, uint32_t ttl,
                   uint8_t additional);
int DNS_AppendNSEC(DNS_Builder* builder, const char* name, const uint16_t* types, int count, uint32_t ttl,
                   uint8_t additional);
// Writes the counts into the header; the message length, or -2 after an overflow.
int DNS_Builder_Finish(DNS_Builder* builder);

// 0, -1 NULL, -4 shorter than a header.
int DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length);
// 1 read, 0 none left, -4 the message ends early or is malformed.
int DNS_Query_NextQuestion(DNS_Reader* reader, DNS_Question* question);
// Passes over the questions first; then 1 read, 0 none left, -4 malformed or
// truncated, -1 NULL.
int DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record);
// The bytes the name occupies at position; -4 malformed (bad label type, past
// the end, a pointer outside the message, more than 16 pointers, longer than
// the output), -1 NULL.
int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output, uint32_t outputSize);
// A bare key or key=value in raw TXT data, the key without regard to case.
// 0 found (a bare key: empty value of length 0), -6 not found or the data
// overruns, -1 NULL.
int DNS_TXT_Find(const uint8_t* data, uint32_t length, const char* key, const char** value, uint32_t* valueLength);
