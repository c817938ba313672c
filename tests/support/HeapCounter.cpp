#include "HeapCounter.h"

#include <atomic>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace tuvotest {

static std::atomic<bool> s_Counting{false};
static std::atomic<size_t> s_Allocations{0};
static bool s_Installed = false;

static void onMalloc(const volatile void*, size_t) {
  if (s_Counting.load(std::memory_order_relaxed)) s_Allocations.fetch_add(1, std::memory_order_relaxed);
}

static void onFree(const volatile void*) {}

bool HeapCounter::Available() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
  // The runtime keeps a handful of hook slots and never frees them: install once.
  if (!s_Installed) s_Installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return s_Installed;
}

void HeapCounter::Start() {
  s_Allocations = 0;
  s_Counting = true;
}

size_t HeapCounter::Stop() {
  s_Counting = false;
  return s_Allocations.load();
}

}  // namespace tuvotest
