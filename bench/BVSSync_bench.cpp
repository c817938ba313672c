// Cost of writing a booking answer into a calendar (what one "GetResourceData"
// result costs the booking service once the bytes are in).
//
// 1. Project: a sync of 512 unchanged bookings: envelope parse, booking list
//    checks, and the replace that finds nothing to write. Reference: jansson's
//    parse of the same response alone.
// 2. Project: a sync of 512 changed bookings (every title differs from the last
//    sync, so all 512 event files are replaced in one journaled change).
//    Reference: raw write and fsync of 512 files of the same sizes.
// Run: build/release/bench/BVSSync_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "BVS/BVSProtocol.h"
#include "DeviceCalendar/DeviceCalendar.h"
#include "DeviceCalendar/DeviceCalendarBas.h"
#include "WAllocator/WAllocator.h"

namespace {

const uint64_t kNow = 1740000000000ull;
const char* kRes = "aaaaaaaa-0000-4000-8000-000000000001";
std::map<std::string, double> g_rate;
DeviceCalendar* g_cal = NULL;
std::string g_answer[2];
uint32_t g_fileBytes = 0;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  double elapsed = Now() - started;
  if (elapsed > 0) g_rate[name] = (double)state.iterations() / elapsed;
}

std::string Answer(const char* title) {
  std::string list;
  for (int i = 0; i < 512; i++) {
    char id[37];
    snprintf(id, sizeof(id), "bbbbbbbb-0000-4000-8000-%012d", i);
    uint64_t s = kNow / 1000 + 3600 + (uint64_t)i * 7200;
    list += std::string(i ? "," : "") + "{\"id\":\"" + id + "\",\"resource\":\"" + kRes + "\",\"start\":" +
            std::to_string(s) + ",\"end\":" + std::to_string(s + 3600) + ",\"heat\":1,\"title\":\"" + title + " " +
            std::to_string(i) + "\",\"signature\":\"" + title + "\"}";
  }
  return "{\"status\":{\"code\":200,\"msg\":\"\"},\"payload\":{\"list\":[" + list + "]}}";
}

int Get(void* context, uint32_t index, DeviceCalendarBasBooking* out) {
  const BVSBookingList* l = (const BVSBookingList*)context;
  const BVSBooking* b = &l->items[index];
  *out = {b->id, b->resource, b->start, b->end, b->created, b->heat, b->title, b->signature};
  return 0;
}

// The service's steps after the response arrived: 0 or the failing result.
int Sync(const std::string& answer, DeviceCalendarBasReplaceResult* result) {
  int32_t code = 0;
  char* message = NULL;
  json_t* payload = NULL;
  if (BVSProtocol_ParseResponse(answer.c_str(), &code, &message, &payload) != 0) return -2;
  const char* resources[] = {kRes};
  BVSBookingList list;
  int r = BVSProtocol_ParseBookings(payload, resources, 1, &list);
  if (r == 0) {
    DeviceCalendarBasSource source = {list.count, Get, &list};
    r = DeviceCalendar_ReplaceBasEvents(g_cal, &source, kNow, kNow + 60ull * 86400000, kNow, result);
    BVSProtocol_BookingList_Dispose(&list);
  }
  wFree(message);
  json_decref(payload);
  return r;
}

void BM_SyncUnchanged(benchmark::State& state) {
  DeviceCalendarBasReplaceResult res;
  Sync(g_answer[0], &res);
  double t = Now();
  for (auto _ : state) {
    if (Sync(g_answer[0], &res) != 0 || res.written != 0) state.SkipWithError("sync failed or wrote");
  }
  Note(state, "unchanged", t);
}

void BM_ParseOnly(benchmark::State& state) {
  double t = Now();
  for (auto _ : state) {
    json_t* j = json_loadb(g_answer[0].data(), g_answer[0].size(), 0, NULL);
    benchmark::DoNotOptimize(j);
    json_decref(j);
  }
  Note(state, "unchanged_ref", t);
}

void BM_SyncChanged(benchmark::State& state) {
  DeviceCalendarBasReplaceResult res;
  static int k = 0;  // which answer the calendar holds, across the runs of this benchmark
  double t = Now();
  for (auto _ : state) {
    k ^= 1;
    int r = Sync(g_answer[k], &res);
    if (r != 0 || res.written != 512) {
      fprintf(stderr, "sync %d written %u unchanged %u\n", r, res.written, res.unchanged);
      state.SkipWithError("sync failed");
      break;
    }
  }
  Note(state, "changed", t);
}

void BM_RawWrites(benchmark::State& state) {
  std::string bytes(g_fileBytes, 'x');
  if (system("mkdir -p raw") != 0) state.SkipWithError("mkdir failed");
  double t = Now();
  for (auto _ : state) {
    for (int i = 0; i < 512; i++) {
      char path[64];
      snprintf(path, sizeof(path), "raw/%d.ics", i);
      unlink(path);  // a fresh file, as the replace writes its scratch copies
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || fsync(fd) != 0)
        state.SkipWithError("write failed");
      if (fd >= 0) close(fd);
    }
  }
  Note(state, "changed_ref", t);
}

BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SyncChanged)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawWrites)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Ratio(const char* what, const char* ours, const char* ref) {
  if (!g_rate.count(ours) || !g_rate.count(ref)) return;
  printf("%-48s %12.1f op/s   reference %12.1f op/s   ratio %.2f\n", what, g_rate[ours], g_rate[ref],
         g_rate[ref] / g_rate[ours]);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  char tmpl[] = "/tmp/tuvo-bvsbench-XXXXXX";
  if (mkdtemp(tmpl) == NULL || chdir(tmpl) != 0) return 1;
  if (DeviceCalendar_Open("0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b", NULL, kNow, &g_cal) != 0) return 1;
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  snprintf(b.provider, sizeof(b.provider), "default");
  snprintf(b.customer, sizeof(b.customer), "11111111-2222-4333-8444-555555555555");
  memcpy(b.resources[0], kRes, 37);
  b.resourceCount = 1;
  b.daysAhead = 60;
  if (DeviceCalendar_SetBas(g_cal, &b) != 0) return 1;
  g_answer[0] = Answer("Booking");
  g_answer[1] = Answer("Changed");
  DeviceCalendarBasReplaceResult res;
  if (Sync(g_answer[0], &res) != 0 || res.written != 512) return 1;
  uint64_t total = 0;
  for (int i = 0; i < g_cal->fileCount; i++) total += g_cal->files[i].size;
  g_fileBytes = g_cal->fileCount > 0 ? (uint32_t)(total / (uint64_t)g_cal->fileCount) : 256;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\n(ratio = how many times longer one project operation takes than its reference)\n");
  Ratio("512 unchanged bookings: sync vs JSON parse", "unchanged", "unchanged_ref");
  Ratio("512 changed bookings: sync vs write+fsync", "changed", "changed_ref");
  DeviceCalendar_Dispose(g_cal);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
