// The one-time migrations into calendar connections: the legacy folders
// "bvs/<uuid>/" at the booking service's creation, and the constants of the
// booking block once its calendar is open. Both only ever connect a calendar
// that has no connection and was never migrated, so a later disconnect holds.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "BVS/BVSService.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "NLog/NLog.h"
#include "portability/portability.h"

static const char* kTag = "BVS";

int BVSService_MigrateOne(const char* legacyId) {
  BVSLegacySchedule* sched = NULL;
  if (BVSSchedule_Read(legacyId, &sched) != 0) return 0;
  if (!BVSSchedule_IsSyncable(sched)) {
    BVSSchedule_Dispose(sched);
    return 0;
  }
  char id[37];
  for (int i = 0; i < 37; i++) id[i] = (legacyId[i] >= 'A' && legacyId[i] <= 'Z') ? (char)(legacyId[i] + 32) : legacyId[i];
  DeviceCalendar* c = DeviceCalendarService_Find(id);
  DeviceCalendar* opened = NULL;
  if (c == NULL) {
    if (DeviceCalendar_Open(id, NULL, SystemTimeMS(NULL), &opened) != 0 || opened == NULL) {
      NLOG(NLOG_ERR, kTag, "bvs/%s: calendars/%s could not be opened, not migrated", legacyId, id);
      BVSSchedule_Dispose(sched);
      return 0;
    }
    c = opened;
  }
  int result = 0;
  if (!c->migrated && c->connection == NULL) {
    DeviceCalendarBas b;
    memset(&b, 0, sizeof(b));
    snprintf(b.provider, sizeof(b.provider), "default");
    memcpy(b.customer, sched->customer, 37);
    for (uint32_t i = 0; i < sched->resourceCount && i < DEVICECALENDAR_BAS_RESOURCES; i++)
      memcpy(b.resources[i], sched->resourceIds[i], 37);
    b.resourceCount = sched->resourceCount;
    b.daysAhead = sched->daysAhead;
    int r = DeviceCalendar_SetBas(c, &b);
    if (r != 0) {
      NLOG(NLOG_ERR, kTag, "bvs/%s: the connection could not be stored (%i), not migrated", legacyId, r);
    } else {
      DeviceCalendarBasReplaceResult written;
      memset(&written, 0, sizeof(written));
      if (sched->bookingsValid) {
        DeviceCalendarBasSource source = {sched->bookings.count, BVSService_GetBooking, &sched->bookings};
        uint64_t from = sched->from < sched->to ? sched->from : sched->to;
        r = DeviceCalendar_ReplaceBasEvents(c, &source, from, sched->to, sched->synced, &written);
        if (r != 0) {
          memset(&written, 0, sizeof(written));
          NLOG(NLOG_WRN, kTag, "bvs/%s: the cached bookings could not be written (%i); the first sync brings them",
               legacyId, r);
        }
      }
      BVSService_AutoName(c, sched->customerName, sched->resourceNames, sched->resourceCount);
      NLOG(NLOG_WRN, kTag,
           "bvs/%s: migrated into calendars/%s with the provider \"default\", %u resources and %u bookings as "
           "booking-system event files; the legacy folder is kept",
           legacyId, id, sched->resourceCount, written.written);
      result = 1;
    }
  }
  if (opened != NULL) DeviceCalendar_Dispose(opened);
  BVSSchedule_Dispose(sched);
  return result;
}

int BVSService_MigrateLegacy(void) {
  if (g_BVSService == NULL) return -1;
  DIR* dir = opendir(BVSSCHEDULE_ROOT);
  if (dir == NULL) return 0;
  int count = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (!BVSProtocol_IsUUID(e->d_name)) continue;
    char path[300];
    snprintf(path, sizeof(path), "%s/%s", BVSSCHEDULE_ROOT, e->d_name);
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    count += BVSService_MigrateOne(e->d_name);
  }
  closedir(dir);
  return count;
}

int BVSService_MigrateBlock(DeviceCalendar* c, const char* customer, const char* resources, int daysAhead) {
  if (c == NULL || customer == NULL || resources == NULL) return -1;
  if (c->connection != NULL || c->migrated) return 0;
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  size_t a = 0, n = strlen(customer);
  while (a < n && (customer[a] == ' ' || customer[a] == '\t')) a++;
  while (n > a && (customer[n - 1] == ' ' || customer[n - 1] == '\t')) n--;
  int customerOk = 0;
  if (n - a == 36) {
    memcpy(b.customer, customer + a, 36);
    b.customer[36] = 0;
    customerOk = BVSProtocol_IsUUID(b.customer);
  }
  int count = BVSSchedule_ParseResources(resources, b.resources);
  if (!customerOk || count == 0) {
    NLOG(NLOG_WRN, kTag,
         "calendar %s: block 802's Customer/Resources are not a valid connection (a customer UUID and resource "
         "UUIDs); nothing connected",
         c->id);
    return -1;
  }
  b.resourceCount = (uint32_t)count;
  b.daysAhead = daysAhead == 0 ? 1 : (daysAhead >= 1 && daysAhead <= 365) ? daysAhead : 365;
  snprintf(b.provider, sizeof(b.provider), "default");
  int r = DeviceCalendar_SetBas(c, &b);
  if (r != 0) {
    NLOG(NLOG_ERR, kTag, "calendar %s: the connection from block 802's constants could not be stored (%i)", c->id, r);
    return r;
  }
  NLOG(NLOG_WRN, kTag,
       "calendar %s: connected to the provider \"default\" with %u resources, made once from block 802's constants; "
       "the constants are not read any more (change the connection with the Calendar service's \"connect\" and "
       "\"disconnect\")",
       c->id, b.resourceCount);
  return 0;
}

