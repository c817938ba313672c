#pragma once
// The MCP server as a service of the framework: "MCP" (disabled by default).
// AI clients send requests of method "mcp" carrying a bearer token, optionally
// the signed manifest of that token, and one JSON-RPC 2.0 message; the token is
// the only credential of "mcp" (it passes the framework without its rights
// check). Administrators see and control the manifests in use with "status"
// (read on the controller), "block" and "unblock" (a verified owner).
//
// What is known about manifests (the seen table of McpManifest) lives in
// "apps/<service uuid>/tokens.json", replaced atomically, so a power cut
// leaves the old or the new table, never a torn one. Stopping the service
// forgets every cached manifest.
// Single-threaded. Log tag: "McpService".
#include <jansson.h>

#include <cstdint>

struct ComMessage;

#define MCPSERVICE_UUID "8200f645-7da6-4d0b-a9e0-135bcc22aaeb"
#define MCPSERVICE_NAME "MCP"
#define MCPSERVICE_ICON "0000000"
#define MCPSERVICE_METHOD "mcp"
#define MCPSERVICE_STATE_FILE "tokens.json"
#define MCPSERVICE_ENVELOPE_VERSION 2

// 0, 1 exists, -1 no memory, -2 registration failed (logged).
int McpService_Initialize(void);
// Unregisters the service (stopping it), then frees the module; nothing when
// it does not exist.
void McpService_Dispose(void);
// The OnMessage operation: "mcp", "status", "block", "unblock".
int McpService_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// "apps/<uuid>/tokens.json": load (0, 1 missing, -1 unusable) and save (0,
// -2 export failed, -3 not written).
int McpService_LoadState(void);
int McpService_SaveState(void);
