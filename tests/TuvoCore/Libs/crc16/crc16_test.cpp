#include "crc16/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Bit-at-a-time reflected CCITT register, written independently of the table.
uint16_t ReflectedRegister(uint16_t init, const uint8_t* p, size_t n) {
  uint16_t reg = init;
  for (size_t i = 0; i < n; i++) {
    reg ^= p[i];
    for (int k = 0; k < 8; k++) reg = (reg & 1) ? (uint16_t)((reg >> 1) ^ 0x8408) : (uint16_t)(reg >> 1);
  }
  return reg;
}

TEST(crc16, TableIsTheReflectedCcittTable) {
  // Known entries of the CRC-16/X-25 (KERMIT) table.
  EXPECT_EQ(0x0000u, crc16_table[0]);
  EXPECT_EQ(0x1189u, crc16_table[1]);
  EXPECT_EQ(0x2312u, crc16_table[2]);
  EXPECT_EQ(0x8408u, crc16_table[128]);
  EXPECT_EQ(0x0F78u, crc16_table[255]);
  for (int i = 0; i < 256; i++) {
    uint8_t b = (uint8_t)i;
    EXPECT_EQ(0u, crc16_table[i] >> 16) << i;
    // One table step from a zero register equals eight bit steps.
    EXPECT_EQ(ReflectedRegister(0, &b, 1), crc16_table[i]) << i;
  }
}

TEST(crc16, InitialValueSeedsAndMasks) {
  struct Case {
    uint16_t init;
    const char* text;
    uint16_t expected;
  } cases[] = {
      {0xFFFF, "123456789", 0x906E},  // CRC-16/X-25 check value
      {0xFFFF, "abc", 0x9E25},
      {0xAFAF, "abc", 0x8E21},
      {1337, "abc", 0x0118},
      {0xFFFF, "", 0x0000},
      {0, "123456789", 0x0000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, crc16(c.init, c.text, strlen(c.text))) << std::hex << c.init << " " << c.text;
}

TEST(crc16, AgreesWithBitwiseRuleForEveryInitUsedByStoredFormats) {
  const uint16_t inits[] = {0xFFFF, 0xAFAF, 0xFAFA, 0x5AC3, 0x5A5A, 1, 1337, 0};
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    std::vector<uint8_t> data(rng() % 600);
    for (auto& b : data) b = (uint8_t)rng();
    for (uint16_t init : inits) {
      uint16_t got = crc16(init, data.data(), data.size());
      uint16_t want = (uint16_t)(~ReflectedRegister(init, data.data(), data.size()) & init);
      ASSERT_EQ(want, got) << "init " << init << " len " << data.size();
      // Only bits of the initial value can be set in the result.
      ASSERT_EQ(0, got & ~init);
    }
    uint16_t one = crc16(1, data.data(), data.size());
    EXPECT_TRUE(one == 0 || one == 1);
  }
}

// The eight-at-a-time form against the byte-by-byte table rule, over random
// buffers of every length class (tails of 0 to 7 bytes) and start offsets.
TEST(crc16, SlicedFormEqualsTheByteTableRule) {
  auto byTable = [](uint16_t init, const uint8_t* p, size_t n) {
    uint16_t reg = init;
    for (size_t i = 0; i < n; i++) reg = (uint16_t)((reg >> 8) ^ (crc16_table[(reg ^ p[i]) & 0xFFu] & 0xFFFFu));
    return (uint16_t)(~reg & init);
  };
  const uint16_t inits[] = {0xFFFF, 0xAFAF, 0xFAFA, 0x5AC3, 0x5A5A, 1, 1337, 0, 0x8000, 0x00FF};
  std::mt19937 rng(2024);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = (uint8_t)rng();
  std::vector<size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 65536, 65543};
  for (int i = 0; i < 200; i++) lengths.push_back(rng() % 3000);
  for (size_t n : lengths) {
    size_t offset = rng() % 8;
    for (uint16_t init : inits)
      ASSERT_EQ(byTable(init, data.data() + offset, n), crc16(init, data.data() + offset, n))
          << "init " << init << " len " << n << " offset " << offset;
  }
}

TEST(crc16, NoTableFormMatchesPythonCrcHqx) {
  // binascii.crc_hqx is the MSB-first 0x1021 CRC without final inversion.
  tuvotest::TempDir dir;
  std::mt19937 rng(11);
  std::vector<std::string> inputs = {"123456789", "", "a"};
  for (int i = 0; i < 5; i++) inputs.push_back(tuvotest::RandomBytes(rng, rng() % 300));
  std::vector<std::string> paths = tuvotest::WriteInputFiles(dir, inputs);
  ASSERT_EQ(inputs.size(), paths.size());
  std::string script = "import binascii\n";
  for (const std::string& path : paths)
    script += "d=open('" + path + "','rb').read()\nprint(binascii.crc_hqx(d,0), binascii.crc_hqx(d,0xFFFF))\n";
  std::string out;
  ASSERT_EQ(0, tuvotest::RunPython(script, &out));
  std::istringstream lines(out);
  for (const std::string& in : inputs) {
    unsigned xmodem = 0, ibm = 0;
    ASSERT_TRUE(lines >> xmodem >> ibm);
    EXPECT_EQ(xmodem, crc16_no_table(0, in.data(), in.size()));
    EXPECT_EQ(ibm, crc16_no_table(0xFFFF, in.data(), in.size()));
  }
  EXPECT_EQ(0x29B1, crc16_no_table(0xFFFF, "123456789", 9));  // CRC-16/IBM-3740
  EXPECT_EQ(0x31C3, crc16_no_table(0, "123456789", 9));       // CRC-16/XMODEM
}

}  // namespace
