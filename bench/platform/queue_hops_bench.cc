// Costs of moving work between queues: posting a block and having it run, a
// ping-pong between two serial queues, a sync round trip, and the wake-up of
// a queue whose thread has slept a while.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace {

using platform::SerialQueue;

// Posts a batch of blocks and waits until the last has run.
void BM_PostAndRun(benchmark::State& state) {
  auto queue = SerialQueue::create("bench.post");
  const int64_t batch = state.range(0);
  int64_t ran = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) queue->async([&ran] { ++ran; });
    queue->flush();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndRun)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// A block bounces between two queues; each bounce is one hop.
void BM_PingPong(benchmark::State& state) {
  auto ping = SerialQueue::create("bench.ping");
  auto pong = SerialQueue::create("bench.pong");
  const int64_t hops = state.range(0);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::function<void(int64_t)> hop = [&](int64_t left) {
    if (left == 0) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
      return;
    }
    auto& next = (left % 2) ? pong : ping;
    next->async([&hop, left] { hop(left - 1); });
  };
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      done = false;
    }
    ping->async([&hop, hops] { hop(hops); });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(BM_PingPong)->Arg(100)->UseRealTime();

// sync from another thread: post, run, and wake the caller.
void BM_SyncRoundTrip(benchmark::State& state) {
  auto queue = SerialQueue::create("bench.sync");
  int64_t value = 0;
  for (auto _ : state) queue->sync([&value] { ++value; });
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncRoundTrip)->UseRealTime();

// From posting a block to its start, on a queue whose thread has slept for
// range(0) microseconds: what each hop of an event logged on its own costs
// beyond the work, since its queues sleep between events. Manual time: only
// the post-to-start interval counts, not the sleep nor the caller's own wake.
void BM_WakeAfterIdle(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto queue = SerialQueue::create("bench.wake");
  const auto idle = std::chrono::microseconds(state.range(0));
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> startedAt;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      startedAt.reset();
    }
    std::this_thread::sleep_for(idle);
    const auto postedAt = Clock::now();
    queue->async([&] {
      const auto now = Clock::now();
      std::lock_guard lock(mutex);
      startedAt = now;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return startedAt.has_value(); });
    state.SetIterationTime(std::chrono::duration<double>(*startedAt - postedAt).count());
  }
}
BENCHMARK(BM_WakeAfterIdle)->Arg(0)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
