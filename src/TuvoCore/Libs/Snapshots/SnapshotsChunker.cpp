#include "Snapshots/SnapshotsChunker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Folder/Folder.h"
#include "WAllocator/WAllocator.h"

// Where cuts fall depends on this table: chunks the store already holds are
// found again only while it stays the same.
const uint32_t SnapshotsChunker_Gear[256] = {
    0xA61EFCF6, 0x22B1DEDB, 0x8DA00BEC, 0xBF5684DF, 0x075C3F21, 0x961077F1,
    0xC50E3FFD, 0x0B65895A, 0x912B8753, 0xF0B04A10, 0xC22890A2, 0xB268283A,
    0x1B0333CD, 0xCDA80FDF, 0xF5D03285, 0x1B15A790, 0x56F75717, 0xE0145F63,
    0x6C614C19, 0x78DA6D13, 0x56D08A84, 0x1C0ECB98, 0x956ABD77, 0xD4DA6DCE,
    0xB86F322F, 0x881A5EDA, 0x91B91C5C, 0x45C959D9, 0x10B9EA1C, 0x16075EB2,
    0x0E64657A, 0x3C7BD0EC, 0xB55D7074, 0x277EA0A4, 0xC340F96C, 0x22CC83AF,
    0x9DBF0F26, 0x63FB528C, 0x9448C603, 0x129584EF, 0xAFCCAB7F, 0xBA70BA69,
    0xF58E06DE, 0xDE8DB49B, 0x69E0BB4C, 0x72A33FAA, 0xEC620042, 0x95240300,
    0x491A8619, 0x8D3566F1, 0x90BDC188, 0xC5CDBDC0, 0xA0E80FCE, 0xDE857FBE,
    0xE07FC33A, 0xBB70FA63, 0xF4616C01, 0xE1B95AFF, 0x80C30E2C, 0x3CE57C00,
    0x17511B64, 0x6DC559F0, 0x1078E41A, 0x86ED410D, 0xCD1EEAE8, 0xDC1ABFBD,
    0xB0B0F186, 0xEEBB9BF8, 0xE7307E63, 0x18F9A6FC, 0xB3908D11, 0x5FC48A74,
    0xFA1E75C6, 0xA6489672, 0xFB0E1D3C, 0x759209F4, 0xAC308AA7, 0x87071961,
    0x1CC78875, 0x1384DF8E, 0x4FCE5B72, 0x679FB391, 0x89C85573, 0x78C02742,
    0x2E9F6481, 0xB56EC125, 0xCD0B246E, 0x79195650, 0x5DB34BB2, 0x6641B52C,
    0x92CC4124, 0x072D4420, 0xEBD6D627, 0xE83CE4F1, 0xDBD04688, 0x70026460,
    0xE84AB2C2, 0x8010CB15, 0xC00F6E6F, 0x3B53E1A3, 0xAA8C8C4C, 0x7469E91B,
    0x4AEAD75F, 0x935EA8B3, 0xDB15083D, 0x45643E85, 0x1C249956, 0x728C23A4,
    0x98D5A81A, 0x9F58F966, 0x45FEE38A, 0xBA4A7038, 0xC3D0B3F6, 0x6B8BBC4E,
    0x0CF838F8, 0xCFAD7333, 0x92FE2F89, 0x7EE07F13, 0x88620D60, 0xF4D67479,
    0xEAA2EE2D, 0xFCBED8EB, 0x918B2245, 0x7E191644, 0xD440DF4C, 0x6E05B73C,
    0xFA53A9D4, 0x7DEE9DAD, 0x9B54253B, 0xCAA0C8C6, 0xC5994F9F, 0x4D6C2B29,
    0xD8878BFD, 0x56745553, 0x6E07CD02, 0x70650351, 0x8B414B52, 0x3E65E2A7,
    0x85C7884E, 0x4B2E2AFF, 0xB81A5846, 0x8B267087, 0x894930AF, 0x3E1BC489,
    0x9D020B61, 0x1A1EE804, 0xBDBE8FB2, 0xE953CA13, 0x247ED2E3, 0x21C4DACB,
    0x6C947431, 0x9FA5EE5D, 0x5233EF8E, 0x7F6F1957, 0xEDF8E039, 0x382CAD86,
    0x6142CB06, 0x16BAF5F2, 0x2A3E929C, 0x4859C3C6, 0xB69892CE, 0x3A0D9609,
    0x2742BFEC, 0x16408862, 0xDD9B0069, 0x24720170, 0xB92B2939, 0xFFFDDBCC,
    0x1FFD06D8, 0x63DCFC4F, 0x9FA3694F, 0x683FE8D7, 0x5AB9A888, 0x2EECE6B7,
    0x672D1039, 0x52930775, 0x4E236FD9, 0x417A1066, 0x9B758FB9, 0x6E2224C6,
    0xC7B090B4, 0x7EBD84E3, 0xDD415552, 0x85960BBF, 0x2B4708ED, 0x636BF02A,
    0x7BA000E2, 0xFB72C91D, 0xFCCF8B82, 0x7A2B0479, 0x6D92EE7E, 0x48EC2941,
    0x5179EB06, 0x5EDBD9D6, 0xF4655B35, 0x5F105566, 0xBEB97895, 0xBBDD5FFF,
    0xA5FA10E9, 0x92F383A7, 0x65D295A6, 0xF70EC6EC, 0xF1E0ECE7, 0xD5189D47,
    0x0ED6464A, 0xD0E5311E, 0xB66873A2, 0x8BDA05E2, 0x6C1CA626, 0xE0194918,
    0xF5C6BAA9, 0x1073EAAF, 0xA454A2D3, 0xB6C63E21, 0xE6AE44EB, 0x79225A9A,
    0x9BCF8F04, 0xCB78A30B, 0xF5C34EDF, 0x5686C0E1, 0x08137EF5, 0x16F9878B,
    0xD6C5D2A9, 0xEFDD45DE, 0x951AB4B9, 0x7316FBA0, 0xFE0364B2, 0xD86FB6EC,
    0x1261EF32, 0xB6898D8A, 0x8DD42399, 0xDCE0A40C, 0x0E89B958, 0x30A92A0F,
    0xFE3F37D0, 0xFE3B0CA3, 0x78BB5B9F, 0xDC9EE01B, 0xB8277F4A, 0xCDF385F8,
    0xDE86DC6C, 0xDD0CDB51, 0xBEDC7268, 0x4E4B2742, 0x1664398D, 0x0A24290F,
    0x6EDFFF88, 0xC8481E8E, 0x02F5C5FF, 0xBBBB0EF5, 0x6F1C8108, 0xE89EAC89,
    0x2537CB7D, 0x1C4AFA17, 0x3FC16B47, 0xA30E785B,
};

int SnapshotsChunker_Open(SnapshotsChunker* c, const char* path) {
  if (c == NULL) return -1;
  memset(c, 0, sizeof *c);
  c->fd = -1;
  if (path == NULL) return -1;
  c->buffer = (uint8_t*)wAlloc(SNAPSHOTS_CHUNK_MAX);
  if (c->buffer == NULL) return -2;
  // Non-blocking so that a pipe put in a file's place cannot stall the loop.
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    wFree(c->buffer);
    c->buffer = NULL;
    return -1;
  }
  c->fd = fd;
  sha256_hash_init(&c->fileHash);
  return 0;
}

int32_t SnapshotsChunker_Cut(const uint8_t* data, int32_t n) {
  if (n <= 0) return 0;
  if (n <= SNAPSHOTS_CHUNK_MIN) return n;
  int32_t limit = n < SNAPSHOTS_CHUNK_MAX ? n : SNAPSHOTS_CHUNK_MAX;
  int32_t normal = limit < SNAPSHOTS_CHUNK_NORMAL ? limit : SNAPSHOTS_CHUNK_NORMAL;
  uint32_t h = 0;
  int32_t i = SNAPSHOTS_CHUNK_MIN;
  for (; i < normal; i++) {
    h = (h << 1) + SnapshotsChunker_Gear[data[i]];
    if ((h & 0xFFFE0000u) == 0) return i + 1;
  }
  for (; i < limit; i++) {
    h = (h << 1) + SnapshotsChunker_Gear[data[i]];
    if ((h & 0xFFE00000u) == 0) return i + 1;
  }
  return limit;
}

int SnapshotsChunker_Next(SnapshotsChunker* c, uint8_t hash[32], uint32_t* length) {
  if (c == NULL || c->fd < 0 || c->buffer == NULL) return -1;
  while (!c->eof && c->fill < SNAPSHOTS_CHUNK_MAX) {
    ssize_t r = read(c->fd, c->buffer + c->fill, (size_t)(SNAPSHOTS_CHUNK_MAX - c->fill));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (r == 0) {
      c->eof = 1;
      break;
    }
    c->fill += (int32_t)r;
  }
  if (c->fill == 0) return 0;
  int32_t cut = SnapshotsChunker_Cut(c->buffer, c->fill);
  if (cut <= 0 || cut > c->fill) return -3;
  SnapshotsChunker_Sha256(c->buffer, (uint32_t)cut, hash);
  sha256_hash_update(&c->fileHash, c->buffer, (size_t)cut);
  c->total += (uint64_t)cut;
  memmove(c->buffer, c->buffer + cut, (size_t)(c->fill - cut));
  c->fill -= cut;
  if (length != NULL) *length = (uint32_t)cut;
  return 1;
}

void SnapshotsChunker_FileHash(const SnapshotsChunker* c, uint8_t hash[32]) {
  sha256_hash_context copy;
  memcpy(&copy, &c->fileHash, sizeof copy);
  sha256_hash_final(&copy, hash);
}

void SnapshotsChunker_Close(SnapshotsChunker* c) {
  if (c == NULL) return;
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  wFree(c->buffer);
  c->buffer = NULL;
  c->fill = 0;
}

void SnapshotsChunker_Sha256(const void* data, uint32_t length, uint8_t hash[32]) {
  sha256_hash_context ctx;
  sha256_hash_init(&ctx);
  sha256_hash_update(&ctx, data, length);
  sha256_hash_final(&ctx, hash);
}

void SnapshotsChunker_Hex(const uint8_t hash[32], char text[65]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    text[2 * i] = digits[hash[i] >> 4];
    text[2 * i + 1] = digits[hash[i] & 15];
  }
  text[64] = '\0';
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int SnapshotsChunker_ParseHex(const char* text, uint8_t hash[32]) {
  if (text == NULL || strlen(text) != 64) return -1;
  uint8_t out[32];
  for (int i = 0; i < 32; i++) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  if (hash != NULL) memcpy(hash, out, 32);
  return 0;
}
