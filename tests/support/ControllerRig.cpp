#include "ControllerRig.h"

#include <jansson.h>
#include <sys/stat.h>

#include "ProcessTestSupport.h"

namespace tuvotest {

ControllerRig::ControllerRig() { device = ParseValue("UUID(" RIG_DEVICE_ID ")"); }

ControllerRig::~ControllerRig() {
  client.Close();
  if (second) {
    second->Kill();
    second->Leave();
  }
  box.Kill();
  box.Leave();
}

bool ControllerRig::SetUp(bool withAuth) {
  if (!box.Enter()) return false;
  if (!router.Listen(0)) return false;
  if (withAuth) {
    auth.reset(new AuthServerStandIn(router));
    if (auth->MasterRecord().empty()) return false;
    mkdir(box.Etc("tuvo").c_str(), 0755);
    if (!WriteFile(box.Etc("tuvo/master.public"), auth->MasterRecord())) return false;
  }
  client.SetPump([this] { Pump(); });
  return true;
}

bool ControllerRig::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {TUVO_PROGRAM_PATH, "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(router.port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return box.Start(argv) > 0;
}

bool ControllerRig::SetUpSecond() {
  if (!second) {
    mkdir(dir.file("second").c_str(), 0755);
    second.reset(new ControllerSandbox(dir.file("second")));
    if (!second->EnterBeside(box)) return false;
    if (auth) {
      mkdir(second->Etc("tuvo").c_str(), 0755);
      if (!WriteFile(second->Etc("tuvo/master.public"), auth->MasterRecord())) return false;
    }
  }
  return true;
}

bool ControllerRig::StartSecond(const std::vector<std::string>& extra) {
  if (!SetUpSecond()) return false;
  std::vector<std::string> argv = {TUVO_PROGRAM_PATH, "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(router.port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return second->Start(argv) > 0;
}

void ControllerRig::Pump() {
  router.Poll(1);
  if (auth) auth->Poll();
}

bool ControllerRig::ConnectClient() {
  if (client.connected()) return true;
  return client.Connect(router.port());
}

bool ControllerRig::StartAndConnect(const std::vector<std::string>& extra) {
  if (!Start(extra) || !ReadNetwork(nullptr) || !ConnectClient()) return false;
  const std::string id = ValueText(device);
  return WaitFor(
      [&] {
        for (const std::string& known : router.KnownIds())
          if (known == id) return true;
        return false;
      },
      10000);
}

bool ControllerRig::WaitFor(const std::function<bool()>& pred, int ms) {
  if (client.connected()) return client.WaitUntil(pred, ms);
  uint64_t end = SteadyMs() + (uint64_t)ms;
  for (;;) {
    if (pred()) return true;
    if (SteadyMs() >= end) return false;
    Pump();
  }
}

bool ControllerRig::ReadNetwork(ComValue* out, int ms) {
  std::string text;
  bool ok = WaitFor(
      [&] {
        json_error_t e;
        json_t* doc = json_load_file(box.StorageFile("config.json").c_str(), 0, &e);
        const char* n = json_string_value(json_object_get(doc, "network"));
        if (n != nullptr) text = n;
        json_decref(doc);
        return !text.empty();
      },
      ms);
  if (!ok) return false;
  network = ParseValue(text);
  if (out != nullptr) *out = network;
  return Present(network);
}

SessionTarget ControllerRig::Core(const char* channel) {
  SessionTarget t;
  t.device = device;
  t.function = ParseValue("STRING(Core)");
  if (channel != nullptr) t.channel = ParseValue(channel);
  t.network = network;
  return t;
}

SessionTarget ControllerRig::Home() {
  SessionTarget t = Core();
  t.network = device;
  return t;
}

bool ControllerRig::Encrypt(const SessionTarget& t) {
  std::string record;
  if (!client.PubKey(t, &record, 5000)) return false;
  int code = -100;
  return client.Encrypt(t, record, nullptr, &code, 8000) && code == 0;
}

std::string ReplyData(const ClientReply& r) {
  json_error_t e;
  json_t* doc = json_loads(r.json.c_str(), 0, &e);
  json_t* data = json_object_get(doc, "data");
  std::string out;
  if (data != nullptr) {
    char* s = json_dumps(data, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    if (s != nullptr) out = s;
    free(s);
  }
  json_decref(doc);
  return out;
}

}  // namespace tuvotest
