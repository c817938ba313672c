// Writes one file through the atomic replace, for tracing its system calls:
//   tuvo_atomic_write PATH TEXT [tmp]
// "tmp" selects the "<path>.tmp" scratch name. Exit status: the result code, negated.
#include <cstring>

#include "File/File.h"

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  int r = (argc > 3 && strcmp(argv[3], "tmp") == 0) ? File_WriteAtomicTmp(argv[1], argv[2], (int64_t)strlen(argv[2]))
                                                    : File_WriteAtomic(argv[1], argv[2], (int64_t)strlen(argv[2]));
  return -r;
}
