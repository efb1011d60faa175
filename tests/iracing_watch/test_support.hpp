#pragma once
// A scripted telemetry reader, a log capture and temporary files for the watcher's tests.

#include <spdlog/sinks/ostream_sink.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "app/iracing_watch/telemetry_reader.hpp"
#include "app/support/log.hpp"

namespace kerbcall::testing {

// A reader whose sample is whatever the test put in `sample` (live variables and
// session-info sections side by side).
class ScriptedReader : public TelemetryReader {
 public:
  nlohmann::json sample = nlohmann::json::object();
  bool initialized = true;
  bool connected = true;
  bool startup_succeeds = true;
  int freezes = 0, releases = 0, startups = 0, shutdowns = 0;
  bool frozen = false;
  std::optional<std::int64_t> tick;  // the simulator's tick count, when the test gives one

  bool is_initialized() override { return initialized; }
  bool is_connected() override { return connected; }
  bool startup() override {
    ++startups;
    initialized = startup_succeeds;
    return startup_succeeds;
  }
  void shutdown() override {
    ++shutdowns;
    initialized = false;
  }
  void freeze() override {
    ++freezes;
    frozen = true;
  }
  void release() override {
    ++releases;
    frozen = false;
  }
  std::optional<std::int64_t> tick_count() override { return tick; }
  std::optional<nlohmann::json> get(std::string_view name) override {
    auto it = sample.find(std::string(name));
    if (it == sample.end()) return std::nullopt;
    return *it;
  }
};

// Collects what the log channels write while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  std::size_t count(const std::string& s) {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A file path unique to this test, removed at the end.
class TempPath {
 public:
  TempPath() {
#ifdef _WIN32
    const int pid = ::_getpid();
#else
    const int pid = ::getpid();
#endif
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("kerbcall_irsdk_" + std::to_string(pid) + "_" + std::to_string(counter++) + ".bin"))
                .string();
  }
  ~TempPath() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& str() const {
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace kerbcall::testing
