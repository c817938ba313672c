#pragma once
// The operations of every built block type, as the registry (LogicRegistry.cpp)
// names them. A new type declares its five operations here with
// LOGICS_BLOCK_OPS(Name) and adds one line to the registry table.
//
// Boundary blocks of an application (types 0, 2 to 7):
//  - BooleanInput, DecimalInput, StringInput bring a value in: by "Scope" a
//    pin of a page (0, 2; 6 and above count as 0), a link to an output block of
//    the same application (1, "link" names its uuid) or an input point of the
//    application's device (3 to 5; never inside a page).
//  - BooleanOutput, DecimalOutput, StringOutput take a value out: a pin (0 to
//    2) or an output point set on every pass (3 to 5).
//  - InlinePage runs the nested application under "pageData" while enabled
//    and offers the page's boundary blocks as its own pins, by type and "Name".
#include <cstdint>

#include "Logics/Logic.h"
#include "Uuid/Uuid.h"
#include "wString/wString.h"

struct VirtualPoint;

#define LOGICS_BLOCK_OPS(Name)                                                                          \
  int Logics_##Name##_Initialize(LogicBlock* block, void** context);                                    \
  int Logics_##Name##_GetOutputPtr(void* context, const char* type, const char* name, void** out);     \
  int Logics_##Name##_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out); \
  void Logics_##Name##_Work(void* context, double now, int32_t tick);                                   \
  void Logics_##Name##_Dispose(void* context);

LOGICS_BLOCK_OPS(InlinePage)
LOGICS_BLOCK_OPS(BooleanInput)
LOGICS_BLOCK_OPS(BooleanOutput)
LOGICS_BLOCK_OPS(DecimalInput)
LOGICS_BLOCK_OPS(DecimalOutput)
LOGICS_BLOCK_OPS(StringInput)
LOGICS_BLOCK_OPS(StringOutput)

enum {
  LOGICS_TYPE_INLINEPAGE = 0,
  LOGICS_TYPE_BOOLEANINPUT = 2,
  LOGICS_TYPE_BOOLEANOUTPUT = 3,
  LOGICS_TYPE_DECIMALINPUT = 4,
  LOGICS_TYPE_DECIMALOUTPUT = 5,
  LOGICS_TYPE_STRINGINPUT = 6,
  LOGICS_TYPE_STRINGOUTPUT = 7,
};

// "Scope" values at or above this count as 0.
#define LOGICS_SCOPE_LIMIT 6

// The pin kind of a boundary block: 0 "BOOL", 1 "DEC", 2 "STRING".
typedef enum { LOGICS_PIN_BOOL = 0, LOGICS_PIN_DEC = 1, LOGICS_PIN_STRING = 2 } LogicsPinKind;

// A value of one pin kind (only the member of the kind is used).
typedef struct LogicsPinValue {
  uint8_t b;
  double d;
  wString s;
} LogicsPinValue;

typedef struct Logics_GlobalInput {
  LogicBlock* block;
  uint8_t kind;
  LogicSlot source;  // link or page-parent source, or NULL
  LogicsPinValue Output;
  uint8_t failed;
  uint32_t scope;
  uint8_t linkSearched;
  LogicBlock* linked;
  uuid link;  // zeros without "link"
  struct VirtualPoint* point;
} Logics_GlobalInput;

typedef struct Logics_GlobalOutput {
  LogicBlock* block;
  uint8_t kind;
  LogicSlot Input;
  LogicsPinValue Value;
  uint32_t scope;
  struct VirtualPoint* point;
} Logics_GlobalOutput;

typedef struct Logics_InlinePageContext {
  LogicBlock* block;
  LogicSlot PageEnable;
  uint8_t Enabled;
  uint8_t PageError;
  uint8_t refusalLogged;  // the current series of refused builds was logged
  Logic* page;
} Logics_InlinePageContext;
