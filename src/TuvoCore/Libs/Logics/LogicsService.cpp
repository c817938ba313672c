#include "Logics/LogicsService.h"

#include <cstring>

#include "NLog/NLog.h"

#define TAG "LogicsService"

// id -> wrapper; created on first use so registration works before Initialize.
static json_t* s_Logics = NULL;

static json_t* logics(void) {
  if (s_Logics == NULL) s_Logics = json_object();
  return s_Logics;
}

int LogicsService_Initialize(void) { return logics() != NULL ? 0 : -1; }

void LogicsService_Dispose(void) {
  if (s_Logics == NULL) return;
  json_decref(s_Logics);
  s_Logics = NULL;
}

int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document) {
  if (id == NULL || name == NULL || document == NULL) return -1;
  json_t* all = logics();
  if (all == NULL) return -2;
  if (json_object_get(all, id) != NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_CreateDevice(%s/%s): %i", id, name, -1);
    return -4;
  }
  json_t* wrapper = json_pack("{s:s, s:s, s:O}", "id", id, "name", name, "data", document);
  if (wrapper == NULL) return -3;
  if (json_object_set_new(all, id, wrapper) != 0) return -2;
  return 0;
}

int LogicsService_UnregisterLogic(const char* id) {
  if (id == NULL) return -1;
  if (s_Logics == NULL || json_object_get(s_Logics, id) == NULL) return -2;
  json_object_del(s_Logics, id);
  return 0;
}

json_t* LogicsService_FindLogic(const char* id) {
  if (id == NULL || s_Logics == NULL) return NULL;
  return json_object_get(s_Logics, id);
}

size_t LogicsService_Count(void) { return s_Logics != NULL ? json_object_size(s_Logics) : 0; }
