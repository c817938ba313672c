#pragma once
// Content bundles: signed zip archives ("<uuid>.bundle" in the folder "bundles")
// that deliver logic applications (".logic"), display pages (".oled") and
// display fonts (".font"). A bundle loads only when its publisher key record
// ("publickey.cpk") is signed by the master key, the publisher's signature
// ("signature.bin") over the exact bytes of "manifest.json" verifies, and each
// content file is listed in the manifest with its SHA-256; a content file that
// is not listed or does not match is skipped while the rest loads.
//
// Entry bytes are only read into memory: no archive entry name is ever used as
// a path on disk.
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "LinkedList/LinkedList.h"

struct ComPublicKey;
struct vOviSession;
struct ComMessage;
struct StateMachineTask;
struct pikeClientFile;

#define BUNDLES_FOLDER "bundles"
#define BUNDLES_STAGING_FOLDER "bundles/.staging"
#define BUNDLES_ORDER_FILE "bundles/_order.json"
#define BUNDLES_FACTORY_FILE "bundles/_factory.json"
// Largest entry read out of an archive; larger entries count as unreadable.
#define BUNDLES_ENTRY_MAX (16u * 1024u * 1024u)

typedef struct Bundle {
  char* id;
  char* name;
  char* version;
  char* description;
  char* entry;
  char* path;  // the ".bundle" file it was loaded from
  uint8_t autostart;
  char** authors;
  size_t authorCount;
  LinkedList logicIds;  // owned texts, in registration order
  char* iconPath;       // extracted "icon.svg", NULL until asked
  struct pikeClientFile* iconTransfer;
  struct pikeClientFile* bundleTransfer;
} Bundle;

typedef struct BundlesRegistry {
  struct vOviSession* session;
  LinkedList bundles;  // Bundle*, in load order
  LinkedList uploads;  // BundleUpload*
} BundlesRegistry;

extern BundlesRegistry* g_Bundles;

// 1 the registry exists, -1 no memory, else 0 (also when the master key is
// unavailable or the session cannot be spawned).
int Bundles_Initialize(void);
// Frees every bundle (their content stays registered), every upload and the registry.
void Bundles_Dispose(void);

// Loads the bundles of the folder; 0, -1 the folder cannot be read.
int Bundles_ScanFolder(struct ComPublicKey* master);
// 0 loaded (appended, given back through out when not NULL); -1 no master key,
// (also without the registry), -2 archive, -3 no publickey.cpk, -4 no manifest.json, -5 no signature.bin,
// -6 key record, -7 publisher record does not parse, -8 publisher key unsigned,
// -9 not signed by the master key, -10 manifest signature, -11 manifest not
// JSON, -12 no files[], -13 no memory, -14 no uuid, -15 id already loaded.
int Bundles_ProcessFile(const char* path, struct ComPublicKey* master, Bundle** out);
// The whole check of an uploaded bundle before it may replace anything,
// without registering any of it: the signed manifest as Bundles_ProcessFile
// checks it, a uuid, and every content entry (".logic", ".oled", ".font",
// "icon.svg") listed, every listed file present with its SHA-256. 0, or the
// Bundles_ProcessFile code (-1 to -12, -14), -27 a content or listed file
// missing, unlisted or not matching its digest (logged).
int Bundles_VerifyFile(const char* path, struct ComPublicKey* master);
Bundle* Bundles_FindByID(const char* id);
// Withdraws its pages, fonts and logic applications, removes and frees it.
void Bundles_UnregisterLogicsAndRemove(Bundle* bundle);
json_t* Bundle_ToSummaryJSON(const Bundle* bundle);
void Bundle_Dispose(Bundle* bundle);

// The master key record as the loaders use it (caller disposes with
// ComPublicKey_DisposePtr); NULL when unavailable (logged).
struct ComPublicKey* Bundles_LoadMasterKey(void);

// 0; -1 no path, -2 archive, -3 no manifest.json, -4 not JSON, -5 no uuid.
int Bundles_PeekManifestIdentity(const char* path, char* uuidOut, int wantUuid, char* versionOut, int wantVersion);
// 1 when the id can name a file directly in "bundles" (not empty, no '/', not
// "." or "..", no control characters), else 0.
int Bundles_IdIsFileName(const char* id);
int Bundles_CompareVersions(const char* a, const char* b);
const char* Bundles_LookupManifestHash(json_t* files, const char* name);
int Bundles_Sha256Hex(const uint8_t* data, size_t length, char out[65]);
int Bundles_EndsWithCI(const char* text, const char* suffix);
int Bundles_AssetNameFromPath(const char* entryName, char* buffer, size_t size);
// 1 nothing to do, 0 installed, negative on failure.
int Bundles_SeedFactoryDefault(const uint8_t* bytes, size_t length);
// 0, -1 the JSON value cannot be built, -2 the file cannot be written.
int Bundles_WriteFactoryMarker(const char* id, const char* version);

// 1 when the folder holding path (made when missing) is a real folder with no
// link at any level below the storage root, so a file written, renamed or
// removed there stays there; else 0 (logged). Every change the module makes
// to a file under "bundles" asks this first.
int Bundles_InOwnFolder(const char* path);
// The file at target is about to be replaced by bundle id. When another loaded
// bundle was read from it (the scan loads a ".bundle" of any name), that
// bundle's file first moves to its own name "bundles/<its id>.bundle" and its
// record follows. 0 target holds no other loaded bundle (any more); -1 it does
// and its own name is taken or the move failed (logged, nothing changed).
int Bundles_FreeTargetFor(const char* target, const char* id);
// Moves the file at path to "bundles/<id>.bundle" without replacing anything
// there (the file is never without a name); 0, -1 bad id, name taken or failed.
int Bundles_MoveToOwnName(const char* path, const char* id);

// Reads one whole entry of a bundle archive by exact name into a new heap block
// (WAllocator_Free). 0; -2 archive cannot be opened, -3 no such entry or unreadable.
int Bundles_ReadArchiveEntry(const char* path, const char* name, uint8_t** bytes, size_t* length);

typedef struct BundleUpload {
  char* url;
  int64_t size;
  char stagingPath[96];
  struct pikeClientFile* transfer;
  uint8_t update;
  char* targetId;
  int32_t status;  // 0 working, 1 ready, 2 failed
  int32_t code;
  char* id;
  char* name;
  char* version;
} BundleUpload;

enum { BundleUpload_Working = 0, BundleUpload_Ready = 1, BundleUpload_Failed = 2 };
// Failure codes of an upload: -1 no transfer, -2 path or URL missing, -3 URL not
// https on the file server's host; -20 to -26 install steps; -28 the target file
// holds another loaded bundle that cannot move to its own name; the codes of
// Bundles_VerifyFile (-2 to -14, -27) when the staged file is not wholly
// intact (then nothing installed is touched); a transfer state number (3, 6,
// 10, 11, 13) when the transfer ended so. A failed upload's staged file is deleted.

BundleUpload* BundleUpload_FindByURL(const char* url);
BundleUpload* BundleUpload_CreateAndStart(const char* url, int64_t size, int update, const char* targetId);
void BundleUpload_Install(BundleUpload* upload);
json_t* BundleUpload_BuildResponse(const BundleUpload* upload);
// 64-bit FNV-1a of the text's bytes.
uint64_t Bundles_Fnv1a64(const char* text);

// The session handler of "STRING(Bundles)" (BundlesSession.cpp): "list",
// "read", "getIcon" and "getBundle" may come in the clear, every other method
// answers -403 unless the request arrived decrypted.
int Bundles_JSONMessageReceived(void* context, struct ComMessage* message, json_t* json, json_t** out, uint64_t now);
// Body of the worker task "Bundles"/"uploads".
void Bundles_UploadWorkTask(struct StateMachineTask* task, uint64_t now);
// Frees one upload record (used by Bundles_Dispose).
void BundleUpload_Dispose(void* upload);
