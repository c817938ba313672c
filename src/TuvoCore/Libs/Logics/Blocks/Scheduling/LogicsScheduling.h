#pragma once
// The output computation of the BVSSchedule block (802), apart from the block
// so that it can be checked on its own: a calendar control state and the
// block's setpoint inputs give its booking flags, times, value and the pick
// whose summary becomes the title.
#include <cstddef>
#include <cstdint>

#include "DeviceCalendar/DeviceCalendarState.h"
#include "Logics/Logic.h"

#define LOGICS_BVSSCHEDULE_TITLE_MAX 128
#define LOGICS_BVSSCHEDULE_RETRY_S 60.0
#define LOGICS_SCHEDULE_NAME_MAX 1023

typedef struct Logics_BVSScheduleInputs {
  LogicSlot Disabled;
  LogicSlot SetpUnbooked;
  LogicSlot SetpBooked;
  LogicSlot SetpClean;
  LogicSlot SetpMax;
} Logics_BVSScheduleInputs;

typedef struct Logics_BVSScheduleOutputs {
  uint8_t Active;
  double TTNB;
  double TTEND;
  double Value;
  uint8_t Protection;
  uint8_t Online;
} Logics_BVSScheduleOutputs;

// The mapped heat of a pick's heat level.
double Logics_BVSSchedule_MapHeat(int32_t heat, const Logics_BVSScheduleInputs* inputs);
// SetpBooked, else SetpUnbooked, else 0.
double Logics_BVSSchedule_SetpBooked(const Logics_BVSScheduleInputs* inputs);
// The outputs for a state (NULL: no booking) at now (ms): the chosen pick's index, or -1.
int Logics_BVSSchedule_Compute(const DeviceCalendarState* state, const Logics_BVSScheduleInputs* inputs, uint64_t now,
                               Logics_BVSScheduleOutputs* out);
// At most 128 bytes of the text (NULL: empty) into out (129 bytes), never
// ending inside a UTF-8 character: the length.
size_t Logics_BVSSchedule_BoundTitle(const char* text, char* out);
// "<full name>/<name>" (the full name alone for an empty name) into out
// (LOGICS_SCHEDULE_NAME_MAX + 1 bytes), cut at a character boundary.
void Logics_AdvancedSchedule_ComposeName(const char* fullName, const char* name, char* out);
