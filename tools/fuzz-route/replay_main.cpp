// Replays fuzz inputs given as files, for compilers without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <string>

#include "os/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto bytes = vt::os::read_file(argv[i]);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  }
  return 0;
}
