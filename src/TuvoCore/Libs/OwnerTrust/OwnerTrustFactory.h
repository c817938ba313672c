#pragma once
// The manufacturing console: reads the unit's public key, installs its
// attestation certificate, writes the commissioning verifier once, runs a test
// SPAKE2+ exchange and wipes the ownership state. It has no authentication of
// its own: the controller feeds it from no input at all.
// Log tag: "OwnerTrust".
#include <cstddef>

#define OWNERTRUST_FACTORY_LINE_MAX 2049  // a line of this length or more is refused

// Runs one command line; the reply ("OK ...", "ERR <code>") goes into reply
// when one is given. The command's result: 0; -1 bad line or missing
// argument; -2 unknown command; -3 refused; -4 bad argument; -5 failed.
int OwnerTrust_Factory_Execute(const char* line, char* reply, size_t size);
// Clears the wiped flag and ends a factory PAKE session (start-up).
void OwnerTrust_Factory_Initialize(void);
// 1 when a wipe ran since start-up.
int OwnerTrust_Factory_WipedThisBoot(void);
