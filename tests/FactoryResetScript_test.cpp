// The embedded reset script, run only in private mount, PID and network
// namespaces, chrooted into a throwaway tmpfs root with busybox-static's shell
// and a recording stub for every tool it names (tests/support/reset_script_root.sh).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FactoryReset.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

struct ScriptRun {
  std::vector<std::string> record;  // the stubs' lines
  std::string led;                  // the red LED's last value
  std::string exported;
  bool staged = false;
  bool programCopied = false;
};

ScriptRun RunScript(int mkfsFailures, const std::string& device) {
  TempDir dir;
  std::string script = dir.file("script.sh");
  ScriptRun r;
  if (!WriteFile(script, FactoryReset_ScriptText())) return r;
  std::string out = dir.file("out");
  RunCommand("mkdir -p '" + out + "'");
  int rc = RunCommand("unshare --mount --pid --net --fork --propagation private /bin/sh '" TUVO_TESTS_DIR
                      "/support/reset_script_root.sh' '" +
                      out + "' '" + script + "' " + std::to_string(mkfsFailures) + " " + device);
  EXPECT_EQ(0, rc);
  std::string log;
  ReadFile(out + "/stub.log", &log);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) r.record.push_back(line);
  ReadFile(out + "/gpio/gpio22/value", &r.led);
  ReadFile(out + "/gpio/export", &r.exported);
  r.staged = FileExists(out + "/sysupgrade.tgz");
  r.programCopied = FileExists(out + "/card-program");
  return r;
}

// The index of the first line from `from` on that starts with text; -1 none.
int Find(const ScriptRun& r, const std::string& text, int from = 0) {
  for (size_t i = (size_t)from; i < r.record.size(); i++)
    if (r.record[i].rfind(text, 0) == 0) return (int)i;
  return -1;
}

std::string Dump(const ScriptRun& r) {
  std::string s;
  for (const std::string& l : r.record) s += l + "\n";
  return s;
}

TEST(ResetScript, FormatsTheCardItFoundMountedAndStagesTheKeepSet) {
  ScriptRun r = RunScript(0, "/dev/sda1");
  EXPECT_EQ("22\n", r.exported);
  EXPECT_EQ("1\n", r.led);
  const char* order[] = {"tar czf /tmp/tuvo-factory-keep.tgz etc/tuvo etc/wrap.key",
                         "TuvoController stop",
                         "pkill -9 TuvoCoreHealth",
                         "pkill -9 TuvoController",
                         "umount /mnt/Tuvo",
                         "mkfs.ext4 -F -L Tuvo /dev/sda1",
                         "cp /usr/bin/TuvoController /mnt/Tuvo/TuvoController",
                         "jffs2reset -y",
                         "cp /tmp/tuvo-factory-keep.tgz /overlay/sysupgrade.tgz",
                         "reboot"};
  int at = 0;
  for (const char* step : order) {
    int found = Find(r, step, at);
    ASSERT_GE(found, 0) << step << "\n" << Dump(r);
    at = found;
  }
  EXPECT_EQ(-1, Find(r, "mkfs.ext4 -F -F")) << Dump(r);
  EXPECT_TRUE(r.staged);
  EXPECT_TRUE(r.programCopied);
  EXPECT_GE(Find(r, "logger -t tuvo-factory-reset card formatted, shipped binary restored"), 0) << Dump(r);
  EXPECT_GE(Find(r, "logger -t tuvo-factory-reset keep set saved (etc/tuvo etc/wrap.key)"), 0) << Dump(r);
}

TEST(ResetScript, AFailingFormatIsRetriedHarderThenTheLedGoesOff) {
  ScriptRun r = RunScript(2, "/dev/sda1");
  int first = Find(r, "mkfs.ext4 -F -L Tuvo /dev/sda1");
  int second = Find(r, "mkfs.ext4 -F -F -L Tuvo /dev/sda1");
  ASSERT_GE(first, 0) << Dump(r);
  EXPECT_GT(second, first) << Dump(r);
  EXPECT_EQ("0\n", r.led);
  EXPECT_FALSE(r.programCopied);
  EXPECT_GE(Find(r, "logger -t tuvo-factory-reset mkfs failed: mkfs.ext4: stub failure"), 0) << Dump(r);
  EXPECT_GE(Find(r, "reboot"), 0);
}

TEST(ResetScript, AnotherDeviceOnTheCardsFolderIsNeverFormatted) {
  ScriptRun r = RunScript(0, "/dev/sdb7");
  EXPECT_EQ(-1, Find(r, "mkfs.ext4")) << Dump(r);
  EXPECT_FALSE(r.programCopied);
  EXPECT_GE(Find(r, "logger -t tuvo-factory-reset /mnt/Tuvo held /dev/sdb7, not /dev/sda1"), 0) << Dump(r);
  EXPECT_TRUE(r.staged) << "the OS overlay is still reset";
  EXPECT_GE(Find(r, "reboot"), 0);
}

}  // namespace
