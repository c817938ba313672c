#include "Modbus/ModbusPoint.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "VirtualDevice/VirtualPoint.h"

#define TAG "Modbus"

static const struct {
  const char* text;
  int code;
} s_Modes[] = {
    {"raw16", MODBUS_COMBINE_RAW16},         {"raw16s", MODBUS_COMBINE_RAW16S},
    {"uint32_be", MODBUS_COMBINE_UINT32_BE}, {"uint32_le", MODBUS_COMBINE_UINT32_LE},
    {"int32_be", MODBUS_COMBINE_INT32_BE},   {"int32_le", MODBUS_COMBINE_INT32_LE},
    {"float32_be", MODBUS_COMBINE_FLOAT32_BE}, {"float32_le", MODBUS_COMBINE_FLOAT32_LE},
    {"uint64_be", MODBUS_COMBINE_UINT64_BE}, {"uint64_le", MODBUS_COMBINE_UINT64_LE},
    {"int64_be", MODBUS_COMBINE_INT64_BE},   {"int64_le", MODBUS_COMBINE_INT64_LE},
    {"float64_be", MODBUS_COMBINE_FLOAT64_BE}, {"float64_le", MODBUS_COMBINE_FLOAT64_LE},
};

int ModbusCombine_Parse(const char* text) {
  if (text == NULL) return MODBUS_COMBINE_RAW16;
  for (const auto& m : s_Modes)
    if (strcmp(m.text, text) == 0) return m.code;
  NLOG(NLOG_ERR, TAG, "ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16", text);
  return MODBUS_COMBINE_RAW16;
}

int ModbusCombine_RegisterCount(int mode) {
  if ((mode >= 10 && mode <= 13) || mode == 20 || mode == 21) return 2;
  if ((mode >= 30 && mode <= 33) || mode == 40 || mode == 41) return 4;
  return 1;
}

// "le" modes are the odd codes from 11 on.
static int LittleEndian(int mode) { return mode >= 10 && (mode % 2) == 1; }

static uint32_t Join32(const uint16_t r[4], int le) {
  return le ? ((uint32_t)r[1] << 16) | r[0] : ((uint32_t)r[0] << 16) | r[1];
}

static uint64_t Join64(const uint16_t r[4], int le) {
  uint64_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 16) | r[le ? 3 - i : i];
  return v;
}

static void Split32(uint32_t v, int le, uint16_t out[4]) {
  out[le ? 1 : 0] = (uint16_t)(v >> 16);
  out[le ? 0 : 1] = (uint16_t)v;
}

static void Split64(uint64_t v, int le, uint16_t out[4]) {
  for (int i = 0; i < 4; i++) out[le ? i : 3 - i] = (uint16_t)(v >> (16 * i));
}

// Conversions that stay defined for values out of range (NaN gives 0).
static int64_t ToI64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return (int64_t)d;
}

static uint64_t ToU64(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return (uint64_t)d;
}

static void StoreFloat(ComValue* out, float f) {
  // A point without a type yet takes the float as it is.
  ComValue_SetFloat(out, f, out->type == ComValue_Type_NONE);
}

int ModbusPoint_CombineToComValue(const ModbusPoint* mp, ComValue* out) {
  if (mp == NULL || out == NULL) return -1;
  uint16_t r[4] = {0, 0, 0, 0};
  for (int i = 0; i < mp->registerCount && i < 4; i++) r[i] = mp->registers[i].value;
  ComValue_Clear(out);
  if (mp->point != NULL) out->type = mp->point->value.type;
  int le = LittleEndian(mp->combine);
  switch (mp->combine) {
    case MODBUS_COMBINE_RAW16S:
      StoreFloat(out, (float)(int16_t)r[0] * mp->scale + mp->offset);
      break;
    case MODBUS_COMBINE_UINT32_BE:
    case MODBUS_COMBINE_UINT32_LE:
      StoreFloat(out, (float)Join32(r, le) * mp->scale + mp->offset);
      break;
    case MODBUS_COMBINE_INT32_BE:
    case MODBUS_COMBINE_INT32_LE:
      StoreFloat(out, (float)(int32_t)Join32(r, le) * mp->scale + mp->offset);
      break;
    case MODBUS_COMBINE_FLOAT32_BE:
    case MODBUS_COMBINE_FLOAT32_LE: {
      uint32_t bits = Join32(r, le);
      float f;
      memcpy(&f, &bits, sizeof f);
      StoreFloat(out, f * mp->scale + mp->offset);
      break;
    }
    case MODBUS_COMBINE_UINT64_BE:
    case MODBUS_COMBINE_UINT64_LE: {
      uint64_t v = Join64(r, le);
      if (mp->scale != 1.0f || mp->offset != 0.0f) v = ToU64((float)((double)v * mp->scale + mp->offset));
      ComValue_SetUInt64(out, v);
      break;
    }
    case MODBUS_COMBINE_INT64_BE:
    case MODBUS_COMBINE_INT64_LE: {
      int64_t v = (int64_t)Join64(r, le);
      if (mp->scale != 1.0f || mp->offset != 0.0f) v = ToI64((float)((double)v * mp->scale + mp->offset));
      ComValue_SetInt64(out, v);
      break;
    }
    case MODBUS_COMBINE_FLOAT64_BE:
    case MODBUS_COMBINE_FLOAT64_LE: {
      uint64_t bits = Join64(r, le);
      double d;
      memcpy(&d, &bits, sizeof d);
      ComValue_SetDouble(out, d * (double)mp->scale + (double)mp->offset, 1);
      break;
    }
    default:
      StoreFloat(out, (float)r[0] * mp->scale + mp->offset);
      break;
  }
  return 0;
}

int ModbusPoint_DecomposeFromComValue(const ModbusPoint* mp, const ComValue* value, uint16_t out[4]) {
  if (mp == NULL || value == NULL || out == NULL) return -1;
  memset(out, 0, 4 * sizeof out[0]);
  int le = LittleEndian(mp->combine);
  switch (mp->combine) {
    case MODBUS_COMBINE_UINT32_BE:
    case MODBUS_COMBINE_UINT32_LE:
      Split32(ComValue_ToUInt32(value), le, out);
      break;
    case MODBUS_COMBINE_INT32_BE:
    case MODBUS_COMBINE_INT32_LE:
      Split32((uint32_t)ComValue_ToInt32(value), le, out);
      break;
    case MODBUS_COMBINE_FLOAT32_BE:
    case MODBUS_COMBINE_FLOAT32_LE: {
      float f = ComValue_ToFloat(value);
      if (mp->scale != 0.0f) f = (f - mp->offset) / mp->scale;
      uint32_t bits;
      memcpy(&bits, &f, sizeof bits);
      Split32(bits, le, out);
      break;
    }
    case MODBUS_COMBINE_UINT64_BE:
    case MODBUS_COMBINE_UINT64_LE:
      Split64(ComValue_ToUInt64(value), le, out);
      break;
    case MODBUS_COMBINE_INT64_BE:
    case MODBUS_COMBINE_INT64_LE:
      Split64((uint64_t)ComValue_ToInt64(value), le, out);
      break;
    case MODBUS_COMBINE_FLOAT64_BE:
    case MODBUS_COMBINE_FLOAT64_LE: {
      double d = ComValue_ToDouble(value);
      if (mp->scale != 0.0f) d = (d - (double)mp->offset) / (double)mp->scale;
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      Split64(bits, le, out);
      break;
    }
    default: {
      // Single precision on purpose: 25.0 / 0.1f is 250 in float, 249.99... in double.
      float f = ComValue_ToFloat(value);
      if (mp->scale != 0.0f) f = (f - mp->offset) / mp->scale;
      out[0] = mp->combine == MODBUS_COMBINE_RAW16S ? (uint16_t)(int16_t)ToI64(f) : (uint16_t)ToI64(f);
      break;
    }
  }
  return 0;
}

int ModbusJson_Int(const json_t* obj, const char* key, int64_t lo, int64_t hi, int64_t fallback, int64_t* out,
                   const char* who) {
  int status = 0;
  *out = JSON_getIntRange(obj, key, lo, hi, fallback, &status);
  if (status != -3) return 0;
  const json_t* v = json_object_get(obj, key);
  char got[32];
  if (json_is_integer(v))
    snprintf(got, sizeof got, "%lld", (long long)json_integer_value(v));
  else
    snprintf(got, sizeof got, "%.17g", json_number_value(v));
  NLOG(NLOG_ERR, TAG, "%s: '%s' must be an integer from %lld to %lld, not %s", who, key, (long long)lo, (long long)hi,
       got);
  return -1;
}

// The numbers of a definition into mp; -1 at the first that does not fit (logged).
static int ReadNumbers(ModbusPoint* mp, const json_t* def, int master, const char* name) {
  char who[96];
  snprintf(who, sizeof who, "Point '%.80s'", name);
  int64_t v = 0;
  // Slave devices do not poll: their definitions' "poll_interval" is not read.
  if (master && ModbusJson_Int(def, "poll_interval", 0, UINT32_MAX, 1000, &v, who) != 0) return -1;
  mp->pollInterval = (uint32_t)v;
  // Past the float range scale or offset would be an infinity, and every value
  // converted through it infinite or NaN.
  static const char* const factors[2] = {"scale", "offset"};
  float* fields[2] = {&mp->scale, &mp->offset};
  for (int k = 0; k < 2; k++) {
    const json_t* f = json_object_get(def, factors[k]);
    if (JSON_NumberToFloat(f, fields[k]) == -3) {
      NLOG(NLOG_ERR, TAG, "%s: '%s' must be within the float range, not %.17g", who, factors[k], json_number_value(f));
      return -1;
    }
  }
  memset(mp->registers, 0, sizeof mp->registers);
  mp->registerCount = 0;
  const json_t* regs = json_object_get(def, "registers");
  size_t i;
  const json_t* reg;
  json_array_foreach(regs, i, reg) {
    if (mp->registerCount >= MODBUSPOINT_REGISTERS) break;
    ModbusRegister* r = &mp->registers[mp->registerCount++];
    if (ModbusJson_Int(reg, "function", 0, UINT8_MAX, 3, &v, who) != 0) return -1;
    r->function = (uint8_t)v;
    if (ModbusJson_Int(reg, "address", 0, UINT16_MAX, 0, &v, who) != 0) return -1;
    r->address = (uint16_t)v;
  }
  if (mp->registerCount == 0) {
    if (ModbusJson_Int(def, "modbus_function", 0, UINT8_MAX, 3, &v, who) != 0) return -1;
    mp->registers[0].function = (uint8_t)v;
    if (ModbusJson_Int(def, "modbus_address", 0, UINT16_MAX, 0, &v, who) != 0) return -1;
    mp->registers[0].address = (uint16_t)v;
    mp->registerCount = 1;
  }
  return 0;
}

int ModbusPoint_CheckJson(const json_t* def, int master, const char* name) {
  ModbusPoint scratch;
  memset(&scratch, 0, sizeof scratch);
  return ReadNumbers(&scratch, def, master, name);
}

int ModbusPoint_FromJson(ModbusPoint* mp, const json_t* def, int master, const char* name) {
  mp->combine = ModbusCombine_Parse(json_string_value(json_object_get(def, "combine")));
  mp->scale = 1.0f;
  mp->offset = 0.0f;
  if (ReadNumbers(mp, def, master, name) != 0) return -1;
  if (mp->scale == 0.0f) mp->scale = 1.0f;
  int need = ModbusCombine_RegisterCount(mp->combine);
  if (need == mp->registerCount) return 0;
  if (master)
    NLOG(NLOG_WRN, TAG, "Point '%s' combine mode expects %d registers but got %d", name, need, mp->registerCount);
  else
    NLOG(NLOG_WRN, TAG, "Point '%s' combine mode expects %d register(s) but got %d", name, need, mp->registerCount);
  return 0;
}

int ModbusPoint_Complete(const ModbusPoint* mp) {
  for (int i = 0; i < mp->registerCount; i++)
    if (!mp->registers[i].received) return 0;
  return 1;
}

int ModbusIndex_Build(const ModbusPoint* slots, int count, ModbusRegisterIndex* index) {
  int n = 0;
  for (int s = 0; s < count; s++) {
    for (int k = 0; k < slots[s].registerCount; k++) {
      ModbusRegisterIndex e = {((uint32_t)slots[s].registers[k].function << 16) | slots[s].registers[k].address,
                               (uint8_t)s, (uint8_t)k};
      // Insertion after every equal key keeps slot and register order.
      int at = n;
      while (at > 0 && index[at - 1].key > e.key) {
        index[at] = index[at - 1];
        at--;
      }
      index[at] = e;
      n++;
    }
  }
  return n;
}

int ModbusIndex_Find(const ModbusRegisterIndex* index, int count, uint8_t function, uint16_t address) {
  uint32_t key = ((uint32_t)function << 16) | address;
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (index[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < count && index[lo].key == key ? lo : -1;
}
