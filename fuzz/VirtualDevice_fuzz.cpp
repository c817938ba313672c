// Device files as a damaged card or an earlier run leaves them: the input is
// the whole file "virtual/<uuid>.F" of the harness model (see FuzzDevices.h),
// loaded by the device manager as at start-up.
//
// Checked beyond "no fault": the loaded device is saved and loaded again from
// what was written, and the second load holds the same points with the same
// values, settings and connections; saving that one writes the same file.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzDevices.h"

namespace {

const char* kFileId = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "VirtualDevice: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

VirtualDevice* OnlyDevice() {
  return g_VirtualManager->devices.count == 1 ? (VirtualDevice*)g_VirtualManager->devices.first->item : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Devices& devices = fuzz::TheDevices();
  if (!devices.ok) abort();
  devices.Clear(1);
  mkdir("virtual", 0755);
  std::string path = std::string("virtual/") + kFileId + ".F";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

  if (VirtualManager_LoadDevice(devices.model, kFileId) != 0) {
    devices.Clear(1);
    remove(path.c_str());
    return 0;
  }
  VirtualDevice* first = OnlyDevice();
  if (first == nullptr) abort();
  (void)VirtualDevice_GetHash(first);
  const std::string loaded = fuzz::State(first);
  const std::string id = first->id.text;
  if (VirtualDevice_SaveFile(first, VIRTUALPOINT_DIRTY_SETTINGS) == 0) {
    const std::string written = fuzz::FileText(first);
    if (VirtualManager_DestroyDevice(&first, 0) != 0) abort();
    if (VirtualManager_LoadDevice(devices.model, id.c_str()) != 0) Fail("what was saved does not load", written, "");
    VirtualDevice* second = OnlyDevice();
    if (second == nullptr) abort();
    const std::string reloaded = fuzz::State(second);
    if (reloaded != loaded) Fail("the reloaded device differs", loaded, reloaded);
    if (VirtualDevice_SaveFile(second, VIRTUALPOINT_DIRTY_SETTINGS) != 0) Fail("the reloaded device does not save", written, "");
    const std::string again = fuzz::FileText(second);
    if (again != written) Fail("the second save writes another file", written, again);
  }
  devices.Clear(1);
  remove(path.c_str());
  return 0;
}
