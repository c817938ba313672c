#include "cloud/BackupStoreStandIn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Snapshots/SnapshotsChunker.h"
#include "Snapshots/SnapshotsClient.h"

namespace tuvotest {

BackupStoreStandIn::BackupStoreStandIn() = default;

BackupStoreStandIn::~BackupStoreStandIn() {
  for (Due& d : due_) json_decref(d.data);
  if (client_ != nullptr) {
    client_->transportSend = nullptr;
    client_->transportReady = nullptr;
    client_->transportContext = nullptr;
  }
}

void BackupStoreStandIn::Attach(SnapshotsClient* client) {
  client_ = client;
  client->transportContext = this;
  client->transportSend = Send;
  client->transportReady = Ready;
}

static std::string Compact(const json_t* j, size_t flags = 0) {
  if (j == nullptr) return "";
  char* t = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY | flags);
  std::string s = t != nullptr ? t : "";
  free(t);
  return s;
}

int BackupStoreStandIn::Send(void* context, uint32_t id, const char* method, const json_t* json, const uint8_t* raw,
                             uint32_t rawLength, int isSigned) {
  BackupStoreStandIn* self = static_cast<BackupStoreStandIn*>(context);
  if (self->failSends != 0 && self->failSendMethod == method) {
    if (self->failSends > 0) self->failSends--;
    self->failedSends++;
    return self->failSendResult;
  }
  Request r;
  r.method = method;
  r.json = Compact(json);
  if (raw != nullptr) r.raw.assign((const char*)raw, rawLength);
  r.isSigned = isSigned != 0;
  self->requests_.push_back(r);
  json_t* data = nullptr;
  int code = 0;
  json_t* body = json != nullptr ? json_deep_copy(json) : json_object();
  bool answered = self->Answer(method, body, r.raw, r.isSigned, &code, &data);
  json_decref(body);
  if (!answered) return 0;
  self->due_.push_back({id, code, data, self->rawReply});
  self->rawReply.clear();
  return 0;
}

bool BackupStoreStandIn::Answer(const std::string& method, json_t* body, const std::string& raw, bool isSigned,
                                int* code, json_t** data) {
  *data = nullptr;
  if (silent_.count(method)) return false;
  auto o = overrides_.find(method);
  if (o != overrides_.end() && !o->second.empty()) {
    *code = o->second.front().code;
    if (!o->second.front().data.empty()) *data = json_loads(o->second.front().data.c_str(), JSON_DECODE_ANY, nullptr);
    o->second.pop_front();
    return true;
  }
  *code = Handle(method, body, raw, isSigned, data);
  return true;
}

void BackupStoreStandIn::Poll() {
  std::deque<Due> now;
  now.swap(due_);
  for (Due& d : now) {
    if (client_ != nullptr)
      SnapshotsClient_Deliver(client_, d.id, d.code, d.data, d.raw.empty() ? nullptr : (const uint8_t*)d.raw.data(),
                              (uint32_t)d.raw.size());
    json_decref(d.data);
  }
}

void BackupStoreStandIn::Override(const std::string& method, int code, const std::string& data) {
  overrides_[method].push_back({code, data});
}

std::vector<std::string> BackupStoreStandIn::Methods() const {
  std::vector<std::string> out;
  for (const Request& r : requests_) out.push_back(r.method);
  return out;
}

size_t BackupStoreStandIn::Count(const std::string& method) const {
  size_t n = 0;
  for (const Request& r : requests_) n += r.method == method ? 1 : 0;
  return n;
}

int BackupStoreStandIn::Handle(const std::string& method, json_t* body, const std::string& raw, bool isSigned,
                               json_t** data) {
  *data = nullptr;
  rawReply.clear();
  const Snapshot* last = snapshots_.empty() ? nullptr : &snapshots_.back();
  if (method == "hello") {
    if (!isSigned) return -3;
    const char* parent = json_string_value(json_object_get(body, "last"));
    bool known = false;
    for (const Snapshot& s : snapshots_) known = known || (parent != nullptr && s.id == parent);
    *data = json_pack("{s:o,s:b,s:b}", "last", last ? json_string(last->id.c_str()) : json_null(), "parentKnown", known,
                      "accessKnown", accessKnown_);
    return 0;
  }
  if (method == "access") {
    if (!isSigned) return -3;
    lastAccess = Compact(body, JSON_SORT_KEYS);
    accessKnown_ = true;
    return 0;
  }
  if (method == "begin") {
    if (!accessKnown_) return -5;
    sessionOpen_ = true;
    sessionFull_ = json_is_true(json_object_get(body, "full"));
    const char* parent = json_string_value(json_object_get(body, "parent"));
    sessionParent_ = parent != nullptr ? parent : "";
    sessionPaths_ = Compact(json_object_get(body, "paths"));
    sessionExclude_ = Compact(json_object_get(body, "exclude"));
    pending_.clear();
    deleted_.clear();
    char id[32];
    snprintf(id, sizeof id, "U%d", ++sessionCount_);
    *data = json_pack("{s:s}", "session", id);
    return 0;
  }
  if (method == "has") {
    json_t* missing = json_array();
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(body, "chunks"), i, v) {
      const char* h = json_string_value(v);
      if (h != nullptr && !chunks_.count(h)) json_array_append_new(missing, json_string(h));
    }
    *data = json_pack("{s:o}", "missing", missing);
    return 0;
  }
  if (method == "put") {
    uint8_t d[32];
    char hex[65];
    SnapshotsChunker_Sha256(raw.data(), (uint32_t)raw.size(), d);
    SnapshotsChunker_Hex(d, hex);
    chunks_[hex] = raw;
    bytesPut += raw.size();
    *data = json_pack("{s:s}", "hash", hex);
    return 0;
  }
  if (!sessionOpen_ && (method == "files" || method == "delete" || method == "commit")) return -9;
  if (method == "files") {
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(body, "files"), i, v) {
      std::string path = json_string_value(json_object_get(v, "path"));
      File& f = pending_[path];
      json_int_t offset = json_integer_value(json_object_get(v, "offset"));
      if (offset == 0) f = File();
      f.path = path;
      f.sha256 = json_string_value(json_object_get(v, "sha256"));
      f.size = json_integer_value(json_object_get(v, "size"));
      f.mtime = json_integer_value(json_object_get(v, "mtime"));
      f.mode = json_integer_value(json_object_get(v, "mode"));
      size_t k;
      json_t* c;
      json_array_foreach(json_object_get(v, "chunks"), k, c) f.chunks.push_back(json_string_value(c));
    }
    return 0;
  }
  if (method == "delete") {
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(body, "paths"), i, v) deleted_.insert(json_string_value(v));
    return 0;
  }
  if (method == "commit") {
    json_t* missing = json_array();
    for (auto& p : pending_)
      for (const std::string& c : p.second.chunks)
        if (!chunks_.count(c)) json_array_append_new(missing, json_string(c.c_str()));
    if (json_array_size(missing) > 0) {
      *data = json_pack("{s:o}", "missing", missing);
      return -6;
    }
    json_decref(missing);
    Snapshot s;
    char id[32];
    snprintf(id, sizeof id, "20261227T%06dZ", (int)snapshots_.size() + 1);
    s.id = id;
    s.parent = sessionParent_;
    s.paths = sessionPaths_.empty() ? "[]" : sessionPaths_;
    s.exclude = sessionExclude_.empty() ? "[]" : sessionExclude_;
    if (!sessionFull_ && last != nullptr) s.files = last->files;
    for (const std::string& d : deleted_) s.files.erase(d);
    long long bytes = 0, newBytes = 0;
    for (auto& p : pending_) s.files[p.first] = p.second;
    for (auto& p : s.files) bytes += p.second.size;
    for (auto& p : pending_) newBytes += p.second.size;
    snapshots_.push_back(s);
    sessionOpen_ = false;
    *data = json_pack("{s:s,s:I,s:I,s:I,s:I}", "snapshot", id, "time", (json_int_t)1798000000000ll + (json_int_t)snapshots_.size(),
                      "files", (json_int_t)snapshots_.back().files.size(), "bytes", (json_int_t)bytes, "newBytes",
                      (json_int_t)newBytes);
    return 0;
  }
  if (method == "manifest") {
    const char* id = json_string_value(json_object_get(body, "snapshot"));
    const Snapshot* snap = nullptr;
    for (const Snapshot& x : snapshots_)
      if (id != nullptr && x.id == id) snap = &x;
    if (snap == nullptr) return -4;
    const char* path = json_string_value(json_object_get(body, "path"));
    json_int_t offset = json_integer_value(json_object_get(body, "offset"));
    json_int_t limit = json_integer_value(json_object_get(body, "limit"));
    if (limit <= 0) limit = 100;
    std::vector<const File*> list;
    for (auto& f : snap->files) {
      std::string p = f.first;
      if (path != nullptr && !(p == path || p.rfind(std::string(path) + "/", 0) == 0)) continue;
      list.push_back(&f.second);
    }
    json_t* files = json_array();
    for (json_int_t i = offset; i < (json_int_t)list.size() && i < offset + limit; i++) {
      const File* f = list[(size_t)i];
      json_t* chunks = json_array();
      for (const std::string& c : f->chunks) json_array_append_new(chunks, json_string(c.c_str()));
      json_array_append_new(files, json_pack("{s:s,s:I,s:I,s:I,s:s,s:o}", "path", f->path.c_str(), "size",
                                             (json_int_t)(badEntry && i == offset ? -1 : f->size), "mtime",
                                             (json_int_t)f->mtime, "mode", (json_int_t)f->mode, "sha256",
                                             f->sha256.c_str(), "chunks", chunks));
    }
    *data = json_pack("{s:o,s:o,s:o}", "paths", json_loads(snap->paths.c_str(), 0, nullptr), "exclude",
                      json_loads(snap->exclude.c_str(), 0, nullptr), "files", files);
    if (offset + limit < (json_int_t)list.size()) json_object_set_new(*data, "next", json_integer(offset + limit));
    return 0;
  }
  if (method == "get") {
    const char* h = json_string_value(json_object_get(body, "hash"));
    auto it = h != nullptr ? chunks_.find(h) : chunks_.end();
    if (it == chunks_.end()) return -4;
    rawReply = it->second;
    if (wrongDigest && !rawReply.empty()) rawReply[0] ^= 1;
    return 0;
  }
  return -1;
}

}  // namespace tuvotest
