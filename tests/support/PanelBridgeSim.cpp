#include "PanelBridgeSim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>

namespace tuvotest {

PanelBridgeSim::PanelBridgeSim(int fd, std::function<uint64_t()> clock) : fd_(fd), clock_(std::move(clock)) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool PanelBridgeSim::LineOpen() const {
  // A pty master hangs up while no one holds the slave open.
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return !(p.revents & POLLHUP);
}

void PanelBridgeSim::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd_, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (n <= 0) return;
    done += (size_t)n;
  }
  bytesOut += bytes.size();
}

void PanelBridgeSim::SendHello() {
  hellos++;
  Write("-");
}

void PanelBridgeSim::SendBytes(const std::string& bytes) { Write(bytes); }

void PanelBridgeSim::Command(uint8_t c) {
  commands.push_back(c);
  if (argFor_ != 0) {  // the argument of a two-byte command
    argFor_ = 0;
    return;
  }
  if (c >= 0xB0 && c <= 0xB7) {
    page = (uint8_t)(c - 0xB0);
  } else if (c <= 0x0F) {
    column = (uint8_t)((column & 0xF0) | c);
  } else if (c >= 0x10 && c <= 0x1F) {
    column = (uint8_t)((column & 0x0F) | ((c & 0x0F) << 4));
  } else if (c == 0xAE) {
    displayOn = false;
  } else if (c == 0xAF) {
    displayOn = true;
  } else if (c == 0x81 || c == 0xA8 || c == 0xAD || c == 0xD3 || c == 0xD5 || c == 0xD9 || c == 0xDA ||
             c == 0xDB || c == 0x8D || c == 0x20) {
    argFor_ = c;
  }
}

void PanelBridgeSim::HandleByte(uint8_t c) {
  pending_.push_back((char)c);
  for (;;) {
    if (pending_.empty()) return;
    uint8_t k = (uint8_t)pending_[0];
    Frame f{k, 0, "", clock_()};
    if (k == 0x1F) {
      keepalives++;
      frames.push_back(f);
      pending_.erase(0, 1);
      continue;
    }
    if (k == 0xFF) {
      if (pending_.size() < 2) return;
      size_t n = (uint8_t)pending_[1];
      if (pending_.size() < n + 4) return;
      f.address = (uint8_t)pending_[2];
      f.data = pending_.substr(3, n);
      bool framed = (uint8_t)pending_[3 + n] == 0x1F;
      pending_.erase(0, n + 4);
      frames.push_back(f);
      if (!framed) continue;
      if (f.address == 0x78 && displayPlugged && n >= 1) {
        uint8_t control = (uint8_t)f.data[0];
        if (control == 0x80 && n >= 2) {
          Command((uint8_t)f.data[1]);
        } else if (control == 0x40) {
          dataFrames++;
          for (size_t i = 1; i < n; i++) {
            if (page < 8 && column < 132) ram[page][column] = (uint8_t)f.data[i];
            column++;
          }
        }
      }
      if (answerWrites) Write(displayPlugged && f.address == 0x78 ? "/" : ".");
      continue;
    }
    if (k == 0xFE || k == 0xFD) {
      size_t len = k == 0xFE ? 3 : 4;
      if (pending_.size() < len) return;
      f.address = (uint8_t)pending_[1];
      f.data = pending_.substr(2, len - 2);
      pending_.erase(0, len);
      frames.push_back(f);
      if (readReply) {
        std::string r = readReply(f);
        if (!r.empty()) Write("," + r);
      }
      continue;
    }
    pending_.erase(0, 1);  // noise
  }
}

void PanelBridgeSim::Poll() {
  bool open = LineOpen();
  if (open && !sawOpen_) {
    sawOpen_ = true;
    openSeenAt_ = clock_();
  }
  if (!open) {
    sawOpen_ = false;
    helloSent_ = false;
  }
  if (open && autoHello && !helloSent_ && clock_() >= openSeenAt_ + helloDelayMs) {
    helloSent_ = true;
    SendHello();
  }
  for (;;) {
    char buf[512];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytesIn += (uint64_t)n;
    raw.append(buf, (size_t)n);
    for (ssize_t i = 0; i < n; i++) HandleByte((uint8_t)buf[i]);
  }
}

std::string PanelBridgeSim::Screen() const {
  std::string s(1024, '\0');
  for (int p = 0; p < 8; p++) {
    for (int x = 0; x < 128; x++) s[(size_t)(p * 128 + x)] = (char)ram[p][x + 2];
  }
  return s;
}

bool PanelBridgeSim::Pixel(int x, int y) const {
  if (x < 0 || x >= 128 || y < 0 || y >= 64) return false;
  return (ram[y / 8][x + 2] >> (y & 7)) & 1;
}

int PanelBridgeSim::LitPixels() const {
  int n = 0;
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 128; x++) n += Pixel(x, y);
  }
  return n;
}

bool PanelBridgeSim::LitOnlyWithin(int x0, int y0, int x1, int y1) const {
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 128; x++) {
      if (Pixel(x, y) && (x < x0 || x > x1 || y < y0 || y > y1)) return false;
    }
  }
  return true;
}

bool PanelBridgeSim::WritePng(const std::string& path) const { return WriteScreenPng(Screen(), path); }

namespace {
void Be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
void Chunk(std::string& out, const char* type, const std::string& data) {
  Be32(out, (uint32_t)data.size());
  std::string body = std::string(type, 4) + data;
  out += body;
  Be32(out, (uint32_t)crc32(0, (const Bytef*)body.data(), (uInt)body.size()));
}
}  // namespace

bool WriteScreenPng(const std::string& screen, const std::string& path) {
  if (screen.size() != 1024) return false;
  // Rows of 16 bytes, most significant bit leftmost, 1 = white (lit).
  std::string raw;
  for (int y = 0; y < 64; y++) {
    raw.push_back(0);  // filter: none
    for (int bx = 0; bx < 16; bx++) {
      uint8_t b = 0;
      for (int i = 0; i < 8; i++) {
        int x = bx * 8 + i;
        if (((uint8_t)screen[(size_t)((y / 8) * 128 + x)] >> (y & 7)) & 1) b |= (uint8_t)(0x80 >> i);
      }
      raw.push_back((char)b);
    }
  }
  uLongf zlen = compressBound((uLong)raw.size());
  std::string z(zlen, '\0');
  if (compress((Bytef*)z.data(), &zlen, (const Bytef*)raw.data(), (uLong)raw.size()) != Z_OK) return false;
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Be32(ihdr, 128);
  Be32(ihdr, 64);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, deflate, no filter, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
  return fclose(f) == 0 && ok;
}

}  // namespace tuvotest
