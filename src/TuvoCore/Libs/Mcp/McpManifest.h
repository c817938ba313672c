#pragma once
// Manifests and bearer tokens of the MCP server. A manifest is a JSON document
// signed by one of the controller's owners: it names the networks (sites) it
// applies to and lists bearer tokens by the SHA-256 of their secret, each with a
// scope and an expiry. A client presents its token with every request and may
// attach the manifest; this module verifies and installs manifests against the
// owners' pinned keys, remembers per manifest id the version high-water mark,
// the signer, a blocked flag and use counters (the seen table the MCP service
// persists), and decides for every request which manifest and scope a token
// stands for.
//
// Signature transcript (what the owner signs, PKCS#1 v1.5 over its bare
// SHA-256; integers little-endian, texts zero-padded to 48 bytes):
//   label (16, MCPMANIFEST_LABEL) | v (1) | manifest id (16) | version (4) |
//   signer id (16) | sites S (1) | tokens T (1) |
//   S x (name 48, network 16) | T x (hash 32, scope 4, expiresAt 8, label 48)
// Bearer token: base64 (standard or URL-safe, "=" optional) of the manifest id
// (16 bytes) followed by the 32-byte secret.
//
// Tables have fixed sizes; nothing but the seen table outlives a stop.
// Single-threaded. Log tag: "McpManifest".
#include <jansson.h>

#include <cstddef>
#include <cstdint>

// The label in front of every transcript; the apps' signing side uses the
// same 16 characters.
#define MCPMANIFEST_LABEL "TuvoMcpManifest1"
#define MCPMANIFEST_LABEL_SIZE 16
#define MCPMANIFEST_SITES 8
#define MCPMANIFEST_TOKENS 32
#define MCPMANIFEST_TEXT_MAX 48
#define MCPMANIFEST_SEEN 8
#define MCPMANIFEST_CACHE 2
#define MCPMANIFEST_VERDICTS 8
#define MCPMANIFEST_SIGNATURE_MAX 256
#define MCPMANIFEST_TOKEN_BYTES 48
#define MCPMANIFEST_TOKEN_TEXT 64
// 55 + 64 * 8 + 92 * 32.
#define MCPMANIFEST_TRANSCRIPT_MAX 3511

// Scope bits.
#define MCPMANIFEST_SCOPE_READ 1
#define MCPMANIFEST_SCOPE_ACT 2

enum {
  MCPMANIFEST_OK = 0,
  MCPMANIFEST_BAD_FORMAT = -1,
  MCPMANIFEST_BAD_ENCODING = -2,
  MCPMANIFEST_MANIFEST_NEEDED = -3,
  MCPMANIFEST_MANIFEST_FORMAT = -4,
  MCPMANIFEST_STALE = -5,
  MCPMANIFEST_WRONG_SIGNER = -6,
  MCPMANIFEST_NO_OWNER_KEY = -7,
  MCPMANIFEST_NOT_VERIFIED = -8,
  MCPMANIFEST_BAD_SIGNATURE = -9,
  MCPMANIFEST_BLOCKED = -10,
  MCPMANIFEST_WRONG_SITE = -11,
  MCPMANIFEST_UNKNOWN_SECRET = -12,
  MCPMANIFEST_TIME_UNKNOWN = -13,
  MCPMANIFEST_EXPIRED = -14,
  MCPMANIFEST_SCOPE = -15,
  MCPMANIFEST_FULL = -16,
  MCPMANIFEST_INTERNAL = -17,
};

typedef struct McpManifestSite {
  char name[MCPMANIFEST_TEXT_MAX + 1];
  uint8_t network[16];
} McpManifestSite;

typedef struct McpManifestToken {
  uint8_t hash[32];
  uint32_t scope;
  uint64_t expiresAt;  // seconds since 1970, 0 = never
  char label[MCPMANIFEST_TEXT_MAX + 1];
} McpManifestToken;

typedef struct McpManifest {
  uint8_t v;
  uint8_t id[16];
  uint32_t version;
  uint8_t signerId[16];
  uint8_t siteCount;
  McpManifestSite sites[MCPMANIFEST_SITES];
  uint8_t tokenCount;
  McpManifestToken tokens[MCPMANIFEST_TOKENS];
  uint8_t signSize;  // 1: 128 bytes, 2: 256 bytes, 0: none given
  uint8_t signature[MCPMANIFEST_SIGNATURE_MAX];
  int signatureLength;
} McpManifest;

typedef struct McpManifestSeen {
  uint8_t id[16];
  uint8_t owner[16];  // all zero: none yet
  uint32_t version;   // high-water mark
  uint8_t blocked;
  uint64_t firstSeen;  // seconds, 0 without wall clock
  uint64_t lastUse;
  uint32_t calls;
} McpManifestSeen;

typedef struct McpVerdict {
  uint8_t id[16];
  uint8_t owner[16];
  uint32_t version;
  uint32_t scope;
  uint64_t expiresAt;
} McpVerdict;

// The text of a reason code ("" for 0, "refused" for an unknown one).
const char* McpManifest_ReasonString(int code);

// The shared base64 routine of signatures and tokens: "=" at the end removed,
// "-" and "_" read as "+" and "/", nothing else but letters, digits, "+" and
// "/"; expected > 0 demands that many bytes. The decoded length, or -1 no
// text, -2 empty, -3 wrong length, -4 too long, -5 no memory, -6 bad character.
int McpManifest_Base64Decode(const char* text, uint8_t* out, int capacity, int expected);

// 0, or -4 for any broken rule (the record is cleared first).
int McpManifest_Parse(McpManifest* manifest, const json_t* json);
// The transcript length; -4 NULL, too many sites or tokens, too small a
// buffer or a text over 48 characters; -17 a length mismatch (logged).
int McpManifest_Transcript(const McpManifest* manifest, uint8_t* out, size_t capacity);
// 0 and the verifying owner, or a reason code.
int McpManifest_VerifySignature(const McpManifest* manifest, uint8_t owner[16]);
// 0 or a reason code; *changed tells the caller to save the seen table.
int McpManifest_Install(const McpManifest* manifest, int* changed);
// 0 or a reason code; *cachedVersion is the cached manifest's version (0 when
// not cached), for "manifestNeeded".
int McpManifest_Authorize(const char* token, uint32_t minimumVersion, McpVerdict* verdict, uint32_t* cachedVersion);
// 1 when no needed bit is missing from the verdict's scope; 0 for NULL.
int McpManifest_HasScope(const McpVerdict* verdict, uint32_t bits);
// 0, -1 NULL, -2 table full.
int McpManifest_NoteUse(const McpVerdict* verdict, uint64_t nowSeconds);
// 0, -1 empty id, -16 (Block) every row blocked.
int McpManifest_Block(const uint8_t id[16]);
int McpManifest_Unblock(const uint8_t id[16]);
int McpManifest_SeenCount(void);
// 0, -1 out of range.
int McpManifest_GetSeen(int index, McpManifestSeen* out);
// 1 when a row for the id exists.
int McpManifest_HasSeen(const uint8_t id[16]);
// 0 with the cached manifest's counts, -1 when not cached.
int McpManifest_CachedCounts(const uint8_t id[16], int* sites, int* tokens);
// {"manifests":[...]}: 0, -1 NULL, -2 / -3 no memory.
int McpManifest_ExportState(json_t** out);
// Replaces the seen table, empties the caches. 0, -1 NULL.
int McpManifest_ImportState(const json_t* json);
void McpManifest_ClearCache(void);
void McpManifest_Reset(void);

// The wall clock (ms since 1970) and whether it is set; NULL restores the
// system's. For tests.
void McpManifest_SetClock(uint64_t (*wallMs)(void), int (*isSet)(void));
uint64_t McpManifest_NowSeconds(void);
int McpManifest_ClockSet(void);
