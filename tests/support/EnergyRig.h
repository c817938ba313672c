#pragma once
// The world of the weather and spot-price tests: a storage root with a wall
// clock (TimeSeriesRig), a platform root whose CA bundle holds a test CA, the
// task worker on a monotonic clock the test moves by hand (HTTP requests then
// never time out while a test waits in real time), the zone Europe/Stockholm
// applied, the controller configuration set in memory, and the two HTTPS
// stand-ins of the outside services on localhost:
//   forecast_standin.py  GET /v1/forecast from ROOT/forecast.json
//   price_standin.py     GET /api/v1/prices/<y>/<mm>-<dd>_SE<n>.json from a
//                        table of days (ROOT/days/<y>-<mm>-<dd>_SE<n>.json)
// Both record every request target in ROOT/requests.log.
#include <jansson.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TimeSeriesRig.h"

namespace tuvotest {

// A test CA and a certificate for "localhost" and "127.0.0.1", made once per
// test program; the folder holding ca.pem, server.pem and server.key ("" when
// openssl failed).
const std::string& EnergyCertificates();

class HttpsStandIn {
 public:
  HttpsStandIn() = default;
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;
  // script: "forecast_standin.py" or "price_standin.py". true once listening.
  bool Start(const std::string& script);
  void Stop();
  std::string Base(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() const;
  void ClearRequests() const;
  // A file below the stand-in's root ("forecast.json", "days/2024-05-01_SE4.json").
  bool Put(const std::string& rel, const std::string& bytes) const;
  void Remove(const std::string& rel) const;
  const std::string& Root() const { return root_.path(); }

 private:
  TempDir root_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class EnergyRig {
 public:
  // config: the controller configuration (a reference is taken; NULL = none).
  explicit EnergyRig(json_t* config);
  ~EnergyRig();
  EnergyRig(const EnergyRig&) = delete;
  EnergyRig& operator=(const EnergyRig&) = delete;

  // Replaces the configuration (takes the reference).
  void SetConfig(json_t* config);
  void SetWall(uint64_t ms) { series.SetClock(ms); }
  // The test's monotonic clock.
  uint64_t now = 1000000;
  void Advance(uint64_t ms) { now += ms; }
  // Runs worker passes at the test's monotonic time until pred holds or
  // realMs of real time passed; pred's last answer.
  bool RunUntil(const std::function<bool()>& pred, int realMs = 10000);
  // A few passes, so every due task has had a turn.
  void Turn(int passes = 64);

  TimeSeriesRig series;
  TempDir platform;

 private:
  ZoneGuard zone_{"Europe/Stockholm"};
  uint8_t oldApplied_ = 0;
};

// ms of a local time in Europe/Stockholm (the zone must be in TZ).
uint64_t LocalMs(int year, int month, int day, int hour, int minute, int second = 0);
// ms of a UTC time.
uint64_t UtcMs(int year, int month, int day, int hour, int minute, int second = 0);

// The price server's answer for a local day (the zone in TZ): every quarter
// from local midnight to the next, quarter i at ore(i) öre/kWh; a negative
// price leaves the quarter out.
std::string PriceDay(int year, int month, int day, const std::function<double(int)>& ore);

}  // namespace tuvotest
