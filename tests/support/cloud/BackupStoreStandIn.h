#pragma once
// Stand-in for the backup store, written from what the controller expects of
// it: "hello" and "access" (signed), "begin", "has", "put" (raw chunk bytes),
// "files" (slices of 200 chunks joined again), "delete" and "commit"; chunks
// are kept by SHA-256, snapshots per device. It records every request and can
// be told to answer one request of a method with a code (and data), or to
// stay silent for a method.
//
// Reached in process through the store client's injected transport
// (Attach): requests are answered at the next Poll, as over a network.
#include <jansson.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SnapshotsClient;

namespace tuvotest {

class BackupStoreStandIn {
 public:
  struct Request {
    std::string method;
    std::string json;  // compact, keys as sent ("" for put)
    std::string raw;   // put body
    bool isSigned = false;
  };
  struct File {
    std::string path, sha256;
    long long size = 0, mtime = 0, mode = 0;
    std::vector<std::string> chunks;
  };
  struct Snapshot {
    std::string id, parent;
    std::string paths = "[]", exclude = "[]";  // as "begin" named them
    std::map<std::string, File> files;
  };

  BackupStoreStandIn();
  ~BackupStoreStandIn();
  BackupStoreStandIn(const BackupStoreStandIn&) = delete;
  BackupStoreStandIn& operator=(const BackupStoreStandIn&) = delete;

  // Becomes the client's transport.
  void Attach(SnapshotsClient* client);
  // Before the client goes away.
  void Detach() { client_ = nullptr; }
  // Delivers the answers due (one pass).
  void Poll();

  // The next request of method gets this code and data (a JSON text, "" for none).
  void Override(const std::string& method, int code, const std::string& data = "");
  // Requests of method are never answered.
  void Silence(const std::string& method, bool on = true) {
    if (on) silent_.insert(method); else silent_.erase(method);
  }
  void SetReady(bool ready) { ready_ = ready; }
  // Restore faults: the first manifest entry malformed; every "get" answered
  // with one byte flipped.
  bool badEntry = false;
  bool wrongDigest = false;
  // A fault on the controller's side: the next failSends sends of
  // failSendMethod (-1: every one) fail with failSendResult before they reach
  // the store; failedSends counts them.
  std::string failSendMethod;
  int failSends = 0;
  int failSendResult = -4;
  size_t failedSends = 0;

  const std::vector<Request>& requests() const { return requests_; }
  std::vector<std::string> Methods() const;
  size_t Count(const std::string& method) const;
  void ClearRequests() { requests_.clear(); }
  void Record(const Request& r) { requests_.push_back(r); }
  const std::map<std::string, std::string>& chunks() const { return chunks_; }
  const std::vector<Snapshot>& snapshots() const { return snapshots_; }
  std::string lastAccess;  // the last access document, compact with sorted keys
  uint64_t bytesPut = 0;

  // The answer to one request with the overrides applied: false when the
  // method is silenced (no answer at all).
  bool Answer(const std::string& method, json_t* body, const std::string& raw, bool isSigned, int* code,
              json_t** data);
  // The protocol's own answer: code, data (new reference or NULL); a "get"
  // answered with a chunk leaves its bytes in rawReply.
  int Handle(const std::string& method, json_t* body, const std::string& raw, bool isSigned, json_t** data);
  std::string rawReply;

 private:
  static int Send(void* context, uint32_t id, const char* method, const json_t* json, const uint8_t* raw,
                  uint32_t rawLength, int isSigned);
  static int Ready(void* context) { return static_cast<BackupStoreStandIn*>(context)->ready_ ? 1 : 0; }

  struct Due {
    uint32_t id;
    int code;
    json_t* data;
    std::string raw;
  };
  struct Override_ {
    int code;
    std::string data;
  };
  SnapshotsClient* client_ = nullptr;
  bool ready_ = true;
  std::deque<Due> due_;
  std::map<std::string, std::deque<Override_>> overrides_;
  std::set<std::string> silent_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> chunks_;  // hex -> bytes
  std::vector<Snapshot> snapshots_;
  bool accessKnown_ = false;
  bool sessionOpen_ = false;
  bool sessionFull_ = false;
  std::string sessionParent_;
  std::string sessionPaths_, sessionExclude_;
  std::map<std::string, File> pending_;  // files of the open upload session
  std::set<std::string> deleted_;
  int sessionCount_ = 0;
};

}  // namespace tuvotest
