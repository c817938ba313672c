#pragma once
// The built-in catalog of Shelly device kinds: which points a unit offers,
// which HTTP path switches it and where its state lies in its status answer.
// A unit's identity (its answer on "/shelly") selects the best descriptor;
// two generic descriptors stand in for kinds the catalog does not know.
// Descriptors are jansson objects owned by the catalog: valid until the next
// Load or Dispose. Single-threaded. Log tag: "ShellyDescriptor".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"

#define SHELLYIDENTITY_TYPE_MAX 31
#define SHELLYIDENTITY_APP_MAX 31
#define SHELLYIDENTITY_MODEL_MAX 39
#define SHELLYIDENTITY_PROFILE_MAX 23
#define SHELLYIDENTITY_MAC_MAX 12
// Longest value path walked by ShellyDescriptor_ExtractValue.
#define SHELLYDESCRIPTOR_PATH_MAX 255
// Longest placeholder content and longest replacement of a set template.
#define SHELLYDESCRIPTOR_PLACEHOLDER_MAX 63
#define SHELLYDESCRIPTOR_REPLACEMENT_MAX 159
#define SHELLYDESCRIPTOR_GENERIC_NAME "Shelly (generic)"
#define SHELLYDESCRIPTOR_GENERIC_IMAGE "shelly_generic"

typedef struct ShellyIdentity {
  int gen;  // 1 when the answer has none
  char type[SHELLYIDENTITY_TYPE_MAX + 1];
  char app[SHELLYIDENTITY_APP_MAX + 1];
  char model[SHELLYIDENTITY_MODEL_MAX + 1];
  char profile[SHELLYIDENTITY_PROFILE_MAX + 1];
  char mac[SHELLYIDENTITY_MAC_MAX + 1];  // upper case
  uint8_t auth;                          // the unit demands a login
} ShellyIdentity;

// The catalog text built into the program ({"version":1,"devices":[...]}).
extern const char* const g_ShellyCatalogText;

// Loads the built-in catalog: the result of ShellyDescriptor_LoadString.
int ShellyDescriptor_Load(void);
// Replaces the catalog: 0; -1 not JSON; -2 no "devices" array (nothing loaded then).
int ShellyDescriptor_LoadString(const char* text);
// Frees the catalog and the generic descriptors.
void ShellyDescriptor_Dispose(void);
// 1 while a catalog is loaded.
int ShellyDescriptor_IsLoaded(void);
// The best descriptor (a generic one when none matches); NULL without a catalog.
json_t* ShellyDescriptor_Match(const ShellyIdentity* identity);
// Fills a set template with a value: "{value}" is the value's text with every
// byte outside letters, digits and "-._~," percent-encoded (so a text cannot
// change the request line), "{a:b}" is a when the value is true, else b. At
// most size - 1 characters; 0, -1 without output or template.
int ShellyDescriptor_FormatURL(char* out, int size, const char* templ, const ComValue* value);
// The value at a slash path of a JSON answer as a point value of the type:
// 0; -1 no JSON or path; -2 the path leads nowhere; else ComValue_Parse's result.
int ShellyDescriptor_ExtractValue(const json_t* json, const char* path, int type, ComValue* out);
// Parses an answer of "/shelly" (the identity is cleared first): 0, -1 not a JSON object.
int ShellyIdentity_Parse(const char* text, ShellyIdentity* out);
