#pragma once
// The booking server of the booking-service tests: bvs_standin.py on a port of
// 127.0.0.1 (plain HTTP). It checks each envelope's "api" and recomputes its
// token from the client key the test gives; it answers each method from the
// files the test puts into its root ("<Method>.json", "<Method>.status",
// "<Method>.mode": "invalid", "huge", "silent", "delay:<s>") and records every
// request.
#include <jansson.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace tuvotest {

struct BookingRequest {
  std::string path, contentType, body, method;
  bool apiOk = false, tokenOk = false;
  json_t* json = nullptr;  // the parsed body, owned by the stand-in's list
};

class BookingStandIn {
 public:
  BookingStandIn() = default;
  ~BookingStandIn();
  BookingStandIn(const BookingStandIn&) = delete;
  BookingStandIn& operator=(const BookingStandIn&) = delete;
  // true once listening; key: the client key tokens are checked against.
  bool Start(const std::string& key);
  void Stop();
  std::string Url(const std::string& path = "/api") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A file below the root, put in place by a rename.
  bool Put(const std::string& name, const std::string& bytes) const;
  void Remove(const std::string& name) const;
  // Every request so far (parsed again at each call).
  const std::vector<BookingRequest>& Requests();
  size_t Count() { return Requests().size(); }

 private:
  void Clear();
  TempDir root_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::vector<BookingRequest> requests_;
};

}  // namespace tuvotest
