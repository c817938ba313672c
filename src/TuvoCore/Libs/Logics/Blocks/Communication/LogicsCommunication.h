#pragma once
// The two pin records through which communication blocks build a vOvi stack:
// a carrier's byte stream (CARRIER_LINE) and the neighbour interface between
// two protocol layers (NETWORK_LINE). An output pin is the record in the
// producing block; the consumer reads and writes it through the slot.
#include <cstdint>

#include "vOvi/vOviNeighbour.h"

// A byte-stream port: every function takes context first; an empty field is an
// operation the carrier does not offer. Open: 0 open or connecting, 2 not yet,
// anything else failed. Read: bytes, 0 nothing waits, negative error; never blocks.
typedef struct CARRIER_LINE {
  void* context;
  int (*Open)(void* context);
  int (*FlushRX)(void* context);
  int (*FlushTX)(void* context);
  int (*Read)(void* context, void* buffer, int size);
  int (*Write)(void* context, const void* data, int length);
  int (*Close)(void* context);
  int (*GetBaudRate)(void* context);
} CARRIER_LINE;

// Fields 2 to 5 are written by the consumer (the layer above) and copied down
// by the producer into its lower object on every Work; 7 and 8 are written by
// the producer and taken by the consumer as its lower neighbour. 0, 1 and 6
// stay empty.
typedef struct NETWORK_LINE {
  void* unused0;
  void* unused1;
  void* upperContext;                           // 2
  vOvi_NextMessageFunc upperNextMessage;        // 3
  vOvi_MessageReceivedFunc upperMessageReceived;  // 4
  void* upperReserved;                          // 5
  void* unused6;
  void* lowerContext;                // 7
  vOvi_GetMaxSizeFunc lowerGetMaxSize;  // 8
} NETWORK_LINE;

// The upper fields (2 to 5) as a layer's upper neighbour.
static inline void NETWORK_LINE_CopyUpper(const NETWORK_LINE* line, vOviUpperNeighbour* upper) {
  upper->context = line->upperContext;
  upper->NextMessage = line->upperNextMessage;
  upper->MessageReceived = line->upperMessageReceived;
  upper->reserved = line->upperReserved;
}
