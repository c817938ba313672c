#include "HardwareImageRig.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "NetTestSupport.h"

namespace tuvotest {

StorageRoot::StorageRoot() {
  ok_ = getcwd(old_, sizeof old_) != nullptr && chdir(dir_.path().c_str()) == 0;
}

StorageRoot::~StorageRoot() {
  if (ok_ && chdir(old_) != 0) {
    // Nothing sensible is left to do when the old folder went away.
  }
}

HardwareImageRig::HardwareImageRig() {}

HardwareImageRig::~HardwareImageRig() { Close(); }

bool HardwareImageRig::Open(uint32_t size) {
  Close();
  if (!root_.ok()) return false;
  if (FileEEPROM_Initialize(&ee, "hardware.dat") < 0) return false;
  HardwareMemory_Initialize(&memory, &ee, size, _FileEEPROM_Read, _FileEEPROM_Write);
  open_ = true;
  return true;
}

void HardwareImageRig::Close() {
  if (!open_) return;
  HardwareMemory_Dispose(&memory);
  FileEEPROM_Dispose(&ee);
  open_ = false;
}

std::string HardwareImageRig::Image() const {
  std::string bytes;
  return ReadFile(Path(), &bytes) ? bytes : std::string();
}

std::string HardwareImageRig::Block(uint32_t block) const {
  std::string image = Image();
  size_t at = (size_t)block * HARDWAREMEMORY_BLOCK_SIZE;
  return at < image.size() ? image.substr(at, HARDWAREMEMORY_BLOCK_SIZE) : std::string();
}

bool HardwareImageRig::PutBlock(uint32_t block, const std::string& bytes) {
  std::string image = Image();
  size_t at = (size_t)block * HARDWAREMEMORY_BLOCK_SIZE;
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), '\0');
  image.replace(at, bytes.size(), bytes);
  return PutImage(image);
}

bool HardwareImageRig::PutImage(const std::string& bytes) { return WriteFile(Path(), bytes); }

std::vector<std::string> PythonBlockCrcs(const std::vector<std::string>& heads) {
  static const char* kScript = R"PY(
import sys
T = []
for i in range(256):
    r = i
    for _ in range(8):
        r = (r >> 1) ^ 0x8408 if r & 1 else r >> 1
    T.append(r)
def crc16(init, data):
    reg = init
    for b in data:
        reg = (reg >> 8) ^ T[(reg ^ b) & 0xFF]
    return (~reg) & init & 0xFFFF
for line in sys.stdin:
    print('%04x' % crc16(1337, bytes.fromhex(line.strip())))
)PY";
  std::vector<std::string> queries;
  for (const auto& h : heads) queries.push_back(ToHex(h));
  std::vector<std::string> answers = AskPythonLines(kScript, queries);
  std::vector<std::string> crcs;
  for (const auto& a : answers) crcs.push_back(HexBytes(a));
  return crcs;
}

static std::string Head(uint8_t flags, const std::string& payload, uint16_t magic) {
  std::string head;
  head.push_back((char)(magic >> 8));
  head.push_back((char)(magic & 0xFF));
  head.push_back((char)flags);
  std::string p = payload.substr(0, HARDWAREMEMORY_PAYLOAD_SIZE);
  p.resize(HARDWAREMEMORY_PAYLOAD_SIZE, '\0');
  return head + p;
}

std::vector<std::string> SealedBlocks(const std::vector<std::pair<uint8_t, std::string>>& blocks) {
  std::vector<std::string> heads;
  for (const auto& b : blocks) heads.push_back(Head(b.first, b.second, 0x5443));
  std::vector<std::string> crcs = PythonBlockCrcs(heads);
  std::vector<std::string> out;
  for (size_t i = 0; i < heads.size(); i++) out.push_back(heads[i] + (i < crcs.size() ? crcs[i] : std::string("??")));
  return out;
}

std::string SealedBlock(uint8_t flags, const std::string& payload, uint16_t magic) {
  std::string head = Head(flags, payload, magic);
  std::vector<std::string> crcs = PythonBlockCrcs({head});
  return head + (crcs.empty() ? std::string("??") : crcs[0]);
}

std::string TableEntryBytes(uint8_t type, uint16_t parent, uint16_t first, const std::string& name, uint32_t size) {
  std::string e;
  e.push_back((char)type);
  e.push_back((char)(parent >> 8));
  e.push_back((char)(parent & 0xFF));
  e.push_back((char)(first >> 8));
  e.push_back((char)(first & 0xFF));
  std::string n = name.substr(0, 8);
  n.resize(8, '\0');
  e += n;
  for (int shift = 24; shift >= 0; shift -= 8) e.push_back((char)((size >> shift) & 0xFF));
  return e;
}

std::string DataPayload(uint16_t next, const std::string& data, uint8_t type) {
  std::string p;
  p.push_back((char)type);
  p.push_back((char)(next >> 8));
  p.push_back((char)(next & 0xFF));
  std::string d = data.substr(0, 56);
  d.resize(56, '\0');
  return p + d;
}

}  // namespace tuvotest
