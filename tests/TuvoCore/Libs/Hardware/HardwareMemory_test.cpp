// The board settings memory over a real "hardware.dat" in a temporary storage
// root: formatting, the read results in their order, written blocks read back,
// and the free-block search order. Expected bytes come from the published
// image vectors or from python3's transcription of the checksum.
#include "Hardware/HardwareMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HardwareImageRig.h"
#include "NetTestSupport.h"

using namespace tuvotest;

namespace {

const std::string kCleared = HexBytes("54 43 40") + std::string(59, '\0') + HexBytes("05 29");

// Wraps the file operations and notes every read: its offset and length.
struct Recorder {
  FileEEPROM* ee = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> reads;
  int writes = 0;
  bool failWrites = false;
  bool corruptWrites = false;  // flips a payload bit on the way to the file
};

int RecordRead(void* context, uint32_t offset, uint8_t* buffer, uint32_t length) {
  Recorder* r = (Recorder*)context;
  r->reads.push_back({offset, length});
  return _FileEEPROM_Read(r->ee, offset, buffer, length);
}

int RecordWrite(void* context, uint32_t offset, const uint8_t* buffer, uint32_t length) {
  Recorder* r = (Recorder*)context;
  r->writes++;
  if (r->failWrites) return -1;
  if (r->corruptWrites) {
    std::string copy((const char*)buffer, length);
    copy[10] ^= 0x04;
    return _FileEEPROM_Write(r->ee, offset, (const uint8_t*)copy.data(), length);
  }
  return _FileEEPROM_Write(r->ee, offset, buffer, length);
}

class HardwareMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.Open()); }
  // A memory whose operations go through the recorder.
  void UseRecorder() {
    rec_.ee = &rig_.ee;
    HardwareMemory_Initialize(&rig_.memory, &rec_, HARDWAREMEMORY_IMAGE_SIZE, RecordRead, RecordWrite);
  }
  // Blocks 1..511 in use (formatted, then the flag byte set), except those listed.
  void AllUsedBut(const std::vector<uint32_t>& free) {
    std::string image;
    std::string used = SealedBlock(0x60, "");
    for (uint32_t b = 0; b < 512; b++) {
      bool isFree = false;
      for (uint32_t f : free) isFree |= f == b;
      image += isFree ? kCleared : used;
    }
    ASSERT_TRUE(rig_.PutImage(image));
    ASSERT_TRUE(rig_.Open());
  }
  HardwareImageRig rig_;
  Recorder rec_;
};

TEST_F(HardwareMemoryTest, EmptyImageHasNothingUntilFormattedThenHoldsClearedBlocks) {
  HardwareMemory* m = &rig_.memory;
  EXPECT_EQ(m->blockCount, 512u);
  EXPECT_EQ(HardwareMemory_ReadBlock(m, 0, nullptr), -1);
  EXPECT_EQ(HardwareMemory_ReadBlockHeader(m, 0), nullptr);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), 0u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(m, 0), 0);

  EXPECT_EQ(HardwareMemory_Format(m), 0);
  std::string image = rig_.Image();
  ASSERT_EQ(image.size(), 32768u);
  for (uint32_t b = 0; b < 512; b++) ASSERT_EQ(ToHex(image.substr(b * 64, 64)), ToHex(kCleared)) << "block " << b;
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), 512u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(m, 0), 1);
  // Sound but free.
  EXPECT_EQ(HardwareMemory_ReadBlock(m, 7, nullptr), -7);
}

TEST_F(HardwareMemoryTest, ReadResultsComeInTheirOrder) {
  ASSERT_EQ(HardwareMemory_Format(&rig_.memory), 0);
  const std::string payload = "settings";
  std::vector<std::string> sealed = SealedBlocks({
      {0x60, payload},  // 0: sound, in use
      {0x60, payload},  // 1: CRC broken below (and the magic too)
      {0x60, payload},  // 2: magic changed, resealed below
      {0x80, payload},  // 3
      {0xC0, payload},  // 4
      {0xE0, payload},  // 5: in use but not formatted
      {0x50, payload},  // 6: bad
      {0x70, payload},  // 7: bad and in use
      {0x40, payload},  // 8: not in use
  });
  ASSERT_EQ(sealed.size(), 9u);
  std::string badCrc = sealed[1];
  badCrc[63] ^= 0x01;  // bit 0 of the low byte is kept by the CRC's mask
  badCrc[0] = 0x00;    // the CRC is looked at before the magic
  std::string badMagic = SealedBlock(0x60, payload, 0x5444);
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
  } cases[] = {
      {"sound", sealed[0], 0},        {"crc", badCrc, -3},          {"magic", badMagic, -5},
      {"flags 0x80", sealed[3], -4},  {"flags 0xC0", sealed[4], -4}, {"flags 0xE0", sealed[5], -4},
      {"bad", sealed[6], -8},         {"bad in use", sealed[7], -8}, {"free", sealed[8], -7},
  };
  uint32_t block = 100;
  for (const auto& c : cases) ASSERT_TRUE(rig_.PutBlock(block++, c.bytes)) << c.what;
  ASSERT_TRUE(rig_.Open());
  block = 100;
  for (const auto& c : cases) {
    uint8_t* p = nullptr;
    EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, block++, &p), c.expected) << c.what;
    if (c.expected == 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string((const char*)p, 8), payload);
    }
  }

  // Out of range: nothing is read at all.
  UseRecorder();
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 512, nullptr), -6);
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 0xFFFFFFFFu, nullptr), -6);
  EXPECT_TRUE(rec_.reads.empty());

  // Past the end of a short file, also a block cut in half.
  std::string image = rig_.Image().substr(0, 10 * 64 + 30);
  ASSERT_TRUE(rig_.PutImage(image));
  ASSERT_TRUE(rig_.Open());
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 9, nullptr), -7);
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 10, nullptr), -1);
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 11, nullptr), -1);
}

TEST_F(HardwareMemoryTest, WrittenBlocksCarryTheStoredCrcBitExact) {
  ASSERT_EQ(HardwareMemory_Format(&rig_.memory), 0);
  std::vector<std::string> payloads = {std::string(59, '\0'), std::string(59, '\xFF'), "board settings",
                                       HexBytes("01 54 55 56 4F")};
  std::vector<std::pair<uint8_t, std::string>> want;
  for (const auto& p : payloads) want.push_back({0x60, p});
  std::vector<std::string> expected = SealedBlocks(want);
  ASSERT_EQ(expected.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) {
    uint8_t* w = HardwareMemory_GetWriteBuffer(&rig_.memory);
    memcpy(w, payloads[i].data(), payloads[i].size());
    ASSERT_EQ(HardwareMemory_WriteBlock(&rig_.memory, 200 + (uint32_t)i), 0);
    EXPECT_EQ(ToHex(rig_.Block(200 + (uint32_t)i)), ToHex(expected[i])) << i;
  }
  // The start block of a formatted file system, as images in the field hold it.
  EXPECT_EQ(ToHex(rig_.Block(203)), ToHex(HexBytes("54 43 60 01 54 55 56 4F") + std::string(54, '\0') + HexBytes("00 10")));

  // The CRC keeps only the bits of 1337: a flip of bit 1 of byte 29 goes
  // unseen. Kept for the images in the field; the file system checks what it follows.
  std::string flipped = rig_.Block(203);
  flipped[29] ^= 0x02;
  ASSERT_TRUE(rig_.PutBlock(203, flipped));
  ASSERT_TRUE(rig_.Open());
  EXPECT_EQ(HardwareMemory_ReadBlock(&rig_.memory, 203, nullptr), 0);
}

TEST_F(HardwareMemoryTest, WriteFailuresAndUnverifiedWrites) {
  ASSERT_EQ(HardwareMemory_Format(&rig_.memory), 0);
  UseRecorder();
  rec_.failWrites = true;
  HardwareMemory_GetWriteBuffer(&rig_.memory);
  EXPECT_EQ(HardwareMemory_WriteBlock(&rig_.memory, 50), -2);
  EXPECT_EQ(HardwareMemory_ClearBlock(&rig_.memory, 50), -2);
  EXPECT_EQ(HardwareMemory_WriteBlock(&rig_.memory, 512), -2);

  // A block that does not come back as written is reported, yet it was written.
  rec_.failWrites = false;
  rec_.corruptWrites = true;
  memcpy(HardwareMemory_GetWriteBuffer(&rig_.memory), "abc", 3);
  EXPECT_EQ(HardwareMemory_WriteBlock(&rig_.memory, 50), -10);
  EXPECT_EQ(rig_.Block(50).substr(2, 1), std::string(1, '\x60'));

  // Clearing is not read back.
  rec_.corruptWrites = false;
  rec_.reads.clear();
  EXPECT_EQ(HardwareMemory_ClearBlock(&rig_.memory, 50), 0);
  EXPECT_TRUE(rec_.reads.empty());
  EXPECT_EQ(ToHex(rig_.Block(50)), ToHex(kCleared));
}

TEST_F(HardwareMemoryTest, FreeBlockSearchVisitsInOrderAndNeverAnswersBlockZero) {
  // Every block in use but block 0: nothing to answer, block 0 never looked at.
  std::string image;
  std::string used = SealedBlock(0x60, "");
  image += kCleared;
  for (int b = 1; b < 512; b++) image += used;
  ASSERT_TRUE(rig_.PutImage(image));
  ASSERT_TRUE(rig_.Open());
  UseRecorder();

  auto visited = [&](uint32_t start) {
    rec_.reads.clear();
    uint16_t found = HardwareMemory_GetFreeBlock(&rig_.memory, start);
    std::vector<uint32_t> blocks;
    for (const auto& r : rec_.reads) {
      EXPECT_EQ(r.second, 3u);  // headers only
      blocks.push_back(r.first / 64);
    }
    EXPECT_EQ(found, 0) << start;
    return blocks;
  };
  std::vector<uint32_t> fromOne;
  for (uint32_t b = 1; b < 512; b++) fromOne.push_back(b);
  EXPECT_EQ(visited(0), fromOne);
  EXPECT_EQ(visited(1), fromOne);
  EXPECT_EQ(visited(5000), fromOne);
  std::vector<uint32_t> fromLast = {511};
  for (uint32_t b = 1; b < 511; b++) fromLast.push_back(b);
  EXPECT_EQ(visited(511), fromLast);

  // Which free block is answered: the first one on the way, wrapping.
  AllUsedBut({0, 300, 40});
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&rig_.memory, 0), 40);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&rig_.memory, 41), 300);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&rig_.memory, 301), 40);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 3u);

  // The flag byte alone decides: a broken CRC with a clear in-use bit is free,
  // garbage with the in-use bit set is not; an unreadable header is skipped.
  std::string broken = kCleared;
  broken[40] = 'x';
  ASSERT_TRUE(rig_.PutBlock(40, broken));
  ASSERT_TRUE(rig_.PutBlock(300, std::string(64, '\x20')));
  ASSERT_TRUE(rig_.Open());
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&rig_.memory, 100), 40);
  ASSERT_TRUE(rig_.PutImage(rig_.Image().substr(0, 20 * 64)));
  ASSERT_TRUE(rig_.Open());
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&rig_.memory, 100), 0);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&rig_.memory), 1u);  // block 0
}

TEST(HardwareMemory, AllocatingFormsAndDispose) {
  HardwareMemory* m = nullptr;
  ASSERT_EQ(HardwareMemory_InitializePtr(&m, nullptr, 1000, _FileEEPROM_Read, _FileEEPROM_Write), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->blockCount, 15u);
  HardwareMemory_DisposePtr(&m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(HardwareMemory_InitializePtr(nullptr, nullptr, 1000, nullptr, nullptr), -1);
}

}  // namespace
