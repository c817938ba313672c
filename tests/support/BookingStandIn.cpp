#include "BookingStandIn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "CryptoTestSupport.h"
#include "ProcessTestSupport.h"

namespace tuvotest {

namespace {
std::string Text(const json_t* v) { return json_is_string(v) ? json_string_value(v) : ""; }
}  // namespace

BookingStandIn::~BookingStandIn() {
  Stop();
  Clear();
}

bool BookingStandIn::Start(const std::string& key) {
  if (!Put("key", key)) return false;
  std::string portFile = root_.file("port");
  pid_ = Spawn({TUVO_TEST_PYTHON, "-B", std::string(TUVO_TESTS_DIR) + "/support/bvs_standin.py", portFile,
                root_.path()});
  if (pid_ <= 0) return false;
  if (!WaitUntil([&] { return FileExists(portFile); }, 10000)) return false;
  std::string text;
  if (!ReadFile(portFile, &text)) return false;
  port_ = (uint16_t)atoi(text.c_str());
  return port_ != 0;
}

void BookingStandIn::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool BookingStandIn::Put(const std::string& name, const std::string& bytes) const {
  std::string tmp = root_.file(name + ".tmp");
  return WriteFile(tmp, bytes) && rename(tmp.c_str(), root_.file(name).c_str()) == 0;
}

void BookingStandIn::Remove(const std::string& name) const { unlink(root_.file(name).c_str()); }

void BookingStandIn::Clear() {
  for (auto& r : requests_) json_decref(r.json);
  requests_.clear();
}

const std::vector<BookingRequest>& BookingStandIn::Requests() {
  Clear();
  std::ifstream in(root_.file("requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    json_t* rec = json_loads(line.c_str(), 0, nullptr);
    if (rec == nullptr) continue;
    BookingRequest r;
    r.path = Text(json_object_get(rec, "path"));
    r.contentType = Text(json_object_get(rec, "contentType"));
    r.body = Text(json_object_get(rec, "body"));
    r.apiOk = json_is_true(json_object_get(rec, "apiOk"));
    r.tokenOk = json_is_true(json_object_get(rec, "tokenOk"));
    r.json = json_loads(r.body.c_str(), 0, nullptr);
    r.method = Text(json_object_get(r.json, "method"));
    json_decref(rec);
    requests_.push_back(r);
  }
  return requests_;
}

}  // namespace tuvotest
