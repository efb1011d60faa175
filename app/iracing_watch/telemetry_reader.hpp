#pragma once
// The simulator's telemetry as the watcher sees it: a reader that attaches to the
// simulator, holds one sample still while it is read, and looks values up by their
// iRacing names.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace kerbcall {

class TelemetryReader {
 public:
  virtual ~TelemetryReader() = default;

  // Whether start-up succeeded and shut-down has not been called since.
  virtual bool is_initialized() = 0;
  // Whether the simulator reports itself running (read afresh at every call).
  virtual bool is_connected() = 0;
  // Attaches to the simulator's shared memory; true on success.
  virtual bool startup() = 0;
  // Detaches. Safe to call when not attached.
  virtual void shutdown() = 0;
  // Holds the latest telemetry sample: every look-up until `release` reads that sample.
  virtual void freeze() = 0;
  virtual void release() = 0;
  // A live variable's value (a number or boolean; a list for array variables, a text for
  // character arrays) or a top-level section of the session-info document as nested
  // objects and arrays. Nothing when the name is not available.
  virtual std::optional<nlohmann::json> get(std::string_view name) = 0;

  // A number that moves whenever the session-info sections `get` hands out have changed,
  // so a caller may keep what it took from them until then. Nothing: not known, look again
  // at every reading.
  virtual std::optional<std::uint64_t> session_info_version() { return std::nullopt; }
  // The simulator's tick count of the held sample (it moves with every new row while the
  // simulator runs). Nothing when the reader does not know it.
  virtual std::optional<std::int64_t> tick_count() { return std::nullopt; }
  // For recorded telemetry: the time of the held sample in seconds on the recording's own
  // clock, which then replaces the watcher's clock, and the wait in seconds before the next
  // reading (0: at once). Nothing for live telemetry.
  virtual std::optional<double> sample_time() { return std::nullopt; }
  virtual std::optional<double> next_reading_after() { return std::nullopt; }
};

using TelemetryReaderFactory = std::function<std::unique_ptr<TelemetryReader>()>;

// The reader this machine offers, or null when there is none: on Windows, the simulator's
// named mapping; elsewhere the same memory layout read from the file named by the
// environment variable KERBCALL_IRSDK_FILE (unset or empty: null).
std::unique_ptr<TelemetryReader> make_telemetry_reader();

}  // namespace kerbcall
