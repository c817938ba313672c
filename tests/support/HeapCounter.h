#pragma once
// Counts heap allocations (malloc, calloc, realloc, new) made while counting is
// on. It rides on the sanitizer runtime's allocation hooks, so it works in the
// test build (AddressSanitizer); elsewhere Available() is false and callers skip.
#include <cstddef>

namespace tuvotest {

class HeapCounter {
 public:
  static bool Available();
  // Starts counting from zero.
  static void Start();
  // Stops counting and returns the allocations seen since Start.
  static size_t Stop();
};

}  // namespace tuvotest
