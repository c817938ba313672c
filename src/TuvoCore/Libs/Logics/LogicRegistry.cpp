// The block type registry: one line per built type. A type that is not listed
// is refused when an application loads (the block is left out).
#include "Logics/Logic.h"
#include "Logics/LogicBlocks.h"
#include "Logics/Blocks/LogicsBlockKit.h"

// Dividers are set by each type's Initialize (1: tick passes only).
static const LogicBlockType s_Types[] = {
    {LOGICS_TYPE_INLINEPAGE, "InlinePage", Logics_InlinePage_Initialize},
    {LOGICS_TYPE_BOOLEANINPUT, "BooleanInput", Logics_BooleanInput_Initialize},
    {LOGICS_TYPE_BOOLEANOUTPUT, "BooleanOutput", Logics_BooleanOutput_Initialize},
    {LOGICS_TYPE_DECIMALINPUT, "DecimalInput", Logics_DecimalInput_Initialize},
    {LOGICS_TYPE_DECIMALOUTPUT, "DecimalOutput", Logics_DecimalOutput_Initialize},
    {LOGICS_TYPE_STRINGINPUT, "StringInput", Logics_StringInput_Initialize},
    {LOGICS_TYPE_STRINGOUTPUT, "StringOutput", Logics_StringOutput_Initialize},
    {201, "AND", Logics_AND_Initialize},
    {202, "OR", Logics_OR_Initialize},
    {203, "XOR", Logics_XOR_Initialize},
    {204, "NOT", Logics_NOT_Initialize},
    {301, "ToggleSwitch", Logics_ToggleSwitch_Initialize},
    {302, "DecimalSelector", Logics_DecimalSelector_Initialize},
    {303, "StringSelector", Logics_StringSelector_Initialize},
    {304, "Inverter", Logics_Inverter_Initialize},
    {305, "BinaryAlarm", Logics_BinaryAlarm_Initialize},
    {308, "OnOff", Logics_OnOff_Initialize},
    {309, "16Bitstate", Logics_16Bitstate_Initialize},
    {311, "Hand0Auto", Logics_Hand0Auto_Initialize},
    {501, "SecondsToString", Logics_SecondsToString_Initialize},
    {502, "Alarm", Logics_Alarm_Initialize},
    {503, "Converter", Logics_Converter_Initialize},
    {504, "TimeToString", Logics_TimeToString_Initialize},
    {505, "Memory", Logics_Memory_Initialize},
    {506, "StringConcat", Logics_StringConcat_Initialize},
    {601, "Timer", Logics_Timer_Initialize},
    {602, "Pulser", Logics_Pulser_Initialize},
    {606, "PWM", Logics_PWM_Initialize},
    {608, "QJTBokning", Logics_QJTBokning_Initialize},
    {614, "MinOnMinOff", Logics_MinOnMinOff_Initialize},
    {701, "Math", Logics_Math_Initialize},
    {702, "If", Logics_If_Initialize},
    {703, "Span", Logics_Span_Initialize},
    {704, "Min", Logics_Min_Initialize},
    {705, "Max", Logics_Max_Initialize},
    {706, "PulseCounter", Logics_PulseCounter_Initialize},
    {707, "Dewpoint", Logics_Dewpoint_Initialize},
    {708, "Constant", Logics_Constant_Initialize},
    {709, "Damper", Logics_Damper_Initialize},
    {710, "AnalogScaler", Logics_AnalogScaler_Initialize},
    {711, "Average", Logics_Average_Initialize},
    {712, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize},
    {713, "SineWave", Logics_SineWave_Initialize},
    {714, "AnalogFilter", Logics_AnalogFilter_Initialize},
    {801, "AdvancedSchedule", Logics_AdvancedSchedule_Initialize},
    {802, "BVSSchedule", Logics_BVSSchedule_Initialize},
    {1001, "Thermostat", Logics_Thermostat_Initialize},
    {1003, "PIDRegulator", Logics_PIDRegulator_Initialize},
    {1303, "AnalogAlarm", Logics_AnalogAlarm_Initialize},
    {1304, "MoldRisk", Logics_MoldRisk_Initialize},
};

const LogicBlockType* LogicRegistry_Find(uint32_t type) {
  for (const LogicBlockType& entry : s_Types)
    if (entry.type == type) return &entry;
  return nullptr;
}
