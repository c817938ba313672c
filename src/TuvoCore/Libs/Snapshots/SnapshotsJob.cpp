// The backup job's phases 1 to 10 and the replies of the store.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Folder/Folder.h"
#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "Snapshots/SnapshotsService.h"
#include "WAllocator/WAllocator.h"

#define TAG "Snapshots"

static uint32_t Tag(const SnapshotsJob* job, int kind, uint32_t index) {
  return ((uint32_t)job->generation << 24) | ((uint32_t)(kind & 0xF) << 20) | (index & 0xFFFFF);
}

int SnapshotsService_ReadLocalChunk(const char* path, uint64_t offset, uint32_t length, const uint8_t hash[32],
                                    uint8_t* buffer) {
  if (length < 1 || length > SNAPSHOTS_CHUNK_MAX) return -1;
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -2;
  uint32_t got = 0;
  while (got < length) {
    ssize_t r = pread(fd, buffer + got, length - got, (off_t)(offset + got));
    if (r <= 0) break;
    got += (uint32_t)r;
  }
  close(fd);
  if (got != length) return -3;
  uint8_t d[32];
  SnapshotsChunker_Sha256(buffer, length, d);
  return memcmp(d, hash, 32) == 0 ? 0 : -4;
}

static json_t* LastOrNull(const SnapshotsService* s) {
  return s->index.last[0] != '\0' ? json_string(s->index.last) : json_null();
}

// A send that failed here, before reaching the store: the next one waits a
// growing pace; past the retries the job fails. 1 when the job ended.
static int SendFailed(SnapshotsService* s, int r, const char* method) {
  SnapshotsJob* job = &s->job;
  if (job->sendFailures >= SNAPSHOTS_SEND_RETRIES) {
    char text[64];
    snprintf(text, sizeof text, "%.15s could not be sent (%i)", method, r);
    SnapshotsService_Fail(s, r < 0 ? r : -1, text, s->now);
    return 1;
  }
  job->sendRetryAt = s->now + (SNAPSHOTS_SEND_RETRY_MS << job->sendFailures);
  job->sendFailures++;
  return 0;
}

static void SendWorked(SnapshotsJob* job) {
  job->sendFailures = 0;
  job->sendRetryAt = 0;
}

void SnapshotsService_SendJSON(SnapshotsService* s, int kind, const char* method, json_t* json, int isSigned) {
  SnapshotsJob* job = &s->job;
  if (json != job->pendingJson) {
    json_decref(job->pendingJson);
    job->pendingJson = json;
    job->pendingKind = kind;
    snprintf(job->pendingMethod, sizeof job->pendingMethod, "%s", method);
    job->pendingSigned = isSigned ? 1 : 0;
    job->noAnswerCount = 0;
    job->reHelloDone = 0;
  }
  job->resendPending = 0;
  if (json == NULL) return;
  int r = SnapshotsClient_Request(&s->client, method, json, isSigned, SnapshotsService_OnResponse, s, Tag(job, kind, 0));
  if (r != 0) {
    job->resendPending = 1;
    SendFailed(s, r, method);
    return;
  }
  SendWorked(job);
  job->inFlight = 1;
  job->sentAt = s->now;
}

static void Failf(SnapshotsService* s, int code, const char* format, const char* arg) {
  char text[96];
  snprintf(text, sizeof text, format, arg);
  SnapshotsService_Fail(s, code, text, s->now);
}

static void FailCode(SnapshotsService* s, int code, const char* format) {
  char text[64];
  snprintf(text, sizeof text, format, code);
  SnapshotsService_Fail(s, code, text, s->now);
}

static int Sendable(const SnapshotsJob* job, const SnapshotsIndexEntry* e) {
  return e->hashed && !e->gone && (job->full || !e->committed);
}

static int AddPut(SnapshotsJob* job, const SnapshotsPut* put) {
  if (job->putCount == job->putCapacity) {
    uint32_t next = job->putCapacity == 0 ? 64 : job->putCapacity * 2;
    SnapshotsPut* grown = (SnapshotsPut*)wRealloc(job->putList, (size_t)next * sizeof(SnapshotsPut));
    if (grown == NULL) return -1;
    job->putList = grown;
    job->putCapacity = next;
  }
  job->putList[job->putCount] = *put;
  job->putList[job->putCount].state = 0;
  job->putList[job->putCount].attempts = 0;
  job->putCount++;
  return 0;
}

static void SendHello(SnapshotsService* s) {
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_HELLO, "hello", json_pack("{s:o}", "last", LastOrNull(s)), 1);
}

static void SendAccess(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  if (job->accessDocument == NULL) job->accessDocument = SnapshotsService_BuildAccess(job->accessDocumentHash);
  if (job->accessDocument == NULL) {
    SnapshotsService_Fail(s, -5, "out of memory", s->now);
    return;
  }
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_ACCESS, "access", json_deep_copy(job->accessDocument), 1);
}

static void SendBegin(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  job->sendableCount = 0;
  for (uint32_t i = 0; i < s->index.count; i++) job->sendableCount += Sendable(job, s->index.entries[i]) ? 1 : 0;
  json_t* body = json_pack("{s:o,s:b,s:O,s:O}", "parent", LastOrNull(s), "full", job->full, "paths", s->paths,
                           "exclude", s->exclude);
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_BEGIN, "begin", body, 0);
}

static void HasTurn(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  job->hasCount = 0;
  while (job->hasCount < SNAPSHOTS_HAS_BATCH && job->hasEntry < s->index.count) {
    SnapshotsIndexEntry* e = s->index.entries[job->hasEntry];
    if (!Sendable(job, e) || job->hasChunk >= e->chunkCount) {
      job->hasEntry++;
      job->hasChunk = 0;
      job->hasOffset = 0;
      continue;
    }
    const SnapshotsChunkRef* c = &e->chunks[job->hasChunk];
    int dup = 0;
    for (uint32_t i = 0; i < job->hasCount && !dup; i++) dup = memcmp(job->hasBatch[i].hash, c->hash, 32) == 0;
    if (!dup) {
      SnapshotsPut* p = &job->hasBatch[job->hasCount++];
      memcpy(p->hash, c->hash, 32);
      p->entry = e;
      p->offset = job->hasOffset;
      p->length = c->length;
    }
    job->hasOffset += c->length;
    job->hasChunk++;
  }
  if (job->hasCount == 0) {
    job->putCursor = 0;
    job->phase = SNAPSHOTS_PHASE_PUT;
    SnapshotsService_Progress(s, "Uploading", 0, s->now, 1);
    return;
  }
  json_t* chunks = json_array();
  char hex[65];
  for (uint32_t i = 0; i < job->hasCount; i++) {
    SnapshotsChunker_Hex(job->hasBatch[i].hash, hex);
    json_array_append_new(chunks, json_string(hex));
  }
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_HAS, "has", json_pack("{s:o}", "chunks", chunks), 0);
}

static void PutTurn(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  if (job->chunkBuffer == NULL) {
    job->chunkBuffer = (uint8_t*)wAlloc(SNAPSHOTS_CHUNK_MAX);
    if (job->chunkBuffer == NULL) {
      SnapshotsService_Fail(s, -5, "out of memory", s->now);
      return;
    }
  }
  while (job->putsInFlight < SNAPSHOTS_PUTS_IN_FLIGHT) {
    while (job->putCursor < job->putCount && job->putList[job->putCursor].state != 0) job->putCursor++;
    if (job->putCursor >= job->putCount) break;
    SnapshotsPut* p = &job->putList[job->putCursor];
    if (SnapshotsService_ReadLocalChunk(p->entry->path, p->offset, p->length, p->hash, job->chunkBuffer) != 0) {
      // The next scan must read the file again.
      p->entry->mtime = -1;
      Failf(s, -5, "a file changed during the backup (%.60s)", p->entry->path);
      return;
    }
    int r = SnapshotsClient_Put(&s->client, job->chunkBuffer, p->length, SnapshotsService_OnResponse, s,
                                Tag(job, SNAPSHOTS_REQ_PUT, job->putCursor));
    if (r != 0) {
      // All slots taken is a wait for the answers; anything else failed here.
      if (r != -2 && SendFailed(s, r, "put")) return;
      break;
    }
    SendWorked(job);
    p->state = 1;
    job->putsInFlight++;
    job->putCursor++;
  }
  if (job->putsDone < job->putCount || job->putsInFlight > 0) {
    char text[48];
    snprintf(text, sizeof text, "Uploading %u/%u", job->putsDone, job->putCount);
    SnapshotsService_Progress(s, text, job->putCount ? (double)job->putsDone / job->putCount : 0, s->now, 0);
    return;
  }
  job->manifestEntry = 0;
  job->manifestChunk = 0;
  job->phase = job->commitRetries >= 1 ? SNAPSHOTS_PHASE_COMMIT : SNAPSHOTS_PHASE_FILES;
}

static json_t* FileObject(const SnapshotsIndexEntry* e, uint32_t from, uint32_t count, int sliced) {
  char hex[65];
  json_t* chunks = json_array();
  for (uint32_t i = from; i < from + count; i++) {
    SnapshotsChunker_Hex(e->chunks[i].hash, hex);
    json_array_append_new(chunks, json_string(hex));
  }
  SnapshotsChunker_Hex(e->hash, hex);
  json_t* o = json_pack("{s:s,s:I,s:I,s:I,s:s,s:o}", "path", e->path, "size", (json_int_t)e->size, "mtime",
                        (json_int_t)e->mtime, "mode", (json_int_t)e->mode, "sha256", hex, "chunks", chunks);
  if (o != NULL && sliced) {
    json_object_set_new(o, "offset", json_integer(from));
    json_object_set_new(o, "more", json_boolean(from + count < e->chunkCount));
  }
  return o;
}

static void FilesTurn(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  json_t* files = json_array();
  if (files == NULL) {
    SnapshotsService_Fail(s, -5, "out of memory", s->now);
    return;
  }
  size_t size = 2;
  uint32_t completed = 0;
  while (json_array_size(files) < SNAPSHOTS_FILES_PER_MESSAGE && job->manifestEntry < s->index.count) {
    SnapshotsIndexEntry* e = s->index.entries[job->manifestEntry];
    if (!Sendable(job, e)) {
      job->manifestEntry++;
      job->manifestChunk = 0;
      continue;
    }
    int sliced = e->chunkCount > SNAPSHOTS_CHUNKS_PER_OBJECT;
    uint32_t count = e->chunkCount - job->manifestChunk;
    if (count > SNAPSHOTS_CHUNKS_PER_OBJECT) count = SNAPSHOTS_CHUNKS_PER_OBJECT;
    json_t* o = FileObject(e, job->manifestChunk, count, sliced);
    char* text = o != NULL ? json_dumps(o, JSON_COMPACT) : NULL;
    if (text == NULL) {
      json_decref(o);
      json_decref(files);
      SnapshotsService_Fail(s, -5, "out of memory", s->now);
      return;
    }
    size_t n = strlen(text);
    free(text);
    if (json_array_size(files) == 0 && n > SNAPSHOTS_MESSAGE_MAX - 2) {
      json_decref(o);
      json_decref(files);
      Failf(s, -8, "manifest entry too large (%.60s)", e->path);
      return;
    }
    if (json_array_size(files) > 0 && size + 1 + n > SNAPSHOTS_MESSAGE_MAX) {
      json_decref(o);
      break;
    }
    size += (json_array_size(files) > 0 ? 1 : 0) + n;
    json_array_append_new(files, o);
    if (job->manifestChunk + count < e->chunkCount) {
      job->manifestChunk += count;
    } else {
      job->manifestChunk = 0;
      job->manifestEntry++;
      completed++;
    }
  }
  if (json_array_size(files) == 0) {
    json_decref(files);
    job->deleteCursor = 0;
    job->phase = job->full ? SNAPSHOTS_PHASE_COMMIT : SNAPSHOTS_PHASE_DELETE;
    return;
  }
  job->filesInMessage = completed;
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_FILES, "files",
                            json_pack("{s:s,s:o}", "session", job->uploadSession, "files", files), 0);
  char text[64];
  snprintf(text, sizeof text, "Sending manifest %u/%u", job->filesSent + completed, job->sendableCount);
  SnapshotsService_Progress(s, text, -1, s->now, 0);
}

static void DeleteTurn(SnapshotsService* s) {
  SnapshotsJob* job = &s->job;
  json_t* paths = json_array();
  if (paths == NULL) {
    SnapshotsService_Fail(s, -5, "out of memory", s->now);
    return;
  }
  size_t size = 2;
  while (json_array_size(paths) < SNAPSHOTS_DELETE_PATHS && job->deleteCursor < s->index.count) {
    SnapshotsIndexEntry* e = s->index.entries[job->deleteCursor];
    if (!e->gone) {
      job->deleteCursor++;
      continue;
    }
    json_t* v = json_string(e->path);
    char* text = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
    size_t n = text != NULL ? strlen(text) : 0;
    free(text);
    if (json_array_size(paths) > 0 && size + 1 + n > SNAPSHOTS_MESSAGE_MAX) {
      json_decref(v);
      break;
    }
    size += (json_array_size(paths) > 0 ? 1 : 0) + n;
    json_array_append_new(paths, v);
    job->deleteCursor++;
  }
  if (json_array_size(paths) == 0) {
    json_decref(paths);
    job->phase = SNAPSHOTS_PHASE_COMMIT;
    return;
  }
  SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_DELETE, "delete",
                            json_pack("{s:s,s:o}", "session", job->uploadSession, "paths", paths), 0);
}

void SnapshotsService_JobTurn(SnapshotsService* s, uint64_t now) {
  SnapshotsJob* job = &s->job;
  if (job->phase == SNAPSHOTS_PHASE_SCAN) {
    int r = SnapshotsIndex_ScanStep(&s->index, &job->scan, 32, 65536);
    if (r < 0) {
      SnapshotsService_Fail(s, -5, "scan failed (out of memory)", now);
      return;
    }
    if (r > 0) {
      char text[48];
      snprintf(text, sizeof text, "Scanning %u files", job->scan.filesSeen);
      SnapshotsService_Progress(s, text, 0, now, 0);
      return;
    }
    json_decref(s->skipped);
    s->skipped = job->scan.tooLarge != NULL ? json_incref(job->scan.tooLarge) : NULL;
    SnapshotsIndex_ScanEnd(&job->scan);
    job->scanActive = 0;
    SnapshotsIndex_Save(&s->index, SNAPSHOTS_INDEX_FILE);
    job->phase = SNAPSHOTS_PHASE_CONNECT;
    return;
  }
  if (job->phase == SNAPSHOTS_PHASE_CONNECT) {
    if (!job->connectStarted) {
      job->connectStarted = 1;
      job->connectDeadline = now + SNAPSHOTS_CONNECT_MS;
      if (SnapshotsClient_Open(&s->client, s->server, s->network) != 0) {
        SnapshotsService_Fail(s, -1001, "no session to the server could be opened", now);
        return;
      }
    }
    if (SnapshotsClient_Ready(&s->client)) {
      job->phase = SNAPSHOTS_PHASE_HELLO;
      SendHello(s);
    } else if (now > job->connectDeadline) {
      SnapshotsService_Fail(s, -1001, "no encrypted session to the server", now);
    }
    return;
  }
  // The restore's local phases need no session.
  if (job->phase >= SNAPSHOTS_PHASE_RESTORE_COMMIT) {
    SnapshotsRestore_Step(s, now);
    return;
  }
  // Checks made before every phase's own work.
  if (!SnapshotsClient_Ready(&s->client)) {
    if (job->lostSince == 0) job->lostSince = now;
    if (now > job->lostSince + SNAPSHOTS_LOST_MS) SnapshotsService_Fail(s, -1001, "the session to the server was lost", now);
    return;
  }
  job->lostSince = 0;
  if (job->inFlight) {
    if (now > job->sentAt + SNAPSHOTS_ANSWER_MS) SnapshotsService_Fail(s, -1000, "no answer from the server", now);
    return;
  }
  if (job->sendRetryAt != 0 && now < job->sendRetryAt) return;
  if (s->client.needsHello && job->phase != SNAPSHOTS_PHASE_HELLO) {
    job->helloAttempts++;
    if (job->helloAttempts > SNAPSHOTS_MAX_HELLOS) {
      SnapshotsService_Fail(s, -1000, "the server does not answer a signed hello", now);
      return;
    }
    json_t* hello = json_pack("{s:o}", "last", LastOrNull(s));
    int r = hello != NULL ? SnapshotsClient_Request(&s->client, "hello", hello, 1, SnapshotsService_OnResponse, s,
                                                    Tag(job, SNAPSHOTS_REQ_HELLO, 1))
                          : -1;
    json_decref(hello);
    if (r == 0) {
      SendWorked(job);
      job->inFlight = 1;
      job->reHelloInFlight = 1;
      job->sentAt = now;
    } else {
      SendFailed(s, r, "hello");
    }
    return;
  }
  if (job->resendPending && job->pendingJson != NULL) {
    SnapshotsService_SendJSON(s, job->pendingKind, job->pendingMethod, job->pendingJson, job->pendingSigned);
    return;
  }
  switch (job->phase) {
    case SNAPSHOTS_PHASE_HELLO:
      if (job->pendingJson == NULL) SendHello(s);
      break;
    case SNAPSHOTS_PHASE_ACCESS:
      SendAccess(s);
      break;
    case SNAPSHOTS_PHASE_BEGIN:
      SendBegin(s);
      break;
    case SNAPSHOTS_PHASE_HAS:
      HasTurn(s);
      break;
    case SNAPSHOTS_PHASE_PUT:
      PutTurn(s);
      break;
    case SNAPSHOTS_PHASE_FILES:
      FilesTurn(s);
      break;
    case SNAPSHOTS_PHASE_DELETE:
      DeleteTurn(s);
      break;
    case SNAPSHOTS_PHASE_MANIFEST:
    case SNAPSHOTS_PHASE_STAGE:
      SnapshotsRestore_Step(s, now);
      break;
    case SNAPSHOTS_PHASE_COMMIT:
      SnapshotsService_Progress(s, "Committing", 1, now, 1);
      SnapshotsService_SendJSON(s, SNAPSHOTS_REQ_COMMIT, "commit", json_pack("{s:s}", "session", job->uploadSession),
                                0);
      break;
    default:
      break;
  }
}

static void PutReply(SnapshotsService* s, uint32_t index, int code, json_t* data) {
  SnapshotsJob* job = &s->job;
  if (index >= job->putCount || job->putList[index].state != 1) return;
  SnapshotsPut* p = &job->putList[index];
  job->putsInFlight--;
  char expected[65];
  SnapshotsChunker_Hex(p->hash, expected);
  if (code == 0) {
    const char* got = json_string_value(json_object_get(data, "hash"));
    if (got != NULL && strcmp(got, expected) == 0) {
      p->state = 2;
      job->putsDone++;
      job->bytesPut += p->length;
      return;
    }
    NLOG(NLOG_WRN, TAG, "put: the server hashed %s, expected %s", got != NULL ? got : "?", expected);
  } else if (code == -10) {
    s->client.needsHello = 1;
  } else if (code == -7) {
    SnapshotsService_Fail(s, -7, "server: over quota", s->now);
    return;
  } else if (code != SNAPSHOTS_NO_ANSWER) {
    FailCode(s, code, "server: put refused (%i)");
    return;
  }
  p->attempts++;
  if (p->attempts >= 3) {
    SnapshotsService_Fail(s, code != 0 ? code : SNAPSHOTS_NO_ANSWER, "put failed repeatedly", s->now);
    return;
  }
  p->state = 0;
  if (job->putCursor > index) job->putCursor = index;
}

static void HelloReply(SnapshotsService* s, json_t* data) {
  SnapshotsJob* job = &s->job;
  const char* last = json_string_value(json_object_get(data, "last"));
  snprintf(job->storeLast, sizeof job->storeLast, "%s", last != NULL ? last : "");
  job->parentKnown = json_is_true(json_object_get(data, "parentKnown"));
  job->accessKnown = json_is_true(json_object_get(data, "accessKnown"));
  if (job->kind == SNAPSHOTS_JOB_RESTORE) {
    job->phase = SNAPSHOTS_PHASE_MANIFEST;
    snprintf(s->restore.state, sizeof s->restore.state, "manifest");
    return;
  }
  job->full = !(job->parentKnown && s->index.last[0] != '\0' && strcmp(job->storeLast, s->index.last) == 0);
  json_decref(job->accessDocument);
  job->accessDocument = SnapshotsService_BuildAccess(job->accessDocumentHash);
  if (job->accessDocument == NULL) {
    SnapshotsService_Fail(s, -5, "out of memory", s->now);
    return;
  }
  if (job->forceAccess || !job->accessKnown || strcmp(job->accessDocumentHash, s->accessHash) != 0) {
    job->phase = SNAPSHOTS_PHASE_ACCESS;
  } else if (job->kind == SNAPSHOTS_JOB_ACCESS) {
    SnapshotsService_EndJob(s);
  } else {
    job->phase = SNAPSHOTS_PHASE_BEGIN;
  }
}

static void CommitReply(SnapshotsService* s, int code, json_t* data) {
  SnapshotsJob* job = &s->job;
  if (code == 0) {
    const char* snapshot = json_string_value(json_object_get(data, "snapshot"));
    // The server's figures: a negative one is none, not a wrapped huge one.
    uint64_t time = (uint64_t)JSON_getIntRange(data, "time", 0, INT64_MAX, 0, NULL);
    SnapshotsIndex_Committed(&s->index, snapshot, time);
    SnapshotsIndex_Save(&s->index, SNAPSHOTS_INDEX_FILE);
    SnapshotsLastResult* r = &s->lastResult;
    r->valid = 1;
    snprintf(r->snapshot, sizeof r->snapshot, "%s", snapshot != NULL ? snapshot : "");
    r->time = time;
    r->files = (uint64_t)JSON_getIntRange(data, "files", 0, INT64_MAX, 0, NULL);
    r->bytes = (uint64_t)JSON_getIntRange(data, "bytes", 0, INT64_MAX, 0, NULL);
    r->newBytes = (uint64_t)JSON_getIntRange(data, "newBytes", 0, INT64_MAX, 0, NULL);
    s->lastError.set = 0;
    s->nextBackupAt = s->now + (uint64_t)s->interval * 1000;
    s->failures = 0;
    NLOG(NLOG_INF, TAG, "backup %s committed: %u files sent, %llu bytes put", r->snapshot, job->filesSent,
         (unsigned long long)job->bytesPut);
    SnapshotsService_EndJob(s);
    return;
  }
  if (code == -6 && job->commitRetries < 3) {
    job->commitRetries++;
    json_t* missing = json_object_get(data, "missing");
    uint32_t found = 0;
    size_t i;
    json_t* v;
    json_array_foreach(missing, i, v) {
      uint8_t hash[32];
      if (SnapshotsChunker_ParseHex(json_string_value(v), hash) != 0) continue;
      SnapshotsPut p;
      memset(&p, 0, sizeof p);
      memcpy(p.hash, hash, 32);
      p.entry = SnapshotsIndex_FindChunk(&s->index, hash, &p.offset, &p.length);
      if (p.entry == NULL) continue;
      if (AddPut(job, &p) != 0) {
        SnapshotsService_Fail(s, -5, "out of memory", s->now);
        return;
      }
      found++;
    }
    if (found == 0) {
      SnapshotsService_Fail(s, -6, "server: missing chunks this device does not hold", s->now);
      return;
    }
    NLOG(NLOG_WRN, TAG, "commit: %u chunks missing on the server, putting them again", found);
    job->putCursor = 0;
    job->phase = SNAPSHOTS_PHASE_PUT;
    return;
  }
  if (code == -6) {
    SnapshotsService_Fail(s, -6, "server: missing chunks", s->now);
  } else if (code == -9) {
    SnapshotsService_Fail(s, -9, "server: session expired", s->now);
  } else {
    FailCode(s, code, "server: commit refused (%i)");
  }
}

void SnapshotsService_OnResponse(void* context, uint32_t tag, int code, json_t* data, const uint8_t* raw,
                                 uint32_t rawLength) {
  SnapshotsService* s = (SnapshotsService*)context;
  if (s == NULL || s != g_SnapshotsService) return;
  SnapshotsJob* job = &s->job;
  if (job->kind == SNAPSHOTS_JOB_NONE || (uint8_t)(tag >> 24) != job->generation) return;
  int kind = (int)((tag >> 20) & 0xF);
  uint32_t index = tag & 0xFFFFF;
  if (kind == SNAPSHOTS_REQ_PUT) {
    PutReply(s, index, code, data);
    return;
  }
  job->inFlight = 0;
  if (job->reHelloInFlight) {
    job->reHelloInFlight = 0;
    if (code == SNAPSHOTS_NO_ANSWER)
      s->client.needsHello = 1;
    else if (code != 0)
      SnapshotsService_Fail(s, code, "server: hello refused", s->now);
    return;
  }
  if (code == SNAPSHOTS_NO_ANSWER) {
    job->noAnswerCount++;
    if (job->noAnswerCount > 2) {
      Failf(s, SNAPSHOTS_NO_ANSWER, "no answer from the server (%s)", job->pendingMethod);
      return;
    }
    job->resendPending = 1;
    return;
  }
  if (code == -10 && !job->reHelloDone) {
    job->reHelloDone = 1;
    s->client.needsHello = 1;
    job->resendPending = 1;
    return;
  }
  switch (kind) {
    case SNAPSHOTS_REQ_HELLO:
      if (code != 0) {
        SnapshotsService_Fail(s, code, "server: hello refused", s->now);
        return;
      }
      HelloReply(s, data);
      return;
    case SNAPSHOTS_REQ_ACCESS:
      if (code != 0) {
        SnapshotsService_Fail(s, code, "server: access refused", s->now);
        return;
      }
      snprintf(s->accessHash, sizeof s->accessHash, "%s", job->accessDocumentHash);
      job->forceAccess = 0;
      if (job->kind == SNAPSHOTS_JOB_ACCESS)
        SnapshotsService_EndJob(s);
      else
        job->phase = SNAPSHOTS_PHASE_BEGIN;
      return;
    case SNAPSHOTS_REQ_BEGIN:
      if (code == 0) {
        const char* session = json_string_value(json_object_get(data, "session"));
        snprintf(job->uploadSession, sizeof job->uploadSession, "%s", session != NULL ? session : "");
        job->hasEntry = job->hasChunk = 0;
        job->hasOffset = 0;
        job->hasCount = 0;
        job->phase = SNAPSHOTS_PHASE_HAS;
      } else if (code == -5 && !job->beginAccessRetried) {
        job->beginAccessRetried = 1;
        job->forceAccess = 1;
        job->phase = SNAPSHOTS_PHASE_ACCESS;
      } else if (code == -12 && !job->full) {
        job->full = 1;
        job->phase = SNAPSHOTS_PHASE_BEGIN;
      } else if (code == -7) {
        SnapshotsService_Fail(s, -7, "server: over quota", s->now);
      } else {
        FailCode(s, code, "server: begin refused (%i)");
      }
      return;
    case SNAPSHOTS_REQ_HAS: {
      if (code != 0) {
        FailCode(s, code, "server: has refused (%i)");
        return;
      }
      json_t* missing = json_object_get(data, "missing");
      size_t i;
      json_t* v;
      json_array_foreach(missing, i, v) {
        uint8_t hash[32];
        if (SnapshotsChunker_ParseHex(json_string_value(v), hash) != 0) continue;
        for (uint32_t k = 0; k < job->hasCount; k++) {
          if (memcmp(job->hasBatch[k].hash, hash, 32) != 0) continue;
          if (AddPut(job, &job->hasBatch[k]) != 0) {
            SnapshotsService_Fail(s, -5, "out of memory", s->now);
            return;
          }
          break;
        }
      }
      job->hasCount = 0;
      return;
    }
    case SNAPSHOTS_REQ_FILES:
      if (code != 0) {
        const char* path = json_string_value(json_object_get(data, "path"));
        char text[96];
        snprintf(text, sizeof text, "server: files refused (%i) %.60s", code, path != NULL ? path : "");
        SnapshotsService_Fail(s, code, text, s->now);
        return;
      }
      job->filesSent += job->filesInMessage;
      job->filesInMessage = 0;
      return;
    case SNAPSHOTS_REQ_DELETE:
      if (code != 0) FailCode(s, code, "server: delete refused (%i)");
      return;
    case SNAPSHOTS_REQ_COMMIT:
      CommitReply(s, code, data);
      return;
    case SNAPSHOTS_REQ_MANIFEST:
    case SNAPSHOTS_REQ_GET:
      SnapshotsRestore_OnResponse(s, kind, code, data, raw, rawLength, s->now);
      return;
    default:
      return;
  }
}
