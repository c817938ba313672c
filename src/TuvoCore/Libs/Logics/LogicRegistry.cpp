// The block type registry: one line per built type. A type that is not listed
// is refused when an application loads (the block is left out).
#include "Logics/Logic.h"
#include "Logics/LogicBlocks.h"

// Dividers are set by each type's Initialize (1: tick passes only).
static const LogicBlockType s_Types[] = {
    {LOGICS_TYPE_INLINEPAGE, "InlinePage", Logics_InlinePage_Initialize},
    {LOGICS_TYPE_BOOLEANINPUT, "BooleanInput", Logics_BooleanInput_Initialize},
    {LOGICS_TYPE_BOOLEANOUTPUT, "BooleanOutput", Logics_BooleanOutput_Initialize},
    {LOGICS_TYPE_DECIMALINPUT, "DecimalInput", Logics_DecimalInput_Initialize},
    {LOGICS_TYPE_DECIMALOUTPUT, "DecimalOutput", Logics_DecimalOutput_Initialize},
    {LOGICS_TYPE_STRINGINPUT, "StringInput", Logics_StringInput_Initialize},
    {LOGICS_TYPE_STRINGOUTPUT, "StringOutput", Logics_StringOutput_Initialize},
};

const LogicBlockType* LogicRegistry_Find(uint32_t type) {
  for (const LogicBlockType& entry : s_Types)
    if (entry.type == type) return &entry;
  return nullptr;
}
