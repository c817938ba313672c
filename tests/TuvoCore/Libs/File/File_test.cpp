#include "File/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Folder/Folder.h"
#include "MountNamespace.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"
#include "WStackRun/WStackRun.h"
#include "wString/wString.h"

namespace {

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::WriteFile;

// The storage root is the working folder: every test runs inside a fresh one.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  std::string Content(const std::string& rel) {
    std::string s;
    return ReadFile(dir_.file(rel), &s) ? s : "<missing>";
  }
  tuvotest::TempDir dir_;
  char old_[4096];
};

TEST(FolderPath, Resolution) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b///c", "a/b/c"}, {"/x//y", "/x/y"}, {"apps/config.json", "apps/config.json"},
      {"", ""},              {"//", "/"},       {"tmp/", "tmp/"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Folder_GetFullPath(c.in), c.out) << c.in;
  // NULL gives the buffer as it is; a resolved path fed back in stays the same.
  EXPECT_EQ(Folder_GetFullPath(NULL), g_FolderBuffer);
  Folder_GetFullPath("p//q");
  EXPECT_STREQ(Folder_GetFullPath(g_FolderBuffer), "p/q");
  // A path that does not fit is not cut into some other path: it resolves to
  // nothing, which every operation refuses.
  std::string longPath = "keep/" + std::string(1100, 'x');
  EXPECT_STREQ(Folder_GetFullPath(longPath.c_str()), "");
  std::string collapsesToFit = "a" + std::string(1500, '/') + "b";
  EXPECT_STREQ(Folder_GetFullPath(collapsesToFit.c_str()), "a/b");
}

// ---------------------------------------------------------------------------
// atomic replace

TEST_F(FileTest, AtomicReplaceScratchNames) {
  // Each case: a directory squatting on the expected scratch name makes the
  // replace fail with -2, which shows the name it uses; without it the replace
  // succeeds and leaves no scratch copy.
  ASSERT_EQ(mkdir("dir.d", 0777), 0);
  struct Case {
    const char* path;
    bool tmpVariant;
    const char* scratch;
  } cases[] = {
      {"config.json", false, "config.tmp"},
      {"dir.d/file", false, "dir.d/file.tmp"},
      {"noext", false, "noext.tmp"},
      {"a.b.c", false, "a.b.tmp"},
      {"k.public", true, "k.public.tmp"},
      {"dir.d/k.private", true, "dir.d/k.private.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto write = [&](const char* text) {
      return c.tmpVariant ? File_WriteAtomicTmp(c.path, text, (int64_t)strlen(text))
                          : File_WriteAtomic(c.path, text, (int64_t)strlen(text));
    };
    ASSERT_EQ(write("old"), 0);
    ASSERT_EQ(mkdir(c.scratch, 0777), 0);
    EXPECT_EQ(write("new"), -2);
    EXPECT_EQ(Content(c.path), "old");
    ASSERT_EQ(rmdir(c.scratch), 0);
    EXPECT_EQ(write("new content"), 0);
    EXPECT_EQ(Content(c.path), "new content");
    EXPECT_FALSE(FileExists(dir_.file(c.scratch)));
  }
}

// Names near the file-name limit: "<name>.tmp" would not fit, so the scratch
// name is cut on a whole character and tagged with a digest; the replace, the
// private replace and the recovery all use that same name.
TEST_F(FileTest, LongNamesGetAScratchNameThatFits) {
  const std::string twoByte = "\xc3\xa5";  // one character, two bytes
  std::string wide = "w";
  while (wide.size() + 2 <= 255) wide += twoByte;  // 253 bytes: the cut falls inside a character
  struct Case {
    std::string name;
    int dropExtension;
    bool shortened;
  } cases[] = {
      {std::string(251, 'a'), 0, false},                 // "<251>.tmp" is 255: as before
      {std::string(252, 'b'), 0, true},
      {std::string(255, 'c'), 0, true},
      {std::string(253, 'd') + ".x", 1, true},           // a short extension leaves no room
      {std::string(248, 'e') + ".alarm", 1, false},
      {std::string(249, 'f') + ".alarm", 0, true},       // the longest alarm file
      {wide, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + (c.dropExtension ? " without extension" : ""));
    char scratch[FILE_ATOMIC_PATH_MAX + 8];
    ASSERT_EQ(0, File_ScratchName(c.name.c_str(), c.dropExtension, scratch, sizeof scratch));
    std::string s = scratch;
    EXPECT_LE(s.size(), 255u);
    EXPECT_EQ(".tmp", s.substr(s.size() - 4));
    if (!c.shortened) {
      std::string base = c.dropExtension ? c.name.substr(0, c.name.rfind('.')) : c.name;
      EXPECT_EQ(base + ".tmp", s);
    } else {
      // "<cut>~<16 hex>.tmp", the cut as long as fits, on a whole character.
      size_t tilde = s.rfind('~');
      EXPECT_EQ(s.size() - 4 - 16 - 1, tilde);
      EXPECT_EQ(c.name == wide ? 233u : 234u, tilde);
      EXPECT_EQ(c.name.substr(0, tilde), s.substr(0, tilde));
      EXPECT_EQ(std::string::npos, s.substr(tilde + 1, 16).find_first_not_of("0123456789abcdef"));
    }
    // The same name inside a folder: only the last name is cut.
    ASSERT_EQ(0, mkdir("sub.d", 0777) == 0 || errno == EEXIST ? 0 : -1);
    std::string inFolder = "sub.d/" + c.name;
    char scratch2[FILE_ATOMIC_PATH_MAX + 8];
    ASSERT_EQ(0, File_ScratchName(inFolder.c_str(), c.dropExtension, scratch2, sizeof scratch2));
    EXPECT_EQ("sub.d/" + s, std::string(scratch2));

    // Written through that name (a folder squatting on it shows it is the one used).
    auto write = [&](const char* text) {
      return c.dropExtension ? File_WriteAtomic(c.name.c_str(), text, (int64_t)strlen(text))
                             : File_WriteAtomicTmp(c.name.c_str(), text, (int64_t)strlen(text));
    };
    ASSERT_EQ(0, write("old"));
    ASSERT_EQ(0, mkdir(scratch, 0777));
    EXPECT_EQ(-2, write("new"));
    ASSERT_EQ(0, rmdir(scratch));
    EXPECT_EQ(0, write("new"));
    EXPECT_EQ("new", Content(c.name));
    EXPECT_FALSE(FileExists(dir_.file(scratch)));
    if (!c.dropExtension) {
      EXPECT_EQ(0, File_WriteAtomicPrivate(c.name.c_str(), "secret", 6));
      EXPECT_EQ("secret", Content(c.name));
      // A cut replace leaves the scratch copy only: the recovery finds it.
      ASSERT_EQ(0, rename(c.name.c_str(), scratch));
      EXPECT_EQ(1, File_RecoverTmp(c.name.c_str()));
      EXPECT_EQ("secret", Content(c.name));
      EXPECT_FALSE(FileExists(dir_.file(scratch)));
    }
    unlink(c.name.c_str());
  }
  // Two long names that differ only past the cut get different scratch names.
  std::string a = std::string(240, 'q') + std::string(15, 'a'), b = std::string(240, 'q') + std::string(15, 'b');
  char sa[FILE_ATOMIC_PATH_MAX + 8], sb[FILE_ATOMIC_PATH_MAX + 8];
  ASSERT_EQ(0, File_ScratchName(a.c_str(), 0, sa, sizeof sa));
  ASSERT_EQ(0, File_ScratchName(b.c_str(), 0, sb, sizeof sb));
  EXPECT_STRNE(sa, sb);
  char small[8];
  EXPECT_EQ(-1, File_ScratchName("config.json", 0, small, sizeof small));
  EXPECT_EQ(-1, File_ScratchName(NULL, 0, sa, sizeof sa));
  EXPECT_EQ(-1, File_ScratchName("", 0, sa, sizeof sa));
}

TEST_F(FileTest, AtomicReplaceRefusesBadArguments) {
  std::string p1019(1019, 'p'), p1020(1020, 'p');
  struct Case {
    const char* name;
    const char* path;
    const void* data;
    int64_t length;
    int result;
  } cases[] = {
      {"NULL path", NULL, "x", 1, -1},
      {"negative length", "f.json", "x", -1, -1},
      {"NULL data with a length", "f.json", NULL, 5, -1},
      {"scratch equal to the path", "x.tmp", "x", 1, -1},
      {"empty path", "", "x", 1, -1},
      {"1020 characters", p1020.c_str(), "x", 1, -1},
      {"missing folder", "nofolder/f.json", "x", 1, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(File_WriteAtomic(c.path, c.data, c.length), c.result) << c.name;
  EXPECT_EQ(File_WriteAtomicTmp(p1020.c_str(), "x", 1), -1);
  EXPECT_EQ(File_WriteAtomicTmp(NULL, "x", 1), -1);
  // Length 0 makes an empty file; NULL data is fine then.
  ASSERT_TRUE(WriteFile(dir_.file("e.json"), "previous"));
  EXPECT_EQ(File_WriteAtomic("e.json", NULL, 0), 0);
  EXPECT_EQ(Content("e.json"), "");
  // 1019 characters is the longest accepted (refused here only by the file system).
  EXPECT_EQ(File_WriteAtomic(p1019.c_str(), "x", 1), -2);
}

// Runs the replace in a separate program under strace and checks the order of
// its system calls: scratch created, written, fsynced, closed, renamed into
// place, then the folder opened and fsynced.
TEST_F(FileTest, AtomicReplaceSystemCallOrder) {
  std::string tool = std::string(TUVO_BINARY_DIR) + "/tests/tuvo_atomic_write";
  ASSERT_TRUE(FileExists(tool)) << tool;
  ASSERT_EQ(mkdir("sub.d", 0777), 0);
  struct Case {
    const char* path;
    const char* mode;
    const char* scratch;
    const char* folder;
  } cases[] = {
      {"config.json", "", "config.tmp", "."},
      {"sub.d/key.public", "tmp", "sub.d/key.public.tmp", "sub.d"},
      {"sub.d/model", "", "sub.d/model.tmp", "sub.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(WriteFile(dir_.file(c.path), "old"));
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,write,fsync,close,rename,renameat,renameat2"
                      " -o trace.txt " + tool + " '" + c.path + "' payload-text " + c.mode;
    ASSERT_EQ(tuvotest::RunCommand(cmd), 0);
    EXPECT_EQ(Content(c.path), "payload-text");
    EXPECT_FALSE(FileExists(dir_.file(c.scratch)));
    std::string trace = Content("trace.txt");
    // Follow the scratch descriptor, then the folder descriptor, through the trace.
    std::vector<std::string> steps;
    std::string fd;
    bool folder = false;
    std::istringstream lines(trace);
    std::string line;
    auto has = [&](const std::string& part) { return line.find(part) != std::string::npos; };
    while (std::getline(lines, line)) {
      std::string result = line.rfind("= ") == std::string::npos ? "" : line.substr(line.rfind("= ") + 2);
      const char* what = folder ? "folder" : "scratch";
      if (has("openat(") && has("\"" + std::string(c.scratch) + "\"") && has("O_CREAT")) {
        fd = result;
        folder = false;
        steps.push_back("open scratch");
      } else if (has("openat(AT_FDCWD, \"" + std::string(c.folder) + "\"") && has("O_DIRECTORY")) {
        fd = result;
        folder = true;
        steps.push_back("open folder");
      } else if (has("rename(\"" + std::string(c.scratch) + "\", \"" + c.path + "\")")) {
        steps.push_back("rename");
      } else if (!fd.empty() && has("write(" + fd + ",")) {
        steps.push_back(std::string("write ") + what);
      } else if (!fd.empty() && has("fsync(" + fd + ")")) {
        steps.push_back(std::string("fsync ") + what);
      } else if (!fd.empty() && has("close(" + fd + ")")) {
        steps.push_back(std::string("close ") + what);
        fd.clear();
      }
    }
    std::vector<std::string> expect = {"open scratch", "write scratch", "fsync scratch", "close scratch",
                                       "rename",       "open folder",   "fsync folder",  "close folder"};
    EXPECT_EQ(steps, expect) << trace;
  }
}

// Failures on a real file system: a full small tmpfs and a read-only mount,
// made in a private mount namespace of a child process.
TEST_F(FileTest, FailuresOnFullAndReadOnlyFileSystems) {
  std::string mnt = dir_.file("fs");
  ASSERT_EQ(mkdir(mnt.c_str(), 0777), 0);
  auto r = tuvotest::RunInPrivateMountNamespace([&](std::string* report) {
    if (tuvotest::MountTmpfs(mnt, 64 * 1024) != 0) return 2;
    if (chdir(mnt.c_str()) != 0) return 3;
    std::ostringstream out;
    auto content = [](const char* p) {
      std::string s;
      return ReadFile(p, &s) ? s : std::string("<missing>");
    };
    // Files that must survive, then fill the file system up.
    File_WriteAtomic("config.json", "old", 3);
    File_WriteAtomicTmp("k.public", "oldkey", 6);
    WriteFile("copy.json", "prev");
    WriteFile("r.public.tmp", "complete");  // a scratch copy for the read-only case
    {
      int fd = open("filler", O_WRONLY | O_CREAT, 0644);
      char block[4096] = {0};
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
    }
    std::string big(1 << 20, 'b');
    out << "small=" << File_WriteAtomic("config.json", "new content", 11) << "\n";
    out << "big=" << File_WriteAtomic("config.json", big.data(), (int64_t)big.size()) << "\n";
    out << "tmpvariant=" << File_WriteAtomicTmp("k.public", big.data(), (int64_t)big.size()) << "\n";
    out << "config=" << content("config.json") << "\n";
    out << "key=" << content("k.public") << "\n";
    out << "scratch=" << (FileExists("config.tmp") || FileExists("k.public.tmp")) << "\n";
    out << "string=" << File_WriteStringToPath("s.txt", "hello", 0) << "\n";
    wString w;
    wString_Initialize(&w, 64);
    wString_Put(&w, "text that cannot be stored");
    out << "wstring=" << wString_SaveToFile(&w, "w.txt", 0) << "\n";
    wString_Dispose(&w);
    out << "copy=" << File_Copy("config.json", "copy.json") << "\n";
    out << "copied=" << content("copy.json") << "\n";
    if (tuvotest::RemountReadOnly(mnt) != 0) return 4;
    out << "ro=" << File_WriteAtomic("config.json", "x", 1) << "\n";
    out << "roconfig=" << content("config.json") << "\n";
    out << "rorecover=" << File_RecoverTmp("r.public") << "\n";
    *report = out.str();
    return 0;
  });
  if (!r.started) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(r.status, 0) << r.report;
  std::map<std::string, std::string> got;
  std::istringstream in(r.report);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(got["small"], "-4");  // buffered bytes fail at the flush
  EXPECT_EQ(got["big"], "-3");    // short write
  EXPECT_EQ(got["tmpvariant"], "-3");
  EXPECT_EQ(got["config"], "old");
  EXPECT_EQ(got["key"], "oldkey");
  EXPECT_EQ(got["scratch"], "0");
  EXPECT_EQ(got["string"], "-2");
  EXPECT_EQ(got["wstring"], "-3");
  EXPECT_EQ(got["copy"], "-3");
  EXPECT_EQ(got["copied"], "prev");
  EXPECT_EQ(got["ro"], "-2");
  EXPECT_EQ(got["roconfig"], "old");
  EXPECT_EQ(got["rorecover"], "-2");
}

TEST_F(FileTest, RecoverTmpPromotesOnlyAMissingFile) {
  struct Case {
    const char* name;
    bool file, scratch;
    int result;
    const char* content;        // of the path afterwards
    bool scratchRemains;
  } cases[] = {
      {"missing file, scratch copy", false, true, 1, "scratch", false},
      {"both present", true, true, 0, "file", true},
      {"only the file", true, false, 0, "file", false},
      {"neither", false, false, 0, "<missing>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("k.public");
    unlink("k.public.tmp");
    if (c.file) WriteFile(dir_.file("k.public"), "file");
    if (c.scratch) WriteFile(dir_.file("k.public.tmp"), "scratch");
    EXPECT_EQ(File_RecoverTmp("k.public"), c.result);
    EXPECT_EQ(Content("k.public"), c.content);
    EXPECT_EQ(FileExists(dir_.file("k.public.tmp")), c.scratchRemains);
  }
  EXPECT_EQ(File_RecoverTmp(NULL), -1);
  EXPECT_EQ(File_RecoverTmp(""), -1);
  EXPECT_EQ(File_RecoverTmp(std::string(1020, 'k').c_str()), -1);
}

// ---------------------------------------------------------------------------
// copy, reads, writes

TEST_F(FileTest, CopyKeepsThePreviousDestinationAside) {
  WriteFile(dir_.file("src.bin"), std::string(10000, 's') + "tail");
  WriteFile(dir_.file("dst.bin"), "old destination");
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), 0);
  EXPECT_EQ(Content("dst.bin"), std::string(10000, 's') + "tail");
  EXPECT_EQ(Content("dst.bin.tmp"), "old destination");
  // Without a previous destination.
  EXPECT_EQ(File_Copy("src.bin", "fresh.bin"), 0);
  EXPECT_EQ(Content("fresh.bin"), Content("src.bin"));
  // Missing source: destination untouched.
  EXPECT_EQ(File_Copy("nothing", "dst.bin"), -1);
  EXPECT_EQ(Content("dst.bin"), Content("src.bin"));
  // Destination folder missing: -2.
  EXPECT_EQ(File_Copy("src.bin", "nofolder/x"), -2);
}

TEST_F(FileTest, WholeFileReads) {
  WriteFile(dir_.file("empty"), "");
  WriteFile(dir_.file("ten"), "0123456789");
  struct Case {
    const char* path;
    uint32_t maximum;
    bool ok;
  } cases[] = {{"ten", 10, true}, {"ten", 9, false}, {"empty", 100, false}, {"missing", 100, false}, {"ten", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.maximum));
    uint32_t size = 77;
    void* block = File_ReadAllToHeap(c.path, c.maximum, &size);
    EXPECT_EQ(block != NULL, c.ok);
    EXPECT_EQ(size, c.ok ? 10u : 0u);
    if (block != NULL) {
      EXPECT_EQ(std::string((char*)block, size), "0123456789");
    }
    WAllocator_Free(block);
  }
  char* text = File_ReadPathToString("ten");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "0123456789");
  WAllocator_Free(text);
  EXPECT_EQ(File_ReadPathToString("missing"), nullptr);
  text = File_LoadString("empty");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  WAllocator_Free(text);

  FILE* f = NULL;
  ASSERT_EQ(File_Open(&f, "ten", "rb"), 0);
  char buf[16] = {0};
  EXPECT_EQ(File_ReadAll(f, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(File_ReadAll(f, buf, 16), 10);
  EXPECT_EQ(File_ReadAll(f, NULL, 16), 1);
  EXPECT_EQ(File_GetSize(f), 10u);
  EXPECT_EQ(ftell(f), 0);
  File_SetPosition(f, 8);
  EXPECT_EQ(File_Read(f, buf, 5), 2);
  errno = 0;
  EXPECT_EQ(File_Read(f, buf, 5), 0);
  EXPECT_EQ(errno, -7);
  File_Close(f);
  EXPECT_EQ(File_Open(&f, "missing", "rb"), -1);
  EXPECT_EQ(f, nullptr);
}

TEST_F(FileTest, WritesRenamesRemoves) {
  EXPECT_EQ(File_WriteStringToPath("s.txt", "one", 0), 0);
  EXPECT_EQ(File_WriteStringToPath("s.txt", "two", 1), 0);
  EXPECT_EQ(Content("s.txt"), "onetwo");
  EXPECT_EQ(File_WriteStringToPath("s.txt", "three", 0), 0);
  EXPECT_EQ(Content("s.txt"), "three");
  EXPECT_EQ(File_WriteStringToPath("nofolder/s.txt", "x", 0), -1);
  EXPECT_EQ(File_Exist("s.txt"), 1);
  EXPECT_EQ(File_Rename("s.txt", "r.txt"), 0);
  EXPECT_EQ(File_Exist("s.txt"), 0);
  EXPECT_EQ(Content("r.txt"), "three");
  EXPECT_NE(File_Rename("s.txt", "q.txt"), 0);
  EXPECT_EQ(File_Move("r.txt", "m.txt"), 0);
  EXPECT_EQ(File_Executable("m.txt"), 0);
  struct stat st;
  ASSERT_EQ(stat("m.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(File_Remove("m.txt"), 0);
  EXPECT_EQ(File_Remove("m.txt"), -1);
  FILE* f = NULL;
  ASSERT_EQ(File_Open(&f, "w.bin", "wb"), 0);
  EXPECT_EQ(File_WriteAll(f, "abcdef", 6), 6);
  File_Close(f);
  EXPECT_EQ(Content("w.bin"), "abcdef");
}

TEST_F(FileTest, HashMatchesMd5sum) {
  std::string data;
  for (int i = 0; i < 20000; i++) data += (char)(i * 7 + 3);  // crosses several 8192-byte reads
  WriteFile(dir_.file("h.bin"), data);
  WriteFile(dir_.file("empty"), "");
  for (const char* name : {"h.bin", "empty"}) {
    SCOPED_TRACE(name);
    std::string sum;
    ASSERT_EQ(tuvotest::RunCommand("md5sum " + dir_.file(name), &sum), 0);
    sum = sum.substr(0, 32);
    uint8_t digest[16];
    ASSERT_EQ(File_Hash(NULL, name, digest), 0);
    char hexText[33];
    for (int i = 0; i < 16; i++) snprintf(hexText + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hexText), sum);
    // On a caller's stream the position is put back; validation by bytes and by hex.
    FILE* f = NULL;
    ASSERT_EQ(File_Open(&f, name, "rb"), 0);
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    uint8_t again[16];
    EXPECT_EQ(File_Hash(f, NULL, again), 0);
    EXPECT_EQ(memcmp(digest, again, 16), 0);
    EXPECT_EQ(ftell(f), end);
    EXPECT_EQ(File_Validate(f, digest, NULL), 0);
    EXPECT_EQ(File_Validate(f, NULL, sum.c_str()), 0);
    std::string wrong = sum;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_NE(File_Validate(f, NULL, wrong.c_str()), 0);
    File_Close(f);
  }
  uint8_t d[16];
  EXPECT_EQ(File_Hash(NULL, NULL, d), -1);
  EXPECT_EQ(File_Hash(NULL, "missing", d), -2);
  EXPECT_EQ(File_Validate(NULL, d, NULL), -1);
}

TEST_F(FileTest, FixedWidthFieldsAreBigEndian) {
  FILE* f = NULL;
  ASSERT_EQ(File_Open(&f, "fields.bin", "w+b"), 0);
  EXPECT_EQ(File_WriteUInt8(f, 0xA1), 1);
  EXPECT_EQ(File_WriteInt8(f, -2), 1);
  EXPECT_EQ(File_WriteUInt16(f, 0x1234), 2);
  EXPECT_EQ(File_WriteInt16(f, -2), 2);
  EXPECT_EQ(File_WriteUInt32(f, 0xDEADBEEF), 4);
  EXPECT_EQ(File_WriteInt32(f, -5), 4);
  EXPECT_EQ(File_WriteFloat(f, 1.0f), 4);
  EXPECT_EQ(File_WriteUInt64(f, 0x0102030405060708ull), 8);
  EXPECT_EQ(File_WriteInt64(f, -3), 8);
  EXPECT_EQ(File_WriteDouble(f, -2.5), 8);
  EXPECT_EQ(File_WriteString(f, "ok"), 3);
  fflush(f);
  std::string bytes = Content("fields.bin");
  // The same layout as Python's struct.pack with '>'.
  std::string py;
  ASSERT_EQ(tuvotest::RunCommand("/usr/bin/python3 -c \"import struct,sys;sys.stdout.buffer.write("
                                 "struct.pack('>BbHhIifQqd',0xA1,-2,0x1234,-2,0xDEADBEEF,-5,1.0,"
                                 "0x0102030405060708,-3,-2.5)+b'ok\\x00')\"",
                                 &py),
            0);
  EXPECT_EQ(bytes, py);
  rewind(f);
  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  float fl;
  uint64_t u64;
  int64_t i64;
  double db;
  char text[8];
  EXPECT_EQ(File_ReadUInt8(f, &u8), 1);
  EXPECT_EQ(File_ReadInt8(f, &i8), 1);
  EXPECT_EQ(File_ReadUInt16(f, &u16), 2);
  EXPECT_EQ(File_ReadInt16(f, &i16), 2);
  EXPECT_EQ(File_ReadUInt32(f, &u32), 4);
  EXPECT_EQ(File_ReadInt32(f, &i32), 4);
  EXPECT_EQ(File_ReadFloat(f, &fl), 4);
  EXPECT_EQ(File_ReadUInt64(f, &u64), 8);
  EXPECT_EQ(File_ReadInt64(f, &i64), 8);
  EXPECT_EQ(File_ReadDouble(f, &db), 8);
  EXPECT_EQ(File_ReadString(f, text, 7), 3);
  EXPECT_EQ(u8, 0xA1);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(fl, 1.0f);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(i64, -3);
  EXPECT_EQ(db, -2.5);
  EXPECT_STREQ(text, "ok");
  // At the end every reader reports the short transfer.
  EXPECT_EQ(File_ReadUInt32(f, &u32), -1);
  EXPECT_EQ(File_ReadString(f, text, 7), -1);
  EXPECT_EQ(File_WriteString(f, NULL), -1);
  File_Close(f);
}

TEST_F(FileTest, GuardCountsFileSystemUseDuringProtectedWork) {
  int before = g_WStackRun_HostViolations;
  FILE* f = NULL;
  File_Open(&f, "g.txt", "w");
  File_Close(f);
  EXPECT_EQ(g_WStackRun_HostViolations, before);
  EXPECT_EQ(WStackRun_OnPsramStack(), 0);
  g_WStackRun_HostDepth = 1;
  EXPECT_EQ(WStackRun_OnPsramStack(), 1);
  File_Open(&f, "g.txt", "r");
  File_Close(f);
  File_Rename("g.txt", "h.txt");
  File_Remove("h.txt");
  Folder_Create("x/y");
  g_WStackRun_HostDepth = 0;
  EXPECT_EQ(g_WStackRun_HostViolations, before + 5);
}

}  // namespace

// Any atomic write makes its scratch copy fresh, and a recovery promotes only
// a regular file: a link planted at the scratch name is neither written
// through nor moved into the file's place.
TEST_F(FileTest, AtomicWritesNeverUseAPlantedScratchLink) {
  ASSERT_TRUE(WriteFile(dir_.file("victim"), "precious"));
  struct Case {
    const char* path;
    const char* scratch;
    int (*write)(const char*, const void*, int64_t);
  } cases[] = {
      {"config.json", "config.tmp", File_WriteAtomic},
      {"key.public", "key.public.tmp", File_WriteAtomicTmp},
  };
  struct stat st;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(0, symlink(dir_.file("victim").c_str(), dir_.file(c.scratch).c_str()));
    ASSERT_EQ(0, c.write(c.path, "data", 4));
    EXPECT_EQ("precious", Content("victim"));
    ASSERT_EQ(0, lstat(dir_.file(c.path).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("data", Content(c.path));
  }
  ASSERT_EQ(0, symlink(dir_.file("victim").c_str(), dir_.file("gone.public.tmp").c_str()));
  EXPECT_EQ(0, File_RecoverTmp("gone.public"));
  EXPECT_NE(0, lstat(dir_.file("gone.public").c_str(), &st));
}

// Secrets are written owner-only and never through a link someone planted at
// the scratch name or at a new file's name: the link's target stays untouched.
TEST_F(FileTest, PrivateWritesNeverFollowAPlantedLink) {
  ASSERT_TRUE(WriteFile(dir_.file("victim"), "precious"));
  ASSERT_EQ(0, symlink(dir_.file("victim").c_str(), dir_.file("k.private.tmp").c_str()));
  mode_t old = umask(0);  // even a permissive umask gives 0600
  ASSERT_EQ(0, File_WriteAtomicPrivate("k.private", "secret", 6));
  umask(old);
  EXPECT_EQ("precious", Content("victim"));
  EXPECT_EQ("secret", Content("k.private"));
  struct stat st;
  ASSERT_EQ(0, lstat(dir_.file("k.private").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(FileExists(dir_.file("k.private.tmp")));

  // A link planted at the final name is replaced, not written through.
  ASSERT_EQ(0, symlink(dir_.file("victim").c_str(), dir_.file("j.private").c_str()));
  ASSERT_EQ(0, File_WriteAtomicPrivate("j.private", "other", 5));
  EXPECT_EQ("precious", Content("victim"));
  ASSERT_EQ(0, lstat(dir_.file("j.private").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A new private file refuses any existing entry, a dangling link included.
  ASSERT_EQ(0, symlink(dir_.file("nowhere").c_str(), dir_.file("dangling").c_str()));
  FILE* f = nullptr;
  EXPECT_EQ(-1, File_OpenPrivateNew(&f, "dangling"));
  EXPECT_EQ(nullptr, f);
  EXPECT_FALSE(FileExists(dir_.file("nowhere")));
  EXPECT_EQ(-1, File_OpenPrivateNew(&f, "victim"));
  EXPECT_EQ("precious", Content("victim"));
  old = umask(0);
  ASSERT_EQ(0, File_OpenPrivateNew(&f, "fresh"));
  umask(old);
  fputs("x", f);
  File_Close(f);
  ASSERT_EQ(0, stat(dir_.file("fresh").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Every appended log ends a line a power cut tore before it adds its next one.
TEST_F(FileTest, ATornLastLineIsEndedBeforeTheNextOne) {
  struct Case {
    std::string before, ending, after;
    int result;
  } cases[] = {
      {"", "\r\n", "", 0},
      {"a,b\r\n", "\r\n", "a,b\r\n", 0},
      {"a,b\n", "\r\n", "a,b\n", 0},
      {"a,b\r\nc,", "\r\n", "a,b\r\nc,\r\n", 1},
      {"a,b\r", "\r\n", "a,b\r\n", 1},
      {"x", "\r\n", "x\r\n", 1},
      {"line\n", "\n", "line\n", 0},
      {"line\nhalf", "\n", "line\nhalf\n", 1},
      {"line\r", "\n", "line\r\n", 1},
  };
  const std::string path = dir_.file("log.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_TRUE(tuvotest::WriteFile(path, c.before));
    int fd = open(path.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.result, File_EndTornLine(fd, c.ending.c_str()));
    close(fd);
    std::string got;
    ASSERT_TRUE(tuvotest::ReadFile(path, &got));
    EXPECT_EQ(c.after, got);
  }
  // A file opened for writing only cannot be read back: an error, nothing written.
  ASSERT_TRUE(tuvotest::WriteFile(path, "half"));
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, File_EndTornLine(fd, "\n"));
  close(fd);
  EXPECT_EQ(-1, File_EndTornLine(-1, "\n"));
}
