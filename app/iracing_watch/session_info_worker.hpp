#pragma once
// The thread that parses session-info texts for a layout reader (private to iracing_watch).
// One text at a time; a text handed in while another waits replaces it, so the newest wins.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kerbcall {

struct ParsedSessionInfo {
  std::uint64_t epoch = 0;                 // the reader's attachment the text belongs to
  std::int32_t update = 0;                 // its update counter
  std::optional<nlohmann::json> document;  // nothing when the text did not parse
  std::string error;
  int line = 0;  // first line the parser could not read (0: not known)
  std::string line_text;
};

// Parses one text; never throws.
ParsedSessionInfo parse_session_info_text(std::uint64_t epoch, std::int32_t update, const std::string& raw,
                                          const nlohmann::json& keep);

class SessionInfoWorker {
 public:
  explicit SessionInfoWorker(nlohmann::json keep);
  ~SessionInfoWorker();
  SessionInfoWorker(const SessionInfoWorker&) = delete;
  SessionInfoWorker& operator=(const SessionInfoWorker&) = delete;

  void submit(std::uint64_t epoch, std::int32_t update, std::string raw);
  // The newest finished result, once.
  std::optional<ParsedSessionInfo> take();
  // Waits until no text is waiting or being parsed.
  void wait_idle();
  // Waits until no text is waiting or being parsed, then takes the result.
  std::optional<ParsedSessionInfo> take_when_idle();

 private:
  struct Job {
    std::uint64_t epoch;
    std::int32_t update;
    std::string raw;
  };
  void run();

  const nlohmann::json keep_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::optional<Job> job_;
  std::optional<ParsedSessionInfo> done_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kerbcall
