// Stand-in for the outside Modbus daemon, on Debian's libmodbus. Accepts the
// four command lines of the controller's daemon link (anything else: exit 2),
// listens on the socket path given last, takes one connection and speaks the
// link's frames on it (type, 16-bit big-endian payload length, payload).
//
// Master kinds poll each subscription at its interval and send a value frame
// per read, an error frame per failure (145 for a time-out, the device's
// ETIMEDOUT) and a status frame whenever a unit comes or goes. Slave kinds
// serve coils, discrete inputs, holding and input registers, take set-register
// frames and report each outside write as a registers-written frame.
//
// Environment:
//   MODBUS_STANDIN_LOG   file that gets "argv ..." and every frame ("rx ..." /
//                        "tx ...", hex); "pid N" and "pdeathsig N" at start.
//   MODBUS_STANDIN_MODE  comma list: exit (exit 3 at once), nosocket (never
//                        listen), close-after=N (close after N frames sent),
//                        split (every frame sent in two writes), join (the
//                        MODBUS_STANDIN_SEND frames in one write), oversize (a
//                        header announcing 5000 bytes, then bytes), flood (value
//                        frames without end, 64 per write, unlogged), ignore-term (and
//                        stay after the connection closed).
//   MODBUS_STANDIN_SEND  hex frames separated by ',' sent after the connection.
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The link kills its daemon, often while it is exiting: a leak check then
// would leave the checker's tracer process orphaned, a zombie child of the
// test that reaps orphans and counts zombies.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

FILE* g_log = nullptr;
int g_conn = -1;
int g_sent = 0;
int g_closeAfter = -1;
bool g_split = false;

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

void Log(const std::string& line) {
  if (g_log == nullptr) return;
  fprintf(g_log, "%s\n", line.c_str());
  fflush(g_log);
}

bool WriteAll(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(g_conn, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

void SendFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  if (g_conn < 0) return;
  std::vector<uint8_t> f = {type, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
  f.insert(f.end(), payload.begin(), payload.end());
  Log("tx " + Hex(f.data(), f.size()));
  if (g_split && f.size() > 2) {
    WriteAll(f.data(), 2);
    usleep(30000);
    WriteAll(f.data() + 2, f.size() - 2);
  } else {
    WriteAll(f.data(), f.size());
  }
  if (g_closeAfter >= 0 && ++g_sent >= g_closeAfter) {
    Log("closing after frames");
    close(g_conn);
    exit(0);
  }
}

void Put16(std::vector<uint8_t>& v, int x) {
  v.push_back((uint8_t)(x >> 8));
  v.push_back((uint8_t)x);
}

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back((uint8_t)(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

struct Sub {
  uint8_t unit, fc;
  uint16_t addr, count;
  uint32_t interval;
  uint64_t next;
};

struct State {
  bool slave = false, tcp = false;
  std::string port, host, sock;
  int baud = 9600, dataBits = 8, stopBits = 1, tcpPort = 0;
  char parity = 'N';
  int sizes[4] = {0, 0, 0, 0};
  modbus_t* ctx = nullptr;
  bool connected = false;
  std::vector<Sub> subs;
  int unitState[256];
  modbus_mapping_t* map = nullptr;
  int server = -1;  // slave TCP listener
  int client = -1;  // slave TCP client
};

State S;

// --- master ------------------------------------------------------------------

bool EnsureMaster() {
  if (S.ctx == nullptr) {
    S.ctx = S.tcp ? modbus_new_tcp(S.host.c_str(), S.tcpPort)
                  : modbus_new_rtu(S.port.c_str(), S.baud, S.parity, S.dataBits, S.stopBits);
    if (S.ctx == nullptr) return false;
    modbus_set_response_timeout(S.ctx, 0, 300000);
    modbus_set_error_recovery(S.ctx, (modbus_error_recovery_mode)(MODBUS_ERROR_RECOVERY_LINK |
                                                                  MODBUS_ERROR_RECOVERY_PROTOCOL));
  }
  if (!S.connected) S.connected = modbus_connect(S.ctx) == 0;
  return S.connected;
}

void UnitState(uint8_t unit, int up) {
  if (S.unitState[unit] == up) return;
  S.unitState[unit] = up;
  SendFrame(6, {unit, (uint8_t)(up ? 1 : 0)});
}

void SendError(uint8_t unit, uint8_t fc, uint16_t addr, int err) {
  int32_t code = err == ETIMEDOUT ? 145 : err;
  std::vector<uint8_t> p = {unit, fc};
  Put16(p, addr);
  p.push_back((uint8_t)(code >> 24));
  p.push_back((uint8_t)(code >> 16));
  p.push_back((uint8_t)(code >> 8));
  p.push_back((uint8_t)code);
  SendFrame(5, p);
  if (err == ETIMEDOUT) UnitState(unit, 0);
}

void Poll(Sub& s) {
  uint16_t regs[256];
  uint8_t bits[256];
  int n = s.count > 125 ? 125 : s.count;
  int rc = -1;
  errno = ECONNREFUSED;
  if (EnsureMaster()) {
    modbus_set_slave(S.ctx, s.unit);
    switch (s.fc) {
      case 1: rc = modbus_read_bits(S.ctx, s.addr, n, bits); break;
      case 2: rc = modbus_read_input_bits(S.ctx, s.addr, n, bits); break;
      case 4: rc = modbus_read_input_registers(S.ctx, s.addr, n, regs); break;
      default: rc = modbus_read_registers(S.ctx, s.addr, n, regs); break;
    }
  }
  if (rc < 0) {
    int e = errno;
    if (e != ETIMEDOUT && S.tcp) {  // a closed or refused connection: try again next time
      modbus_close(S.ctx);
      S.connected = false;
    }
    SendError(s.unit, s.fc, s.addr, e);
    return;
  }
  UnitState(s.unit, 1);
  std::vector<uint8_t> p = {s.unit, s.fc};
  Put16(p, s.addr);
  Put16(p, rc);
  for (int i = 0; i < rc; i++) Put16(p, s.fc <= 2 ? bits[i] : regs[i]);
  SendFrame(4, p);
}

void MasterFrame(uint8_t type, const std::vector<uint8_t>& p) {
  if (type == 1 && p.size() >= 10) {
    Sub s{p[0], p[1], (uint16_t)(p[2] << 8 | p[3]), (uint16_t)(p[4] << 8 | p[5]),
          (uint32_t)p[6] << 24 | (uint32_t)p[7] << 16 | (uint32_t)p[8] << 8 | p[9], NowMs()};
    S.subs.push_back(s);
  } else if (type == 2 && p.size() >= 6) {
    for (size_t i = 0; i < S.subs.size(); i++) {
      Sub& s = S.subs[i];
      if (s.unit == p[0] && s.fc == p[1] && s.addr == (p[2] << 8 | p[3]) && s.count == (p[4] << 8 | p[5])) {
        S.subs.erase(S.subs.begin() + (long)i);
        break;
      }
    }
  } else if (type == 3 && p.size() >= 8) {
    uint8_t unit = p[0], fc = p[1];
    uint16_t addr = (uint16_t)(p[2] << 8 | p[3]);
    uint16_t value = (uint16_t)(p[6] << 8 | p[7]);
    int rc = -1;
    errno = ECONNREFUSED;
    if (EnsureMaster()) {
      modbus_set_slave(S.ctx, unit);
      rc = fc == 5 ? modbus_write_bit(S.ctx, addr, value != 0) : modbus_write_register(S.ctx, addr, value);
    }
    if (rc < 0) SendError(unit, fc, addr, errno);
  }
}

// --- slave -------------------------------------------------------------------

void SlaveFrame(uint8_t type, const std::vector<uint8_t>& p) {
  if (type != 7 || p.size() < 5) return;
  int table = p[0];
  int addr = p[1] << 8 | p[2];
  int count = p[3] << 8 | p[4];
  for (int i = 0; i < count && 5 + 2 * i + 1 < (int)p.size(); i++) {
    int a = addr + i;
    uint16_t v = (uint16_t)(p[5 + 2 * i] << 8 | p[6 + 2 * i]);
    if (table == 1 && a < S.map->nb_bits) S.map->tab_bits[a] = v != 0;
    if (table == 2 && a < S.map->nb_input_bits) S.map->tab_input_bits[a] = v != 0;
    if (table == 3 && a < S.map->nb_registers) S.map->tab_registers[a] = v;
    if (table == 4 && a < S.map->nb_input_registers) S.map->tab_input_registers[a] = v;
  }
}

void ServeRequest() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  int rc = modbus_receive(S.ctx, query);
  if (rc == 0) return;
  if (rc < 0) {
    if (S.tcp) {
      close(S.client);
      S.client = -1;
      SendFrame(6, {0, 0});
    }
    return;
  }
  if (!S.tcp) UnitState(0, 1);
  modbus_reply(S.ctx, query, rc, S.map);
  int h = modbus_get_header_length(S.ctx);
  int fc = query[h];
  int addr = query[h + 1] << 8 | query[h + 2];
  int count = fc == 15 || fc == 16 ? (query[h + 3] << 8 | query[h + 4]) : 1;
  int table = fc == 5 || fc == 15 ? 1 : fc == 6 || fc == 16 ? 3 : 0;
  if (table == 0) return;
  std::vector<uint8_t> p = {(uint8_t)table};
  Put16(p, addr);
  Put16(p, count);
  for (int i = 0; i < count; i++) {
    int a = addr + i;
    if (table == 1) Put16(p, a < S.map->nb_bits ? S.map->tab_bits[a] : 0);
    else Put16(p, a < S.map->nb_registers ? S.map->tab_registers[a] : 0);
  }
  SendFrame(8, p);
}

bool ParseArgs(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return false;
  if (a[0] == "--master" || a[0] == "--slave") S.slave = a[0] == "--slave";
  else return false;
  size_t want = S.slave ? (a.size() > 1 && a[1] == "--tcp" ? 9 : 11) : (a.size() > 1 && a[1] == "--tcp" ? 5 : 7);
  if (a.size() != want) return false;
  size_t i = 1;
  if (a[1] == "--tcp") {
    S.tcp = true;
    S.host = a[2];
    S.tcpPort = atoi(a[3].c_str());
    i = 4;
  } else {
    S.port = a[1];
    S.baud = atoi(a[2].c_str());
    if (a[3].size() != 1) return false;
    S.parity = a[3][0];
    S.dataBits = atoi(a[4].c_str());
    S.stopBits = atoi(a[5].c_str());
    i = 6;
  }
  if (S.slave)
    for (int k = 0; k < 4; k++) S.sizes[k] = atoi(a[i++].c_str());
  S.sock = a[i];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* logPath = getenv("MODBUS_STANDIN_LOG");
  if (logPath != nullptr && logPath[0] != '\0') g_log = fopen(logPath, "a");
  std::string line = "argv";
  for (int i = 0; i < argc; i++) line += std::string(" ") + argv[i];
  Log(line);
  Log("pid " + std::to_string(getpid()));
  int deathSignal = 0;
  prctl(PR_GET_PDEATHSIG, &deathSignal);
  Log("pdeathsig " + std::to_string(deathSignal));
  std::string mode = getenv("MODBUS_STANDIN_MODE") != nullptr ? getenv("MODBUS_STANDIN_MODE") : "";
  auto has = [&](const char* m) { return ("," + mode + ",").find(std::string(",") + m + ",") != std::string::npos; };
  if (!ParseArgs(argc, argv)) {
    Log("bad command line");
    return 2;
  }
  if (has("exit")) return 3;
  if (has("ignore-term")) signal(SIGTERM, SIG_IGN);
  g_split = has("split");
  size_t ca = mode.find("close-after=");
  if (ca != std::string::npos) g_closeAfter = atoi(mode.c_str() + ca + 12);
  if (has("nosocket")) {
    for (;;) pause();
  }
  for (int& u : S.unitState) u = -1;

  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", S.sock.c_str());
  unlink(S.sock.c_str());
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0) {
    Log(std::string("listen failed: ") + strerror(errno));
    return 4;
  }
  g_conn = accept(listener, nullptr, nullptr);
  close(listener);
  if (g_conn < 0) return 5;
  Log("connected");

  if (S.slave) {
    S.map = modbus_mapping_new(S.sizes[0], S.sizes[1], S.sizes[2], S.sizes[3]);
    if (S.tcp) {
      S.ctx = modbus_new_tcp(S.host.c_str(), S.tcpPort);
      S.server = S.ctx != nullptr ? modbus_tcp_listen(S.ctx, 1) : -1;
      if (S.server < 0) Log(std::string("modbus listen failed: ") + modbus_strerror(errno));
    } else {
      S.ctx = modbus_new_rtu(S.port.c_str(), S.baud, S.parity, S.dataBits, S.stopBits);
      if (S.ctx != nullptr) modbus_set_slave(S.ctx, 1);
      if (S.ctx == nullptr || modbus_connect(S.ctx) != 0) Log(std::string("rtu open failed: ") + modbus_strerror(errno));
    }
  }

  const char* sendList = getenv("MODBUS_STANDIN_SEND");
  if (sendList != nullptr && sendList[0] != '\0') {
    std::vector<std::vector<uint8_t>> frames;
    std::string all = sendList;
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string part = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!part.empty()) frames.push_back(FromHex(part));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (has("join")) {
      std::vector<uint8_t> joined;
      for (auto& f : frames) {
        Log("tx " + Hex(f.data(), f.size()));
        joined.insert(joined.end(), f.begin(), f.end());
      }
      WriteAll(joined.data(), joined.size());
    } else {
      for (auto& f : frames) {
        if (f.size() < 3) continue;
        SendFrame(f[0], std::vector<uint8_t>(f.begin() + 3, f.end()));
      }
    }
  }
  if (has("flood")) {
    const uint8_t frame[13] = {4, 0, 10, 1, 3, 0, 100, 0, 2, 0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 64; i++) chunk.insert(chunk.end(), frame, frame + sizeof frame);
    while (WriteAll(chunk.data(), chunk.size())) {
    }
    return 0;
  }
  if (has("oversize")) {
    std::vector<uint8_t> big(5003, 0x04);
    big[1] = 0x13;
    big[2] = 0x88;  // announces 5000
    Log("tx oversize");
    WriteAll(big.data(), big.size());
  }

  std::vector<uint8_t> in;
  for (;;) {
    uint64_t now = NowMs();
    int timeout = 200;
    for (auto& s : S.subs) {
      int64_t wait = (int64_t)s.next - (int64_t)now;
      if (wait < timeout) timeout = wait < 0 ? 0 : (int)wait;
    }
    struct pollfd p[2];
    int n = 0;
    p[n++] = {g_conn, POLLIN, 0};
    int mfd = -1;
    if (S.slave) mfd = S.tcp ? (S.client >= 0 ? S.client : S.server) : (S.ctx != nullptr ? modbus_get_socket(S.ctx) : -1);
    if (mfd >= 0) p[n++] = {mfd, POLLIN, 0};
    int r = poll(p, (nfds_t)n, timeout);
    if (r < 0 && errno != EINTR) return 6;
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buf[4096];
      ssize_t got = recv(g_conn, buf, sizeof buf, 0);
      if (got <= 0) {
        Log("controller closed");
        if (has("ignore-term"))  // a daemon that hangs on: only SIGKILL ends it
          for (;;) pause();
        return 0;
      }
      in.insert(in.end(), buf, buf + got);
      while (in.size() >= 3) {
        size_t len = (size_t)(in[1] << 8 | in[2]);
        if (in.size() < 3 + len) break;
        Log("rx " + Hex(in.data(), 3 + len));
        std::vector<uint8_t> payload(in.begin() + 3, in.begin() + 3 + (long)len);
        uint8_t type = in[0];
        in.erase(in.begin(), in.begin() + 3 + (long)len);
        if (S.slave)
          SlaveFrame(type, payload);
        else
          MasterFrame(type, payload);
      }
    }
    if (n > 1 && r > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (S.tcp && S.client < 0) {
        S.client = modbus_tcp_accept(S.ctx, &S.server);
        if (S.client >= 0) SendFrame(6, {0, 1});
      } else {
        ServeRequest();
      }
    }
    now = NowMs();
    for (size_t i = 0; i < S.subs.size(); i++) {
      if (S.subs[i].next > now) continue;
      S.subs[i].next = now + (S.subs[i].interval > 0 ? S.subs[i].interval : 1000);
      Sub copy = S.subs[i];
      Poll(copy);
    }
  }
}
