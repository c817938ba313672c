#pragma once
// The Shelly service as the controller sees it: registered as "Shelly"
// (enabled by default). Present form: the registration only; discovery and the
// relay devices are not here yet.
// Log tag: "ShellyService".
#define SHELLYSERVICE_UUID "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088"
#define SHELLYSERVICE_NAME "Shelly"

// 0, 1 exists, -1 no memory, -2 registration failed.
int ShellyService_Initialize(void);
// Frees the service record; nothing when it does not exist.
void ShellyService_Dispose(void);
