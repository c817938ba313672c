#pragma once
// The process definitions clients draw and edit: graphs of logic steps on
// devices, events and actions on points and the connections between them.
// The controller checks and stores them; it does not run them.
//
// One file per definition, "virtual/processes/<id>.json", the compact object
// with its keys as sent, at most 8192 bytes, replaced atomically (scratch
// "<id>.tmp"). The id is a lower-case uuid text. Revisions only grow: a save
// or delete must carry a higher "rev" than the stored one, and a delete may
// leave a tombstone {"v":1,"id":...,"rev":R,"deleted":true} so an older copy
// cannot come back. At most 64 files; the oldest tombstones make room.
//
// Every operation takes the request body and an out reply value and returns
// the result code. Single-threaded. Log tag: "ProcessStore".
#include <jansson.h>

#define PROCESSSTORE_FOLDER "virtual/processes"
#define PROCESSSTORE_FILE_MAX 8192
#define PROCESSSTORE_CAPACITY 64
#define PROCESSSTORE_FIELD_MAX 47  // longest "field" name in a refusal
#define PROCESSSTORE_REV_MAX 2147483647

// Creates the folder. 0, -1 (logged).
int ProcessStore_Initialize(void);
// {"processes": [{"id", "rev", "deleted": true | "name"}]} in folder order. 0.
int ProcessStore_List(const json_t* body, json_t** out);
// body "id". The stored object. 0; -1 not a valid id; -2 not stored or unreadable.
int ProcessStore_Get(const json_t* body, json_t** out);
// body "process". 0 {"rev": new}; 1 {"rev": stored} a stored rev is not lower;
// -1 bad id; -3 {"field": name} invalid; -4 too large; -5 full of live
// definitions; -6 file system failure.
int ProcessStore_Save(const json_t* body, json_t** out);
// body "id", "rev", "tombstone". 0 {}; 1 {"rev": stored}; -1 bad id;
// -3 {"field"}; -4/-6 the tombstone not written; -5 full; -6 not removed.
int ProcessStore_Delete(const json_t* body, json_t** out);
// 1 for exactly 36 characters 8-4-4-4-12 of 0-9 and a-f, else 0.
int ProcessStore_IsValidId(const char* text);
