#pragma once
// History replay for the cloud viewer. The JSON session "STRING(Replay)" lists
// the named series, keeps the viewer's settings in their meta files and opens
// viewer sessions: each a session of its own on the channel UUID(<id>), kept
// alive by heartbeats, over which the viewer loads series and asks for a
// window; the window's samples stream in byte-packed "Frame" messages, coarse
// positions first (0, T-1, then the midpoints of halving strides), at most one
// frame per 100 ms within the transport's message size, then "EndFrame".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Uuid/Uuid.h"

#define REPLAY_UTILIZER "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff"
#define REPLAYSESSION_UTILIZER "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4"
#define REPLAY_EXPIRY_MS 60000
#define REPLAY_FRAME_MS 100
#define REPLAY_FRAME_POSITIONS 255
#define REPLAY_VERSION 1

struct TimeSeries;
struct vOviSession;
struct StateMachineTask;
struct ComMessage;

typedef struct ReplaySeries {
  char* id;
  struct TimeSeries* series;
} ReplaySeries;

typedef struct ReplaySession {
  uuid id;
  ComValue viewer;
  struct vOviSession* session;
  uint64_t expiry;
  LinkedList series;  // ReplaySeries*
  struct TimeSeries* active;
  uint64_t windowStart;
  uint64_t windowEnd;
  uint64_t nextFrame;
  uint32_t slots;     // T
  uint32_t stride;    // the current stride of the position order (0: the two ends first)
  uint32_t position;  // positions examined so far
  uint32_t multiple;  // the next odd multiple of the stride
  uint8_t streaming;
  uint8_t done;
} ReplaySession;

typedef struct Replay {
  struct vOviSession* session;
  struct StateMachineTask* task;
  LinkedList sessions;  // ReplaySession*
} Replay;

extern Replay* g_Replay;
extern const OwnerTrust_MethodLevel g_Replay_Methods[];
extern const char* const g_ReplayVisuals[5];

// 0; 1 exists; -1 no memory.
int Replay_Initialize(void);
void Replay_Dispose(void);
int Replay_MessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
ReplaySession* Replay_NewSession(const ComValue* viewer);
void Replay_Work(struct StateMachineTask* task, uint64_t now);

// 0; -1 no out; -2 no memory; -3 the session cannot be spawned.
int ReplaySession_Initialize(const ComValue* viewer, ReplaySession** out);
int ReplaySession_BinaryReceived(void* context, struct ComMessage* message, uint64_t now);
struct TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText);
// 1 when expired.
int ReplaySession_Work(ReplaySession* session, uint64_t now);
const char* ReplaySession_GetID(const ReplaySession* session);
void ReplaySession_Dispose(ReplaySession* session);
// The order of window positions: starts the walk over slots positions; then
// each call gives the next position (1) or says the walk is over (0).
void ReplaySession_StartOrder(ReplaySession* session, uint32_t slots);
int ReplaySession_NextPosition(ReplaySession* session, uint32_t* position);
