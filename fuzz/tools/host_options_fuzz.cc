// The app host's command line, as a person types it: the input's words are
// separated by NUL bytes. Any words are either refused with a message or
// taken; a collection service address taken reads back as itself, and
// nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tabulo/TabuloHostOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  std::string message;
  const auto options = tabulo_host::parseHostOptions(words, &message);
  if (!options) {
    if (message.empty()) std::abort();
    return 0;
  }
  if (options->collectionService) {
    const auto again = tabulo_host::parseCollectionServiceURL(options->collectionService->url());
    if (!again || again->url() != options->collectionService->url()) std::abort();
  }
  if (tabulo_host::endOfOptions(words) > words.size()) std::abort();
  return 0;
}
