#pragma once
// Runs a piece of a test inside a private mount namespace, so that tmpfs and
// read-only mounts made there never reach the host.
#include <functional>
#include <string>

namespace tuvotest {

struct NamespaceResult {
  bool started = false;  // false: the namespace could not be made (skip the test)
  int status = -1;       // the function's return value (exit status of the child)
  std::string report;    // what the function wrote into its report
};

// Forks a child that makes a new mount namespace, marks / private (recursively)
// and runs fn there. fn must not use gtest assertions: it returns a code and
// writes whatever the parent should check into *report.
NamespaceResult RunInPrivateMountNamespace(const std::function<int(std::string* report)>& fn);

// Inside such a namespace: a tmpfs of the given size in bytes on dir; 0 or -1.
int MountTmpfs(const std::string& dir, size_t bytes);
// Inside such a namespace: makes the mount at dir read-only; 0 or -1.
int RemountReadOnly(const std::string& dir);

}  // namespace tuvotest
