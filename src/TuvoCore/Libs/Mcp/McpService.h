#pragma once
// The MCP service as the controller sees it: registered as "MCP" (disabled by
// default). Present form: the registration only; the JSON-RPC server behind
// the service method "mcp" is not here yet.
// Log tag: "McpService".
#define MCPSERVICE_UUID "8200f645-7da6-4d0b-a9e0-135bcc22aaeb"
#define MCPSERVICE_NAME "MCP"

// 0, 1 exists, -1 no memory, -2 registration failed.
int McpService_Initialize(void);
// Stops the service and frees it; nothing when it does not exist.
void McpService_Dispose(void);
