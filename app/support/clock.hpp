#pragma once
// Injectable clocks. Production wires the system ones; tests pass their own.

#include <chrono>
#include <functional>

namespace kerbcall {

// Wall-clock Unix seconds with fraction.
using WallClock = std::function<double()>;
// Seconds on a clock that never goes back (elapsed-time tests).
using MonotonicClock = std::function<double()>;

inline double system_unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double system_monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kerbcall
