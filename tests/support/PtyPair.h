#pragma once
// A pseudo-terminal pair standing in for a serial line: the code under test opens
// the slave by its path, the test talks on the master.
#include <string>

namespace tuvotest {

class PtyPair {
 public:
  PtyPair();  // ok() tells whether the pair could be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  // Writes all bytes to the master side.
  bool Send(const std::string& bytes);
  // Reads from the master until `count` bytes have come or timeoutMs passes
  // without any; what came.
  std::string Receive(size_t count, int timeoutMs = 2000);
  // Everything readable on the master right now.
  std::string Drain();
  // Closes the master: the line is unplugged.
  void CloseMaster();

 private:
  int master_ = -1;
  std::string slavePath_;
};

}  // namespace tuvotest
