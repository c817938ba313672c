#pragma once
// The front panel as the controller meets it on "/dev/ttyUSB3": the bridge
// MCU with its knob and button and the SH1106 behind it, on the master side
// of a pty. It sends its hello "-" once the controller has the line open (and
// again on command), parses Write, Read and Register-read frames, answers
// every Write with "/" ("." while the display is unplugged), sends knob and
// button bytes on command and keeps the SH1106's display memory of 132
// columns by 8 pages. The screen (columns 2 to 129) comes out in the frame
// buffer's layout for comparisons and as a PNG for a person to look at.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tuvotest {

class PanelBridgeSim {
 public:
  struct Frame {
    uint8_t kind;  // 0xFF write, 0xFE read, 0xFD register read, 0x1F keepalive
    uint8_t address;
    std::string data;  // write data; for reads: count (and register before it)
    uint64_t time;
  };
  // fd: the pty master. clock: the simulator's time in ms.
  PanelBridgeSim(int fd, std::function<uint64_t()> clock);

  // Reads and handles what waits; sends the hello when due.
  void Poll();
  // Bytes moved, for a rig's hand-over.
  uint64_t bytesIn = 0, bytesOut = 0;

  // Sends the hello now (a bridge restart).
  void SendHello();
  // Knob and button bytes (0x0A..0x0F and the others), or anything raw.
  void SendBytes(const std::string& bytes);
  // 1 while the controller holds the line open.
  bool LineOpen() const;

  bool displayPlugged = true;  // "/" to writes; "." when false
  bool answerWrites = true;    // false: stays silent
  bool autoHello = true;       // hello once the line is opened
  uint64_t helloDelayMs = 150; // after the open was seen
  // Replies to Read / Register-read: the bytes after "," (length first); empty: no reply.
  std::function<std::string(const Frame&)> readReply;

  std::vector<Frame> frames;  // every frame heard, keepalives included
  std::string raw;            // every byte heard
  uint32_t keepalives = 0;
  uint32_t hellos = 0;
  // The commands written to the SH1106 (the byte after 0x80), in order.
  std::vector<uint8_t> commands;
  uint32_t dataFrames = 0;

  // The SH1106's state.
  uint8_t ram[8][132] = {};
  uint8_t page = 0;
  uint8_t column = 0;
  bool displayOn = false;

  // The 128 x 64 screen (columns 2..129) as the 1024 bytes of the frame buffer.
  std::string Screen() const;
  // Lit pixels of the screen inside (x0..x1, y0..y1) and in all.
  int LitPixels() const;
  bool LitOnlyWithin(int x0, int y0, int x1, int y1) const;
  bool Pixel(int x, int y) const;
  // The screen as a PNG (own writer over zlib); false when it cannot be written.
  bool WritePng(const std::string& path) const;

 private:
  void Write(const std::string& bytes);
  void HandleByte(uint8_t c);
  void Command(uint8_t c);
  int fd_;
  std::function<uint64_t()> clock_;
  std::string pending_;
  bool sawOpen_ = false;
  uint64_t openSeenAt_ = 0;
  bool helloSent_ = false;
  int argFor_ = 0;  // a two-byte command waiting for its argument
};

// The frame buffer bytes as a PNG (128 x 64, 1 bit).
bool WriteScreenPng(const std::string& screen, const std::string& path);

}  // namespace tuvotest
