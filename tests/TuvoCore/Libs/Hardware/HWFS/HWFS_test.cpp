// The board file system over a real image file: layout bytes after a format,
// paths, handles and chains, the error codes with their texts, damaged images
// (unsound or out-of-range table blocks, cyclic and out-of-range chains, loops
// of parents, long paths), and the shell. Expected bytes come from the image
// vectors or python3's checksum transcription.
#include "Hardware/HWFS/HWFS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "HardwareImageRig.h"
#include "NetTestSupport.h"

using namespace tuvotest;

namespace {

std::string Bytes(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back((char)((i * 31 + (size_t)seed) & 0xFF));
  return s;
}

class HWFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.Open());
    ASSERT_EQ(HWFS_Initialize(&fs_, &rig_.memory), 0);
  }
  // Starts the file system again over the file as it is on disk.
  void Restart() {
    ASSERT_TRUE(rig_.Open());
    ASSERT_EQ(HWFS_Initialize(&fs_, &rig_.memory), 0);
  }
  // Writes a whole file and closes it.
  void Put(const char* path, const std::string& data) {
    int h = HWFS_Open(&fs_, path, "w");
    ASSERT_GE(h, 0) << path << " " << errno;
    ASSERT_EQ(HWFS_Write(&fs_, h, data.data(), (uint32_t)data.size()), 0) << errno;
    ASSERT_EQ(HWFS_Close(&fs_, h), 0);
  }
  // The whole file, or "<errno N>".
  std::string Get(const char* path) {
    int h = HWFS_Open(&fs_, path, "r");
    if (h < 0) return "<errno " + std::to_string(errno) + ">";
    int size = HWFS_GetSize(&fs_, h);
    std::string out(size > 0 ? (size_t)size : 0, '\0');
    int n = size > 0 ? HWFS_Read(&fs_, h, out.data(), (uint32_t)size) : 0;
    int code = errno;
    HWFS_Close(&fs_, h);
    if (n < 0) return "<errno " + std::to_string(code) + ">";
    out.resize((size_t)n);
    return out;
  }
  std::string Payload(uint32_t block) { return rig_.Block(block).substr(3, 59); }

  HardwareImageRig rig_;
  HWFS fs_{};
};

TEST_F(HWFSTest, FirstStartFormatsTheImageWithTheKnownLayout) {
  // The fixture started over an empty file.
  EXPECT_EQ(rig_.Image().size(), 32768u);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 469u);
  EXPECT_EQ(ToHex(rig_.Block(0)), ToHex(HexBytes("54 43 60 01 54 55 56 4F") + std::string(54, '\0') + HexBytes("00 10")));
  EXPECT_EQ(ToHex(rig_.Block(1)), ToHex(HexBytes("54 43 60 01 00 00 00 00 2F") + std::string(53, '\0') + HexBytes("01 09")));
  for (uint32_t b = 2; b <= 42; b++)
    ASSERT_EQ(ToHex(rig_.Block(b)), ToHex(HexBytes("54 43 60") + std::string(59, '\0') + HexBytes("01 18"))) << b;
  for (uint32_t b = 43; b < 512; b++)
    ASSERT_EQ(ToHex(rig_.Block(b)), ToHex(HexBytes("54 43 40") + std::string(59, '\0') + HexBytes("05 29"))) << b;
  EXPECT_EQ(fs_.table[0].type, HWFS_ENTRY_DIRECTORY);
  EXPECT_STREQ(fs_.table[0].name, "/");
  for (int i = 1; i < HWFS_TABLE_SIZE; i++) ASSERT_EQ(fs_.table[i].type, HWFS_ENTRY_FREE) << i;

  // A sound image is taken as it is.
  Put("device", "x");
  std::string before = rig_.Image();
  Restart();
  EXPECT_EQ(rig_.Image(), before);
  EXPECT_EQ(Get("/device"), "x");
}

TEST_F(HWFSTest, SettingsFileOfIoThreeTakesTheFirstEntriesAndBlocks) {
  int h = HWFS_Open(&fs_, "/PIO/3.pio", "w");
  EXPECT_EQ(h, 15);
  EXPECT_EQ(fs_.table[1].type, HWFS_ENTRY_DIRECTORY);
  EXPECT_STREQ(fs_.table[1].name, "PIO");
  EXPECT_EQ(fs_.table[1].parent, 0);
  EXPECT_EQ(fs_.table[2].type, HWFS_ENTRY_FILE);
  EXPECT_STREQ(fs_.table[2].name, "3.pio");
  EXPECT_EQ(fs_.table[2].parent, 1);
  EXPECT_EQ(fs_.table[2].firstBlock, 43);
  EXPECT_EQ(ToHex(rig_.Block(1)), ToHex(HexBytes("54 43 60") + TableEntryBytes(1, 0, 0, "/", 0) +
                                        TableEntryBytes(1, 0, 0, "PIO", 0) + TableEntryBytes(2, 1, 43, "3.pio", 0) +
                                        std::string(8, '\0') + HexBytes("04 09")));
  // The first block is an empty data block.
  EXPECT_EQ(ToHex(Payload(43)), ToHex(DataPayload(0, "")));
  EXPECT_STREQ(HWFS_GetPath(&fs_, h), "/PIO/3.pio");
  EXPECT_STREQ(HWFS_GetParentPath(&fs_, h), "/PIO");
  EXPECT_STREQ(HWFS_GetName(&fs_, h), "3.pio");
  EXPECT_EQ(HWFS_IsRoot(&fs_, h), 0);

  // 57 bytes take two data blocks, linked 43 -> 44.
  const std::string data = Bytes(57, 3);
  ASSERT_EQ(HWFS_Write(&fs_, h, data.data(), 57), 0);
  EXPECT_EQ(HWFS_GetSize(&fs_, h), 57);
  EXPECT_EQ(HWFS_GetOffset(&fs_, h), 57);
  EXPECT_EQ(HWFS_GetBlockIndexByOffset(&fs_, h), 1);
  EXPECT_EQ(ToHex(Payload(43)), ToHex(DataPayload(44, data.substr(0, 56))));
  EXPECT_EQ(ToHex(Payload(44)), ToHex(DataPayload(0, data.substr(56))));
  EXPECT_EQ(HWFS_GetBlockByIndex(&fs_, h, 1, 0), 44);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 469u - 2u);
  EXPECT_EQ(HWFS_Open(&fs_, "device", "w"), 14);
  ASSERT_EQ(HWFS_Close(&fs_, h), 0);

  // Read back after a restart; a read never runs past the size.
  Restart();
  h = HWFS_Open(&fs_, "/PIO/3.pio", "r");
  ASSERT_GE(h, 0);
  char buffer[100];
  EXPECT_EQ(HWFS_Read(&fs_, h, buffer, 10), 10);
  EXPECT_EQ(HWFS_Read(&fs_, h, buffer + 10, 90), 47);
  EXPECT_EQ(std::string(buffer, 57), data);
  EXPECT_EQ(HWFS_Read(&fs_, h, buffer, 1), -1);
  EXPECT_EQ(errno, HWFS_ERR_EOF);
}

TEST_F(HWFSTest, WritesInTheMiddleAppendsFillAndRewrite) {
  Put("/a", Bytes(150, 1));
  // Overwrite across a block boundary, keeping the rest.
  int h = HWFS_Open(&fs_, "/a", "a");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetOffset(&fs_, h), 150);
  ASSERT_EQ(HWFS_Fill(&fs_, h, 0xAA, 130), 0);  // three writes of at most 56
  EXPECT_EQ(HWFS_GetSize(&fs_, h), 280);
  HWFS_Close(&fs_, h);
  std::string want = Bytes(150, 1) + std::string(130, '\xAA');
  EXPECT_EQ(Get("/a"), want);

  // "a" on a file that does not exist yet starts its chain on the first write.
  h = HWFS_Open(&fs_, "/new", "a");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetStartBlock(&fs_, h), 0);
  ASSERT_EQ(HWFS_Write(&fs_, h, "hello", 5), 0);
  EXPECT_GE(HWFS_GetStartBlock(&fs_, h), HWFS_FIRST_DATA_BLOCK);
  HWFS_Close(&fs_, h);
  EXPECT_EQ(Get("/new"), "hello");

  // "w" truncates and frees the old chain.
  uint32_t before = HardwareMemory_CountFreeBlocks(&rig_.memory);
  Put("/a", "short");
  EXPECT_EQ(Get("/a"), "short");
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), before + 4);  // 5 blocks became 1

  // Seeking inside, then writing over the middle.
  h = HWFS_Open(&fs_, "/a", "a");
  ASSERT_EQ(HWFS_Close(&fs_, h), 0);
  int r = HWFS_Open(&fs_, "/a", "r");
  ASSERT_EQ(HWFS_Seek(&fs_, r, 2), 0);
  EXPECT_EQ(errno, HWFS_OK);
  char c[3];
  EXPECT_EQ(HWFS_Read(&fs_, r, c, 3), 3);
  EXPECT_EQ(std::string(c, 3), "ort");
  HWFS_Close(&fs_, r);

  // Deleting gives every block back and frees the entry.
  h = HWFS_Open(&fs_, "/a", "w");
  ASSERT_EQ(HWFS_Delete(&fs_, h), 0);
  h = HWFS_Open(&fs_, "/new", "a");
  ASSERT_EQ(HWFS_Delete(&fs_, h), 0);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 469u);
  EXPECT_EQ(Get("/a"), "<errno 3>");
}

TEST_F(HWFSTest, ErrorCodesAndTheirTexts) {
  Put("/f", "12345");
  const std::string nine = "123456789";
  const std::string nineDeep = "/PIO/" + nine;
  int w = HWFS_Open(&fs_, "/f", "w");
  ASSERT_EQ(w, 15);
  ASSERT_EQ(HWFS_Write(&fs_, w, "12345", 5), 0);
  int second = HWFS_Open(&fs_, "/f", "w");
  int secondCode = errno;
  int reader = HWFS_Open(&fs_, "/f", "r");  // beside a writer: fine
  int appender = HWFS_Open(&fs_, "/g", "a");
  int dir = HWFS_Open(&fs_, "/", "d");
  ASSERT_GE(reader, 0);
  ASSERT_GE(appender, 0);
  ASSERT_GE(dir, 0);

  // Each failure: its result, the code left in errno and that code's text.
  auto add = [&](const char* what, int result, int expected, int code, const char* text) {
    int left = errno;
    EXPECT_EQ(result, expected) << what;
    EXPECT_EQ(left, code) << what;
    EXPECT_STREQ(HWFS_Error_String[code], text) << what;
    EXPECT_STREQ(HWFS_ErrorText(code), text) << what;
  };
  EXPECT_EQ(second, -1);
  EXPECT_EQ(secondCode, HWFS_ERR_ALREADY_OPEN);
  EXPECT_STREQ(HWFS_Error_String[14], "File already open");

  add("missing r", HWFS_Open(&fs_, "/missing", "r"), -1, 3, "No such file or directory");
  add("missing dir r", HWFS_Open(&fs_, "/nodir/x", "r"), -1, 3, "No such file or directory");
  add("nine r", HWFS_Open(&fs_, ("/" + nine).c_str(), "r"), -1, 5, "Name too long");
  add("nine w", HWFS_Open(&fs_, nineDeep.c_str(), "w"), -1, 5, "Name too long");
  add("nine d", HWFS_Open(&fs_, nine.c_str(), "d"), -1, 5, "Name too long");
  add("nine mkdir", HWFS_MakeDir(&fs_, ("/a/" + nine + "/b").c_str()), -1, 5, "Name too long");
  add("nine find", HWFS_TableFindPath(&fs_, 0, nine.c_str(), 1, 0), -1, 5, "Name too long");
  add("nine make", HWFS_Make(&fs_, 0, nine.c_str(), 0), -2, 5, "Name too long");
  add("bad mode", HWFS_Open(&fs_, "/f", "x+"), -1, 6, "Invalid mode");
  add("empty path", HWFS_Open(&fs_, "", "r"), -1, 7, "Invalid path");
  add("negative parent", HWFS_Make(&fs_, -1, "x", 0), -1, 8, "Invalid parent");
  char b[4];
  add("read writable", HWFS_Read(&fs_, w, b, 1), -1, 15, "Invalid operation");
  add("read appendable", HWFS_Read(&fs_, appender, b, 1), -1, 15, "Invalid operation");
  add("write readable", HWFS_Write(&fs_, reader, "x", 1), -1, 15, "Invalid operation");
  add("seek directory", HWFS_Seek(&fs_, dir, 0), -1, 15, "Invalid operation");
  add("delete readable", HWFS_Delete(&fs_, reader), -1, 15, "Invalid operation");
  add("delete root", HWFS_Delete(&fs_, dir), -1, 15, "Invalid operation");
  add("seek past end", HWFS_Seek(&fs_, reader, 6), -1, 17, "End of file");
  EXPECT_EQ(HWFS_GetOffset(&fs_, reader), 5);
  add("read at end", HWFS_Read(&fs_, reader, b, 1), -1, 17, "End of file");
  add("close 16", HWFS_Close(&fs_, 16), -1, 21, "Index out of range");
  add("close -1", HWFS_Close(&fs_, -1), -1, 21, "Index out of range");
  add("read 99", HWFS_Read(&fs_, 99, b, 1), -1, 21, "Index out of range");
  EXPECT_EQ(HWFS_Seek(&fs_, reader, 0), 0);
  EXPECT_EQ(errno, HWFS_OK);
  EXPECT_STREQ(HWFS_Error_String[0], "OK");

  // Nothing was created by the failures.
  EXPECT_EQ(HWFS_TableFindPath(&fs_, 0, "/missing", 0, 0), -1);
  EXPECT_EQ(HWFS_TableFindPath(&fs_, 0, "/nodir", 0, 0), -1);
  EXPECT_EQ(HWFS_TableFindPath(&fs_, 0, "/a", 0, 1), -1);
  EXPECT_EQ(HWFS_TableFindPath(&fs_, 0, "/PIO", 0, 1), -1);

  // All 16 handles in use.
  std::vector<int> open;
  for (int h; (h = HWFS_Open(&fs_, "/f", "r")) >= 0;) open.push_back(h);
  EXPECT_EQ(errno, HWFS_ERR_TOO_MANY_FILES);
  EXPECT_STREQ(HWFS_Error_String[20], "Too many files");
  EXPECT_EQ(open.size() + 4, 16u);
  EXPECT_EQ(open.back(), 0);

  // The table holds 126 entries.
  for (int h : open) HWFS_Close(&fs_, h);
  int made = 0;
  while (HWFS_Make(&fs_, 0, ("e" + std::to_string(made)).c_str(), 0) >= 0) made++;
  EXPECT_EQ(errno, HWFS_ERR_OUT_OF_TABLE);
  EXPECT_EQ(made, 126 - 3);  // root, "f", "g"
  EXPECT_STREQ(HWFS_ErrorText(99), "Unknown error");
}

TEST_F(HWFSTest, OutOfSpaceFailsWithoutHanging) {
  int h = HWFS_Open(&fs_, "/big", "w");
  ASSERT_GE(h, 0);
  // More than the whole data area: refused before anything changes.
  std::string huge(469 * 56 + 1, 'x');
  EXPECT_EQ(HWFS_Write(&fs_, h, huge.data(), (uint32_t)huge.size()), -1);
  EXPECT_EQ(errno, HWFS_ERR_OUT_OF_SPACE);
  EXPECT_EQ(HWFS_GetSize(&fs_, h), 0);
  // Exactly the data area fits; one byte more runs out of blocks.
  ASSERT_EQ(HWFS_Write(&fs_, h, huge.data(), 469 * 56), 0);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 0u);
  HWFS_Close(&fs_, h);
  int other = HWFS_Open(&fs_, "/other", "w");
  EXPECT_EQ(other, -1);
  EXPECT_EQ(errno, HWFS_ERR_OUT_OF_SPACE);
  EXPECT_EQ(Get("/big"), huge.substr(0, 469 * 56));
}

TEST_F(HWFSTest, DamagedTableBlockLosesItsThreeEntriesOnly) {
  // Entries 1..8 fill table blocks 1 (0-2), 2 (3-5) and 3 (6-8).
  for (int i = 1; i <= 8; i++) Put(("/f" + std::to_string(i)).c_str(), "data" + std::to_string(i));
  ASSERT_EQ(fs_.table[8].type, HWFS_ENTRY_FILE);
  std::string block2 = rig_.Block(2);
  block2[63] ^= 0x01;  // a CRC bit the mask keeps
  ASSERT_TRUE(rig_.PutBlock(2, block2));
  Restart();
  for (int i = 1; i <= 8; i++) {
    std::string path = "/f" + std::to_string(i);
    if (i >= 3 && i <= 5)
      EXPECT_EQ(Get(path.c_str()), "<errno 3>") << i;
    else
      EXPECT_EQ(Get(path.c_str()), "data" + std::to_string(i)) << i;
  }
  // Written back empty and sound.
  EXPECT_EQ(ToHex(rig_.Block(2)), ToHex(HexBytes("54 43 60") + std::string(59, '\0') + HexBytes("01 18")));
}

TEST_F(HWFSTest, OutOfRangeFieldsInASoundTableBlockAreDamageNotLinks) {
  Put("/keep", "kept");  // entry 1, block 1
  // Block 2 holds entries 3..5; each variant reads sound but carries one field
  // out of range next to a good entry.
  const std::string good = TableEntryBytes(2, 0, 0, "good", 0);
  struct Variant {
    const char* what;
    std::string entry;
  } variants[] = {
      {"type 3", TableEntryBytes(3, 0, 0, "bad", 0)},
      {"type 255", TableEntryBytes(255, 0, 0, "bad", 0)},
      {"parent 126", TableEntryBytes(2, 126, 0, "bad", 0)},
      {"first block 5 (a table block)", TableEntryBytes(2, 0, 5, "bad", 4)},
      {"first block 42", TableEntryBytes(2, 0, 42, "bad", 4)},
      {"first block 512", TableEntryBytes(2, 0, 512, "bad", 4)},
  };
  std::vector<std::pair<uint8_t, std::string>> blocks;
  for (const auto& v : variants) blocks.push_back({0x60, good + v.entry});
  blocks.push_back({0x60, good + TableEntryBytes(2, 0, 43, "fine", 0)});
  std::vector<std::string> sealed = SealedBlocks(blocks);
  ASSERT_EQ(sealed.size(), blocks.size());
  for (size_t i = 0; i < sealed.size(); i++) {
    ASSERT_TRUE(rig_.PutBlock(2, sealed[i]));
    Restart();
    bool last = i + 1 == sealed.size();
    const char* what = last ? "in range" : variants[i].what;
    EXPECT_EQ(fs_.table[3].type, last ? HWFS_ENTRY_FILE : HWFS_ENTRY_FREE) << what;
    EXPECT_EQ(fs_.table[4].type, last ? HWFS_ENTRY_FILE : HWFS_ENTRY_FREE) << what;
    EXPECT_EQ(Get("/keep"), "kept") << what;
    if (!last) {
      EXPECT_EQ(ToHex(rig_.Block(2)), ToHex(HexBytes("54 43 60") + std::string(59, '\0') + HexBytes("01 18")));
    }
  }
}

TEST_F(HWFSTest, LostRootBlockKeepsWhatLiesBelowTheRootElsewhere) {
  for (int i = 1; i <= 4; i++) Put(("/f" + std::to_string(i)).c_str(), "d" + std::to_string(i));
  std::string block1 = rig_.Block(1);
  block1[63] ^= 0x01;
  ASSERT_TRUE(rig_.PutBlock(1, block1));
  Restart();
  EXPECT_EQ(fs_.table[0].type, HWFS_ENTRY_DIRECTORY);
  EXPECT_STREQ(fs_.table[0].name, "/");
  EXPECT_EQ(Get("/f1"), "<errno 3>");
  EXPECT_EQ(Get("/f2"), "<errno 3>");
  EXPECT_EQ(Get("/f3"), "d3");
  EXPECT_EQ(Get("/f4"), "d4");
  // New entries land in the freed slots, not over the root.
  Put("/n", "new");
  EXPECT_EQ(HWFS_TableFindPath(&fs_, 0, "/n", 0, 0), 1);
  EXPECT_EQ(ToHex(rig_.Block(1).substr(0, 3 + 17)), ToHex(HexBytes("54 43 60") + TableEntryBytes(1, 0, 0, "/", 0)));
}

TEST_F(HWFSTest, UnsoundStartBlockReformatsTheImage) {
  std::vector<std::pair<uint8_t, std::string>> starts = {
      {0x60, HexBytes("02 54 55 56 4F")},  // version 2
      {0x60, HexBytes("01 54 55 56 50")},  // wrong magic
  };
  std::vector<std::string> sealed = SealedBlocks(starts);
  std::string broken = rig_.Block(0);
  broken[62] ^= 0x01;
  sealed.push_back(broken);  // CRC no longer fits
  for (const auto& start : sealed) {
    Put("/PIO/1.pio", "settings");
    ASSERT_EQ(Get("/PIO/1.pio"), "settings");
    ASSERT_TRUE(rig_.PutBlock(0, start));
    Restart();
    EXPECT_EQ(Get("/PIO/1.pio"), "<errno 3>") << ToHex(start);
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 469u);
    EXPECT_EQ(ToHex(rig_.Block(0)), ToHex(HexBytes("54 43 60 01 54 55 56 4F") + std::string(54, '\0') + HexBytes("00 10")));
  }
}

// A file "/c" (entry 1) whose chain is replaced by doctored data blocks.
class HWFSChainTest : public HWFSTest {
 protected:
  void WithChain(const std::vector<std::pair<uint32_t, std::string>>& payloads, uint32_t size) {
    ASSERT_EQ(HWFS_Format(&fs_), 0);
    Put("/c", std::string(size, 'z'));
    std::vector<std::pair<uint8_t, std::string>> blocks;
    for (const auto& p : payloads) blocks.push_back({0x60, p.second});
    std::vector<std::string> sealed = SealedBlocks(blocks);
    ASSERT_EQ(sealed.size(), payloads.size());
    for (size_t i = 0; i < sealed.size(); i++) ASSERT_TRUE(rig_.PutBlock(payloads[i].first, sealed[i]));
    Restart();
    ASSERT_EQ(fs_.table[1].firstBlock, 43);
  }
  // Read of the whole file: the result and the code.
  std::pair<int, int> ReadAll() {
    int h = HWFS_Open(&fs_, "/c", "r");
    if (h < 0) return {-100, errno};
    std::string buffer(HWFS_GetSize(&fs_, h), '\0');
    int r = HWFS_Read(&fs_, h, buffer.data(), (uint32_t)buffer.size());
    int code = errno;
    HWFS_Close(&fs_, h);
    return {r, code};
  }
  std::pair<int, int> AppendOne() {
    int h = HWFS_Open(&fs_, "/c", "a");
    if (h < 0) return {-100, errno};
    int r = HWFS_Write(&fs_, h, "!", 1);
    int code = errno;
    HWFS_Close(&fs_, h);
    return {r, code};
  }
};

TEST_F(HWFSChainTest, LinksOutOfRangeAndCyclesFailInsteadOfBeingFollowed) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> blocks;
    uint32_t size;
    int code;
    int appendCode;  // 0: the append succeeds
  } cases[] = {
      {"next is a table block", {{43, DataPayload(5, "a")}}, 100, HWFS_ERR_READ, HWFS_ERR_READ},
      {"next is block 1", {{43, DataPayload(1, "a")}}, 100, HWFS_ERR_READ, HWFS_ERR_READ},
      {"next past the image", {{43, DataPayload(600, "a")}}, 100, HWFS_ERR_READ, HWFS_ERR_READ},
      {"chain block of type 4",
       {{43, DataPayload(44, "a")}, {44, DataPayload(0, "b", 4)}},
       100,
       HWFS_ERR_BLOCK_TYPE,
       HWFS_ERR_BLOCK_TYPE},
      // The size promises a block the chain lacks: reading fails, writing there grows the chain.
      {"chain shorter than the size", {{43, DataPayload(0, "a")}}, 100, HWFS_ERR_READ, 0},
      {"two-block cycle", {{43, DataPayload(44, "a")}, {44, DataPayload(43, "b")}}, 56 * 20, HWFS_ERR_READ, HWFS_ERR_READ},
      {"block linked to itself", {{43, DataPayload(43, "a")}}, 56 * 300, HWFS_ERR_READ, HWFS_ERR_READ},
  };
  for (const auto& c : cases) {
    WithChain(c.blocks, c.size);
    if (HasFatalFailure()) return;
    auto read = ReadAll();
    EXPECT_EQ(read.first, -1) << c.what;
    EXPECT_EQ(read.second, c.code) << c.what;
    auto append = AppendOne();
    EXPECT_EQ(append.first, c.appendCode == 0 ? 0 : -1) << c.what;
    if (c.appendCode != 0) {
      EXPECT_EQ(append.second, c.appendCode) << c.what;
    }
    // Rewriting the file repairs it.
    Put("/c", "fresh");
    EXPECT_EQ(Get("/c"), "fresh") << c.what;
    int h = HWFS_Open(&fs_, "/c", "w");
    ASSERT_EQ(HWFS_Delete(&fs_, h), 0);
  }
}

TEST_F(HWFSChainTest, DeletingACyclicChainStopsAndTheSettingsStayReadable) {
  WithChain({{43, DataPayload(44, "a")}, {44, DataPayload(43, "b")}}, 100);
  Put("/other", "other");
  int h = HWFS_Open(&fs_, "/c", "a");
  ASSERT_GE(h, 0);
  // Both blocks are cleared on the way; the walk stops where it comes back to 43.
  EXPECT_EQ(HWFS_Delete(&fs_, h), -1);
  EXPECT_EQ(errno, HWFS_ERR_READ);
  EXPECT_EQ(Get("/other"), "other");
  EXPECT_EQ(HWFS_Close(&fs_, h), 0);
}

TEST_F(HWFSTest, PathsStopAtLoopsAndAtTheBufferLimit) {
  // 28 levels of 8-character names make a 252-character path; a 29th passes 256.
  std::string deep;
  for (int i = 0; i < 29; i++) {
    char name[9];
    snprintf(name, sizeof name, "dir%05d", i);
    deep += "/" + std::string(name);
  }
  ASSERT_EQ(HWFS_MakeDir(&fs_, deep.c_str()), 0);
  std::string fits = deep.substr(0, 28 * 9);
  int h = HWFS_Open(&fs_, fits.c_str(), "d");
  ASSERT_GE(h, 0);
  EXPECT_EQ(std::string(HWFS_GetPath(&fs_, h)), fits);
  HWFS_Close(&fs_, h);
  h = HWFS_Open(&fs_, deep.c_str(), "d");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetPath(&fs_, h), nullptr);
  EXPECT_EQ(errno, HWFS_ERR_NAME_TOO_LONG);
  EXPECT_STREQ(HWFS_GetParentPath(&fs_, h), fits.c_str());
  HWFS_Close(&fs_, h);

  // Parents that loop (3 <-> 4) or point at themselves never reach the root.
  std::vector<std::string> sealed = SealedBlocks({{0x60, TableEntryBytes(1, 4, 0, "loopa", 0) +
                                                             TableEntryBytes(1, 3, 0, "loopb", 0) +
                                                             TableEntryBytes(1, 5, 0, "self", 0)}});
  ASSERT_TRUE(rig_.PutBlock(2, sealed[0]));
  Restart();
  ASSERT_EQ(fs_.table[3].type, HWFS_ENTRY_DIRECTORY);
  for (int e : {3, 4, 5}) {
    EXPECT_EQ(HWFS_GetEntryPath(&fs_, e), nullptr) << e;
    EXPECT_EQ(errno, HWFS_ERR_INVALID_PARENT);
  }
  EXPECT_EQ(HWFS_TableFindName(&fs_, 5, "self"), -1);
  EXPECT_STREQ(HWFS_GetEntryPath(&fs_, 0), "/");
}

class HWFSShellTest : public HWFSTest {
 protected:
  void SetUp() override {
    HWFSTest::SetUp();
    ASSERT_EQ(HWFS_NewGUI(&fs_, &shell_), 0);
  }
  void TearDown() override { HWFS_GUI_Dispose(&shell_); }
  int Run(const char* line) { return HWFS_GUI_RunCommand(&shell_, line); }
  HWFS_GUI shell_{};
  LogCapture log_;
};

TEST_F(HWFSShellTest, ResultsOfLinesAndTheLoggedFailures) {
  EXPECT_EQ(Run(""), -1);
  EXPECT_EQ(Run("   "), -1);
  for (const char* quit : {"q", "quit", "exit"}) EXPECT_EQ(Run(quit), 1) << quit;
  EXPECT_EQ(Run("frobnicate now"), 0);
  EXPECT_TRUE(log_.levelLines().size() == 1 && log_.levelLines()[0] == "HWFS|ERR|Unknown command \"frobnicate\"")
      << (log_.levelLines().empty() ? "" : log_.levelLines()[0]);
  log_.Clear();
  EXPECT_EQ(Run("open 123456789 w"), 0);
  EXPECT_EQ(Run("cd nowhere"), 0);
  EXPECT_EQ(Run("read 4"), 0);  // no file open
  ASSERT_EQ(log_.levelLines().size(), 3u);
  EXPECT_EQ(log_.levelLines()[0], "HWFS|ERR|error: Name too long");
  EXPECT_EQ(log_.levelLines()[1], "HWFS|ERR|error: No such file or directory");
  EXPECT_EQ(log_.levelLines()[2], "HWFS|ERR|error: Index out of range");
  for (const char* quiet : {"offset", "size", "block", "file", "directory"}) EXPECT_EQ(Run(quiet), 0);
  EXPECT_EQ(log_.levelLines().size(), 3u);
}

TEST_F(HWFSShellTest, ASessionBuildsTheTreeAndReadsBack) {
  EXPECT_EQ(Run("mkdir PIO"), 0);
  EXPECT_EQ(Run("cd PIO"), 0);
  EXPECT_STREQ(HWFS_GetPath(&fs_, shell_.directory), "/PIO");
  EXPECT_EQ(Run("open 3.pio w"), 0);
  EXPECT_EQ(Run("write \"hello world\""), 0);
  EXPECT_EQ(Run("close"), 0);
  EXPECT_EQ(Get("/PIO/3.pio"), "hello world");
  EXPECT_EQ(Run("open 3.pio r"), 0);
  EXPECT_EQ(Run("read 5"), 0);
  EXPECT_STREQ(shell_.lastOutput, "68 65 6C 6C 6F\n");
  EXPECT_EQ(Run("close"), 0);
  EXPECT_EQ(Run("mkdir sub"), 0);
  EXPECT_EQ(Run("cd .."), 0);
  EXPECT_STREQ(HWFS_GetPath(&fs_, shell_.directory), "/");
  Put("/device", "d");
  EXPECT_EQ(Run("ls"), 0);
  EXPECT_STREQ(shell_.lastOutput, " ├──PIO\n │    ├──3.pio\n │    └──sub\n └──device\n");
  EXPECT_EQ(shell_.files, 2u);
  EXPECT_EQ(shell_.directories, 2u);
  EXPECT_EQ(shell_.freeEntries, 121u);
  EXPECT_EQ(Run("free"), 0);
  EXPECT_EQ(shell_.freeBlocks, 467u);
  EXPECT_EQ(Run("open device a"), 0);
  EXPECT_EQ(Run("delete"), 0);
  EXPECT_EQ(Get("/device"), "<errno 3>");
  EXPECT_EQ(Run("cd"), 0);
  EXPECT_TRUE(log_.levelLines().empty()) << log_.levelLines()[0];
  EXPECT_EQ(Run("format"), 0);
  EXPECT_EQ(Get("/PIO/3.pio"), "<errno 3>");
  EXPECT_EQ(Run("ls"), 0);
  EXPECT_STREQ(shell_.lastOutput, "");
}

TEST_F(HWFSShellTest, ListingADamagedTableEnds) {
  // Entries whose parents loop, and one that names the root but is its own parent.
  std::vector<std::string> sealed = SealedBlocks({{0x60, TableEntryBytes(1, 4, 0, "loopa", 0) +
                                                             TableEntryBytes(1, 3, 0, "loopb", 0) +
                                                             TableEntryBytes(2, 0, 0, "file", 0)}});
  ASSERT_TRUE(rig_.PutBlock(2, sealed[0]));
  Restart();
  HWFS_GUI_Dispose(&shell_);
  ASSERT_EQ(HWFS_NewGUI(&fs_, &shell_), 0);
  EXPECT_EQ(Run("ls"), 0);
  EXPECT_STREQ(shell_.lastOutput, " └──file\n");
}

}  // namespace
