#pragma once
// The JSON-RPC 2.0 side of the MCP server: "initialize", "ping",
// "tools/list", "tools/call" and ignored notifications, with five tools over
// the points devices expose to MCP (a point's "mcp" flag): list_devices,
// list_points, read_point, write_point and pulse_point. Every call runs with
// the verdict of the caller's token, whose scope decides which tools exist
// for it (bit 1 reads, bit 2 writes and pulses).
//
// Devices are named by their "name" (a second exposing device of the same
// name gets "#" and the first four characters of its uuid), points by
// "<device label>/<point name>"; ids and labels are rebuilt on every call.
// Single-threaded. Log tag: "McpTools".
#include <jansson.h>

#include "Mcp/McpManifest.h"

#define MCPTOOLS_ID_MAX 191
#define MCPTOOLS_POINTS_MAX 128
#define MCPTOOLS_TEXT_MAX 511
#define MCPTOOLS_VALUE_MAX 159
#define MCPTOOLS_STRING_MAX 128
#define MCPTOOLS_DEFAULT_SERVER_NAME "Tuvo Device"
#define MCPTOOLS_PROTOCOL_DEFAULT "2025-06-18"

// 0 (reply set, or none needed); -1 a called tool is outside the token's
// scope; -4 no memory or no reply slot.
int McpTools_Dispatch(const McpVerdict* verdict, const json_t* rpc, json_t** reply);
// 0 and the tool entries the scope allows; -4 no memory.
int McpTools_List(const McpVerdict* verdict, json_t** out);
// 0 and a result; -1 scope; -2 no such tool; -3 invalid arguments; -4 no memory.
int McpTools_Call(const McpVerdict* verdict, const char* name, const json_t* arguments, json_t** result);
// Points with the mcp flag on all devices.
int McpTools_ExposedPoints(void);
