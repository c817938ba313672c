// Schedule and calendar blocks, on tick passes: AdvancedSchedule (801) owns a
// week schedule of the collection and reports its current or next item and
// eight outputs; BVSSchedule (802) owns a device calendar and turns its
// control state into booking flags, times, a setpoint and a title.
#include "Logics/Blocks/Scheduling/LogicsScheduling.h"

#include <cmath>
#include <cstdio>

#include "DeviceCalendar/DeviceCalendarService.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "NLog/NLog.h"
#include "portability/portability.h"
#include "wScheduleV2/wSchedulesV2.h"

namespace {

const char* kScheduleTag = "AdvancedSchedule";
const char* kCalendarTag = "BVSScheduleBlock";

void freeContext(void* context) { WAllocator_Free(context); }

// Bytes of text that fit within max without splitting a UTF-8 character.
size_t CutAt(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  return n;
}

// --- AdvancedSchedule ------------------------------------------------------------------------------

struct AdvancedSchedule {
  LogicBlock* block;
  LogicSlot Disabled;
  uint8_t Active;
  double Value;
  double TimeToNext;
  double TimeToEnd;
  double NextStart;
  double NextEnd;
  wString NextTitle;
  double NextOutput;
  uint8_t Output[WSCHEDULEV2_OUTPUTS];
  char uuid[64];
  char name[256];
  char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1];
  wScheduleV2* schedule;  // held by this block (it opened or created it)
  uint8_t failed;
};

const LogicsPin kScheduleInputs[] = {LOGICS_PIN(AdvancedSchedule, "BOOL", "Disabled", Disabled)};
const LogicsPin kScheduleOutputs[] = {
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Active", Active),
    LOGICS_PIN(AdvancedSchedule, "DEC", "Value", Value),
    LOGICS_PIN(AdvancedSchedule, "DEC", "TimeToNext", TimeToNext),
    LOGICS_PIN(AdvancedSchedule, "DEC", "TimeToEnd", TimeToEnd),
    LOGICS_PIN(AdvancedSchedule, "DEC", "NextStart", NextStart),
    LOGICS_PIN(AdvancedSchedule, "DEC", "NextEnd", NextEnd),
    LOGICS_PIN(AdvancedSchedule, "STRING", "NextTitle", NextTitle),
    LOGICS_PIN(AdvancedSchedule, "DEC", "NextOutput", NextOutput),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output1", Output[0]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output2", Output[1]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output3", Output[2]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output4", Output[3]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output5", Output[4]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output6", Output[5]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output7", Output[6]),
    LOGICS_PIN(AdvancedSchedule, "BOOL", "Output8", Output[7]),
};

// --- BVSSchedule ----------------------------------------------------------------------------------

struct BVSSchedule {
  LogicBlock* block;
  Logics_BVSScheduleInputs in;
  LogicSlot Sync;
  Logics_BVSScheduleOutputs out;
  wString Title;
  char id[37];
  DeviceCalendar* calendar;
  uint8_t migrated;
  uint8_t lastSync;
  uint8_t openFailed;
  double retryAt;
};

const LogicsPin kCalendarInputs[] = {
    LOGICS_PIN(BVSSchedule, "BOOL", "Disabled", in.Disabled),
    LOGICS_PIN(BVSSchedule, "DEC", "SetpUnbooked", in.SetpUnbooked),
    LOGICS_PIN(BVSSchedule, "DEC", "SetpBooked", in.SetpBooked),
    LOGICS_PIN(BVSSchedule, "DEC", "SetpClean", in.SetpClean),
    LOGICS_PIN(BVSSchedule, "DEC", "SetpMax", in.SetpMax),
    LOGICS_PIN(BVSSchedule, "BOOL", "Sync", Sync),
};
const LogicsPin kCalendarOutputs[] = {
    LOGICS_PIN(BVSSchedule, "BOOL", "Active", out.Active),
    LOGICS_PIN(BVSSchedule, "DEC", "TTNB", out.TTNB),
    LOGICS_PIN(BVSSchedule, "DEC", "TTEND", out.TTEND),
    LOGICS_PIN(BVSSchedule, "DEC", "Value", out.Value),
    LOGICS_PIN(BVSSchedule, "BOOL", "Protection", out.Protection),
    LOGICS_PIN(BVSSchedule, "STRING", "Title", Title),
    LOGICS_PIN(BVSSchedule, "BOOL", "Online", out.Online),
};

}  // namespace

// --- AdvancedSchedule ------------------------------------------------------------------------------

LOGICS_PIN_OPS(AdvancedSchedule, kScheduleInputs, kScheduleOutputs)

void Logics_AdvancedSchedule_ComposeName(const char* fullName, const char* name, char* out) {
  char joined[LOGICS_SCHEDULE_NAME_MAX * 2 + 2];
  if (fullName == NULL) fullName = "";
  if (name != NULL && name[0] != 0)
    snprintf(joined, sizeof(joined), "%s/%s", fullName, name);
  else
    snprintf(joined, sizeof(joined), "%s", fullName);
  size_t n = CutAt(joined, strlen(joined), LOGICS_SCHEDULE_NAME_MAX);
  memcpy(out, joined, n);
  out[n] = 0;
}

int Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** context) {
  AdvancedSchedule* a = LOGICS_NEW_CONTEXT(AdvancedSchedule, AdvancedSchedule, block);
  if (a == NULL) return -1;
  block->divider = 1;
  if (wString_Initialize(&a->NextTitle, 32) != 0 || wString_Set(&a->NextTitle, "") != 0) {
    Logics_AdvancedSchedule_Dispose(a);
    return -1;
  }
  const char* text = NULL;
  if (LogicBlock_GetConstant_STRING(block, "UUID", &text) > 0 && text != NULL)
    snprintf(a->uuid, sizeof(a->uuid), "%s", text);
  text = "NoName";
  LogicBlock_GetConstant_STRING(block, "Name", &text);
  snprintf(a->name, sizeof(a->name), "%s", text != NULL ? text : "");
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) {
    char key[16];
    snprintf(key, sizeof(key), "Output%d", i + 1);
    text = NULL;
    if (LogicBlock_GetConstant_STRING(block, key, &text) > 0 && text != NULL)
      snprintf(a->outputs[i], sizeof(a->outputs[i]), "%s", text);
  }
  *context = a;
  return 0;
}

static void NoItem(AdvancedSchedule* a) {
  a->Active = 0;
  a->Value = 0;
  a->TimeToNext = a->TimeToEnd = a->NextStart = a->NextEnd = -1.0;
  if (a->NextTitle.text != NULL && a->NextTitle.text[0] != 0) wString_Set(&a->NextTitle, "");
  a->NextOutput = 0;
  memset(a->Output, 0, sizeof(a->Output));
}

void Logics_AdvancedSchedule_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  AdvancedSchedule* a = (AdvancedSchedule*)context;
  if (a->failed) return;
  if (a->schedule == NULL) {
    if (g_wSchedulesV2 == NULL) {
      wSchedulesV2_InitializeGlobal();
      return;
    }
    char name[LOGICS_SCHEDULE_NAME_MAX + 1];
    Logics_AdvancedSchedule_ComposeName(Logic_GetFullName(a->block->owner), a->name, name);
    wScheduleV2* s = NULL;
    int r = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, a->uuid, name, a->outputs, &s);
    if (r != 0 || s == NULL) {
      // Result 1: another block holds it; this block never takes it over.
      NLOG(NLOG_ERR, kScheduleTag, "Failed to initialize new wSchedulesV2! Errorcode: %i", r);
      a->failed = 1;
      return;
    }
    a->schedule = s;
  }
  wScheduleV2* s = a->schedule;
  if (a->Disabled != NULL) s->disabled = LogicsSlot_Byte(a->Disabled, 0) == 1;
  // Active follows the running occurrence ("started"), not the mere existence
  // of a current item ("active"), which also holds before and after the window.
  a->Active = s->started;
  a->TimeToNext = (double)s->timeToStart;
  a->TimeToEnd = (double)s->timeToEnd;
  wScheduleV2Item* it = s->current;
  if (it == NULL) {
    NoItem(a);
    return;
  }
  a->Value = s->started && it->valueEnabled ? it->value : 0;
  a->NextOutput = 0;
  for (uint32_t k = 0; k < it->outputCount && a->NextOutput == 0; k++)
    for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++)
      if (s->outputs[i].name[0] != 0 && strcmp(s->outputs[i].name, it->outputs[k]) == 0) {
        a->NextOutput = i + 1;
        break;
      }
  a->NextStart = (double)it->currentStart.epoch;
  a->NextEnd = (double)it->currentEnd.epoch;
  LogicsText_Update(&a->NextTitle, it->title != NULL ? it->title : "");
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) a->Output[i] = (s->mask >> i) & 1;
}

void Logics_AdvancedSchedule_Dispose(void* context) {
  AdvancedSchedule* a = (AdvancedSchedule*)context;
  if (a == NULL) return;
  if (a->schedule != NULL && g_wSchedulesV2 != NULL) wSchedulesV2_RemoveSchedule(g_wSchedulesV2, a->schedule);
  wString_Dispose(&a->NextTitle);
  freeContext(a);
}

// --- BVSSchedule ----------------------------------------------------------------------------------

LOGICS_PIN_OPS(BVSSchedule, kCalendarInputs, kCalendarOutputs)

double Logics_BVSSchedule_SetpBooked(const Logics_BVSScheduleInputs* in) {
  if (in->SetpBooked != NULL) return LogicsSlot_Dec(in->SetpBooked, 0);
  if (in->SetpUnbooked != NULL) return LogicsSlot_Dec(in->SetpUnbooked, 0);
  return 0;
}

double Logics_BVSSchedule_MapHeat(int32_t heat, const Logics_BVSScheduleInputs* in) {
  if (heat > 0) {
    double v = (double)heat;
    if (in->SetpMax != NULL && LogicsSlot_Dec(in->SetpMax, 0) < v) v = LogicsSlot_Dec(in->SetpMax, 0);
    return v;
  }
  if (heat == -1) return LogicsSlot_Dec(in->SetpUnbooked, 0);
  if (heat < -1 && in->SetpClean != NULL) return LogicsSlot_Dec(in->SetpClean, 0);
  return Logics_BVSSchedule_SetpBooked(in);
}

int Logics_BVSSchedule_Compute(const DeviceCalendarState* state, const Logics_BVSScheduleInputs* in, uint64_t now,
                               Logics_BVSScheduleOutputs* out) {
  out->Online = state != NULL && state->online;
  if (state != NULL && !LogicsSlot_IsTrue(in->Disabled) &&
      (state->kind == DeviceCalendarState_KindActive || state->kind == DeviceCalendarState_KindUpcoming) &&
      state->pickCount > 0) {
    uint32_t count = state->pickCount < DEVICECALENDAR_STATE_PICKS ? state->pickCount : DEVICECALENDAR_STATE_PICKS;
    int chosen = 0;
    double best = Logics_BVSSchedule_MapHeat(state->picks[0].heat, in);
    for (uint32_t i = 1; i < count; i++) {
      double v = Logics_BVSSchedule_MapHeat(state->picks[i].heat, in);
      if (v > best) {
        best = v;
        chosen = (int)i;
      }
    }
    int active = state->kind == DeviceCalendarState_KindActive;
    out->Value = best;
    out->Active = (uint8_t)active;
    out->TTNB = !active && now < state->since ? (double)(state->since - now) / 1000.0 : 0;
    out->TTEND = now < state->until ? (double)(state->until - now) / 1000.0 : 0;
    out->Protection = active ? state->level : 1;
    return chosen;
  }
  out->Active = 0;
  out->TTNB = -1.0;
  out->TTEND = -1.0;
  out->Value = LogicsSlot_Dec(in->SetpUnbooked, 0);
  out->Protection = 1;
  return -1;
}

size_t Logics_BVSSchedule_BoundTitle(const char* text, char* out) {
  if (text == NULL) text = "";
  size_t n = CutAt(text, strlen(text), LOGICS_BVSSCHEDULE_TITLE_MAX);
  memcpy(out, text, n);
  out[n] = 0;
  return n;
}

int Logics_BVSSchedule_Initialize(LogicBlock* block, void** context) {
  BVSSchedule* b = LOGICS_NEW_CONTEXT(BVSSchedule, BVSSchedule, block);
  if (b == NULL) return -1;
  block->divider = 1;
  if (wString_Initialize(&b->Title, 32) != 0 || wString_Set(&b->Title, "") != 0) {
    Logics_BVSSchedule_Dispose(b);
    return -1;
  }
  for (int i = 0; i < 36 && block->id_uuid.text[i] != 0; i++) {
    char c = block->id_uuid.text[i];
    b->id[i] = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
  }
  b->out.TTNB = b->out.TTEND = -1.0;
  b->out.Protection = 1;
  *context = b;
  return 0;
}

static void HoldCalendar(BVSSchedule* b, double now) {
  if (b->calendar != NULL || (b->openFailed && now < b->retryAt)) return;
  const char* name = NULL;
  LogicBlock_GetConstant_STRING(b->block, "Name", &name);
  DeviceCalendar* c = NULL;
  int r = DeviceCalendarService_Open(b->id, name != NULL && name[0] != 0 ? name : NULL, &c);
  if (r != 0 || c == NULL) {
    if (!b->openFailed)
      NLOG(NLOG_WRN, kCalendarTag, "DeviceCalendarService_Open(%s): %i, retry in %i s", b->id, r,
           (int)LOGICS_BVSSCHEDULE_RETRY_S);
    b->openFailed = 1;
    b->retryAt = now + LOGICS_BVSSCHEDULE_RETRY_S;
    return;
  }
  b->calendar = c;
  b->openFailed = 0;
  b->migrated = 0;
}

static void MigrateConstants(BVSSchedule* b) {
  if (b->calendar == NULL || b->migrated) return;
  b->migrated = 1;
  const char* customer = "";
  const char* resources = "";
  LogicBlock_GetConstant_STRING(b->block, "Customer", &customer);
  LogicBlock_GetConstant_STRING(b->block, "Resources", &resources);
  double days = 7;
  json_t* v = NULL;
  if (LogicBlock_GetConstant(b->block, "DaysAhead", &v) > 0 && json_is_number(v) && std::isfinite(json_number_value(v)))
    days = json_number_value(v);
  if (days < 1) days = 1;
  if (days > 365) days = 365;
  int r = DeviceCalendar_MigrateBlockConstants(b->calendar, customer != NULL ? customer : "",
                                               resources != NULL ? resources : "", (int)(days + 0.5));
  if (r == -3)
    NLOG(NLOG_WRN, kCalendarTag, "%s: Customer/Resources are set but no BAS connection can be made from them yet; they do not control",
         b->id);
  else if (r < 0)
    NLOG(NLOG_WRN, kCalendarTag, "%s: the BAS connection could not be made from Customer/Resources (%i)", b->id, r);
}

void Logics_BVSSchedule_Work(void* context, double now, int32_t tick) {
  (void)tick;
  BVSSchedule* b = (BVSSchedule*)context;
  if (b->calendar != NULL && (g_DeviceCalendar == NULL || DeviceCalendarService_Find(b->id) != b->calendar)) {
    b->calendar = NULL;
    b->migrated = 0;
  }
  if (g_DeviceCalendar != NULL) {
    HoldCalendar(b, now);
    MigrateConstants(b);
  }
  uint8_t sync = LogicsSlot_IsTrue(b->Sync);
  if (sync && !b->lastSync && b->calendar != NULL) DeviceCalendar_RequestSync(b->calendar, SystemTimeMS(NULL));
  b->lastSync = sync;
  uint64_t wall = SystemTimeMS(NULL);
  DeviceCalendarState state;
  if (b->calendar != NULL)
    DeviceCalendar_GetState(b->calendar, wall, g_SystemTimeMS_IsSet, DeviceCalendarService_Region(), &state);
  else
    DeviceCalendarState_None(&state);
  int pick = Logics_BVSSchedule_Compute(&state, &b->in, wall, &b->out);
  char title[LOGICS_BVSSCHEDULE_TITLE_MAX + 1];
  Logics_BVSSchedule_BoundTitle(pick >= 0 ? state.picks[pick].summary : NULL, title);
  LogicsText_Update(&b->Title, title);
}

void Logics_BVSSchedule_Dispose(void* context) {
  BVSSchedule* b = (BVSSchedule*)context;
  if (b == NULL) return;
  if (b->calendar != NULL && g_DeviceCalendar != NULL && DeviceCalendarService_Find(b->id) == b->calendar)
    DeviceCalendarService_Close(b->calendar);
  wString_Dispose(&b->Title);
  freeContext(b);
}
