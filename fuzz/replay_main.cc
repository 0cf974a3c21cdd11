// Corpus replay for fuzz targets built without libFuzzer: feeds every file of
// the given files or directories to LLVMFuzzerTestOneInput once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// main walks its arguments, expanding each directory recursively into its regular files, and hands
// every path to runFile, which reads the file whole into memory and calls the target once on those
// bytes. The target's return value is ignored, and only a file that cannot be opened counts as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    // A path that is not a directory, including one that does not exist, goes to runFile, where a
    // failed open is counted as a failure.
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          failures += runFile(entry.path());
          ++count;
        }
      }
    } else {
      failures += runFile(arg);
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  // With no arguments, or only directories without regular files, count stays zero, so the run
  // exits 1 even though nothing failed.
  return failures == 0 && count > 0 ? 0 : 1;
}
