// Two sides of a comparison run in one benchmark: each iteration runs both,
// and they take turns to go first, so that both meet the machine as it is
// at that moment. On a virtual machine whose speed drifts between two
// benchmarks run one after the other, the ratio of two separate benchmarks
// spreads more than either side's cost moves; taken side by side it does not.
#pragma once

#include <chrono>

namespace bench {

class SideBySide {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `a` and `b`, each timed, `a` first on this turn and `b` first on
  // the next, with `between` run untimed between them (for what the first
  // side leaves running that the second should not pay for); false (and `b`
  // not run after it) when `a` answered false.
  template <class A, class B, class Between>
  bool run(A&& a, B&& b, Between&& between) {
    const bool aFirst = aFirst_;
    aFirst_ = !aFirst_;
    if (!aFirst) {
      timed(b, b_);
      between();
    }
    if (!timed(a, a_)) return false;
    if (aFirst) {
      between();
      timed(b, b_);
    }
    return true;
  }

  double aMilliseconds() const { return milliseconds(a_); }
  double bMilliseconds() const { return milliseconds(b_); }

 private:
  template <class Side>
  static bool timed(Side& side, Clock::duration& total) {
    const auto start = Clock::now();
    const bool answered = side();
    total += Clock::now() - start;
    return answered;
  }
  static double milliseconds(Clock::duration time) { return std::chrono::duration<double, std::milli>(time).count(); }

  Clock::duration a_{};
  Clock::duration b_{};
  bool aFirst_ = true;
};

}  // namespace bench
