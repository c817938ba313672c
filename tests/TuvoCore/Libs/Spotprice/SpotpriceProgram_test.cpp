// The real program in the sandbox with the service "Spotprice" enabled through
// its settings file: the price series appears and today's prices are asked of
// the price stand-in (over HTTPS, checked against a test CA in /etc).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ControllerSandbox.h"
#include "EnergyRig.h"
#include "ProcessTestSupport.h"
#include "Spotprice/Spotprice.h"
#include "Spotprice/SpotpriceService.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

TEST(SpotpriceProgram, EnabledServiceFetchesTodayIntoItsSeries) {
  ASSERT_TRUE(BecomeSubreaper());
  TempDir dir;
  ControllerSandbox box(dir.path());
  const std::string& certs = EnergyCertificates();
  ASSERT_FALSE(certs.empty());
  std::string ca;
  ASSERT_TRUE(ReadFile(certs + "/ca.pem", &ca));
  ASSERT_EQ(0, RunCommand("mkdir -p '" + box.Etc("ssl/certs") + "'"));
  ASSERT_TRUE(WriteFile(box.Etc("ssl/certs/ca-certificates.crt"), ca));
  ASSERT_TRUE(box.Enter());
  // Started inside the program's network namespace.
  HttpsStandIn prices;
  ASSERT_TRUE(prices.Start("price_standin.py"));
  std::string apps = box.StorageFile(std::string("apps/") + SPOTPRICESERVICE_UUID);
  ASSERT_EQ(0, RunCommand("mkdir -p '" + apps + "'"));
  ASSERT_TRUE(WriteFile(apps + "/config.json", "{\"version\":1,\"enabled\":true,\"app\":{}}"));
  ASSERT_GT(box.Start({TUVO_PROGRAM_PATH, "spotprice-server=" + prices.Base("127.0.0.1")}), 0);

  std::regex today("^/api/v1/prices/\\d{4}/\\d{2}-\\d{2}_SE4\\.json$");
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& r : prices.Requests())
          if (std::regex_match(r, today)) return true;
        return false;
      },
      60000))
      << box.Output();
  EXPECT_TRUE(FileExists(box.StorageFile(std::string("TS/") + SPOTPRICE_SERIES_UUID + ".ts")));
  EXPECT_TRUE(box.Quit(20000));
  box.Leave();
}

}  // namespace
