// Seeds of the I2C_Serial target: a bridge that says hello, acknowledges the
// display's writes, answers reads, reports the knob and the button and
// restarts, in the target's steps.
#include <string>

#include "FuzzBoard.h"
#include "FuzzSeeds.h"

namespace {

enum { kBytes = 0, kWrite = 1, kRead = 2, kRegRead = 3, kClock = 4, kDevices = 5 };

std::string Ms(int ms) { return std::string(1, (char)(ms >> 8)) + (char)ms; }

void Write() {
  std::string s;
  fuzz::PutStep(s, kClock, Ms(0));    // opens the port
  fuzz::PutStep(s, kClock, Ms(200));  // drains it
  fuzz::PutStep(s, kBytes, "-");
  fuzz::PutStep(s, kWrite, std::string("\x78\x00\xAE\xD5\x80", 5));
  fuzz::PutStep(s, kBytes, "/");
  fuzz::PutStep(s, kWrite, std::string("\x78\x40\x01\x02\x03", 5));
  fuzz::PutStep(s, kBytes, ".");
  fuzz::PutStep(s, kBytes, std::string("\x0A\x0B\x0C\x0D\xAD\xBD\xCD\x0E\x0F", 9));
  fuzz::PutStep(s, kClock, Ms(1500));
  fuzz::WriteSeed("I2C_Serial", "hello-acks-inputs", s);

  s.clear();
  fuzz::PutStep(s, kClock, Ms(0));
  fuzz::PutStep(s, kClock, Ms(200));
  fuzz::PutStep(s, kBytes, "-");
  fuzz::PutStep(s, kRead, std::string("\x72\x04", 2));
  fuzz::PutStep(s, kBytes, std::string(",\x04-/.,", 6));
  fuzz::PutStep(s, kRegRead, std::string("\x72\x92\x02", 3));
  fuzz::PutStep(s, kClock, Ms(300));  // the reply does not come
  fuzz::PutStep(s, kRegRead, std::string("\x72\x93\x20", 3));
  fuzz::PutStep(s, kBytes, std::string(",\x21", 2));
  fuzz::PutStep(s, kDevices, std::string("\x3C\x00", 2));
  fuzz::PutStep(s, kWrite, std::string("\x3D\x01", 2));
  fuzz::PutStep(s, kBytes, "-");  // a restart while connected
  fuzz::PutStep(s, kClock, Ms(150));
  fuzz::PutStep(s, kBytes, "-");
  fuzz::WriteSeed("I2C_Serial", "reads-restart", s);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
