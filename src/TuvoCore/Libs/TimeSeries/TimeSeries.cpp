#include "TimeSeries/TimeSeries.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Buffer/Buffer.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "WAllocator/WAllocator.h"
#include "crc16/crc16.h"
#include "portability/portability.h"
#include "strlib/strlib.h"

#define TAG "TimeSeries"
#define CRC_INIT 0xFFFF
#define FLAG_BYTES 2

// Where one sample lives in the file.
typedef struct Slot {
  uint32_t valueOffset;  // first byte of the slot (BOOL: the block's value byte)
  uint32_t valueSize;    // bytes of the slot (BOOL: 1)
  uint32_t flagsOffset;  // valid byte; the second flag byte follows it
  uint8_t bit;           // 1 << slot within the block
  uint64_t physical;     // block number in the file
  uint64_t aligned;      // aligned sample time
} Slot;

// ---------------------------------------------------------------------------
// sizes and times

static int TypeKnown(uint8_t type) { return type < ComValue_Type_COUNT; }

static uint32_t BitSize(uint8_t type) { return TypeKnown(type) ? ComValue_Type_BitSize[type] : 0; }

uint32_t TimeSeries_BlockSize(uint8_t type) { return TypeKnown(type) ? BitSize(type) + FLAG_BYTES : 0; }

static uint32_t SlotSize(uint8_t type) {
  if (type == ComValue_Type_BOOL) return 1;
  return BitSize(type) / 8;
}

static uint64_t AlignDown(uint64_t t, uint64_t interval) { return interval > 0 ? t / interval * interval : t; }

static uint64_t Now(void) { return SystemTimeMS(NULL); }

// Whole blocks the file holds after the header.
static uint64_t BlocksInFile(const TimeSeries* ts) {
  uint32_t block = TimeSeries_BlockSize(ts->header.type);
  if (block == 0 || ts->store.size <= ts->dataOffset) return 0;
  return (ts->store.size - ts->dataOffset) / block;
}

static uint64_t LinearEnd(const TimeSeries* ts) {
  return ts->header.start + BlocksInFile(ts) * TIMESERIES_SAMPLES_PER_BLOCK * ts->header.interval;
}

static uint64_t RingBlocks(const TimeSeries* ts) { return ts->header.ringLength / TIMESERIES_SAMPLES_PER_BLOCK; }

uint64_t TimeSeries_GetEndTime(TimeSeries* ts) {
  if (ts == NULL) return 0;
  return ts->header.ringLength != 0 ? ts->header.end : LinearEnd(ts);
}

uint64_t TimeSeries_GetMinEndTime(TimeSeries* ts) {
  if (ts == NULL) return 0;
  if (ts->header.ringLength != 0) return ts->header.end;
  uint64_t blocks = BlocksInFile(ts);
  if (blocks == 0) return ts->header.start;
  int64_t back = ((int64_t)blocks - 7) * TIMESERIES_SAMPLES_PER_BLOCK * (int64_t)ts->header.interval;
  int64_t t = (int64_t)ts->header.start + back;
  return t > 0 ? (uint64_t)t : 0;
}

uint64_t TimeSeries_GetNextMonTime(TimeSeries* ts, uint64_t base) {
  if (ts == NULL || ts->header.interval == 0) return base;
  uint64_t now = Now();
  uint64_t start = ts->header.start;
  // A series that starts in the future samples first at its start.
  if (now < start) return base + (start - now);
  uint64_t next = start + ((now - start) / ts->header.interval + 1) * ts->header.interval;
  return base + (next - now);
}

// The slot of time t: 0, or -1 when t lies before the start, outside a ring's
// window or beyond what the file offsets can address.
static int Locate(const TimeSeries* ts, uint64_t t, Slot* out) {
  const TimeSeriesHeader* h = &ts->header;
  if (h->interval == 0 || !TypeKnown(h->type) || t < h->start) return -1;
  uint64_t k = (t - h->start) / h->interval;
  uint64_t b = k / TIMESERIES_SAMPLES_PER_BLOCK;
  uint64_t s = k % TIMESERIES_SAMPLES_PER_BLOCK;
  uint64_t physical = b;
  if (h->ringLength != 0) {
    uint64_t n = RingBlocks(ts);
    if (n == 0 || b >= n) return -1;
    physical = (h->ringBase % n + b) % n;
  }
  uint64_t bits = BitSize(h->type);
  uint64_t block = bits + FLAG_BYTES;
  if (physical > (0xFFFFFFFFull - ts->dataOffset) / block - 1) return -1;
  uint64_t blockOffset = ts->dataOffset + physical * block;
  out->valueOffset = (uint32_t)(blockOffset + (h->type == ComValue_Type_BOOL ? 0 : s * (bits / 8)));
  out->valueSize = SlotSize(h->type);
  out->flagsOffset = (uint32_t)(blockOffset + bits);
  out->bit = (uint8_t)(1u << s);
  out->physical = physical;
  out->aligned = h->start + k * h->interval;
  return 0;
}

// ---------------------------------------------------------------------------
// store

// One durable write: the bytes, then flush and fsync, so that the order of the
// writes of a sample is the order in which they reach the disk.
static int StoreWrite(TimeSeries* ts, uint32_t offset, const void* data, uint32_t length) {
  int n = FileEEPROM_Write(&ts->store, offset, data, length);
  if (n != (int)length) return -1;
  FileEEPROM_Flush(&ts->store);
  return 0;
}

// The 2 flag bytes of a block: 0 (zeros when the file does not hold them; *beyond
// set then), -1 read error.
static int ReadFlags(TimeSeries* ts, uint32_t offset, uint8_t flags[FLAG_BYTES], int* beyond) {
  flags[0] = flags[1] = 0;
  *beyond = 0;
  // This handle is the only writer of the file, so its own idea of the length
  // holds; asking the file system on every gap slot would cost a stat each.
  if ((uint64_t)offset >= ts->store.size) {
    *beyond = 1;
    return 0;
  }
  int n = FileEEPROM_Read(&ts->store, offset, flags, FLAG_BYTES);
  if (n == -2) {
    *beyond = 1;
    return 0;
  }
  return n < 1 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// header

static uint32_t HeaderSizeOf(uint8_t version) {
  return version == 3 ? TIMESERIES_HEADER_SIZE : TIMESERIES_HEADER_SIZE_V1;
}

static void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

static uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// The version the header is written in. A zeroed header (a new file) becomes
// version 3; a version 0 file keeps its 52-byte layout, since its samples begin
// at 52 and a 68-byte header would overwrite the first of them.
static uint8_t WriteVersion(const TimeSeries* ts) {
  if (ts->header.version != 0) return ts->header.version;
  return ts->dataOffset == TIMESERIES_HEADER_SIZE_V1 ? 0 : 3;
}

// Serialises the header copy (uuid from the handle) and stores its CRC in the
// copy: the size, or -1.
static int Serialize(TimeSeries* ts, uint8_t out[TIMESERIES_HEADER_SIZE]) {
  uint8_t version = WriteVersion(ts);
  if (version > TIMESERIES_VERSION) return -1;
  TimeSeriesHeader* h = &ts->header;
  uint32_t size = HeaderSizeOf(version);
  memset(out, 0, TIMESERIES_HEADER_SIZE);
  out[0] = version;
  memcpy(out + 1, ts->id.data, UUID_SIZE);
  PutU64(out + 17, h->start);
  PutU64(out + 25, h->end);
  PutU64(out + 33, h->interval);
  uint32_t at = 41;
  if (version == 3) {
    PutU64(out + 41, h->ringLength);
    PutU64(out + 49, h->ringBase);
    at = 57;
  }
  out[at] = h->type;
  memcpy(out + at + 1, h->unit, strnlen(h->unit, TIMESERIES_UNIT_SIZE));
  uint16_t crc = crc16(CRC_INIT, out + 1, size - 3);
  h->crc = crc;
  out[size - 2] = (uint8_t)(crc >> 8);
  out[size - 1] = (uint8_t)crc;
  return (int)size;
}

int TimeSeries_WriteHeader(TimeSeries* ts) {
  if (ts == NULL) return -1;
  if (ts->header.ringLength == 0) ts->header.end = LinearEnd(ts);
  uint8_t bytes[TIMESERIES_HEADER_SIZE];
  int size = Serialize(ts, bytes);
  if (size < 0) return -1;
  if (FileEEPROM_Write(&ts->store, 0, bytes, (uint32_t)size) != size) return -2;
  FileEEPROM_Flush(&ts->store);
  return 0;
}

int TimeSeries_ExportHeaderToBuffer(TimeSeries* ts, Buffer* buffer) {
  if (ts == NULL || buffer == NULL) return -1;
  if (ts->header.ringLength == 0) ts->header.end = LinearEnd(ts);
  uint8_t bytes[TIMESERIES_HEADER_SIZE];
  int size = Serialize(ts, bytes);
  if (size < 0) return -1;
  return Buffer_AddBuffer(buffer, bytes, (uint32_t)size) == 0 ? 0 : -1;
}

// Reads the header of a file with content: 0, -4 unreadable, -5 store error.
static int ReadHeader(TimeSeries* ts) {
  uint8_t bytes[TIMESERIES_HEADER_SIZE];
  int n = FileEEPROM_Read(&ts->store, 0, bytes, 1);
  if (n < 0) return -5;
  uint8_t version = bytes[0];
  if (version > TIMESERIES_VERSION) {
    NLOG(NLOG_ERR, TAG, "%s: header version %u is not supported", ts->id.text, version);
    return -4;
  }
  uint32_t size = HeaderSizeOf(version);
  n = FileEEPROM_Read(&ts->store, 0, bytes, size);
  if (n < 0) return -5;
  if ((uint32_t)n < size) {
    NLOG(NLOG_ERR, TAG, "%s: header is short (%i of %u bytes)", ts->id.text, n, size);
    return -4;
  }
  uint16_t stored = (uint16_t)((bytes[size - 2] << 8) | bytes[size - 1]);
  uint16_t computed = crc16(CRC_INIT, bytes + 1, size - 3);
  if (computed != stored) {
    NLOG(NLOG_ERR, TAG, "crc error: %u != %u", computed, stored);
    return -4;
  }
  TimeSeriesHeader* h = &ts->header;
  memset(h, 0, sizeof(*h));
  h->version = version;
  memcpy(h->uuid, bytes + 1, UUID_SIZE);
  h->start = GetU64(bytes + 17);
  h->end = GetU64(bytes + 25);
  h->interval = GetU64(bytes + 33);
  uint32_t at = 41;
  if (version == 3) {
    h->ringLength = GetU64(bytes + 41);
    h->ringBase = GetU64(bytes + 49);
    at = 57;
  }
  h->type = bytes[at];
  memcpy(h->unit, bytes + at + 1, TIMESERIES_UNIT_SIZE);
  // Older writers cut a unit to its 8 bytes inside a character: drop that part.
  h->unit[strWholeChars(h->unit, strnlen(h->unit, TIMESERIES_UNIT_SIZE))] = 0;
  h->crc = stored;
  ts->dataOffset = size;
  if (h->ringLength == 0) h->end = LinearEnd(ts);
  return 0;
}

// Keeps the bytes of an unreadable file under a name nothing opens or lists, so
// a torn header costs the series its continuity but not its history.
static void MoveAside(TimeSeries* ts) {
  char aside[FOLDER_BUFFER_SIZE];
  int n = snprintf(aside, sizeof aside, "%s/%s%s", TIMESERIES_FOLDER, ts->id.text, TIMESERIES_DAMAGED_EXTENSION);
  if (n > 0 && (size_t)n < sizeof aside && File_Rename(ts->path, aside) == 0) {
    NLOG(NLOG_ERR, TAG, "%s: unreadable series file moved aside to %s; a new series starts", ts->id.text, aside);
    return;
  }
  // Without the rename the file would refuse every later open.
  NLOG(NLOG_ERR, TAG, "%s: unreadable series file could not be moved aside, removed", ts->id.text);
  File_Remove(ts->path);
}

// ---------------------------------------------------------------------------
// open and close

static void ClearHandle(TimeSeries* ts) {
  memset(ts, 0, sizeof(*ts));
  ts->dataOffset = TIMESERIES_HEADER_SIZE;
}

int TimeSeries_Initialize(TimeSeries* ts, const char* uuidText) {
  if (ts == NULL) return -2;
  ClearHandle(ts);
  if (uuidText == NULL || !uuid_Validate(uuidText) || uuid_Parse(&ts->id, uuidText) != 0) return -6;
  // A link in place of the folder is refused: the series would be written outside the storage root.
  if (Folder_CreateNoLink(TIMESERIES_FOLDER) < 0) return -1;
  size_t length = strlen(TIMESERIES_FOLDER) + 1 + strlen(ts->id.text) + strlen(TIMESERIES_EXTENSION) + 1;
  ts->path = (char*)WAllocator_Alloc(length);
  if (ts->path == NULL) return -2;
  snprintf(ts->path, length, "%s/%s%s", TIMESERIES_FOLDER, ts->id.text, TIMESERIES_EXTENSION);

  int r = FileEEPROM_Initialize(&ts->store, ts->path);
  if (r < 0) {
    WAllocator_Free(ts->path);
    ts->path = NULL;
    return r == -1 ? -2 : -3;
  }
  if (r == 1) return 1;  // new: the header stays zeroed until TimeSeries_Create

  r = ReadHeader(ts);
  if (r == 0) return 0;
  FileEEPROM_Dispose(&ts->store);
  if (r == -4) MoveAside(ts);
  WAllocator_Free(ts->path);
  ts->path = NULL;
  return r;
}

int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out) {
  if (out == NULL) return -2;
  TimeSeries* ts = (TimeSeries*)WAllocator_Alloc(sizeof(TimeSeries));
  if (ts == NULL) return -1;
  int r = TimeSeries_Initialize(ts, uuidText);
  if (r < 0) {
    WAllocator_Free(ts);
    return r == -2 ? -1 : -2;
  }
  *out = ts;
  return r;
}

void TimeSeries_Sync(TimeSeries* ts) {
  if (ts == NULL) return;
  FileEEPROM_Flush(&ts->store);
}

void TimeSeries_Dispose(TimeSeries* ts) {
  if (ts == NULL) return;
  FileEEPROM_Dispose(&ts->store);
  WAllocator_Free(ts->path);
  ts->path = NULL;
}

void TimeSeries_DisposePtr(TimeSeries** ts) {
  if (ts == NULL || *ts == NULL) return;
  TimeSeries_Dispose(*ts);
  WAllocator_Free(*ts);
  *ts = NULL;
}

int TimeSeries_Delete(TimeSeries* ts) {
  if (ts == NULL || ts->path == NULL) return -1;
  if (Folder_CreateNoLink(TIMESERIES_FOLDER) < 0 || File_Remove(ts->path) != 0) {
    NLOG(NLOG_ERR, TAG, "TimeSeries Failed to remove file %s", ts->path);
    return -1;
  }
  TimeSeriesMeta_Delete(ts->id.text);
  return 0;
}

// ---------------------------------------------------------------------------
// formatting

int TimeSeries_Create(TimeSeries* ts, uint64_t start, uint64_t interval, uint8_t type) {
  if (ts == NULL) return -1;
  memset(&ts->header, 0, sizeof(ts->header));
  TimeSeriesHeader* h = &ts->header;
  h->version = TIMESERIES_VERSION;
  memcpy(h->uuid, ts->id.data, UUID_SIZE);
  h->start = AlignDown(start != 0 ? start : Now(), interval);
  h->end = h->start;
  h->interval = interval;
  h->type = type;
  ts->dataOffset = TIMESERIES_HEADER_SIZE;
  if (FileEEPROM_Format(&ts->store, 0, TIMESERIES_HEADER_SIZE) != 0) return -1;
  TimeSeries_WriteHeader(ts);
  TimeSeries_NotifyRewrite(ts, h->start);
  return 0;
}

int TimeSeries_SetUnit(TimeSeries* ts, const char* unit) {
  if (ts == NULL) return -1;
  memset(ts->header.unit, 0, sizeof(ts->header.unit));
  // At most 8 bytes, on a whole character: the unit is shown in JSON listings.
  if (unit != NULL) memcpy(ts->header.unit, unit, strWholeChars(unit, strnlen(unit, TIMESERIES_UNIT_SIZE)));
  return TimeSeries_WriteHeader(ts);
}

int TimeSeries_SetCircular(TimeSeries* ts, uint64_t ringLength, uint64_t start) {
  if (ts == NULL || ts->header.interval == 0) return -1;
  TimeSeriesHeader* h = &ts->header;
  h->ringLength = (ringLength + TIMESERIES_SAMPLES_PER_BLOCK - 1) / TIMESERIES_SAMPLES_PER_BLOCK *
                  TIMESERIES_SAMPLES_PER_BLOCK;
  h->version = TIMESERIES_VERSION;
  h->ringBase = 0;
  h->start = AlignDown(start != 0 ? start : Now(), h->interval);
  h->end = h->start;
  ts->dataOffset = TIMESERIES_HEADER_SIZE;
  if (FileEEPROM_Format(&ts->store, 0, TIMESERIES_HEADER_SIZE) != 0) return -2;
  return TimeSeries_WriteHeader(ts);
}

// ---------------------------------------------------------------------------
// sample bytes

static int Encode(uint8_t type, const ComValue* v, uint8_t* out, uint32_t size) {
  memset(out, 0, size);
  switch (type) {
    case ComValue_Type_NONE:
      return 0;
    case ComValue_Type_STRING: {
      size_t n = strnlen(v->payload.text, COMVALUE_STRING_MAX);
      memcpy(out, v->payload.text, n);
      return 0;
    }
    case ComValue_Type_BUFFER: {
      uint32_t n = v->size;
      if (n > COMVALUE_DATA_SIZE) return -1;
      out[0] = (uint8_t)n;
      memcpy(out + 1, v->payload.bytes, n < size - 1 ? n : size - 1);
      return 0;
    }
    default: {
      uint8_t fixed[COMVALUE_DATA_SIZE];
      int n = ComValue_WriteToBuffer(v, fixed, sizeof fixed);
      if (n < (int)size) return -1;
      memcpy(out, fixed, size);
      return 0;
    }
  }
}

static int Decode(uint8_t type, const uint8_t* in, uint32_t size, ComValue* out) {
  ComValue v;
  memset(&v, 0, sizeof v);
  v.type = type;
  switch (type) {
    case ComValue_Type_NONE:
      break;
    case ComValue_Type_STRING:
      memcpy(v.payload.text, in, size < COMVALUE_STRING_MAX ? size : COMVALUE_STRING_MAX);
      v.payload.text[COMVALUE_STRING_MAX] = 0;
      break;
    case ComValue_Type_BUFFER:
      if (in[0] > COMVALUE_DATA_SIZE) return -1;
      v.size = in[0];
      memcpy(v.payload.bytes, in + 1, size - 1);
      break;
    default:
      if (ComValue_ReadFromBuffer(&v, in, size) < 0) return -1;
      break;
  }
  ComValue_GetSize(&v);
  *out = v;
  return 0;
}

// BOOL samples share the block's value byte: bit k is sample k.
static int DecodeSlot(const TimeSeries* ts, const Slot* slot, const uint8_t* bytes, ComValue* out) {
  if (ts->header.type == ComValue_Type_BOOL) {
    ComValue_SetBool(out, (bytes[0] & slot->bit) != 0);
    return 0;
  }
  return Decode(ts->header.type, bytes, slot->valueSize, out);
}

// Reads a slot's bytes: 0, or -1 when the file holds fewer of them.
static int ReadSlot(TimeSeries* ts, const Slot* slot, uint8_t* bytes) {
  if (slot->valueSize == 0) return 0;
  int n = FileEEPROM_Read(&ts->store, slot->valueOffset, bytes, slot->valueSize);
  return n == (int)slot->valueSize ? 0 : -1;
}

// Writes a sample into its slot: 0 written, 1 equal value already there, -4 the
// stored value cannot be read, -5 the value cannot be encoded, -6/-7/-8 the
// value / second flag / valid byte write failed.
static int WriteSample(TimeSeries* ts, const Slot* slot, const ComValue* value) {
  uint8_t flags[FLAG_BYTES];
  int beyond = 0;
  if (ReadFlags(ts, slot->flagsOffset, flags, &beyond) != 0) return -4;
  int wasValid = (flags[0] & slot->bit) != 0;
  int isBool = ts->header.type == ComValue_Type_BOOL;
  uint8_t bytes[COMVALUE_DATA_SIZE];
  memset(bytes, 0, sizeof bytes);
  if (wasValid || (isBool && flags[0] != 0)) {
    if (ReadSlot(ts, slot, bytes) != 0) return -4;
    if (wasValid) {
      ComValue stored;
      if (DecodeSlot(ts, slot, bytes, &stored) != 0) return -4;
      if (ComValue_Compare(&stored, value) == 0) return 1;
    }
  }
  if (isBool) {
    if (value->payload.b == 1)
      bytes[0] |= slot->bit;
    else
      bytes[0] &= (uint8_t)~slot->bit;
  } else if (Encode(ts->header.type, value, bytes, slot->valueSize) != 0) {
    return -5;
  }
  if (slot->valueSize > 0 && StoreWrite(ts, slot->valueOffset, bytes, slot->valueSize) != 0) return -6;
  flags[0] |= slot->bit;
  flags[1] &= (uint8_t)~slot->bit;
  if (StoreWrite(ts, slot->flagsOffset + 1, &flags[1], 1) != 0) return -7;
  // Last, so the bit never reaches the disk before the value does.
  if (StoreWrite(ts, slot->flagsOffset, &flags[0], 1) != 0) return -8;
  ts->writeCounter++;
  if (wasValid) TimeSeries_NotifyRewrite(ts, slot->aligned);
  return 0;
}

// Moves a ring's window so that it ends with the block of t: 0, -3 before the
// start or the header cannot be written.
static int AdvanceRing(TimeSeries* ts, uint64_t t) {
  TimeSeriesHeader* h = &ts->header;
  uint64_t n = RingBlocks(ts);
  if (t < h->start || n == 0 || h->interval == 0) return -3;
  uint64_t d = TIMESERIES_SAMPLES_PER_BLOCK * h->interval;
  uint64_t origin = h->start - h->ringBase * d;
  uint64_t target = (t - origin) / d;
  uint64_t endBlock = h->end >= origin ? (h->end - origin) / d : 0;
  if (target < endBlock) return 0;
  uint64_t first = target + 1 >= n ? target + 1 - n : 0;
  if (first < endBlock) first = endBlock;
  static const uint8_t zeros[FLAG_BYTES] = {0, 0};
  uint64_t block = TimeSeries_BlockSize(h->type);
  // A ring whose blocks the file offsets cannot address never moves.
  if (n > (0xFFFFFFFFull - ts->dataOffset) / block) return -3;
  // Blocks of the first lap (j < n) lie beyond the end of the file until
  // written; so does any later block the file does not reach yet, which reads
  // as empty already.
  for (uint64_t j = first > n ? first : n; j <= target; j++) {
    uint64_t offset = ts->dataOffset + (j % n) * block + BitSize(h->type);
    if (offset >= ts->store.size) continue;
    if (StoreWrite(ts, (uint32_t)offset, zeros, FLAG_BYTES) != 0) return -3;
  }
  if (target - h->ringBase >= n) h->ringBase = target + 1 - n;
  h->start = origin + h->ringBase * d;
  h->end = origin + (target + 1) * d;
  return TimeSeries_WriteHeader(ts) == 0 ? 0 : -3;
}

int TimeSeries_SetValue(TimeSeries* ts, uint64_t* time, const ComValue* value, int overwrite) {
  if (ts == NULL || value == NULL) return -1;
  ComValue v = *value;
  uint8_t type = ts->header.type;
  if (v.type != type) {
    if (type == ComValue_Type_FLOAT && v.type == ComValue_Type_DOUBLE)
      ComValue_SetFloat(&v, (float)value->payload.d, 1);
    else if (type == ComValue_Type_DOUBLE && v.type == ComValue_Type_FLOAT)
      ComValue_SetDouble(&v, (double)value->payload.f, 1);
    else
      return -1;
  }
  if (!TypeKnown(type)) return -2;

  uint64_t t = (time != NULL && *time != 0) ? *time : Now();
  if (ts->header.ringLength != 0) {
    int r = AdvanceRing(ts, t);
    if (r != 0) return r;
  }
  Slot slot;
  if (Locate(ts, t, &slot) != 0) return -3;
  if (!overwrite) {
    uint8_t flags[FLAG_BYTES];
    int beyond = 0;
    if (ReadFlags(ts, slot.flagsOffset, flags, &beyond) != 0) return -4;
    if (flags[0] & slot.bit) {
      if (time != NULL) *time = slot.aligned;
      return 2;
    }
  }
  int r = WriteSample(ts, &slot, &v);
  if (r < 0) return -4;
  if (time != NULL) *time = slot.aligned;
  return r;
}

// ---------------------------------------------------------------------------
// reading

int TimeSeries_GetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                                uint32_t* examined) {
  uint32_t count = 0;
  int result;
  if (examined != NULL) *examined = 0;
  if (ts == NULL || time == NULL) return -3;
  const TimeSeriesHeader* h = &ts->header;
  if (!TypeKnown(h->type)) return -1;
  uint64_t t = *time;
  if (walkBack && h->interval != 0) {
    if (h->ringLength != 0) {
      if (h->end > h->start && t >= h->end) t = h->end - h->interval;
    } else {
      // Nothing lies past the end of a linear series either; walking there slot
      // by slot would hold the loop for as long as the time is far ahead.
      uint64_t end = LinearEnd(ts);
      if (t >= end) {
        if (end <= h->start) {
          if (examined != NULL) *examined = 0;
          return -4;
        }
        t = end - h->interval;
      }
    }
  }

  // A walk over a gap reads the same block's flags up to 8 times; keep the last.
  uint64_t cachedBlock = 0;
  int cached = 0;
  uint8_t flags[FLAG_BYTES] = {0, 0};
  int beyond = 0;
  for (;;) {
    if (t < h->start) {
      result = -4;
      break;
    }
    if (budget != 0 && count >= budget) {
      *time = t;
      result = 1;
      break;
    }
    Slot slot;
    if (Locate(ts, t, &slot) != 0) {
      result = -2;
      break;
    }
    if (!cached || cachedBlock != slot.physical) {
      if (ReadFlags(ts, slot.flagsOffset, flags, &beyond) != 0) {
        count++;
        result = -3;
        break;
      }
      cached = 1;
      cachedBlock = slot.physical;
    }
    count++;
    if (beyond || !(flags[0] & slot.bit)) {
      if (!walkBack) {
        result = -3;
        break;
      }
      if (t - h->start < h->interval) {
        result = -4;  // the next step back would pass the start
        break;
      }
      t -= h->interval;
      continue;
    }
    uint8_t bytes[COMVALUE_DATA_SIZE];
    ComValue v;
    if (ReadSlot(ts, &slot, bytes) != 0 || DecodeSlot(ts, &slot, bytes, &v) != 0) {
      result = -3;
      break;
    }
    if (out != NULL) *out = v;
    *time = slot.aligned;
    result = 0;
    break;
  }
  if (examined != NULL) *examined = count;
  return result;
}

int TimeSeries_GetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack) {
  return TimeSeries_GetValueBudgeted(ts, time, out, walkBack, 0, NULL);
}

int TimeSeries_ClearValue(TimeSeries* ts, uint64_t time) {
  if (ts == NULL || ts->header.interval == 0) return -1;
  Slot slot;
  if (time < ts->header.start || Locate(ts, time, &slot) != 0) return 1;
  uint8_t flags[FLAG_BYTES];
  int beyond = 0;
  if (ReadFlags(ts, slot.flagsOffset, flags, &beyond) != 0 || beyond || !(flags[0] & slot.bit)) return 1;
  flags[0] &= (uint8_t)~slot.bit;
  if (StoreWrite(ts, slot.flagsOffset, &flags[0], 1) != 0) return -2;
  ts->writeCounter++;
  TimeSeries_NotifyRewrite(ts, slot.aligned);
  return 0;
}

// ---------------------------------------------------------------------------
// watchers

int TimeSeries_Watch(TimeSeries* ts) {
  if (ts == NULL) return -1;
  for (int i = 0; i < TIMESERIES_WATCHERS; i++) {
    TimeSeriesWatcher* w = &ts->watchers[i];
    if (w->inUse) continue;
    w->inUse = 1;
    w->rewritten = 0;
    w->earliest = 0;
    return i;
  }
  NLOG(NLOG_WRN, TAG, "%s: no free watcher slot (%i in use); a consumer will not see history changes", ts->id.text,
       TIMESERIES_WATCHERS);
  return -1;
}

void TimeSeries_Unwatch(TimeSeries* ts, int index) {
  if (ts == NULL || index < 0 || index >= TIMESERIES_WATCHERS) return;
  memset(&ts->watchers[index], 0, sizeof(ts->watchers[index]));
}

int TimeSeries_TakeRewrite(TimeSeries* ts, int index, uint64_t* time) {
  if (ts == NULL || index < 0 || index >= TIMESERIES_WATCHERS) return 0;
  TimeSeriesWatcher* w = &ts->watchers[index];
  if (!w->inUse || !w->rewritten) return 0;
  if (time != NULL) *time = w->earliest;
  w->rewritten = 0;
  return 1;
}

void TimeSeries_NotifyRewrite(TimeSeries* ts, uint64_t time) {
  if (ts == NULL) return;
  for (int i = 0; i < TIMESERIES_WATCHERS; i++) {
    TimeSeriesWatcher* w = &ts->watchers[i];
    if (!w->inUse) continue;
    if (!w->rewritten || time < w->earliest) w->earliest = time;
    w->rewritten = 1;
  }
}

// ---------------------------------------------------------------------------
// the rest

int TimeSeries_Export(TimeSeries* source, TimeSeries* target, uint64_t from, uint64_t to, uint64_t interval) {
  if (source == NULL || target == NULL || interval == 0 || source->header.interval == 0) return -1;
  if (from < source->header.start) from = source->header.start;
  uint64_t end = TimeSeries_GetEndTime(source);
  if (to > end) to = end;
  if (from >= to) return -1;
  uint64_t first = AlignDown(from, source->header.interval);
  if (TimeSeries_Create(target, first, interval, source->header.type) != 0) return -2;
  TimeSeries_SetUnit(target, source->header.unit);
  for (uint64_t t = first; t < to; t += interval) {
    uint64_t at = t;
    ComValue v;
    if (TimeSeries_GetValue(source, &at, &v, 1) != 0) continue;
    uint64_t put = t;
    TimeSeries_SetValue(target, &put, &v, 1);
  }
  return 0;
}

void TimeSeries_Print(TimeSeries* ts) {
  if (ts == NULL) return;
  if (!TypeKnown(ts->header.type)) NLOG(NLOG_ERR, TAG, "type: UNKNOWN!");
}

void TimeSeries_PrintTime(uint64_t time) {
  time_t seconds = (time_t)(time / 1000);
  struct tm broken;
  gmtime_r(&seconds, &broken);
  (void)broken;
}
