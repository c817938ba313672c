#pragma once
// Work a piece of code does, counted at the link: a program linked with
// -Wl,--wrap of the mangled names below (tests/CMakeLists.txt,
// fuzz/CMakeLists.txt) sends every call of the series reads, or of the period
// computations of calendar intervals, to Wrap*, and Real* are the functions
// themselves.
//
// Included as it is, this gives the declarations (a program may define the
// wrappers itself). With TUVO_COUNT_READS or TUVO_COUNT_PERIODS defined before
// it, it defines wrappers that count while callcount::counting is set: reads
// (every slot a budgeted read examined counts) and periodSteps (every align
// or next boundary). Define those in exactly one file of a program.
#include <cstdint>

#include "CalendarInterval/CalendarInterval.h"
#include "TimeSeries/TimeSeries.h"

#define CALLCOUNT_GETVALUE "_Z19TimeSeries_GetValueP10TimeSeriesPmP8ComValuei"
#define CALLCOUNT_GETVALUEBUDGETED "_Z27TimeSeries_GetValueBudgetedP10TimeSeriesPmP8ComValueijPj"
#define CALLCOUNT_ALIGNSTART "_Z27CalendarInterval_AlignStartimm"
#define CALLCOUNT_NEXTBOUNDARY "_Z29CalendarInterval_NextBoundaryimm"

int RealGetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack) __asm__("__real_" CALLCOUNT_GETVALUE);
int RealGetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                         uint32_t* examined) __asm__("__real_" CALLCOUNT_GETVALUEBUDGETED);
int WrapGetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack) __asm__("__wrap_" CALLCOUNT_GETVALUE);
int WrapGetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                         uint32_t* examined) __asm__("__wrap_" CALLCOUNT_GETVALUEBUDGETED);
uint64_t RealAlignStart(int32_t kind, uint64_t length, uint64_t t) __asm__("__real_" CALLCOUNT_ALIGNSTART);
uint64_t RealNextBoundary(int32_t kind, uint64_t length, uint64_t t) __asm__("__real_" CALLCOUNT_NEXTBOUNDARY);
uint64_t WrapAlignStart(int32_t kind, uint64_t length, uint64_t t) __asm__("__wrap_" CALLCOUNT_ALIGNSTART);
uint64_t WrapNextBoundary(int32_t kind, uint64_t length, uint64_t t) __asm__("__wrap_" CALLCOUNT_NEXTBOUNDARY);

namespace callcount {
inline bool counting = false;
inline uint64_t reads = 0;
inline uint64_t periodSteps = 0;
// Counts what fn does.
template <typename Fn>
void Count(Fn fn) {
  reads = periodSteps = 0;
  counting = true;
  fn();
  counting = false;
}
}  // namespace callcount

#ifdef TUVO_COUNT_READS
int WrapGetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack) {
  if (callcount::counting) callcount::reads++;
  return RealGetValue(ts, time, out, walkBack);
}
int WrapGetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                         uint32_t* examined) {
  uint32_t n = 0;
  int r = RealGetValueBudgeted(ts, time, out, walkBack, budget, &n);
  if (examined != nullptr) *examined = n;
  if (callcount::counting) callcount::reads += n;
  return r;
}
#endif

#ifdef TUVO_COUNT_PERIODS
uint64_t WrapAlignStart(int32_t kind, uint64_t length, uint64_t t) {
  if (callcount::counting) callcount::periodSteps++;
  return RealAlignStart(kind, length, t);
}
uint64_t WrapNextBoundary(int32_t kind, uint64_t length, uint64_t t) {
  if (callcount::counting) callcount::periodSteps++;
  return RealNextBoundary(kind, length, t);
}
#endif
