// The CMake build as a user or a packager meets it: a missing library stops the
// configure with one line naming its Debian package, the stand-ins' Modbus
// library is asked for only when they are built, and the install puts the
// program into bin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

// A pkg-config folder holding every .pc file pkg-config finds except the hidden ones.
std::string PcDirWithout(const TempDir& dir, const std::string& name, const std::vector<std::string>& hidden) {
  std::string pc = dir.file(name);
  std::string cmd = "mkdir -p '" + pc + "' && for d in $(pkg-config --variable pc_path pkg-config | tr : ' '); do " +
                    "for f in \"$d\"/*.pc; do [ -e \"$f\" ] && ln -sf \"$f\" '" + pc + "/'; done; done";
  for (const std::string& h : hidden) cmd += " && rm -f '" + pc + "/" + h + ".pc'";
  return RunCommand(cmd) == 0 ? pc : "";
}

struct Configure {
  std::vector<std::string> hidden;
  std::string options;
  std::string line;  // the configure's last error line, empty when it passes
  int rc = -1;
  std::string log;
};

// All at once: each configure is mostly waiting on the compiler checks.
void RunAll(const TempDir& dir, std::vector<Configure>* runs) {
  std::string cmd;
  for (size_t i = 0; i < runs->size(); i++) {
    Configure& r = (*runs)[i];
    std::string n = std::to_string(i);
    std::string pc = PcDirWithout(dir, "pc" + n, r.hidden);
    ASSERT_FALSE(pc.empty());
    cmd += "(PKG_CONFIG_LIBDIR='" + pc + "' cmake -S '" TUVO_SOURCE_DIR "' -B '" + dir.file("b" + n) + "' " +
           r.options + " >'" + dir.file("log" + n) + "' 2>&1; echo $? >'" + dir.file("rc" + n) + "') & ";
  }
  cmd += "wait";
  ASSERT_EQ(0, RunCommand(cmd));
  for (size_t i = 0; i < runs->size(); i++) {
    Configure& r = (*runs)[i];
    std::string n = std::to_string(i);
    ReadFile(dir.file("log" + n), &r.log);
    r.rc = std::stoi(FileText(dir.file("rc" + n)));
  }
}

TEST(Build, MissingLibraryStopsConfigureNamingItsPackage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> hidden;
    std::string options;
    std::string missing;  // the one line expected, empty: the configure passes
  } cases[] = {
      {{"jansson"}, "", "missing libjansson-dev"},
      {{"json-parser"}, "", "missing libjsonparser-dev"},
      {{"libtomcrypt"}, "", "missing libtomcrypt-dev"},
      {{"uuid"}, "", "missing uuid-dev"},
      {{"gmp"}, "", "missing libgmp-dev"},
      {{"zlib", "libzip"}, "", "missing zlib1g-dev libzip-dev"},
      // libtommath's back end alone needs no GNU MP
      {{"gmp"}, "-DTUVO_RSA_MATH=ltm", ""},
      // only the stand-ins speak Modbus
      {{"libmodbus"}, "", ""},
      {{"libmodbus"}, "-DTUVO_STANDINS=ON", "missing libmodbus-dev"},
  };
  std::vector<Configure> runs;
  for (const Case& c : cases) runs.push_back({c.hidden, c.options});
  RunAll(dir, &runs);
  for (size_t i = 0; i < runs.size(); i++) {
    const Case& c = cases[i];
    const Configure& r = runs[i];
    std::string what = c.hidden[0] + " " + c.options + ":\n" + r.log;
    if (c.missing.empty()) {
      EXPECT_EQ(0, r.rc) << what;
      EXPECT_EQ(std::string::npos, r.log.find("missing")) << what;
    } else {
      EXPECT_NE(0, r.rc) << what;
      EXPECT_NE(std::string::npos, r.log.find("  " + c.missing + "\n")) << what;
      EXPECT_EQ(1u, CountOf(r.log, "missing")) << what;
    }
  }
  // The default build has no stand-ins to build.
  std::string make = FileText(dir.file("b7/Makefile"));
  EXPECT_NE(std::string::npos, make.find("TuvoController"));
  EXPECT_EQ(std::string::npos, make.find("RouterStandIn"));
  EXPECT_EQ(std::string::npos, make.find("ModbusEquipment"));
}

// The install puts the program, and only it, into bin of the prefix.
TEST(Build, InstallPutsTheProgramIntoBin) {
  TempDir dir;
  std::string prefix = dir.file("prefix");
  std::string out;
  ASSERT_EQ(0, RunCommand("cmake --install '" TUVO_BINARY_DIR "' --prefix '" + prefix + "' 2>&1", &out)) << out;
  std::string listing;
  ASSERT_EQ(0, RunCommand("cd '" + prefix + "' && find . -type f | sort", &listing));
  EXPECT_EQ("./bin/TuvoController\n", listing);
  struct stat st;
  ASSERT_EQ(0, stat((prefix + "/bin/TuvoController").c_str(), &st));
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(0, RunCommand("cmp -s '" + prefix + "/bin/TuvoController' '" TUVO_PROGRAM_PATH "'"));
}

}  // namespace
