#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"

#define TAG "QuorvaneBootloaderClient"

static const char* const s_StateTexts[] = {
    "Idle",    "GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",   "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",        "ERRORWAIT", "SPRCHALT"};

const char* QuorvaneBootloaderClient_StateText(int state) {
  if (state < 0 || state >= (int)(sizeof s_StateTexts / sizeof s_StateTexts[0])) return "?";
  return s_StateTexts[state];
}

void QuorvaneBootloaderClient_Initialize(QuorvaneBootloaderClient* client) {
  if (client == NULL) return;
  memset(client, 0, sizeof *client);
  client->enabled = 1;
}

void QuorvaneBootloaderClient_HoldUpdates(QuorvaneBootloaderClient* client, int flag) {
  if (client == NULL) return;
  client->hold = flag ? 1 : 0;
}

static int ready(const QuorvaneBootloaderClient* client) {
  return client->state == QBC_STATE_IDLE || client->state == QBC_STATE_ERRORWAIT;
}

int QuorvaneBootloaderClient_EraseApp(QuorvaneBootloaderClient* client) {
  if (client == NULL) return -1;
  if (!client->enabled) return -2;
  if (!ready(client)) {
    NLOG(NLOG_WRN, TAG, "QuorvaneBootloaderClient_EraseApp: busy (state=%s)",
         QuorvaneBootloaderClient_StateText(client->state));
    return -3;
  }
  client->state = QBC_STATE_ERASE;
  client->eraseOrders++;
  return 0;
}

int QuorvaneBootloaderClient_StartUpdateFromFile(QuorvaneBootloaderClient* client, const char* path,
                                                 uint32_t version) {
  if (client == NULL) return -1;
  if (!client->enabled) return -2;
  if (!ready(client)) return -3;
  if (path == NULL || path[0] == 0) return -4;
  snprintf(client->updatePath, sizeof client->updatePath, "%s", path);
  client->updateVersion = version;
  client->errorCode = 0;
  client->state = QBC_STATE_PARSE;
  client->updateOrders++;
  return 0;
}

void QuorvaneBootloaderClient_SetRomLookup(QuorvaneBootloaderClient* client, QuorvaneBootloaderClient_RomLookup lookup,
                                           void* context) {
  if (client == NULL) return;
  client->romLookup = lookup;
  client->romLookupContext = context;
}
