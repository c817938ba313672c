// The boundary blocks of an application: global inputs and outputs (types 2
// to 7) and the InlinePage (type 0). The three input and the three output
// types share one implementation each, told apart by their pin kind.
#include <cstring>

#include "Communication/ComValue.h"
#include "Logics/LogicBlocks.h"
#include "Logics/Logics.h"
#include "NLog/NLog.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"

#define TAG "Logics"

namespace {

struct Kind {
  const char* pin;        // pin type text
  uint32_t inputType;     // the input block's type number
  uint32_t outputType;    // the output block's type number
  uint8_t valueType;      // ComValue type of its point
  const char* inputName;  // block names, for log lines
};

const Kind kKinds[3] = {
    {"BOOL", LOGICS_TYPE_BOOLEANINPUT, LOGICS_TYPE_BOOLEANOUTPUT, ComValue_Type_BOOL, "BooleanInput"},
    {"DEC", LOGICS_TYPE_DECIMALINPUT, LOGICS_TYPE_DECIMALOUTPUT, ComValue_Type_DOUBLE, "DecimalInput"},
    {"STRING", LOGICS_TYPE_STRINGINPUT, LOGICS_TYPE_STRINGOUTPUT, ComValue_Type_STRING, "StringInput"},
};

// The pin kind of a type text, -1 when it is none of the three.
int kindOfPin(const char* type) {
  for (int k = 0; k < 3; k++)
    if (strcmp(kKinds[k].pin, type) == 0) return k;
  return -1;
}

int initValue(LogicsPinValue* v) {
  v->b = 0;
  v->d = 0;
  return wString_Initialize(&v->s, 16);
}

void copyValue(LogicsPinValue* to, uint8_t kind, const void* from) {
  if (kind == LOGICS_PIN_BOOL)
    to->b = *(const uint8_t*)from;
  else if (kind == LOGICS_PIN_DEC)
    to->d = *(const double*)from;
  else
    wString_Set(&to->s, ((const wString*)from)->text);
}

void* valueAddress(LogicsPinValue* v, uint8_t kind) {
  if (kind == LOGICS_PIN_BOOL) return &v->b;
  if (kind == LOGICS_PIN_DEC) return &v->d;
  return &v->s;
}

void toComValue(const LogicsPinValue* v, uint8_t kind, ComValue* out) {
  ComValue_Clear(out);
  if (kind == LOGICS_PIN_BOOL)
    ComValue_SetBool(out, v->b == 1);
  else if (kind == LOGICS_PIN_DEC)
    ComValue_SetDouble(out, v->d, 1);
  else
    ComValue_SetString(out, v->s.text, 1);  // point texts are cut to 128 characters
}

uint32_t readScope(LogicBlock* block) {
  uint32_t scope = 0;
  LogicBlock_GetConstant_ENUM(block, "Scope", &scope);
  return scope < LOGICS_SCOPE_LIMIT ? scope : 0;
}

// The point of a block with Scope 3 to 5 on the application's device (never
// for a page, which has no device). NULL when it cannot be made: the block
// then works as a pin only.
VirtualPoint* createPoint(LogicBlock* block, uint8_t kind, int direction, const LogicsPinValue* start) {
  VirtualDevice* device = block->owner != NULL ? block->owner->device : NULL;
  if (device == NULL) return NULL;
  const char* name = "NoName";
  const char* description = "";
  const char* unit = "";
  uint8_t mcp = 0;
  double logInterval = 0;
  LogicBlock_GetConstant_STRING(block, "Name", &name);
  LogicBlock_GetConstant_STRING(block, "Description", &description);
  LogicBlock_GetConstant_BOOL(block, "ExposeToMCP", &mcp);
  LogicBlock_GetConstant_WLDEC(block, "LogInterval", &logInterval);
  if (kind == LOGICS_PIN_DEC) LogicBlock_GetConstant_STRING(block, "Unit", &unit);
  json_int_t intervalMs = logInterval > 0 ? (json_int_t)(logInterval * 1000.0) : 0;

  json_t* json = json_object();
  if (json == NULL) return NULL;
  json_object_set_new(json, "name", json_string(name));
  json_object_set_new(json, "direction", json_integer(direction));
  json_object_set_new(json, "type", json_integer(kKinds[kind].valueType));
  if (direction == 0) {
    if (kind == LOGICS_PIN_BOOL) {
      uint8_t pulse = 0;
      LogicBlock_GetConstant_BOOL(block, "Pulse", &pulse);
      json_object_set_new(json, "pulse", json_string(pulse ? "BOOL(True)" : "NONE()"));
      json_object_set_new(json, "default", json_string(pulse ? "BOOL(False)" : "NONE()"));
    }
    ComValue v;
    toComValue(start, kind, &v);
    json_object_set_new(json, "value", json_string(ComValue_ToString(&v)));
  }
  if (kind == LOGICS_PIN_DEC) json_object_set_new(json, "unit", json_string(unit));
  json_object_set_new(json, "description", json_string(description));
  json_object_set_new(json, "mcp", json_boolean(mcp));
  json_object_set_new(json, "logInterval", json_integer(intervalMs));
  VirtualPoint* point = NULL;
  if (VirtualDevice_CreatePoint(device, json, &point) != 0) return NULL;
  return point;
}

void destroyPoint(LogicBlock* block, VirtualPoint** point) {
  if (*point == NULL) return;
  VirtualDevice* device = block->owner != NULL ? block->owner->device : NULL;
  if (device != NULL) VirtualDevice_DestroyPoint(device, point);
  *point = NULL;
}

// --- global inputs ---------------------------------------------------------------------------

int inputInitialize(LogicBlock* block, void** context, uint8_t kind) {
  Logics_GlobalInput* c = (Logics_GlobalInput*)WAllocator_Calloc(sizeof(Logics_GlobalInput));
  if (c == NULL) return -1;
  c->block = block;
  c->kind = kind;
  if (initValue(&c->Output) != 0) {
    WAllocator_Free(c);
    return -1;
  }
  c->scope = readScope(block);
  const char* link = json_string_value(json_object_get(block->object, "link"));
  if (link == NULL || uuid_Parse(&c->link, link) != 0) uuid_Clear(&c->link);
  if (c->scope > 2) {
    LogicsPinValue start;
    if (initValue(&start) != 0) {
      wString_Dispose(&c->Output.s);
      WAllocator_Free(c);
      return -1;
    }
    const char* text = "";
    if (kind == LOGICS_PIN_BOOL)
      LogicBlock_GetConstant_BOOL(block, "Value", &start.b);
    else if (kind == LOGICS_PIN_DEC)
      LogicBlock_GetConstant_WLDEC(block, "Value", &start.d);
    else if (LogicBlock_GetConstant_STRING(block, "Value", &text) != 0)
      wString_Set(&start.s, text);
    c->point = createPoint(block, kind, 0, &start);
    wString_Dispose(&start.s);
  }
  *context = c;
  return 0;
}

int inputGetOutput(void* context, const char* type, const char* name, void** out) {
  Logics_GlobalInput* c = (Logics_GlobalInput*)context;
  const Kind& k = kKinds[c->kind];
  if (strcmp(type, k.pin) != 0 || strcmp(name, "Output") != 0) return 0;
  if (c->scope == 1 && !c->failed) {
    if (c->source != NULL) {
      *out = (void*)c->source;
      return 1;
    }
    if (!c->linkSearched) {
      c->linkSearched = 1;
      c->linked = Logic_GetBlockByUUID(c->block->owner, c->link.text);
    }
    if (c->linked == NULL) {
      NLOG(NLOG_ERR, k.inputName, "Logics_%s: Failed to find linked block!", k.inputName);
      c->failed = 1;
    } else if (c->linked->type == k.outputType) {
      void* address = NULL;
      if (LogicBlock_GetOutput(c->linked, k.pin, "Value", &address) == 1) {
        // Consumers read the output block's value directly.
        c->source = address;
        *out = address;
        return 1;
      }
      NLOG(NLOG_ERR, k.inputName, "Logics_%s: Failed to get output from linked block!", k.inputName);
      c->failed = 1;
    } else {
      c->failed = 1;  // a block of another type: failed, not logged
    }
  }
  *out = valueAddress(&c->Output, c->kind);
  return 1;
}

int inputGetInput(void*, const char*, const char*, LogicSlot**) { return 0; }

void inputWork(void* context) {
  Logics_GlobalInput* c = (Logics_GlobalInput*)context;
  if (c->failed) return;
  if (c->source != NULL) copyValue(&c->Output, c->kind, c->source);
  if (c->point == NULL) return;
  ComValue v;
  int rc = VirtualPoint_GetValue(c->point, &v);
  int take = rc == 0;
  if (!take && c->point->connected && v.type == kKinds[c->kind].valueType) {
    if (c->kind == LOGICS_PIN_BOOL)
      take = (ComValue_ToBool(&v) ? 1 : 0) != c->Output.b;
    else if (c->kind == LOGICS_PIN_DEC)
      take = ComValue_ToDouble(&v) != c->Output.d;
    else
      take = strcmp(v.payload.text, c->Output.s.text) != 0;
  }
  if (!take) return;
  if (c->kind == LOGICS_PIN_BOOL) {
    c->Output.b = ComValue_ToBool(&v) ? 1 : 0;
    // The point shows what was taken: a pulse point its pulse, then its default.
    ComValue own;
    ComValue_Clear(&own);
    ComValue_SetBool(&own, c->Output.b);
    VirtualPoint_SetValue(c->point, &own);
  } else if (c->kind == LOGICS_PIN_DEC) {
    c->Output.d = ComValue_ToDouble(&v);
  } else {
    wString_Set(&c->Output.s, v.type == ComValue_Type_STRING ? v.payload.text : ComValue_ToString_ex(&v));
  }
}

void inputDispose(void* context) {
  Logics_GlobalInput* c = (Logics_GlobalInput*)context;
  destroyPoint(c->block, &c->point);
  wString_Dispose(&c->Output.s);
  WAllocator_Free(c);
}

// --- global outputs --------------------------------------------------------------------------

int outputInitialize(LogicBlock* block, void** context, uint8_t kind) {
  Logics_GlobalOutput* c = (Logics_GlobalOutput*)WAllocator_Calloc(sizeof(Logics_GlobalOutput));
  if (c == NULL) return -1;
  c->block = block;
  c->kind = kind;
  if (initValue(&c->Value) != 0) {
    WAllocator_Free(c);
    return -1;
  }
  c->scope = readScope(block);
  if (c->scope > 2) c->point = createPoint(block, kind, 1, &c->Value);
  *context = c;
  return 0;
}

int outputGetOutput(void* context, const char* type, const char* name, void** out) {
  Logics_GlobalOutput* c = (Logics_GlobalOutput*)context;
  if (strcmp(type, kKinds[c->kind].pin) != 0 || strcmp(name, "Value") != 0) return 0;
  *out = valueAddress(&c->Value, c->kind);
  return 1;
}

int outputGetInput(void* context, const char* type, const char* name, LogicSlot** out) {
  Logics_GlobalOutput* c = (Logics_GlobalOutput*)context;
  if (strcmp(type, kKinds[c->kind].pin) != 0 || strcmp(name, "Input") != 0) return 0;
  *out = &c->Input;
  return 1;
}

void outputWork(void* context) {
  Logics_GlobalOutput* c = (Logics_GlobalOutput*)context;
  if (c->Input == NULL) return;
  copyValue(&c->Value, c->kind, c->Input);
  if (c->point == NULL) return;
  ComValue v;
  toComValue(&c->Value, c->kind, &v);
  VirtualPoint_SetValue(c->point, &v);
}

void outputDispose(void* context) {
  Logics_GlobalOutput* c = (Logics_GlobalOutput*)context;
  destroyPoint(c->block, &c->point);
  wString_Dispose(&c->Value.s);
  WAllocator_Free(c);
}

}  // namespace

// The named operations of the six boundary types.
#define LOGICS_GLOBAL_INPUT(Name, kind)                                                                        \
  int Logics_##Name##_Initialize(LogicBlock* block, void** context) {                                          \
    block->GetOutput = Logics_##Name##_GetOutputPtr;                                                           \
    block->GetInput = Logics_##Name##_GetInputPtr;                                                             \
    block->Work = Logics_##Name##_Work;                                                                        \
    block->Dispose = Logics_##Name##_Dispose;                                                                  \
    return inputInitialize(block, context, kind);                                                              \
  }                                                                                                            \
  int Logics_##Name##_GetOutputPtr(void* c, const char* t, const char* n, void** o) {                         \
    return inputGetOutput(c, t, n, o);                                                                         \
  }                                                                                                            \
  int Logics_##Name##_GetInputPtr(void* c, const char* t, const char* n, LogicSlot** o) {                     \
    return inputGetInput(c, t, n, o);                                                                          \
  }                                                                                                            \
  void Logics_##Name##_Work(void* c, double, int32_t) { inputWork(c); }                                        \
  void Logics_##Name##_Dispose(void* c) { inputDispose(c); }

#define LOGICS_GLOBAL_OUTPUT(Name, kind)                                                                       \
  int Logics_##Name##_Initialize(LogicBlock* block, void** context) {                                          \
    block->GetOutput = Logics_##Name##_GetOutputPtr;                                                           \
    block->GetInput = Logics_##Name##_GetInputPtr;                                                             \
    block->Work = Logics_##Name##_Work;                                                                        \
    block->Dispose = Logics_##Name##_Dispose;                                                                  \
    return outputInitialize(block, context, kind);                                                             \
  }                                                                                                            \
  int Logics_##Name##_GetOutputPtr(void* c, const char* t, const char* n, void** o) {                         \
    return outputGetOutput(c, t, n, o);                                                                        \
  }                                                                                                            \
  int Logics_##Name##_GetInputPtr(void* c, const char* t, const char* n, LogicSlot** o) {                     \
    return outputGetInput(c, t, n, o);                                                                         \
  }                                                                                                            \
  void Logics_##Name##_Work(void* c, double, int32_t) { outputWork(c); }                                       \
  void Logics_##Name##_Dispose(void* c) { outputDispose(c); }

LOGICS_GLOBAL_INPUT(BooleanInput, LOGICS_PIN_BOOL)
LOGICS_GLOBAL_INPUT(DecimalInput, LOGICS_PIN_DEC)
LOGICS_GLOBAL_INPUT(StringInput, LOGICS_PIN_STRING)
LOGICS_GLOBAL_OUTPUT(BooleanOutput, LOGICS_PIN_BOOL)
LOGICS_GLOBAL_OUTPUT(DecimalOutput, LOGICS_PIN_DEC)
LOGICS_GLOBAL_OUTPUT(StringOutput, LOGICS_PIN_STRING)

// --- InlinePage ------------------------------------------------------------------------------

int Logics_InlinePage_Initialize(LogicBlock* block, void** context) {
  Logics_InlinePageContext* c = (Logics_InlinePageContext*)WAllocator_Calloc(sizeof(Logics_InlinePageContext));
  if (c == NULL) return -1;
  block->GetOutput = Logics_InlinePage_GetOutputPtr;
  block->GetInput = Logics_InlinePage_GetInputPtr;
  block->Work = Logics_InlinePage_Work;
  block->Dispose = Logics_InlinePage_Dispose;
  c->block = block;
  json_t* enabled = NULL;
  LogicBlock_GetConstant(block, "Enabled", &enabled);
  c->Enabled = json_is_boolean(enabled) ? (json_is_true(enabled) ? 1 : 0) : 1;
  *context = c;
  return 0;
}

// Disposes the page and wires the parent again, so that no parent slot keeps
// an address inside the disposed page.
static void dropPage(Logics_InlinePageContext* c) {
  if (c->page == NULL) return;
  Logic_Dispose(c->page);
  c->page = NULL;
  Logic_ConnectBlocks(c->block->owner);
}

void Logics_InlinePage_Work(void* context, double now, int32_t tick) {
  Logics_InlinePageContext* c = (Logics_InlinePageContext*)context;
  if (c->PageEnable != NULL) c->Enabled = *(const uint8_t*)c->PageEnable;
  if (c->Enabled != 1) {
    dropPage(c);
    c->refusalLogged = 0;
    return;
  }
  if (c->page == NULL) {
    Logic* parent = c->block->owner;
    json_t* data = json_object_get(c->block->object, "pageData");
    if (!json_is_object(data)) {
      c->PageError = 1;
    } else {
      const char* name = NULL;
      LogicBlock_GetConstant_STRING(c->block, "Name", &name);
      // A refused page is tried on every pass; only the first refusal of a
      // series is logged, so it does not flood the log files.
      Logic* page = NULL;
      if (Logic_InitializeEx(parent->owner, NULL, data, parent, name, c->refusalLogged, &page) != 0) {
        c->PageError = 1;
        c->refusalLogged = 1;
      } else {
        c->PageError = 0;
        c->refusalLogged = 0;
        c->page = page;
        Logic_ConnectBlocks(parent);  // the parent's entries naming page pins resolve now
      }
    }
  }
  if (c->page != NULL) Logic_Work(c->page, now, tick);
}

int Logics_InlinePage_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  Logics_InlinePageContext* c = (Logics_InlinePageContext*)context;
  if (strcmp(type, "BOOL") == 0 && strcmp(name, "PageEnable") == 0) {
    *out = &c->PageEnable;
    return 1;
  }
  int kind = kindOfPin(type);
  if (kind < 0 || c->page == NULL) return 0;
  Logics_GlobalInput* in = (Logics_GlobalInput*)Logic_GetBlockByTypeAndName(c->page, kKinds[kind].inputType, name);
  if (in == NULL) return 0;
  *out = &in->source;
  return 1;
}

int Logics_InlinePage_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  Logics_InlinePageContext* c = (Logics_InlinePageContext*)context;
  if (strcmp(type, "BOOL") == 0 && strcmp(name, "PageEnabled") == 0) {
    *out = &c->Enabled;
    return 1;
  }
  if (strcmp(type, "BOOL") == 0 && strcmp(name, "PageError") == 0) {
    *out = &c->PageError;
    return 1;
  }
  int kind = kindOfPin(type);
  if (kind < 0 || c->page == NULL) return 0;
  Logics_GlobalOutput* o = (Logics_GlobalOutput*)Logic_GetBlockByTypeAndName(c->page, kKinds[kind].outputType, name);
  if (o == NULL) return 0;
  *out = valueAddress(&o->Value, o->kind);
  return 1;
}

void Logics_InlinePage_Dispose(void* context) {
  Logics_InlinePageContext* c = (Logics_InlinePageContext*)context;
  // The parent is going away with this block: no rewiring.
  if (c->page != NULL) Logic_Dispose(c->page);
  WAllocator_Free(c);
}
