// The service "MCP" in process: its registration, its end (unregistered before
// the module goes, so nothing reaches freed memory) and its state file,
// replaced atomically and read back with the scratch-copy recovery.
#include "Mcp/McpService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "Mcp/McpManifest.h"
#include "Services/Services.h"
#include "TestSupport.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

class McpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    McpManifest_Reset();
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, McpService_Initialize());
    ASSERT_EQ(0, Services_Get(MCPSERVICE_UUID, &service));
  }
  void TearDown() override {
    McpService_Dispose();
    Services_DisposeGlobal();
    McpManifest_Reset();
  }
  std::string State() const { return rig.Text(std::string("apps/") + MCPSERVICE_UUID + "/tokens.json"); }
  std::string StatePath() const { return rig.Path(std::string("apps/") + MCPSERVICE_UUID + "/tokens.json"); }

  VirtualDeviceRig rig;
  Service* service = nullptr;
};

TEST_F(McpServiceTest, RegisteredDisabledWithItsPublicMethodAndGoneAfterDispose) {
  EXPECT_STREQ("MCP", service->name);
  EXPECT_STREQ("0000000", service->icon);
  EXPECT_EQ(0, service->enabled);
  EXPECT_STREQ("mcp", service->publicMethod);
  EXPECT_EQ(1, McpService_Initialize());
  ASSERT_EQ(0, Service_Start(service));
  McpService_Dispose();
  // The registry no longer names it; its stop ran while the module lived.
  Service* listed = nullptr;
  EXPECT_EQ(1, Services_Get(MCPSERVICE_UUID, &listed));
  McpService_Dispose();
  EXPECT_EQ(0, McpService_Initialize());
}

TEST_F(McpServiceTest, TheStateFileIsReplacedWholeAndReadBack) {
  uint8_t id[16] = {0x11, 0x22};
  ASSERT_EQ(0, McpManifest_Block(id));
  ASSERT_EQ(0, McpService_SaveState());
  EXPECT_FALSE(FileExists(StatePath() + ".tmp"));
  json_t* j = json_loads(State().c_str(), 0, nullptr);
  ASSERT_TRUE(json_is_object(j)) << State();
  EXPECT_EQ(1u, json_array_size(json_object_get(j, "manifests")));
  json_decref(j);
  EXPECT_NE(std::string::npos, State().find("\n \"manifests\": [")) << State();  // one-space indentation

  // Only a scratch copy left (a cut between write and rename is impossible,
  // but a copy a recovery left behind counts): it is promoted and read.
  ASSERT_EQ(0, rename(StatePath().c_str(), (StatePath() + ".tmp").c_str()));
  McpManifest_Reset();
  EXPECT_EQ(0, McpService_LoadState());
  EXPECT_EQ(1, McpManifest_SeenCount());
  EXPECT_TRUE(FileExists(StatePath()));

  // A file that does not parse is reported and leaves the table as it is.
  ASSERT_TRUE(WriteFile(StatePath(), "{\"manifests\": ["));
  EXPECT_EQ(-1, McpService_LoadState());
  EXPECT_EQ(1, McpManifest_SeenCount());
  EXPECT_EQ(1, rig.LogCount("tokens.json is not usable ("));
  EXPECT_EQ(0, rig.LogCount("not an object"));
  // A missing file changes nothing.
  ASSERT_EQ(0, remove(StatePath().c_str()));
  EXPECT_EQ(1, McpService_LoadState());
  EXPECT_EQ(1, McpManifest_SeenCount());
}

// A link at the name of the state file (no save leaves one) is not the state:
// nothing of its target is taken into the table, and the target stays.
TEST_F(McpServiceTest, TheStateIsNeverReadThroughALinkAtItsName) {
  uint8_t id[16] = {0x11, 0x22};
  ASSERT_EQ(0, McpManifest_Block(id));
  ASSERT_EQ(0, McpService_SaveState());
  const std::string elsewhere = rig.Path("elsewhere");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + elsewhere + "' && mv '" + StatePath() + "' '" + elsewhere +
                          "/planted.json' && ln -s '" + elsewhere + "/planted.json' '" + StatePath() + "'"));
  const std::string before = TreeOf(elsewhere);
  McpManifest_Reset();
  EXPECT_EQ(-1, McpService_LoadState());
  EXPECT_EQ(0, McpManifest_SeenCount());
  EXPECT_EQ(before, TreeOf(elsewhere));
}

}  // namespace
