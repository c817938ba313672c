// The model file: "POSM" header, the filter's PEKF block, the client's block
// and a CRC-32, little-endian throughout (unlike the rest of the system).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "OptimumStart/OptimumStart_Model.h"
#include "WAllocator/WAllocator.h"
#include "crc32/crc32.h"

#define TAG "OptimumStart"

namespace {

constexpr int kHeader = 56;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)p[i] << (8 * i);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}
void PutDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  Put64(p, bits);
}
double GetDouble(const uint8_t* p) {
  uint64_t bits = Get64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The name File_WriteAtomicTmp writes through.
void ScratchPath(const OptimumStart_Model* m, char* out, size_t size) {
  if (File_ScratchName(m->path, 0, out, size) != 0) std::snprintf(out, size, "%s.tmp", m->path);
}

// Creates the folder holding the path when it is missing: 0, or -1 when a link
// stands in its place (saving or recovering through it would leave the storage root).
int EnsureFolder(const char* path) {
  char folder[OPTIMUMSTART_PATH_MAX];
  std::snprintf(folder, sizeof folder, "%s", path);
  char* slash = std::strrchr(folder, '/');
  if (!slash || slash == folder) return 0;
  *slash = 0;
  return Folder_CreateNoLink(folder) == -2 ? -1 : 0;
}

// The first failed check, or NULL when the image is sound; deserialises the filter.
const char* Check(OptimumStart_Model* m, const uint8_t* d, uint32_t size) {
  if (size < OPTIMUMSTART_FILE_MIN || std::memcmp(d, "POSM", 4) != 0) return "not a model file";
  if (crc32(0, d, size - 4) != Get32(d + size - 4)) return "bad checksum";
  if (Get16(d + 4) != 2) return "file version";
  if (Get16(d + 6) != 2) return "model version";
  if (d[8] != m->termMask) return "term mask";
  if (d[9] != (uint8_t)m->installer.BuildingType) return "building type";
  uint32_t L = Get32(d + 36), E = Get32(d + 40);
  if ((uint64_t)OPTIMUMSTART_FILE_MIN + E + L != size) return "size";
  if (Predict_EKF_Deserialize(&m->filter, d + kHeader, E) != (int)E) return "filter state";
  if (!Predict_EKF_InBounds(&m->filter)) return "state outside the bounds";
  return nullptr;
}

}  // namespace

int OptimumStart_Model_Save(OptimumStart_Model* m) {
  if (!m || !m->path[0]) return 0;
  if (!Predict_EKF_InBounds(&m->filter)) {
    NLOG_WARN(TAG, "%s: state outside the bounds, not saved", m->path);
    return -4;
  }
  int E = Predict_EKF_SerializedSize(&m->filter);
  int L = 0;
  if (m->extension.size) {
    L = m->extension.size(m->extension.context);
    if (L < 0 || OPTIMUMSTART_FILE_MIN + E + L > OPTIMUMSTART_FILE_MAX) L = 0;
  }
  uint8_t* img = static_cast<uint8_t*>(WAllocator_Calloc((size_t)(OPTIMUMSTART_FILE_MIN + E + L)));
  if (!img) return -2;
  std::memcpy(img, "POSM", 4);
  Put16(img + 4, 2);
  Put16(img + 6, 2);
  img[8] = m->termMask;
  img[9] = (uint8_t)m->installer.BuildingType;
  PutDouble(img + 12, m->learningTime);
  Put32(img + 20, m->updates);
  Put32(img + 24, m->outliers);
  Put32(img + 28, m->fullDemandRuns);
  Put32(img + 32, m->gaps);
  Put32(img + 40, (uint32_t)E);
  Put64(img + 44, m->lastWallClock);
  Predict_EKF_Serialize(&m->filter, img + kHeader, (size_t)E);
  if (L > 0 && (!m->extension.write || m->extension.write(m->extension.context, img + kHeader + E, L) != 0)) L = 0;
  Put32(img + 36, (uint32_t)L);
  int size = kHeader + E + L;
  Put32(img + size, crc32(0, img, (size_t)size));
  size += 4;
  int rc = EnsureFolder(m->path) != 0 ? -1 : File_WriteAtomicTmp(m->path, img, size);
  WAllocator_Free(img);
  if (rc != 0) {
    NLOG_ERROR(TAG, "%s: save failed (%i)", m->path, rc);
    return -3;
  }
  m->dirty = 0;
  return 0;
}

int OptimumStart_Model_Load(OptimumStart_Model* m) {
  if (!m || !m->path[0]) return 0;
  char tmp[OPTIMUMSTART_PATH_MAX + 8];
  ScratchPath(m, tmp, sizeof tmp);
  if (EnsureFolder(m->path) != 0) return 0;
  // An interrupted save leaves the scratch copy: promote it when it is all there
  // is, drop it when the old file survived beside it.
  if (File_RecoverTmp(m->path) != 1 && File_Exist(m->path) && File_Exist(tmp)) {
    NLOG_WARN(TAG, "%s: removing the leftover scratch file of an interrupted save", m->path);
    File_Remove(tmp);
  }
  if (!File_Exist(m->path)) return 0;
  uint32_t size = 0;
  uint8_t* d = static_cast<uint8_t*>(File_ReadRegularToHeap(m->path, OPTIMUMSTART_FILE_MAX, &size));
  if (!d) {
    NLOG_WARN(TAG, "%s: could not be read, cold start", m->path);
    return 0;
  }
  const char* why = Check(m, d, size);
  if (why) {
    NLOG_WARN(TAG, "%s: discarded (%s), cold start from installer parameters", m->path, why);
    WAllocator_Free(d);
    OptimumStart_Model_ColdStart(m);
    return 0;
  }
  double learning = GetDouble(d + 12);
  m->learningTime = std::isfinite(learning) && learning > 0.0 ? learning : 0.0;
  m->updates = Get32(d + 20);
  m->outliers = Get32(d + 24);
  m->fullDemandRuns = Get32(d + 28);
  m->gaps = Get32(d + 32);
  m->loaded = 1;
  m->fileWallClock = Get64(d + 44);
  uint32_t L = Get32(d + 36), E = Get32(d + 40);
  if (L > 0 && m->extension.read &&
      m->extension.read(m->extension.context, d + kHeader + E, (int32_t)L) != 0)
    NLOG_WARN(TAG, "%s: planner data discarded, model kept", m->path);
  WAllocator_Free(d);
  return 1;
}

int OptimumStart_Model_Reset(OptimumStart_Model* m) {
  if (!m) return -1;
  if (m->path[0]) {
    char tmp[OPTIMUMSTART_PATH_MAX + 8];
    ScratchPath(m, tmp, sizeof tmp);
    if (File_Exist(m->path)) File_Remove(m->path);
    if (File_Exist(tmp)) File_Remove(tmp);
  }
  m->filter.context = m;
  OptimumStart_Model_ColdStart(m);
  return 0;
}
