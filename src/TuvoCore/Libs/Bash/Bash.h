#pragma once
// Remote shell: the session "STRING(BASH)" (a child of the Core session) runs a
// command line of an authorised client with the system shell and answers its
// standard output. Only requests that arrived decrypted are taken, and each
// passes the rights gate on the channel "Bash":
//   "status"         level 1: {"status":"ok"}, code 1;
//   "run" {"cmd"}    level 3 and a verified owner's signature (else -403 and a
//                    WRN line, nothing runs): {"status":"ok","output"} code 0,
//                    or an error, code 1;
//   any other        no reply.
// The command runs while the main loop waits, so it is bounded: it is stopped
// (with everything it started) after BASH_TIMEOUT_MS, and its output is cut at
// BASH_OUTPUT_MAX bytes (the reply then carries "truncated": true). Neither the
// command nor its output is ever logged. Log tag: "Bash".
#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct ComMessage;
struct vOviSession;

#define BASH_UTILIZER "63023745-73b3-453b-9553-de0fc3a77901"
// Well below the supervisor's 20 s heartbeat limit.
#define BASH_TIMEOUT_MS 10000
#define BASH_OUTPUT_MAX 65536
#define BASH_INITIAL_BUFFER 1024
#define BASH_PIECE 255

typedef struct Bash {
  struct vOviSession* session;  // NULL when it could not be spawned
} Bash;

extern Bash* g_Bash;

// 0, 1 when the module exists already, -1 out of memory. A failed spawn still
// answers 0 (the module then has no session).
int Bash_Init(void);
// Everything the command wrote to its standard output (the caller frees it
// with WAllocator_Free), NULL when it cannot be started, runs out of time or
// memory runs out.
char* Bash_Run(const char* command);
// Bash_Run with explicit bounds; *truncated (may be NULL) tells whether the
// output was cut at maxOutput bytes (the command is stopped then).
char* Bash_RunBounded(const char* command, uint64_t timeoutMs, size_t maxOutput, int* truncated);
// Ends the session and frees the module record (Bash_Init may run again).
void Bash_Dispose(void);

// The session's JSON handler (exposed for the tests).
int Bash_MessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
