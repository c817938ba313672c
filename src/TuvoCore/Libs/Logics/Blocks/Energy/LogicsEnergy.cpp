// The energy inputs as blocks, on tick passes: Spotprice (one figure of the
// shared spot-price store, optionally over a span), SpotpriceDisplacement
// (where the price now lies between the lowest and highest known, as a
// set-point shift), SpotpriceSelector (on during the cheapest quarters of
// each day) and Weather (one value of the shared forecast). Each registers as
// a user of its store at creation and leaves it at disposal; only Weather
// keeps block storage.
#include <cmath>

#include "DateTimeMS/DateTimeMS.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "Spotprice/Spotprice.h"
#include "Weather/Weather.h"
#include "portability/portability.h"

#define QUARTER_MS 900000ull
#define DAY_QUARTERS 96

namespace {

struct SpotpriceBlock {
  LogicBlock* block;
  LogicSlot TypeIn;
  LogicSlot StartTime;
  LogicSlot EndTime;
  double Price;
  double Time;
  double TimeToPrice;
  uint8_t Error;
  uint32_t typeInUse;
  DateTimeMS spanStart;
  DateTimeMS spanEnd;
  SpotpriceSpanStats stats;
  float startPrice;
  const float* value;       // the figure, or NULL
  const DateTimeMS* when;   // its quarter for minima and maxima, or NULL
};
const LogicsPin kSpotInputs[] = {
    LOGICS_PIN(SpotpriceBlock, "DEC", "Type", TypeIn),
    LOGICS_PIN(SpotpriceBlock, "DEC", "StartTime", StartTime),
    LOGICS_PIN(SpotpriceBlock, "DEC", "EndTime", EndTime),
};
const LogicsPin kSpotOutputs[] = {
    LOGICS_PIN(SpotpriceBlock, "DEC", "Price", Price),
    LOGICS_PIN(SpotpriceBlock, "DEC", "Time", Time),
    LOGICS_PIN(SpotpriceBlock, "DEC", "TimeToPrice", TimeToPrice),
    LOGICS_PIN(SpotpriceBlock, "BOOL", "Error", Error),
};

struct Displacement {
  LogicBlock* block;
  double Lower;
  double Higher;
  double Value;
  uint8_t Error;
};
const LogicsPin kDisplacementOutputs[] = {
    LOGICS_PIN(Displacement, "DEC", "Lower", Lower),
    LOGICS_PIN(Displacement, "DEC", "Higher", Higher),
    LOGICS_PIN(Displacement, "DEC", "Value", Value),
    LOGICS_PIN(Displacement, "BOOL", "Error", Error),
};

struct Selector {
  LogicBlock* block;
  LogicSlot QuartersIn;
  LogicSlot TimeIn;
  uint8_t Output;
  double NextOn, NextOff, TimeToNextOn, TimeToNextOff;
  wString MapToday;
  wString MapTomorrow;
  uint8_t Error;
  double Quarters;
  SpotpriceValue today[DAY_QUARTERS];
  SpotpriceValue tomorrow[DAY_QUARTERS];
  uint8_t todayValid, tomorrowValid;
};
const LogicsPin kSelectorInputs[] = {
    LOGICS_PIN(Selector, "DEC", "Quarters", QuartersIn),
    LOGICS_PIN(Selector, "DEC", "Time", TimeIn),
};
const LogicsPin kSelectorOutputs[] = {
    LOGICS_PIN(Selector, "BOOL", "Output", Output),
    LOGICS_PIN(Selector, "DEC", "NextOn", NextOn),
    LOGICS_PIN(Selector, "DEC", "NextOff", NextOff),
    LOGICS_PIN(Selector, "DEC", "TimeToNextOn", TimeToNextOn),
    LOGICS_PIN(Selector, "DEC", "TimeToNextOff", TimeToNextOff),
    LOGICS_PIN(Selector, "STRING", "MapToday", MapToday),
    LOGICS_PIN(Selector, "STRING", "MapTomorrow", MapTomorrow),
    LOGICS_PIN(Selector, "BOOL", "Error", Error),
};

struct WeatherBlock {
  LogicBlock* block;
  LogicSlot TimeDisplacementIn;
  LogicSlot TimeIn;
  double Output;
  double Time;
  double Interval;
  double Probability;
  uint8_t Valid;
  uint8_t Error;
  uint32_t Type;
  uint32_t Mode;
  double TimeDisplacement;
};
const LogicsPin kWeatherInputs[] = {
    LOGICS_PIN(WeatherBlock, "DEC", "TimeDisplacement", TimeDisplacementIn),
    LOGICS_PIN(WeatherBlock, "DEC", "Time", TimeIn),
};
const LogicsPin kWeatherOutputs[] = {
    LOGICS_PIN(WeatherBlock, "DEC", "Output", Output),   LOGICS_PIN(WeatherBlock, "DEC", "Time", Time),
    LOGICS_PIN(WeatherBlock, "DEC", "Interval", Interval), LOGICS_PIN(WeatherBlock, "DEC", "Probability", Probability),
    LOGICS_PIN(WeatherBlock, "BOOL", "Valid", Valid),    LOGICS_PIN(WeatherBlock, "BOOL", "Error", Error),
};

// Local hour start (or local midnight) of a wall-clock time in ms. The hour
// start goes back by the local minutes and seconds: setting the local fields
// anew would put an instant of the hour the autumn change repeats into the
// first of the two hours as often as not, moving the span an hour.
void localStart(uint64_t ms, int midnight, DateTimeMS* out) {
  if (DateTimeMS_SetEpoch(out, ms) != 0) return;
  if (midnight) {
    DateTimeMS_Set(out, -1, -1, -1, 0, 0, 0, 0);
    return;
  }
  uint64_t intoHour = (uint64_t)out->localTm.tm_min * 60000 + (uint64_t)out->localTm.tm_sec * 1000 + ms % 1000;
  DateTimeMS_SetEpoch(out, ms - intoHour);
}

// Wall-clock ms of a pin's epoch seconds; 0 for a value that is not a time.
uint64_t msOf(double seconds) {
  double ms = seconds * 1000.0;
  return ms > 0 && ms < 1.8e19 ? (uint64_t)ms : 0;
}

}  // namespace

// --- Spotprice ------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Spotprice, kSpotInputs, kSpotOutputs)

int Logics_Spotprice_Initialize(LogicBlock* block, void** context) {
  SpotpriceBlock* s = LOGICS_NEW_CONTEXT(SpotpriceBlock, Spotprice, block);
  if (s == NULL) return -1;
  block->divider = 1;
  LogicBlock_GetConstant_ENUM(block, "Type", &s->typeInUse);
  if (Spotprice_InitializeGlobal(s) != 0) {
    WAllocator_Free(s);
    return -1;
  }
  *context = s;
  return 0;
}

void Logics_Spotprice_ClearOutputs(SpotpriceBlock* s) {
  s->Price = s->Time = s->TimeToPrice = 0;
  s->Error = 0;
}

// The figure of a Type without a span, read live from the store's statistics.
static void referenceLive(SpotpriceBlock* s, const Spotprice* store) {
  const SpotpriceSpanStats* span = NULL;
  uint32_t t = s->typeInUse;
  s->value = NULL;
  s->when = NULL;
  if (t == 0) {
    s->value = &store->currentPrice;
    return;
  }
  if (t >= 1 && t <= 4) span = &store->forward;
  if (t >= 5 && t <= 8) span = &store->today;
  if (t >= 9 && t <= 12) span = &store->forward;
  if (t >= 13 && t <= 16) span = &store->month;
  if (span == NULL) return;  // no such figure: Error
  switch ((t - 1) % 4) {
    case 0: s->value = &span->min, s->when = &span->minTime; break;
    case 1: s->value = &span->mid; break;
    case 2: s->value = &span->avg; break;
    default: s->value = &span->max, s->when = &span->maxTime; break;
  }
}

void Logics_Spotprice_Work(void* context, double now, int32_t tick) {
  SpotpriceBlock* s = (SpotpriceBlock*)context;
  Spotprice* store = g_Spotprice;
  if (store == NULL) {
    DateTimeMS_SetEpoch(&s->spanStart, 0);
    DateTimeMS_SetEpoch(&s->spanEnd, 0);
    s->value = NULL;
    s->when = NULL;
    Logics_Spotprice_ClearOutputs(s);
    s->Error = 1;
    return;
  }
  s->Error = 0;
  uint32_t t = s->typeInUse;
  if (s->TypeIn != NULL) {
    double v = *(const double*)s->TypeIn;
    t = v >= 0 && v < 17 ? (uint32_t)v : 0;
  }
  if (s->StartTime != NULL && s->EndTime != NULL) {
    DateTimeMS start, end;
    localStart(msOf(*(const double*)s->StartTime), 0, &start);
    localStart(msOf(*(const double*)s->EndTime), 0, &end);
    if (start.epoch != s->spanStart.epoch || end.epoch != s->spanEnd.epoch || t != s->typeInUse || s->value == NULL) {
      s->value = NULL;
      s->when = NULL;
      s->typeInUse = t;
      if (SpotpriceServer_GetSpanStats(store, &start, &end, &s->stats) != 0) {
        s->Error = 1;  // start and end in use stay: the next pass tries again
      } else {
        s->spanStart = start;
        s->spanEnd = end;
        switch (t) {
          case 0:
            // The price of the span's first quarter; without one the figure is missing.
            if (SpotpriceServer_GetValue(store, &s->spanStart, &s->startPrice) == 0) s->value = &s->startPrice;
            break;
          case 1: s->value = &s->stats.min, s->when = &s->stats.minTime; break;
          case 2: s->value = &s->stats.mid; break;
          case 3: s->value = &s->stats.avg; break;
          case 4: s->value = &s->stats.max, s->when = &s->stats.maxTime; break;
          default: break;
        }
      }
    }
  } else if (t != s->typeInUse || s->value == NULL) {
    s->typeInUse = t;
    referenceLive(s, store);
  }
  if (s->value == NULL) {
    s->Price = 0;
    s->Error = 1;
  } else {
    s->Price = (double)*s->value;
  }
  if (s->value != NULL && s->when != NULL) {
    s->Time = (double)(s->when->epoch / 1000);
    s->TimeToPrice = s->Time - (double)(SystemTimeMS(NULL) / 1000);
  } else {
    s->Time = s->TimeToPrice = 0;
  }
}

void Logics_Spotprice_Dispose(void* context) {
  Spotprice_DisposeGlobal(context);
  WAllocator_Free(context);
}

// --- SpotpriceDisplacement ------------------------------------------------------------------------

int Logics_SpotpriceDisplacement_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return 0;
}
int Logics_SpotpriceDisplacement_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kDisplacementOutputs, LOGICS_PIN_COUNT(kDisplacementOutputs), context, type, name, out);
}

int Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** context) {
  Displacement* d = LOGICS_NEW_CONTEXT(Displacement, SpotpriceDisplacement, block);
  if (d == NULL) return -1;
  block->divider = 1;
  if (Spotprice_InitializeGlobal(d) != 0) {
    WAllocator_Free(d);
    return -1;
  }
  *context = d;
  return 0;
}

// +100 at the lowest known price, 0 halfway, -100 at the highest.
void Logics_SpotpriceDisplacement_Work(void* context, double now, int32_t tick) {
  Displacement* d = (Displacement*)context;
  const Spotprice* store = g_Spotprice;
  d->Lower = d->Higher = d->Value = 0;
  if (store == NULL) {
    d->Error = 1;
    return;
  }
  d->Error = 0;
  if (store->today.min == store->today.max) return;
  float lo = store->today.min, hi = store->today.max;
  if (store->forward.min < lo) lo = store->forward.min;
  if (store->forward.max > hi) hi = store->forward.max;
  float l = (store->currentPrice - lo) / (hi - lo) * -2.0f + 1.0f;
  d->Value = (double)(l * 100.0f);
  if (l < 0) {
    d->Lower = std::fabs((double)l) * 100.0;
  } else {
    d->Higher = d->Value;
  }
}

void Logics_SpotpriceDisplacement_Dispose(void* context) {
  Spotprice_DisposeGlobal(context);
  WAllocator_Free(context);
}

// --- SpotpriceSelector ----------------------------------------------------------------------------

LOGICS_PIN_OPS(SpotpriceSelector, kSelectorInputs, kSelectorOutputs)

int Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** context) {
  Selector* s = LOGICS_NEW_CONTEXT(Selector, SpotpriceSelector, block);
  if (s == NULL) return -1;
  block->divider = 1;
  s->Quarters = 5.0;
  LogicBlock_GetConstant_WLDEC(block, "Quarters", &s->Quarters);
  if (wString_Initialize(&s->MapToday, DAY_QUARTERS + 1) != 0 ||
      wString_Initialize(&s->MapTomorrow, DAY_QUARTERS + 1) != 0 || Spotprice_InitializeGlobal(s) != 0) {
    wString_Dispose(&s->MapToday);
    wString_Dispose(&s->MapTomorrow);
    WAllocator_Free(s);
    return -1;
  }
  *context = s;
  return 0;
}

void Logics_SpotpriceSelector_ClearOutputs(Selector* s) {
  s->Output = 0;
  s->NextOn = s->NextOff = s->TimeToNextOn = s->TimeToNextOff = 0;
  LogicsText_Update(&s->MapToday, "");
  LogicsText_Update(&s->MapTomorrow, "");
}

// Refreshes one day's array for the local midnight d: reused while it starts
// at d with all 96 prices, else refilled (which clears the marks). 0, -1.
int Logics_SpotpriceSelector_GetOutput(Spotprice* store, const DateTimeMS* d, SpotpriceValue* day) {
  if (day[0].time.epoch == d->epoch) {
    int all = 1;
    for (int i = 0; i < DAY_QUARTERS && all; i++) all = (day[i].flags & SPOTPRICE_VALUE_PRESENT) != 0;
    if (all) return 0;
  }
  return SpotpriceServer_Getvalues(store, d, day, DAY_QUARTERS);
}

// Marks the n cheapest priced quarters and writes the day's map.
void Logics_SpotpriceSelector_SortSetOutput(SpotpriceValue* day, int n, wString* map) {
  SpotpriceServer_Sortvalues(day, DAY_QUARTERS, 0, 0);
  int count = 0;
  for (int i = 0; i < DAY_QUARTERS; i++) {
    day[i].flags &= (uint8_t)~SPOTPRICE_VALUE_RESERVED;
    if (count < n && (day[i].flags & SPOTPRICE_VALUE_PRESENT)) {
      day[i].flags |= SPOTPRICE_VALUE_RESERVED;
      count++;
    }
  }
  SpotpriceServer_Sortvalues(day, DAY_QUARTERS, 1, 0);
  char text[DAY_QUARTERS + 1];
  for (int i = 0; i < DAY_QUARTERS; i++)
    text[i] = !(day[i].flags & SPOTPRICE_VALUE_PRESENT) ? '?' : (day[i].flags & SPOTPRICE_VALUE_RESERVED) ? '1' : '0';
  text[DAY_QUARTERS] = 0;
  LogicsText_Update(map, text);
}

// The first quarter from the one holding now (found by its start time, so a
// day with a clock change is read right) through tomorrow whose selection
// equals the wanted state; NULL when none.
const SpotpriceValue* Logics_SpotpriceSelector_GetNext(const Selector* s, uint64_t now, int selected) {
  const SpotpriceValue* days[2] = {s->todayValid ? s->today : NULL, s->tomorrowValid ? s->tomorrow : NULL};
  for (int k = 0; k < 2; k++) {
    if (days[k] == NULL) continue;
    for (int i = 0; i < DAY_QUARTERS; i++) {
      const SpotpriceValue* v = &days[k][i];
      if (k == 0 && v->time.epoch + QUARTER_MS <= now) continue;  // already over
      int marked = (v->flags & SPOTPRICE_VALUE_RESERVED) != 0;
      if (marked == selected) return v;
    }
  }
  return NULL;
}

void Logics_SpotpriceSelector_Work(void* context, double now, int32_t tick) {
  Selector* s = (Selector*)context;
  Spotprice* store = g_Spotprice;
  if (store == NULL) {
    Logics_SpotpriceSelector_ClearOutputs(s);
    s->Error = 1;
    return;
  }
  s->Error = 0;
  if (s->QuartersIn != NULL) s->Quarters = *(const double*)s->QuartersIn;
  double q = s->Quarters > 0 ? (s->Quarters > DAY_QUARTERS ? DAY_QUARTERS : s->Quarters) : 0;
  int n = (int)q;
  uint64_t wall = s->TimeIn != NULL ? msOf(*(const double*)s->TimeIn) : SystemTimeMS(NULL);
  DateTimeMS d;
  localStart(wall, 1, &d);
  s->todayValid = Logics_SpotpriceSelector_GetOutput(store, &d, s->today) == 0;
  if (!s->todayValid)
    LogicsText_Update(&s->MapToday, "");
  else
    Logics_SpotpriceSelector_SortSetOutput(s->today, n, &s->MapToday);
  DateTimeMS_AddDays(&d, 1);
  s->tomorrowValid = Logics_SpotpriceSelector_GetOutput(store, &d, s->tomorrow) == 0;
  if (!s->tomorrowValid)
    LogicsText_Update(&s->MapTomorrow, "");
  else
    Logics_SpotpriceSelector_SortSetOutput(s->tomorrow, n, &s->MapTomorrow);

  s->NextOn = s->NextOff = s->TimeToNextOn = s->TimeToNextOff = 0;
  const SpotpriceValue* on = Logics_SpotpriceSelector_GetNext(s, wall, 1);
  const SpotpriceValue* off = Logics_SpotpriceSelector_GetNext(s, wall, 0);
  if (on != NULL) {
    s->NextOn = (double)(on->time.epoch / 1000);
    if (wall < on->time.epoch) {
      s->Output = 0;
      s->TimeToNextOn = (double)(on->time.epoch - wall) / 1000.0;
    } else {
      s->Output = 1;
    }
  } else {
    s->Output = 0;
    s->NextOn = s->TimeToNextOn = -1.0;
  }
  if (off != NULL) {
    s->NextOff = (double)(off->time.epoch / 1000);
    if (wall < off->time.epoch) {
      s->Output = 1;
      s->TimeToNextOff = (double)(off->time.epoch - wall) / 1000.0;
    } else {
      s->Output = 0;
    }
  } else {
    s->Output = on != NULL;
    s->NextOff = s->TimeToNextOff = -1.0;
  }
}

void Logics_SpotpriceSelector_Dispose(void* context) {
  Selector* s = (Selector*)context;
  Spotprice_DisposeGlobal(s);
  wString_Dispose(&s->MapToday);
  wString_Dispose(&s->MapTomorrow);
  WAllocator_Free(s);
}

// --- Weather --------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Weather, kWeatherInputs, kWeatherOutputs)

int Logics_Weather_Initialize(LogicBlock* block, void** context) {
  WeatherBlock* w = LOGICS_NEW_CONTEXT(WeatherBlock, Weather, block);
  if (w == NULL) return -1;
  block->divider = 1;
  w->Interval = 900;
  LogicBlock_GetConstant_ENUM(block, "Type", &w->Type);
  LogicBlock_GetConstant_ENUM(block, "Mode", &w->Mode);
  LogicBlock_GetConstant_WLDEC(block, "TimeDisplacement", &w->TimeDisplacement);
  // The last outputs, shown until the first lookup.
  LogicBlock_GetStorage_WLDEC(block, "Output", &w->Output);
  LogicBlock_GetStorage_WLDEC(block, "Time", &w->Time);
  LogicBlock_GetStorage_WLDEC(block, "Interval", &w->Interval);
  LogicBlock_GetStorage_WLDEC(block, "Probability", &w->Probability);
  LogicBlock_GetStorage_Bool(block, "Valid", &w->Valid);
  LogicBlock_GetStorage_Bool(block, "Error", &w->Error);
  if (Weather_InitializeGlobal(w) != 0) {
    WAllocator_Free(w);
    return -1;
  }
  *context = w;
  return 0;
}

static void storeFlag(LogicBlock* block, const char* key, uint8_t value) {
  uint8_t stored = 0;
  if (LogicBlock_GetStorage_Bool(block, key, &stored) == 0 && stored == value) return;
  LogicBlock_SetStorageValue(block, key, json_boolean(value), 0);
}

void Logics_Weather_Work(void* context, double now, int32_t tick) {
  WeatherBlock* w = (WeatherBlock*)context;
  if (g_Weather == NULL) {
    w->Valid = 0;
    w->Error = 1;
  } else {
    double disp = LogicsSlot_Dec(w->TimeDisplacementIn, w->TimeDisplacement);
    uint64_t t = 0;
    if (w->TimeIn != NULL || disp != 0) {
      double base = w->TimeIn != NULL ? *(const double*)w->TimeIn : (double)SystemTime();
      double sum = disp + base;
      if (sum > 0 && sum < 1.8e19) t = (uint64_t)sum;
    }
    float v = 0;
    int r = Weather_GetValueAt((int)w->Type, (int)w->Mode, t, &v);
    if (r >= 0) {
      w->Output = v;
      LogicBlock_SetStorage_WLDEC(w->block, "Output", w->Output, 0);
    }
    w->Valid = r == 0;
    if (Weather_GetProbabilityAt((int)w->Mode, t, &v) >= 0) {
      w->Probability = v;
      LogicBlock_SetStorage_WLDEC(w->block, "Probability", w->Probability, 0);
    }
    uint64_t forecast = Weather_GetTime();
    if (forecast != 0) {
      w->Time = (double)forecast;
      LogicBlock_SetStorage_WLDEC(w->block, "Time", w->Time, 0);
    }
    w->Interval = (double)Weather_GetInterval();
    LogicBlock_SetStorage_WLDEC(w->block, "Interval", w->Interval, 0);
    if (forecast != 0 || Weather_HasError()) w->Error = Weather_HasError() ? 1 : 0;
  }
  storeFlag(w->block, "Valid", w->Valid);
  storeFlag(w->block, "Error", w->Error);
}

void Logics_Weather_Dispose(void* context) {
  Weather_DisposeGlobal(context);
  WAllocator_Free(context);
}
