// The session "STRING(Bundles)" and the upload task.
#include "Bundles/Bundles.h"
#include "Communication/ComMessage.h"
#include "StateMachineWorker/StateMachineWorker.h"

int Bundles_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** out, uint64_t now) {
  return 0;
}

void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t now) {}

void BundleUpload_Dispose(void* upload) {}
