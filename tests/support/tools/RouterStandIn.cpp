// The cloud router stand-in as a program, for a controller run by hand (the
// README's run command starts it on port 8080 when it is built):
//
//   RouterStandIn [--port N] [--quiet] [--ask changed|always|never]
//                 [--utc-interval MS] [--no-utc] [--withhold] [--control]
//                 [--auth MASTERFILE]
//
// --auth puts the auth-server stand-in behind the router and writes its master
// public-key record (made at start) to MASTERFILE, where a test build of the
// controller reads it ("/etc/tuvo/master.public" in its sandbox).
//
// It listens on 127.0.0.1 only. --control reads commands from standard input,
// one per line: "withhold on|off", "silent on|off", "close", "corrupt",
// "corrupt-header", "utc" (send the time now), "ask changed|always|never",
// "status", "quit". Without it standard input is left alone.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/AuthServerStandIn.h"
#include "cloud/RouterStandIn.h"

using tuvotest::RouterStandIn;

static volatile sig_atomic_t s_Stop = 0;
static void OnSignal(int) { s_Stop = 1; }

static int Usage() {
  fprintf(stderr,
          "usage: RouterStandIn [--port N] [--quiet] [--ask changed|always|never] [--utc-interval MS] [--no-utc]\n"
          "                     [--withhold] [--control] [--auth MASTERFILE]\n");
  return 2;
}

static bool AskMode(const std::string& text, RouterStandIn::AskData* out) {
  if (text == "changed") *out = RouterStandIn::kAskWhenChanged;
  else if (text == "always") *out = RouterStandIn::kAskAlways;
  else if (text == "never") *out = RouterStandIn::kAskNever;
  else return false;
  return true;
}

static void Command(RouterStandIn& router, const std::string& line) {
  RouterStandIn::AskData mode;
  if (line == "withhold on" || line == "withhold off") router.WithholdHeartbeatReplies(line == "withhold on");
  else if (line == "silent on" || line == "silent off") router.SetSilent(line == "silent on");
  else if (line == "close") router.CloseConnections();
  else if (line == "corrupt") router.CorruptNextFrame(false);
  else if (line == "corrupt-header") router.CorruptNextFrame(true);
  else if (line == "utc") router.SendUtc((uint64_t)time(nullptr) * 1000ull);
  else if (line.rfind("ask ", 0) == 0 && AskMode(line.substr(4), &mode)) router.SetAskData(mode);
  else if (line == "status") {
    printf("connections %zu, accepted %u, heartbeats %zu, central data %zu, forwarded %u, unroutable %u, "
           "frame errors %u\n",
           router.Connections(), router.accepted(), router.heartbeats().size(), router.centralData().size(),
           router.forwarded(), router.unroutable(), router.frameErrors());
    for (const std::string& id : router.KnownIds()) printf("  %s\n", id.c_str());
  } else if (line == "quit") s_Stop = 1;
  else if (!line.empty()) printf("unknown command: %s\n", line.c_str());
  fflush(stdout);
}

int main(int argc, char** argv) {
  uint16_t port = 8080;
  bool quiet = false, control = false, withhold = false, utc = true;
  uint64_t utcInterval = 60000;
  RouterStandIn::AskData ask = RouterStandIn::kAskWhenChanged;
  std::string authMaster;  // --auth FILE: the auth server behind it, its master record written to FILE
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = (uint16_t)atoi(argv[++i]);
    else if (a == "--quiet") quiet = true;
    else if (a == "--auth" && i + 1 < argc) authMaster = argv[++i];
    else if (a == "--control") control = true;
    else if (a == "--withhold") withhold = true;
    else if (a == "--no-utc") utc = false;
    else if (a == "--utc-interval" && i + 1 < argc) utcInterval = strtoull(argv[++i], nullptr, 10);
    else if (a == "--ask" && i + 1 < argc) {
      if (!AskMode(argv[++i], &ask)) return Usage();
    } else return Usage();
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  RouterStandIn router;
  router.SetVerbose(!quiet);
  router.SetAskData(ask);
  router.WithholdHeartbeatReplies(withhold);
  router.SetUtc(utc, 2, utc ? utcInterval : 0);
  if (!router.Listen(port)) {
    fprintf(stderr, "RouterStandIn: cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  std::unique_ptr<tuvotest::AuthServerStandIn> auth;
  if (!authMaster.empty()) {
    auth.reset(new tuvotest::AuthServerStandIn(router));
    FILE* f = fopen(authMaster.c_str(), "wb");
    if (f == nullptr || fwrite(auth->MasterRecord().data(), 1, auth->MasterRecord().size(), f) !=
                            auth->MasterRecord().size()) {
      fprintf(stderr, "RouterStandIn: cannot write the master record to %s\n", authMaster.c_str());
      return 1;
    }
    fclose(f);
  }
  printf("RouterStandIn listening on 127.0.0.1:%u\n", router.port());
  fflush(stdout);
  std::string line;
  while (!s_Stop) {
    router.Poll(20);
    if (auth) auth->Poll();
    if (!control) continue;
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 0) == 1) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        control = false;
        continue;
      }
      for (ssize_t k = 0; k < n; k++) {
        if (buf[k] == '\n') {
          Command(router, line);
          line.clear();
        } else if (buf[k] != '\r') line.push_back(buf[k]);
      }
    }
  }
  return 0;
}
