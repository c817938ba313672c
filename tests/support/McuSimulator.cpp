#include "McuSimulator.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tuvotest {

std::string U16(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }

std::string U64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; i--) s += (char)(v >> (8 * i));
  return s;
}

static std::string U32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; i--) s += (char)(v >> (8 * i));
  return s;
}

static uint64_t ReadU64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < s.size(); i++) v = (v << 8) | (uint8_t)s[at + i];
  return v;
}

static uint64_t WallMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

std::string BoardRecord(uint64_t saveTime, uint16_t count, int32_t fwTarget, const std::string& release) {
  std::string r = "\x04" + U64(saveTime) + U16(count) + U32((uint32_t)fwTarget);
  std::string rel = release.substr(0, 17);
  rel.resize(17, '\0');
  return r + rel;
}

std::string IoRecord(uint64_t saveTime, uint8_t type, uint8_t id, uint8_t direction, bool enabled,
                     const std::string& name, uint32_t logInterval, const std::string& settings) {
  std::string r = "\x03" + U64(saveTime);
  r += (char)type;
  r += (char)id;
  r += (char)direction;
  r += (char)(enabled ? 3 : 1);
  r += name;
  r += '\0';
  return r + U32(logInterval) + settings;
}

McuSimulator::McuSimulator(int fd, MsClock clock)
    : fd_(fd), clock_(std::move(clock)), ownId_(ParseValue("UUID(6d3c0e1a-5b2f-4c7d-9e8a-1f2b3c4d5e6f)")),
      peer_(ownId_, [this](const WireMessage& m) { Write(BuildFrame(EncodePacket(m))); }) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  peer_.SetClock(clock_);
  peer_.SetHandler([this](const WireMessage& m) { return Handle(m); });
}

void McuSimulator::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += (size_t)n;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
  bytesOut += bytes.size();
}

void McuSimulator::Poll() {
  uint64_t now = clock_();
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    bytesIn += (uint64_t)n;
    reader_.Feed(buf, (size_t)n);
  }
  FrameReader::Frame f;
  while (reader_.Next(&f)) {
    if (f.kind != kFrameData) continue;
    WireMessage m;
    if (DecodePacket(f.body, &m) != 0) continue;
    heard.push_back({now, m});
    // A silent board hears nothing: it is rebooting.
    if (running) peer_.Receive(m);
  }
  if (!running && restartAt_ != 0 && now >= restartAt_) Restart();
  for (size_t i = 0; i < answers_.size();) {
    if (now >= answers_[i].first) {
      std::string method = answers_[i].second;
      answers_.erase(answers_.begin() + (long)i);
      SendBootloader(method, "");
    } else {
      i++;
    }
  }
  if (btlHeartbeats && now >= nextBtlHeartbeat_) {
    nextBtlHeartbeat_ = now + 1000;
    SendBootloaderHeartbeat();
  }
  if (running && heartbeats && now >= nextHeartbeat_) {
    nextHeartbeat_ = now + 1000;
    SendHeartbeat();
  }
  peer_.Poll();
}

void McuSimulator::Restart() {
  restartAt_ = 0;
  running = true;
  restarts++;
  uint64_t stamp = WallMs();
  saveTime = stamp;
  count = defaultCount;
  fwTarget = -1;
  release = "stable";
  records.clear();
  for (auto& [index, record] : defaultRecords) {
    std::string r = record;
    r.replace(1, 8, U64(stamp));
    records[index] = r;
  }
  nextHeartbeat_ = 0;
}

void McuSimulator::SendHeartbeat() {
  WireMessage m;
  m.type = kTypeUnAck;
  m.SetMethod("Heartbeat");
  peer_.Send(m, 1000);
}

void McuSimulator::SendValue(uint16_t index, const ComValue& v) {
  WireMessage m;
  m.type = kTypeUnAck;
  m.body = U16(index);
  PutValue(m.body, v);
  peer_.Send(m, 1000);
}

void McuSimulator::SendRaw(const WireMessage& m) { peer_.Send(m, 1000); }

void McuSimulator::SendUtc(uint64_t ms) {
  // A time message carries neither network, source nor destination.
  WireMessage m;
  m.type = kTypeService;
  m.SetMethod("UTC");
  m.body = std::string("\x02") + U64(ms);
  m.sequence = ParseValue("UI64(0)");
  m.id = ParseValue("UI16(1)");
  Write(BuildFrame(EncodePacket(m)));
}

void McuSimulator::SendFirmware(const std::string& body) {
  WireMessage m;
  m.type = kTypeUnAck;
  m.SetMethod("Firmware");
  m.body = body;
  peer_.Send(m, 1000);
}

static void RequestWith(VoviPeer& peer, const std::string& method, const std::string& body,
                        std::function<void(int, std::string)> done) {
  WireMessage m;
  m.type = kTypeRequest;
  m.SetMethod(method);
  m.body = body;
  peer.Send(m, 2000, [done](int event, const WireMessage* reply) {
    if (!done) return;
    if (event != VoviPeer::kReply || reply == nullptr || reply->body.empty()) {
      done(-1000, "");
      return;
    }
    done((int8_t)reply->body[0], reply->body.substr(1));
  });
}

void McuSimulator::RequestPeripheral(uint16_t index, const std::string& record,
                                     std::function<void(int, std::string)> done) {
  RequestWith(peer_, "Peripheral", U16(index) + record, std::move(done));
}

void McuSimulator::RequestDevice(const std::string& record, std::function<void(int, std::string)> done) {
  RequestWith(peer_, "Device", record, std::move(done));
}

void McuSimulator::SendBootloader(const std::string& method, const std::string& body) {
  WireMessage m;
  m.type = kTypeUnAck;
  m.highSpeed = true;
  m.function = ParseValue("STRING(QRV-BTL)");
  m.channel = ParseValue("STRING(BTL)");
  m.SetMethod(method);
  m.body = body;
  peer_.Send(m, 1000);
}

void McuSimulator::SendBootloaderHeartbeat() {
  std::string b;
  b += (char)1;
  b += (char)btlMode;
  b += (char)modelID;
  b += modelName.substr(0, 32) + '\0';
  b += (char)hwVersion;
  b += (char)(hwBeta ? 1 : 0);
  b += U32(fwVersion);
  if (btlMode == 2) b += U32((uint32_t)fwTarget) + release.substr(0, 16) + '\0';
  SendBootloader("Heartbeat", b);
}

void McuSimulator::HandleBootloader(const WireMessage& m) {
  std::string method = m.MethodText();
  std::string answer;
  if (method == "Erase") {
    erases++;
    btlMode = 1;
    programmed.clear();
    lastProgress_.clear();
    answer = "Erased";
  } else if (method == "Program") {
    programBodies.push_back(m.body);
    // A resend of the chunk just programmed (same progress) is not written twice.
    if (m.body.size() >= 5 && m.body.substr(0, 4) != lastProgress_) {
      size_t n = (uint8_t)m.body[4];
      programmed += m.body.substr(5, n);
      lastProgress_ = m.body.substr(0, 4);
    }
    answer = "Programmed";
  } else if (method == "Verify") {
    verifyBodies.push_back(m.body);
    answer = "Verified";
  } else if (method == "Reboot") {
    reboots++;
    if (!programmed.empty()) {
      btlMode = 2;
      fwVersion = rebootVersion;
    }
    return;
  } else {
    return;
  }
  if (drop[answer] > 0) {
    drop[answer]--;
    return;
  }
  answers_.emplace_back(clock_() + answerDelayMs, answer);
}

bool McuSimulator::Handle(const WireMessage& m) {
  std::string method = m.MethodText();
  if ((m.function.type == ComValue_Type_STRING && strcmp(m.function.payload.text, "QRV-BTL") == 0) ||
      method == "Reboot") {
    HandleBootloader(m);
    return true;
  }
  if (m.type != kTypeRequest) return true;
  if (method == "Device") {
    if (!answerDevice || m.body.size() < 32) return true;
    uint64_t theirs = ReadU64(m.body, 1);
    uint16_t theirCount = (uint16_t)(((uint8_t)m.body[9] << 8) | (uint8_t)m.body[10]);
    int code;
    if (deviceCode != -100) {
      code = deviceCode;
    } else if (theirCount != count) {
      code = 3;
    } else if (theirs > saveTime) {
      saveTime = theirs;
      fwTarget = (int32_t)(((uint32_t)(uint8_t)m.body[11] << 24) | ((uint32_t)(uint8_t)m.body[12] << 16) |
                           ((uint32_t)(uint8_t)m.body[13] << 8) | (uint8_t)m.body[14]);
      release = std::string(m.body.data() + 15, strnlen(m.body.data() + 15, 17));
      code = 0;
    } else {
      code = theirs == saveTime ? 1 : 2;
    }
    std::string body(1, (char)(int8_t)code);
    if (code == 2 || code == 3) body += BoardRecord(saveTime, count, fwTarget, release);
    if (code == -101) body.clear();
    peer_.Answer(m, kTypeResponse, body);
  } else if (method == "Peripheral") {
    if (!answerPeripheral || m.body.size() < 11) return true;
    uint16_t index = (uint16_t)(((uint8_t)m.body[0] << 8) | (uint8_t)m.body[1]);
    std::string record = m.body.substr(2);
    auto it = records.find(index);
    uint64_t theirs = ReadU64(record, 1);
    uint64_t mine = it != records.end() ? ReadU64(it->second, 1) : 0;
    int code;
    if (peripheralCode != -100) {
      code = peripheralCode;
      if (code == 2 && it == records.end()) code = 1;
    } else if (it == records.end() || theirs > mine) {
      records[index] = record;
      code = 0;
    } else {
      code = theirs == mine ? 1 : 2;
    }
    std::string body(1, (char)(int8_t)code);
    if (code == 2) body += it->second;
    if (code == -101) body.clear();
    peer_.Answer(m, kTypeResponse, body);
  } else if (method == "EraseEEPROM") {
    if (!answerErase) return true;
    peer_.Answer(m, kTypeResponse, std::string(1, '\0'));
    running = false;
    restartAt_ = clock_() + eraseSilenceMs;
  }
  return true;
}

std::vector<McuSimulator::Heard> McuSimulator::Of(const std::string& method) const {
  std::vector<Heard> out;
  for (const auto& h : heard)
    if (h.m.MethodText() == method && h.m.type != kTypeConfirmResponse && h.m.type != kTypeResponse) out.push_back(h);
  return out;
}

std::vector<uint64_t> McuSimulator::TimesOf(const std::string& method) const {
  std::vector<uint64_t> out;
  for (const auto& h : Of(method)) out.push_back(h.time);
  return out;
}

std::vector<McuSimulator::Heard> McuSimulator::Values() const {
  std::vector<Heard> out;
  for (const auto& h : heard)
    if (!Present(h.m.method) && h.m.type == kTypeUnAck) out.push_back(h);
  return out;
}

}  // namespace tuvotest
