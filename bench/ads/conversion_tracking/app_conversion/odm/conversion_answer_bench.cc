// Reading the conversion chain's JSON answers: a configuration answer with
// the members the chain reads and `state.range(0)` members more (answers may
// be as large as the network client accepts). The time per member should stay
// flat as the member count grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ads/conversion_tracking/app_conversion/odm/ODCSerializationUtil.h"

namespace {

std::vector<uint8_t> ConfigAnswerWithMembers(int64_t extra) {
  std::string json = R"({"matching_id":"m","bucketed_date":"2024-01-01","prefix_length":14)";
  for (int64_t i = 0; i < extra; ++i) json += ",\"member" + std::to_string(i) + "\":" + std::to_string(i);
  json += "}";
  return std::vector<uint8_t>(json.begin(), json.end());
}

void BM_JSONDictionaryFromData(benchmark::State& state) {
  const std::vector<uint8_t> answer = ConfigAnswerWithMembers(state.range(0));
  for (auto _ : state) {
    auto dictionary = ODCJSONDictionaryFromData(std::span<const uint8_t>(answer));
    if (!dictionary || !ODCJSONStringMember(*dictionary, "matching_id")) state.SkipWithError("not read");
    benchmark::DoNotOptimize(dictionary);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
  state.counters["members"] = static_cast<double>(state.range(0) + 3);
}
BENCHMARK(BM_JSONDictionaryFromData)->RangeMultiplier(8)->Range(8, 1 << 18)->Unit(benchmark::kMillisecond);

}  // namespace
