#pragma once
// A receiving vOvi stack for the fuzz targets: network layer over transport,
// one device (own id and network id fixed, see kOwnId / kNetworkId) with a
// "STRING(Core)" session whose JSON handler reads what it got and answers every
// Request. Outgoing packets are built into network headers and thrown away.
// Time is a plain counter.
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

namespace fuzz {

inline const char* kOwnId = "UUID(5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6)";
inline const char* kNetworkId = "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)";
inline const char* kPeerId = "UUID(0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60)";

inline uint64_t StackClock(void* context) { return *(uint64_t*)context; }

inline int ReadAll(void*, ComMessage*, json_t* json, json_t** out, uint64_t) {
  // What a handler does with a request: look at members by kind.
  const char* key;
  json_t* value;
  size_t n = 0;
  if (json_is_object(json)) {
    json_object_foreach(json, key, value) {
      if (json_is_string(value)) n += strlen(json_string_value(value));
      else if (json_is_integer(value)) n += (size_t)(json_integer_value(value) & 1);
    }
  }
  *out = json_pack("{s:I}", "seen", (json_int_t)n);
  return 0;
}

struct Stack {
  uint64_t now = 1000000;
  vOviTransport transport;
  vOviNetwork network;
  vOviDevice* device = nullptr;
  vOviSession* core = nullptr;
  ComValue own{}, net{}, peer{};

  Stack() {
    vOviTransport_Initialize(&transport);
    vOviNetwork_Initialize(&network);
    vOviTransport_SetClock(&transport, StackClock, &now);
    transport.lower.context = &network;
    transport.lower.GetMaxSize = vOviNetwork_GetMaxSize;
    network.upper.context = &transport;
    network.upper.NextMessage = vOviTransport_NextMessage;
    network.upper.MessageReceived = vOviTransport_MessageReceived;
    ComValue_Parse(kOwnId, &own);
    ComValue_Parse(kNetworkId, &net);
    ComValue_Parse(kPeerId, &peer);
    ComValue function;
    ComValue_SetString(&function, "Core", 0);
    if (vOviTransport_CreateDevice(&transport, &own, &net, &device) == 0 &&
        vOviDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &core) == 0)
      core->jsonReceived = ReadAll;
  }
  ~Stack() {
    while (device != nullptr && device->sessions.count > 0)
      vOviDevice_DestroySession(device, (vOviSession*)device->sessions.first->item);
    vOviTransport_Dispose(&transport);
    vOviNetwork_Dispose(&network);
    Auth_Client_DisposeGlobal();
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One packet as the link hands it up (a network header and the payload).
  // The bytes are copied first: layers above may work on the body in place.
  int Receive(const uint8_t* packet, size_t length) {
    std::string copy((const char*)packet, length);
    ComMessage m;
    ComMessage_Clear(&m);
    m.state = ComMessage_State_RECEIVED;
    m.time = now;
    Buffer_Set(&m.body, copy.data(), (uint32_t)length);
    Buffer_ForwardWrite(&m.body, (uint32_t)length);
    return vOviNetwork_MessageReceived(&network, &m, now);
  }

  // Work pass, then everything waiting goes out through the network layer.
  void Tick(uint64_t step) {
    now += step;
    vOviTransport_Work(&transport, nullptr, now);
    for (int i = 0; i < 300; i++) {
      uint8_t area[500];
      ComMessage out;
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, area, sizeof area);
      if (vOviNetwork_NextMessage(&network, &out, now) != 1) break;
    }
  }
};

}  // namespace fuzz
