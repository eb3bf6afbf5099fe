// A main for a fuzz target where libFuzzer is not there (another compiler
// or CPU, under an emulator): runs the target once on every file named on
// the command line, then on `--random N` inputs drawn from a fixed stream
// (the same on every machine), of up to 2048 bytes each. A failed check
// aborts, as under libFuzzer; the exit status is 0 when every input passed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  long files = 0, drawn = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
      const long count = std::atol(argv[++i]);
      uint64_t s = 0x2545F4914F6CDD1DULL;
      std::vector<uint8_t> bytes;
      for (long r = 0; r < count; ++r) {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        bytes.resize(s % 2049);
        for (uint8_t &b : bytes) {
          s ^= s << 13; s ^= s >> 7; s ^= s << 17;
          b = static_cast<uint8_t>(s >> 56);
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++drawn;
      }
      continue;
    }
    FILE *f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++files;
  }
  std::printf("%ld inputs from files and %ld drawn passed\n", files, drawn);
  return 0;
}
