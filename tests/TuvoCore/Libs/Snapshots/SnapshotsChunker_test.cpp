// Chunk cuts and digests against published SHA-256 values and an independent
// Python model of the cut rule.
#include "Snapshots/SnapshotsChunker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace tuvotest;

namespace {

struct Cut {
  std::string hash;
  uint32_t length;
};

// Every chunk of the file, and the file digest.
std::vector<Cut> ChunkFile(const std::string& path, std::string* fileHash) {
  SnapshotsChunker c;
  EXPECT_EQ(0, SnapshotsChunker_Open(&c, path.c_str()));
  std::vector<Cut> out;
  uint8_t h[32];
  uint32_t n = 0;
  char hex[65];
  int r;
  while ((r = SnapshotsChunker_Next(&c, h, &n)) == 1) {
    SnapshotsChunker_Hex(h, hex);
    out.push_back({hex, n});
  }
  EXPECT_EQ(0, r);
  SnapshotsChunker_FileHash(&c, h);
  SnapshotsChunker_Hex(h, hex);
  *fileHash = hex;
  SnapshotsChunker_Close(&c);
  SnapshotsChunker_Close(&c);
  return out;
}

TEST(SnapshotsChunkerTest, KnownFiles) {
  TempDir dir;
  std::string file;
  ASSERT_TRUE(WriteFile(dir.file("zero"), std::string(40000, '\0')));
  std::vector<Cut> cuts = ChunkFile(dir.file("zero"), &file);
  ASSERT_EQ(2u, cuts.size());
  EXPECT_EQ(32768u, cuts[0].length);
  EXPECT_EQ(7232u, cuts[1].length);
  EXPECT_EQ("c35020473aed1b4642cd726cad727b63fff2824ad68cedd7ffb73c7cbd890479", cuts[0].hash);
  EXPECT_EQ("73157131c5633504c755589305faa3460753f6df5011b08f0cc40f5ccf0b276e", cuts[1].hash);
  EXPECT_EQ("e7e2dcff542de95352682dc186432e98f0188084896773f1973276b0577d5305", file);

  ASSERT_TRUE(WriteFile(dir.file("ff"), std::string(40000, '\xff')));
  cuts = ChunkFile(dir.file("ff"), &file);
  ASSERT_EQ(2u, cuts.size());
  EXPECT_EQ(32768u, cuts[0].length);
  EXPECT_EQ(7232u, cuts[1].length);

  ASSERT_TRUE(WriteFile(dir.file("small"), std::string(2048, 'q')));
  EXPECT_EQ(1u, ChunkFile(dir.file("small"), &file).size());

  ASSERT_TRUE(WriteFile(dir.file("empty"), ""));
  EXPECT_TRUE(ChunkFile(dir.file("empty"), &file).empty());
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", file);

  SnapshotsChunker c;
  EXPECT_EQ(-1, SnapshotsChunker_Open(&c, dir.file("missing").c_str()));
  EXPECT_EQ(-1, SnapshotsChunker_Next(&c, nullptr, nullptr));
  ASSERT_EQ(0, mkfifo(dir.file("pipe").c_str(), 0600));
  EXPECT_EQ(-1, SnapshotsChunker_Open(&c, dir.file("pipe").c_str())) << "a pipe is no file and never blocks";
}

TEST(SnapshotsChunkerTest, GearTableIsDistinct) {
  std::set<uint32_t> values(SnapshotsChunker_Gear, SnapshotsChunker_Gear + 256);
  EXPECT_EQ(256u, values.size());
  EXPECT_EQ(0xA61EFCF6u, SnapshotsChunker_Gear[0]);
  EXPECT_EQ(0xA30E785Bu, SnapshotsChunker_Gear[255]);
}

TEST(SnapshotsChunkerTest, CutsMatchAnIndependentModel) {
  TempDir dir;
  std::mt19937 rng(20261227);
  const uint8_t alphabet[8] = {0, 1, 2, 3, 252, 253, 254, 255};
  std::vector<std::string> paths;
  std::string ours;
  for (int f = 0; f < 6; f++) {
    size_t size = 20000 + rng() % 150000;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = (char)alphabet[rng() % 8];
    std::string path = dir.file("f" + std::to_string(f));
    ASSERT_TRUE(WriteFile(path, bytes));
    paths.push_back(path);
    std::string fileHash;
    for (const Cut& c : ChunkFile(path, &fileHash)) ours += std::to_string(c.length) + " ";
    ours += fileHash + "\n";
  }
  // The cut rule written again from its description, with only the eight
  // gear values it publishes.
  std::string script = R"(
import hashlib, sys
G = {0: 0xA61EFCF6, 1: 0x22B1DEDB, 2: 0x8DA00BEC, 3: 0xBF5684DF,
     252: 0x2537CB7D, 253: 0x1C4AFA17, 254: 0x3FC16B47, 255: 0xA30E785B}
def cut(d):
    n = len(d)
    if n <= 2048: return n
    limit = min(n, 32768); normal = min(limit, 8192); h = 0
    for i in range(2048, limit):
        h = ((h << 1) + G[d[i]]) & 0xFFFFFFFF
        mask = 0xFFFE0000 if i < normal else 0xFFE00000
        if h & mask == 0: return i + 1
    return limit
for p in sys.argv[1:]:
    data = open(p, 'rb').read(); pos = 0; out = []
    while pos < len(data):
        c = cut(data[pos:pos + 32768]); out.append(str(c)); pos += c
    print(' '.join(out), hashlib.sha256(data).hexdigest())
)";
  ASSERT_TRUE(WriteFile(dir.file("model.py"), script));
  std::string cmd = std::string("/usr/bin/python3 ") + dir.file("model.py");
  for (const std::string& p : paths) cmd += " " + p;
  std::string theirs;
  ASSERT_EQ(0, RunCommand(cmd, &theirs));
  EXPECT_EQ(theirs, ours);
  // The content is not degenerate: cuts fall inside the window, not only at its end.
  std::istringstream in(ours);
  std::set<std::string> lengths;
  for (std::string w; in >> w;)
    if (w.size() < 10) lengths.insert(w);
  EXPECT_GT(lengths.size(), 6u);
}

TEST(SnapshotsChunkerTest, HexParsing) {
  uint8_t h[32];
  std::string good(64, 'a');
  EXPECT_EQ(0, SnapshotsChunker_ParseHex(good.c_str(), h));
  EXPECT_EQ(0xaa, h[0]);
  std::string upper = "A" + std::string(63, '0');
  EXPECT_EQ(-1, SnapshotsChunker_ParseHex(upper.c_str(), h));
  EXPECT_EQ(-1, SnapshotsChunker_ParseHex(std::string(63, '0').c_str(), h));
  EXPECT_EQ(-1, SnapshotsChunker_ParseHex(std::string(65, '0').c_str(), h));
  EXPECT_EQ(-1, SnapshotsChunker_ParseHex(("g" + std::string(63, '0')).c_str(), h));
  EXPECT_EQ(-1, SnapshotsChunker_ParseHex(nullptr, h));
  char text[65];
  SnapshotsChunker_Hex(h, text);
  EXPECT_EQ(std::string(64, 'a'), text);
}

}  // namespace
