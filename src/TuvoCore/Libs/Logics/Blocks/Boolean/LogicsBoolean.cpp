// Boolean logic: AND, OR, XOR (one context, each input and the output
// invertible), NOT and Inverter. No state beyond the output byte.
#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

struct Gate {
  LogicBlock* block;
  LogicSlot Input1;
  LogicSlot Input2;
  uint8_t Output;
  uint8_t InvertInput1;
  uint8_t InvertInput2;
  uint8_t InvertOutput;
};

struct Negation {
  LogicBlock* block;
  LogicSlot Input;
  uint8_t Output;
};

const LogicsPin kGateInputs[] = {
    LOGICS_PIN(Gate, "BOOL", "Input1", Input1),
    LOGICS_PIN(Gate, "BOOL", "Input2", Input2),
};
const LogicsPin kGateOutputs[] = {LOGICS_PIN(Gate, "BOOL", "Output", Output)};
const LogicsPin kNegationInputs[] = {LOGICS_PIN(Negation, "BOOL", "Input", Input)};
const LogicsPin kNegationOutputs[] = {LOGICS_PIN(Negation, "BOOL", "Output", Output)};

void readGateConstants(Gate* g) {
  LogicBlock_GetConstant_BOOL(g->block, "InvertInput1", &g->InvertInput1);
  LogicBlock_GetConstant_BOOL(g->block, "InvertInput2", &g->InvertInput2);
  LogicBlock_GetConstant_BOOL(g->block, "InvertOutput", &g->InvertOutput);
}

// The two operands after inversion; an unconnected input is false before it.
inline void operands(const Gate* g, uint8_t* a, uint8_t* b) {
  *a = LogicsSlot_Byte(g->Input1, 0);
  *b = LogicsSlot_Byte(g->Input2, 0);
  if (g->InvertInput1) *a = *a == 0 ? 1 : 0;
  if (g->InvertInput2) *b = *b == 0 ? 1 : 0;
}

inline void setGate(Gate* g, int result) {
  g->Output = result ? 1 : 0;
  if (g->InvertOutput) g->Output = g->Output == 0 ? 1 : 0;
}

}  // namespace

#define GATE_TYPE(Name, rule)                                                      \
  LOGICS_PIN_OPS(Name, kGateInputs, kGateOutputs)                                  \
  int Logics_##Name##_Initialize(LogicBlock* block, void** context) {              \
    Gate* g = LOGICS_NEW_CONTEXT(Gate, Name, block);                               \
    if (g == NULL) return -1;                                                      \
    readGateConstants(g);                                                          \
    *context = g;                                                                  \
    return 0;                                                                      \
  }                                                                                \
  void Logics_##Name##_Work(void* context, double now, int32_t tick) {             \
    Gate* g = (Gate*)context;                                                      \
    uint8_t a, b;                                                                  \
    operands(g, &a, &b);                                                           \
    setGate(g, rule);                                                              \
  }                                                                                \
  void Logics_##Name##_Dispose(void* context) { WAllocator_Free(context); }

// AND and OR take any byte but 1 as false; XOR compares the bytes as they are.
GATE_TYPE(AND, a == 1 && b == 1)
GATE_TYPE(OR, a == 1 || b == 1)
GATE_TYPE(XOR, a != b)

#define NEGATION_TYPE(Name, unconnected)                                           \
  LOGICS_PIN_OPS(Name, kNegationInputs, kNegationOutputs)                          \
  int Logics_##Name##_Initialize(LogicBlock* block, void** context) {              \
    Negation* n = LOGICS_NEW_CONTEXT(Negation, Name, block);                       \
    if (n == NULL) return -1;                                                      \
    *context = n;                                                                  \
    return 0;                                                                      \
  }                                                                                \
  void Logics_##Name##_Work(void* context, double now, int32_t tick) {             \
    Negation* n = (Negation*)context;                                              \
    if (n->Input != NULL)                                                          \
      n->Output = *(const uint8_t*)n->Input != 1 ? 1 : 0;                          \
    else                                                                           \
      unconnected;                                                                 \
  }                                                                                \
  void Logics_##Name##_Dispose(void* context) { WAllocator_Free(context); }

// Unconnected, NOT gives false and the Inverter keeps its last output.
NEGATION_TYPE(NOT, n->Output = 0)
NEGATION_TYPE(Inverter, (void)0)
