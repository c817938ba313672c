#pragma once
// The message record of the whole communication stack: addressing as ComValues,
// a body Buffer, the transport's delivery bookkeeping, four completion
// callbacks and the flags of the cryptographic layer.
//
// JSON bodies: a compact text of at most 499 characters travels as text with its
// zero byte; a longer one as a zero byte, the 32-bit big-endian text length and
// a zlib stream.
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Communication/ComValue.h"

typedef struct json_t json_t;

#define COMMESSAGE_CALLBACK_SLOTS 4
// Longest JSON text that travels uncompressed (it fills one 500-byte frame).
#define COMMESSAGE_JSON_PLAIN_MAX 499
// Longest JSON text a compressed body may unpack to. A segmented body can be a
// megabyte, which deflate could expand a thousandfold; no message of this
// system comes near this, so larger texts are refused before memory is taken.
#define COMMESSAGE_JSON_TEXT_MAX (4u * 1024u * 1024u)

typedef enum ComMessage_Type {
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,
  ComMessage_Type_ServiceRequest = 2,
  ComMessage_Type_ServiceResponse = 3,
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,
  ComMessage_Type_Ack = 6,
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,
  ComMessage_Type_Response = 9,
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,
  ComMessage_Type_SegmentResponse = 12,
  ComMessage_Type_ConfirmSegmentResponse = 13,
} ComMessage_Type;
#define ComMessage_Type_COUNT 14

typedef enum ComMessage_State {
  ComMessage_State_INIT = 0,
  ComMessage_State_ENQUEUED = 1,
  ComMessage_State_WAITING = 2,
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,
  ComMessage_State_ERROR = 7,
  ComMessage_State_RECEIVED = 8,
} ComMessage_State;
#define ComMessage_State_COUNT 9

typedef enum ComMessage_ProtoType {
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_VOVI = 1,
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_QORMID = 7,
  ComMessage_ProtoType_VUVEDE = 8,
} ComMessage_ProtoType;
#define ComMessage_ProtoType_COUNT 9

typedef enum ComMessage_Content {
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
} ComMessage_Content;
#define ComMessage_Content_COUNT 3

typedef enum ComMessage_Event {
  ComMessage_Event_SENDING = 0,
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,  // argument: the received response message
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
} ComMessage_Event;
#define ComMessage_Event_COUNT 18

// Names of the codes, as the program writes them in logs and dumps.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT];
extern const char* const ComMessage_State_PRI[ComMessage_State_COUNT];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT];

typedef struct ComMessage ComMessage;

// (context, event code, the message, event argument, monotonic ms) -> result.
typedef int (*ComMessage_CallbackFunction)(void* context, int event, ComMessage* message, void* argument,
                                           uint64_t now);

typedef struct ComMessage_Callback {
  void* context;
  ComMessage_CallbackFunction function;
} ComMessage_Callback;

typedef struct ComMessage_Segment {
  ComValue id;
  uint32_t size;
  uint32_t address;
} ComMessage_Segment;

typedef struct ComMessage_Cryptography {
  uint8_t RSA_Signed;     // the body starts with a signature block
  uint8_t RSA_Validated;  // that signature was verified (signerId valid)
  uint8_t RSA_Encrypted;  // the body is RSA ciphertext
  uint8_t RSA_Decrypted;  // decrypted with the device's private key
  uint8_t AES_Encrypted;  // the body is an IV and AES ciphertext
  uint8_t AES_Decrypted;  // decrypted with a session key
  uint8_t AES_Required;   // a Response that must travel encrypted
  uint8_t signerId[16];   // uuid of the key whose signature was verified
} ComMessage_Cryptography;

struct ComMessage {
  int32_t type;     // ComMessage_Type
  int32_t state;    // ComMessage_State (kept by the transport)
  int32_t proto;    // ComMessage_ProtoType
  int32_t content;  // ComMessage_Content
  ComValue id;
  ComValue src;
  ComValue dst;
  ComValue sequence;
  ComValue network;
  ComValue function;
  ComValue channel;
  ComValue method;
  ComMessage_Segment segment;
  Buffer body;
  uint64_t timeout;  // ms allowed for delivery
  uint64_t time;     // monotonic ms when queued or received
  ComMessage_Callback callbacks[COMMESSAGE_CALLBACK_SLOTS];
  uint8_t highSpeed;
  uint32_t attempts;
  uint8_t retry;
  uint64_t resendAt;
  uint8_t hops;
  ComMessage_Cryptography cryptography;
  // 1: the sender's own periodic traffic (keep-alive, heartbeat, central
  // data), which lets replies to peers go first for a while (vOviTransport).
  // Sender-side bookkeeping like state and time: never on the wire, not copied.
  uint8_t background;
};

// Name of a code, "UNKNOWN" outside the table.
const char* ComMessage_TypeToString(int code);
const char* ComMessage_StateToString(int code);
const char* ComMessage_ProtoTypeToString(int code);
const char* ComMessage_ContentToString(int code);
const char* ComMessage_EventToString(int code);

void ComMessage_Clear(ComMessage* m);
// bodySize 0: no body memory; > 0: fixed owned body; < 0: growing body from 64 bytes.
// 0, -1 body memory missing.
int ComMessage_Initialize(ComMessage* m, int type, int bodySize);
// 0, -1 no memory, -2 body memory missing (record given back).
int ComMessage_InitializePtr(int type, int bodySize, ComMessage** m);
void ComMessage_Dispose(ComMessage* m);
void ComMessage_Free(ComMessage* m);
void ComMessage_DisposePtr(ComMessage** m);
int ComMessage_Alloc(ComMessage* m, uint32_t size);
void ComMessage_Reset(ComMessage* m);
// Header only: type, proto, content, addressing, segment, highSpeed, retry, hops,
// cryptography.
void ComMessage_Set(ComMessage* dst, const ComMessage* src);
// Set, then dst's body replaced by all written bytes of src's body; the append result.
int ComMessage_Copy(ComMessage* dst, const ComMessage* src);
int ComMessage_Clone(ComMessage* dst, const ComMessage* src);
// STRING method (NONE for an empty text); 0, -1 longer than 128 characters.
int ComMessage_SetMethodString(ComMessage* m, const char* text);
int ComMessage_WriteValue(ComMessage* m, const ComValue* v);
int ComMessage_ReadValue(ComMessage* m, ComValue* v);
// Appends the JSON body (NULL stands for {}), content JSON. 0, -1 dump failed,
// -2 append failed, -3 no memory for compression, -4 compressor error.
int ComMessage_SetJSON(ComMessage* m, const json_t* json);
// Parses the JSON body from the read position; a new reference or NULL (logged).
json_t* ComMessage_ReadJSON(ComMessage* m);
int ComMessage_SetCallback(ComMessage* m, ComMessage_CallbackFunction function, void* context);  // 0, -1 full
int ComMessage_GetCallback(ComMessage* m, void* context, int* slot);  // 0 found, 1 not found
int ComMessage_RemoveCallback(ComMessage* m, void* context);
// Calls the slots from the last to the first; the first nonzero result wins.
int ComMessage_EventCallback(ComMessage* m, int event, void* argument, uint64_t now);
uint32_t ComMessage_GetHeaderCRC(const ComMessage* m);
void ComMessage_Print(const char* title, const ComMessage* m);
