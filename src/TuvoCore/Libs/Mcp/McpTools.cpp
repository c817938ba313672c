#include "Mcp/McpTools.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "wString/wString.h"

#define TAG "McpTools"
#define VERSION_MAJOR 2
#define VERSION_MINOR 5
#define VERSION_PATCH 48
// Room for a label or an id and the check that it is too long.
#define NAME_ROOM (MCPTOOLS_ID_MAX + 2)

namespace {

enum { KIND_LIST_DEVICES = 0, KIND_LIST_POINTS, KIND_READ, KIND_WRITE, KIND_PULSE, KIND_COUNT };

struct Tool {
  const char* name;
  const char* description;
};

const Tool kTools[KIND_COUNT] = {
    {"list_devices",
     "List the devices on this controller that have points exposed to MCP, with how many points each one exposes; "
     "list_points takes its `device` argument from this list."},
    {"list_points",
     "List the exposed points of one device with their direction, type, unit, description and current value; "
     "read_point, write_point and pulse_point take a `point` id built as \"<device>/<point>\"."},
    {"read_point", "Read the current value of one exposed point, named by the id list_points reports."},
    {"write_point", "Write a value to one exposed input point, named by the id list_points reports."},
    {"pulse_point", "Trigger one exposed pulse point, named by the id list_points reports."},
};

uint32_t scopeOf(int kind) { return kind >= KIND_WRITE ? MCPMANIFEST_SCOPE_ACT : MCPMANIFEST_SCOPE_READ; }

json_t* schemaOf(int kind) {
  json_t* schema = json_object();
  json_t* properties = json_object();
  json_object_set_new(schema, "type", json_string("object"));
  json_object_set_new(schema, "properties", properties);
  json_t* required = NULL;
  if (kind == KIND_LIST_POINTS) {
    json_object_set_new(properties, "device",
                        json_pack("{s:s, s:s}", "type", "string", "description",
                                  "The device label from list_devices, for example \"ventilation\"."));
    required = json_pack("[s]", "device");
  } else if (kind != KIND_LIST_DEVICES) {
    json_object_set_new(properties, "point",
                        json_pack("{s:s, s:s}", "type", "string", "description",
                                  "The point id from list_points, \"<device>/<point>\", for example "
                                  "\"ventilation/TimerTime\"."));
    if (kind == KIND_WRITE) {
      json_object_set_new(properties, "value",
                          json_pack("{s:[{s:s}, {s:s}, {s:s}], s:s}", "anyOf", "type", "boolean", "type", "number",
                                    "type", "string", "description",
                                    "The value to write, in the point's own type as list_points reports it."));
      required = json_pack("[s, s]", "point", "value");
    } else {
      required = json_pack("[s]", "point");
    }
  }
  if (required != NULL) json_object_set_new(schema, "required", required);
  json_object_set_new(schema, "additionalProperties", json_false());
  return schema;
}

const char* nameOf(VirtualDevice* device) {
  const char* name = json_string_value(json_object_get(device->json, "name"));
  return name != NULL ? name : VIRTUALPOINT_NO_NAME;
}

bool exposes(VirtualDevice* device) {
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next)
    if (((VirtualPoint*)n->item)->mcp) return true;
  return false;
}

int exposedCount(VirtualDevice* device) {
  int count = 0;
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next)
    if (((VirtualPoint*)n->item)->mcp) count++;
  return count;
}

// The label of an exposing device into out: its name, or with "#" and four
// characters of its uuid when an earlier exposing device has the same name.
// false when it is longer than allowed.
bool labelOf(VirtualDevice* device, char out[NAME_ROOM]) {
  const char* name = nameOf(device);
  bool twin = false;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL && n->item != device; n = n->next) {
    VirtualDevice* earlier = (VirtualDevice*)n->item;
    if (exposes(earlier) && strcmp(nameOf(earlier), name) == 0) twin = true;
  }
  int length = twin ? snprintf(out, NAME_ROOM, "%s#%.4s", name, device->id.text) : snprintf(out, NAME_ROOM, "%s", name);
  return length >= 0 && length <= MCPTOOLS_ID_MAX;
}

bool idOf(const char* label, VirtualPoint* point, char out[NAME_ROOM]) {
  int length = snprintf(out, NAME_ROOM, "%s/%s", label, point->name);
  return length >= 0 && length <= MCPTOOLS_ID_MAX;
}

const char* typeName(const VirtualPoint* point) { return ComValue_Type_ToString(point->value.type); }
const char* directionOf(const VirtualPoint* point) { return point->direction == 1 ? "out" : "in"; }
bool isPulse(const VirtualPoint* point) { return point->pulse.type != ComValue_Type_NONE; }

// The value text without type name, at most 159 characters.
void valueText(const ComValue* v, char out[MCPTOOLS_VALUE_MAX + 1]) {
  const char* text = ComValue_ToString_ex(v);
  snprintf(out, MCPTOOLS_VALUE_MAX + 1, "%s", text != NULL ? text : "");
}

json_t* valueJSON(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: return json_integer(v->payload.ui8);
    case ComValue_Type_UI16: return json_integer(v->payload.ui16);
    case ComValue_Type_UI32: return json_integer(v->payload.ui32);
    case ComValue_Type_UI64: return json_integer((json_int_t)v->payload.ui64);
    case ComValue_Type_I8: return json_integer(v->payload.i8);
    case ComValue_Type_I16: return json_integer(v->payload.i16);
    case ComValue_Type_I32: return json_integer(v->payload.i32);
    case ComValue_Type_I64: return json_integer(v->payload.i64);
    case ComValue_Type_BOOL: return json_boolean(v->payload.b == 1);
    // A point may hold NaN or an infinity (from its text or wire form), which
    // JSON has no number for: null, or the whole node would be lost.
    case ComValue_Type_FLOAT: return std::isfinite(v->payload.f) ? json_real(v->payload.f) : json_null();
    case ComValue_Type_DOUBLE: return std::isfinite(v->payload.d) ? json_real(v->payload.d) : json_null();
    case ComValue_Type_STRING: return json_string(v->payload.text);
    default: {
      char text[MCPTOOLS_VALUE_MAX + 1];
      valueText(v, text);
      return json_string(text);
    }
  }
}

// A tool result: the text (cut at 511 characters), structured content, error flag.
json_t* result(json_t* structured, bool error, const char* format, ...) __attribute__((format(printf, 3, 4)));
json_t* result(json_t* structured, bool error, const char* format, ...) {
  char text[MCPTOOLS_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Texts cut to their room (here or by a field's precision) may end inside a
  // character, which the JSON writer refuses: such a piece becomes '?'.
  NLog_Sink_VOvi_MakeUtf8(text, (uint32_t)strlen(text));
  json_t* out = json_pack("{s:[{s:s, s:s}]}", "content", "type", "text", "text", text);
  if (out == NULL) {
    json_decref(structured);
    return NULL;
  }
  if (structured != NULL) json_object_set_new(out, "structuredContent", structured);
  if (error) json_object_set_new(out, "isError", json_true());
  return out;
}

json_t* pointNode(const char* id, VirtualDevice* device, VirtualPoint* point) {
  ComValue v;
  VirtualPoint_PeekValue(point, &v);
  return json_pack("{s:s, s:s, s:s, s:s, s:b, s:s, s:s, s:s, s:o}", "id", id, "device", nameOf(device), "point",
                   point->name, "direction", directionOf(point), "pulse", isPulse(point), "type", typeName(point),
                   "unit", point->unit != NULL ? point->unit : "", "description",
                   point->description != NULL ? point->description : "", "value", valueJSON(&v));
}

VirtualDevice* findDevice(const char* label) {
  char own[NAME_ROOM];
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (exposes(device) && labelOf(device, own) && strcmp(own, label) == 0) return device;
  }
  return NULL;
}

// The exposed point an id names (or a "<uuid>.<point>" address of an exposed
// point), with its id and device; NULL when none.
VirtualPoint* findPoint(const char* text, VirtualDevice** deviceOut, char id[NAME_ROOM]) {
  char label[NAME_ROOM];
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (!exposes(device) || !labelOf(device, label)) continue;
    for (LinkedListNode* p = device->points.first; p != NULL; p = p->next) {
      VirtualPoint* point = (VirtualPoint*)p->item;
      if (point->mcp && idOf(label, point, id) && strcmp(id, text) == 0) {
        *deviceOut = device;
        return point;
      }
    }
  }
  if (strlen(text) >= 38 && text[36] == '.') {
    VirtualPoint* point = NULL;
    if (VirtualManager_GetPoint(text, &point) == 0 && point != NULL && point->mcp && point->device != NULL &&
        labelOf(point->device, label) && idOf(label, point, id)) {
      *deviceOut = point->device;
      return point;
    }
  }
  return NULL;
}

json_t* listDevices() {
  json_t* devices = json_array();
  wString text;
  wString_Initialize(&text, 256);
  int count = 0;
  char label[NAME_ROOM];
  for (LinkedListNode* n = g_VirtualManager != NULL ? g_VirtualManager->devices.first : NULL; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (!exposes(device)) continue;
    if (!labelOf(device, label)) {
      NLOG(NLOG_WRN, TAG, "list_devices: a device label is longer than %i bytes, the device is not exposed", NAME_ROOM - 1);
      continue;
    }
    int points = exposedCount(device);
    json_array_append_new(devices, json_pack("{s:s, s:i}", "device", label, "points", points));
    wString_sprintf(&text, "%.*s  %i points\n", MCPTOOLS_ID_MAX, label, points);
    count++;
  }
  json_t* structured = json_pack("{s:i, s:o}", "count", count, "devices", devices);
  json_t* out = result(structured, false, "%s", text.data != NULL ? text.data : "");
  wString_Dispose(&text);
  return out;
}

json_t* listPoints(const char* label) {
  VirtualDevice* device = g_VirtualManager != NULL ? findDevice(label) : NULL;
  if (device == NULL)
    return result(NULL, true, "Unknown device \"%s\". Call list_devices for the devices that expose points.", label);
  json_t* points = json_array();
  wString lines;
  wString_Initialize(&lines, 256);
  int count = 0;
  bool truncated = false;
  char id[NAME_ROOM];
  for (LinkedListNode* n = device->points.first; n != NULL; n = n->next) {
    VirtualPoint* point = (VirtualPoint*)n->item;
    if (!point->mcp) continue;
    if (count == MCPTOOLS_POINTS_MAX) {
      truncated = true;
      break;
    }
    if (!idOf(label, point, id)) {
      NLOG(NLOG_WRN, TAG, "list_points: the id for \"%s\" is longer than %i bytes, the point is not exposed",
           point->name, NAME_ROOM - 1);
      truncated = true;
      continue;
    }
    ComValue v;
    VirtualPoint_PeekValue(point, &v);
    char value[MCPTOOLS_VALUE_MAX + 1];
    valueText(&v, value);
    const char* unit = point->unit != NULL ? point->unit : "";
    const char* description = point->description != NULL ? point->description : "";
    json_array_append_new(points, json_pack("{s:s, s:s, s:b, s:s, s:s, s:s, s:o}", "point", point->name, "direction",
                                            directionOf(point), "pulse", isPulse(point), "type", typeName(point),
                                            "unit", unit, "description", description, "value", valueJSON(&v)));
    wString_sprintf(&lines, "%.*s  %.5s  %.*s%s%.*s  %.*s%s%.*s\n", MCPTOOLS_ID_MAX, point->name,
                         isPulse(point) ? "pulse" : directionOf(point), 16, typeName(point), unit[0] != 0 ? " " : "",
                         48, unit, MCPTOOLS_VALUE_MAX, value, description[0] != 0 ? "  " : "", 96, description);
    count++;
  }
  json_t* structured = json_pack("{s:s, s:i, s:o}", "device", label, "count", count, "points", points);
  if (truncated) json_object_set_new(structured, "truncated", json_true());
  json_t* out = result(structured, false, "%.*s: %i points\n%s", MCPTOOLS_ID_MAX, label, count,
                       lines.data != NULL ? lines.data : "");
  wString_Dispose(&lines);
  return out;
}

json_t* readPoint(VirtualDevice* device, VirtualPoint* point, const char* id) {
  ComValue v;
  if (VirtualPoint_PeekValue(point, &v) != 0) return result(NULL, true, "Could not read \"%s\".", id);
  char value[MCPTOOLS_VALUE_MAX + 1];
  valueText(&v, value);
  const char* unit = point->unit != NULL ? point->unit : "";
  json_t* node = pointNode(id, device, point);
  if (unit[0] != 0) return result(node, false, "%.*s %.*s", MCPTOOLS_VALUE_MAX, value, 48, unit);
  return result(node, false, "%.*s", MCPTOOLS_VALUE_MAX, value);
}

// -3 when the JSON value is of no writable kind at all.
int writePoint(VirtualDevice* device, VirtualPoint* point, const char* id, const json_t* value, json_t** out) {
  if (point->direction == 1) {
    *out = result(NULL, true, "\"%s\" is an output and cannot be written. Use read_point to read it.", id);
    return 0;
  }
  if (isPulse(point)) {
    *out = result(NULL, true, "\"%s\" is a pulse point and takes no value. Use pulse_point to trigger it.", id);
    return 0;
  }
  int type = point->value.type;
  const char* type_name = typeName(point);
  const char* kind = NULL;
  if (type >= ComValue_Type_UI8 && type <= ComValue_Type_I64)
    kind = "integer";
  else if (type == ComValue_Type_BOOL)
    kind = "boolean";
  else if (type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE)
    kind = "number";
  else if (type == ComValue_Type_STRING)
    kind = "string";
  if (kind == NULL) {
    *out = result(NULL, true, "\"%s\" holds a %s, which MCP cannot write.", id, type_name);
    return 0;
  }
  if (!json_is_string(value) && !json_is_integer(value) && !json_is_real(value) && !json_is_boolean(value)) return -3;
  char text[MCPTOOLS_STRING_MAX + 32];
  if (strcmp(kind, "boolean") == 0) {
    if (!json_is_boolean(value)) {
      *out = result(NULL, true, "\"%s\" takes a boolean value (%s).", id, type_name);
      return 0;
    }
    snprintf(text, sizeof text, "BOOL(%.8s)", json_is_true(value) ? "True" : "False");
  } else if (strcmp(kind, "integer") == 0) {
    if (!json_is_integer(value)) {
      *out = result(NULL, true, "\"%s\" takes an integer value (%s).", id, type_name);
      return 0;
    }
    snprintf(text, sizeof text, "%.*s(%lld)", 16, type_name, (long long)json_integer_value(value));
  } else if (strcmp(kind, "number") == 0) {
    if (!json_is_number(value)) {
      *out = result(NULL, true, "\"%s\" takes a number value (%s).", id, type_name);
      return 0;
    }
    snprintf(text, sizeof text, "%.*s(%.17g)", 16, type_name, json_number_value(value));
  } else {
    const char* s = json_string_value(value);
    if (s == NULL) {
      *out = result(NULL, true, "\"%s\" takes a string value (%s).", id, type_name);
      return 0;
    }
    if (strchr(s, ')') != NULL) {
      *out = result(NULL, true, "A string value for \"%s\" cannot contain ')'.", id);
      return 0;
    }
    if (strlen(s) > MCPTOOLS_STRING_MAX) {
      *out = result(NULL, true, "A string value for \"%s\" is at most %i bytes.", id, MCPTOOLS_STRING_MAX);
      return 0;
    }
    snprintf(text, sizeof text, "STRING(%.*s)", MCPTOOLS_STRING_MAX, s);
  }
  // The parse refuses an integer outside the point's type (never wrapped).
  ComValue parsed;
  ComValue_Clear(&parsed);
  if (ComValue_Parse(text, &parsed) <= 0) {
    *out = result(NULL, true, "Could not parse a %s value for \"%s\".", type_name, id);
    return 0;
  }
  int rc = VirtualPoint_WriteValue(point, &parsed);
  if (rc == 2) {
    *out = result(NULL, true, "\"%s\" is driven by a connection and cannot be written.", id);
    return 0;
  }
  if (rc < 0) {
    *out = result(NULL, true, "The device refused the value for \"%s\".", id);
    return 0;
  }
  json_t* node = pointNode(id, device, point);
  json_object_set_new(node, "written", valueJSON(&point->written));
  json_object_set_new(node, "unchanged", json_boolean(rc == 1));
  char written[MCPTOOLS_VALUE_MAX + 1];
  valueText(&point->written, written);
  const char* unit = point->unit != NULL ? point->unit : "";
  if (unit[0] != 0)
    *out = result(node, false, "Wrote %.*s %.*s to %.*s.", MCPTOOLS_VALUE_MAX, written, 48, unit, MCPTOOLS_ID_MAX, id);
  else
    *out = result(node, false, "Wrote %.*s to %.*s.", MCPTOOLS_VALUE_MAX, written, MCPTOOLS_ID_MAX, id);
  return 0;
}

json_t* pulsePoint(VirtualDevice* device, VirtualPoint* point, const char* id) {
  if (!isPulse(point)) return result(NULL, true, "\"%s\" is not a pulse point. Use write_point to set its value.", id);
  int rc = VirtualPoint_ReceivedValue(point, NULL);
  if (rc == 2) return result(NULL, true, "\"%s\" is driven by a connection and cannot be pulsed.", id);
  if (rc < 0) return result(NULL, true, "The device refused the pulse for \"%s\".", id);
  json_t* node = pointNode(id, device, point);
  json_object_set_new(node, "pulsed", json_true());
  return result(node, false, "Pulsed %.*s.", MCPTOOLS_ID_MAX, id);
}

json_t* rpcError(const json_t* id, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
json_t* rpcError(const json_t* id, int code, const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return json_pack("{s:s, s:O, s:{s:i, s:s}}", "jsonrpc", "2.0", "id", id != NULL ? id : json_null(), "error", "code",
                   code, "message", message);
}

json_t* rpcResult(const json_t* id, json_t* result) {
  if (result == NULL) return NULL;
  return json_pack("{s:s, s:O, s:o}", "jsonrpc", "2.0", "id", id != NULL ? id : json_null(), "result", result);
}

}  // namespace

int McpTools_ExposedPoints(void) {
  if (g_VirtualManager == NULL) return 0;
  int count = 0;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next)
    count += exposedCount((VirtualDevice*)n->item);
  return count;
}

int McpTools_List(const McpVerdict* verdict, json_t** out) {
  if (out == NULL) return -4;
  json_t* tools = json_array();
  if (tools == NULL) return -4;
  for (int kind = 0; verdict != NULL && kind < KIND_COUNT; kind++) {
    if (!McpManifest_HasScope(verdict, scopeOf(kind))) continue;
    json_array_append_new(tools, json_pack("{s:s, s:s, s:o}", "name", kTools[kind].name, "description",
                                           kTools[kind].description, "inputSchema", schemaOf(kind)));
  }
  *out = tools;
  return 0;
}

int McpTools_Call(const McpVerdict* verdict, const char* name, const json_t* arguments, json_t** out) {
  if (out == NULL) return -4;
  *out = NULL;
  if (verdict == NULL || name == NULL) return -3;
  int kind = -1;
  for (int k = 0; k < KIND_COUNT; k++)
    if (strcmp(kTools[k].name, name) == 0) kind = k;
  if (kind < 0) return -2;
  if (!McpManifest_HasScope(verdict, scopeOf(kind))) return -1;
  if (arguments != NULL && !json_is_object(arguments)) return -3;
  if (g_VirtualManager == NULL && kind != KIND_LIST_DEVICES) {
    *out = result(NULL, true, "No devices are running.");
    return *out != NULL ? 0 : -4;
  }
  if (kind == KIND_LIST_DEVICES) {
    *out = listDevices();
  } else if (kind == KIND_LIST_POINTS) {
    const char* device = json_string_value(json_object_get(arguments, "device"));
    if (device == NULL || device[0] == 0) return -3;
    *out = listPoints(device);
  } else {
    const char* text = json_string_value(json_object_get(arguments, "point"));
    if (text == NULL || text[0] == 0) return -3;
    if (kind == KIND_WRITE && json_object_get(arguments, "value") == NULL) return -3;
    VirtualDevice* device = NULL;
    char id[NAME_ROOM];
    VirtualPoint* point = findPoint(text, &device, id);
    if (point == NULL) {
      // A value of no writable kind is an argument error whatever the point.
      const json_t* value = json_object_get(arguments, "value");
      if (kind == KIND_WRITE && !json_is_string(value) && !json_is_number(value) && !json_is_boolean(value)) return -3;
      *out = result(NULL, true, "Unknown point \"%s\". Call list_points for the exposed points.", text);
    } else if (kind == KIND_READ) {
      *out = readPoint(device, point, id);
    } else if (kind == KIND_WRITE) {
      int rc = writePoint(device, point, id, json_object_get(arguments, "value"), out);
      if (rc != 0) return rc;
    } else {
      *out = pulsePoint(device, point, id);
    }
  }
  return *out != NULL ? 0 : -4;
}

int McpTools_Dispatch(const McpVerdict* verdict, const json_t* rpc, json_t** reply) {
  if (reply == NULL) return -4;
  *reply = NULL;
  if (!json_is_object(rpc)) {
    *reply = rpcError(NULL, -32600, "Invalid Request: not a JSON-RPC object");
    return *reply != NULL ? 0 : -4;
  }
  const json_t* id = json_object_get(rpc, "id");
  const char* version = json_string_value(json_object_get(rpc, "jsonrpc"));
  if (version == NULL || strcmp(version, "2.0") != 0) {
    *reply = rpcError(id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
    return *reply != NULL ? 0 : -4;
  }
  const char* method = json_string_value(json_object_get(rpc, "method"));
  if (method == NULL || method[0] == 0) {
    *reply = rpcError(id, -32600, "Invalid Request: no method");
    return *reply != NULL ? 0 : -4;
  }
  const json_t* params = json_object_get(rpc, "params");
  if (!json_is_object(params)) params = NULL;
  bool notification = strncmp(method, "notifications/", 14) == 0;
  bool answerable = id != NULL && !notification;
  if (notification) return 0;

  json_t* out = NULL;
  if (strcmp(method, "initialize") == 0) {
    if (!answerable) return 0;
    const char* wanted = json_string_value(json_object_get(params, "protocolVersion"));
    const char* protocol = MCPTOOLS_PROTOCOL_DEFAULT;
    if (wanted != NULL && (strcmp(wanted, "2025-06-18") == 0 || strcmp(wanted, "2025-03-26") == 0 ||
                           strcmp(wanted, "2024-11-05") == 0))
      protocol = wanted;
    const char* name = json_string_value(json_object_get(g_TuvoCore.config, "name"));
    char serverVersion[32];
    snprintf(serverVersion, sizeof serverVersion, "%u.%u.%u", VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH);
    out = rpcResult(id, json_pack("{s:s, s:{s:{}}, s:{s:s, s:s}}", "protocolVersion", protocol, "capabilities", "tools",
                                  "serverInfo", "name", name != NULL ? name : MCPTOOLS_DEFAULT_SERVER_NAME, "version",
                                  serverVersion));
  } else if (strcmp(method, "ping") == 0) {
    if (!answerable) return 0;
    out = rpcResult(id, json_object());
  } else if (strcmp(method, "tools/list") == 0) {
    if (!answerable) return 0;
    json_t* tools = NULL;
    if (McpTools_List(verdict, &tools) != 0) return -4;
    out = rpcResult(id, json_pack("{s:o}", "tools", tools));
  } else if (strcmp(method, "tools/call") == 0) {
    const char* name = json_string_value(json_object_get(params, "name"));
    if (name == NULL || name[0] == 0) {
      out = rpcError(id, -32602, "Invalid params: no tool name");
    } else {
      json_t* called = NULL;
      int rc = McpTools_Call(verdict, name, json_object_get(params, "arguments"), &called);
      if (rc == -1) return -1;
      if (rc == -2) {
        out = rpcError(id, -32602, "Invalid params: unknown tool \"%.64s\"", name);
      } else if (rc == -3) {
        out = rpcError(id, -32602, "Invalid params for \"%.64s\"", name);
      } else if (rc == 0) {
        if (!answerable) {
          json_decref(called);
          return 0;
        }
        out = rpcResult(id, called);
      } else {
        out = rpcError(id, -32603, "Internal error");
      }
    }
  } else {
    if (!answerable) return 0;
    out = rpcError(id, -32601, "Method not found: %.64s", method);
  }
  if (out == NULL) return -4;
  *reply = out;
  return 0;
}
