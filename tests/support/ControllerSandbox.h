#pragma once
// Runs the real program in a sandbox (tests/netns.sh --sandbox: a private
// network namespace and /etc, /tmp, /mnt overlaid or bound below DIR) while the
// test itself reaches it over loopback: a holder process sets up the
// namespaces, the test moves its own network namespace into the holder's (so
// the router stand-in and the test client it opens afterwards listen and
// connect there), and the program is started inside both of the holder's
// namespaces with nsenter, in the storage folder.
//
// Files the program writes to its system paths are found below DIR: "/etc/x"
// in Etc("x") (the overlay's upper layer), "/tmp/x" in Tmp("x").
#include <sys/types.h>

#include <string>
#include <vector>

namespace tuvotest {

class ControllerSandbox {
 public:
  // dir: the test's own folder (the sandbox goes to dir/sandbox, the storage
  // folder is dir/work).
  explicit ControllerSandbox(const std::string& dir);
  ~ControllerSandbox();
  ControllerSandbox(const ControllerSandbox&) = delete;
  ControllerSandbox& operator=(const ControllerSandbox&) = delete;

  // Starts the holder and enters its network namespace. false on failure.
  bool Enter();
  // A second controller beside first (which has entered): its holder lives in
  // first's network namespace (the same lo and eth0, so the same router on
  // 127.0.0.1) but in a mount namespace of its own (own /etc, /tmp, storage
  // folder). The test stays where it is. false on failure.
  bool EnterBeside(const ControllerSandbox& first);
  // Starts the program (path, arguments) inside; its pid, or -1. Standard output
  // and error go to Output().
  pid_t Start(const std::vector<std::string>& argv);
  // Sends the console key "q" and waits for the program to end; true when it did
  // in time (then *status holds its waitpid status).
  bool Quit(int timeoutMs = 10000, int* status = nullptr);
  // Kills the program (SIGKILL) and reaps it.
  void Kill();
  bool Running() const;
  pid_t pid() const { return pid_; }
  pid_t holder() const { return holder_; }
  // Leaves the holder's network namespace and ends the holder.
  void Leave();

  const std::string& Storage() const { return storage_; }
  std::string StorageFile(const std::string& rel) const { return storage_ + "/" + rel; }
  std::string Etc(const std::string& rel) const { return sandbox_ + "/etc.upper/" + rel; }
  std::string Tmp(const std::string& rel) const { return sandbox_ + "/tmp/" + rel; }
  std::string OutputPath() const { return dir_ + "/program.out"; }
  std::string Output() const;

 private:
  std::string dir_, sandbox_, storage_;
  pid_t holder_ = -1;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int ownNet_ = -1;
};

}  // namespace tuvotest
