#include "ShellyRig.h"

#include "CryptoTestSupport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace tuvotest {

bool Ip(const std::string& args) {
  std::string cmd = "ip " + args + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

namespace {
// The namespace left by EnterOwnNetns: compared with when PID 1's cannot be read.
struct stat s_left;
bool s_leftKnown = false;
}  // namespace

bool EnterOwnNetns(std::string* why) {
  s_leftKnown = stat("/proc/self/ns/net", &s_left) == 0;
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  if (!Ip("link set lo up") || !Ip("link add eth0 type veth peer name eth0p") ||
      !Ip("link set eth0 address 02:54:56:4f:00:01") || !Ip("link set eth0 up") || !Ip("link set eth0p up") ||
      !Ip("addr add 192.0.2.2/24 dev eth0")) {
    *why = "ip set-up failed";
    return false;
  }
  return NetnsIsPrivate(why);
}

bool NetnsIsPrivate(std::string* why) {
  struct stat own, init;
  if (stat("/proc/self/ns/net", &own) != 0) {
    *why = "own namespace unknown";
    return false;
  }
  // Without the right to look at PID 1, the namespace this process left stands in for it.
  if (stat("/proc/1/ns/net", &init) != 0) {
    if (!s_leftKnown) {
      *why = "namespaces cannot be compared";
      return false;
    }
    init = s_left;
  }
  if (own.st_ino == init.st_ino && own.st_dev == init.st_dev) {
    *why = "not a namespace of its own";
    return false;
  }
  std::set<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) {
    *why = "no interface list";
    return false;
  }
  for (struct if_nameindex* i = list; i->if_index != 0; i++) names.insert(i->if_name);
  if_freenameindex(list);
  if (names != std::set<std::string>{"lo", "eth0", "eth0p"}) {
    *why = "interfaces other than lo, eth0, eth0p";
    return false;
  }
  return true;
}

bool ShellyEmulator::Start(const TempDir& dir, const std::string& units, bool mdns) {
  std::string why;
  if (!NetnsIsPrivate(&why)) return false;
  json_t* list = json_loads(units.c_str(), 0, nullptr);
  if (!json_is_array(list)) return false;
  size_t i;
  json_t* u;
  json_array_foreach(list, i, u) {
    const char* a = json_string_value(json_object_get(u, "address"));
    if (a == nullptr) return false;
    if (strncmp(a, "127.", 4) != 0) Ip(std::string("addr add ") + a + "/32 dev lo");
  }
  json_decref(list);
  control_ = FreeLoopbackPort(SOCK_STREAM);
  std::string config = "{\"control\":" + std::to_string(control_) + ",\"mdns\":" + (mdns ? "true" : "false") +
                       ",\"units\":" + units + "}";
  if (!WriteFile(dir.file("emulator.json"), config)) return false;
  std::string ready = dir.file("emulator.ready");
  if (!process_.Start({TUVO_TEST_PYTHON, std::string(TUVO_TESTS_DIR) + "/support/shelly_emulator.py",
                       dir.file("emulator.json"), ready},
                      dir.file("emulator.log")))
    return false;
  for (int k = 0; k < 500 && !FileExists(ready); k++) usleep(10000);
  return FileExists(ready) && WaitTcpListening(control_);
}

std::string ShellyEmulator::Control(const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(control_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
    std::string req = method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (write(fd, req.data(), req.size()) == (ssize_t)req.size()) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    }
  }
  close(fd);
  size_t cut = out.find("\r\n\r\n");
  return cut == std::string::npos ? "" : out.substr(cut + 4);
}

std::vector<ShellyRequestLog> ShellyEmulator::Log() {
  std::vector<ShellyRequestLog> out;
  json_t* list = json_loads(Control("GET", "/log", "").c_str(), 0, nullptr);
  size_t i;
  json_t* e;
  json_array_foreach(list, i, e) {
    out.push_back({json_string_value(json_object_get(e, "unit")), json_string_value(json_object_get(e, "path")),
                   json_string_value(json_object_get(e, "auth"))});
  }
  json_decref(list);
  return out;
}

std::vector<std::string> ShellyEmulator::Paths(const std::string& unit, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : Log())
    if (e.unit == unit && e.path.compare(0, prefix.size(), prefix) == 0) out.push_back(e.path);
  return out;
}

bool ShellyEmulator::Clear() { return Control("POST", "/clear", "{}") == "{}"; }

bool ShellyEmulator::Knob(const std::string& json) { return Control("POST", "/knob", json) == "{}"; }

}  // namespace tuvotest
