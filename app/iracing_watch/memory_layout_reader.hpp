#pragma once
// The simulator's published memory layout, read by our own code:
//
//   header, 112 bytes of little-endian 32-bit integers: version, status (bit 1: connected),
//     tick rate, session-info update counter, session-info length, session-info offset,
//     number of variables, offset of the variable headers, number of buffers (1 to 4),
//     length of one row, two padding words, then four buffers of (tick count, offset,
//     two padding words);
//   variable headers, 144 bytes each: type, offset in the row, count, a count-as-time
//     byte and 3 padding bytes, name (32), description (64), unit (32);
//   rows of values, one per buffer; the session-info text (YAML, Latin-1).
//
// Every offset and count is checked against the bytes available, so a malformed or
// truncated layout gives a TelemetryLayoutError, never a read outside it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/iracing_watch/memory_source.hpp"
#include "app/iracing_watch/telemetry_reader.hpp"

namespace kerbcall {

class TelemetryLayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t IRSDK_HEADER_SIZE = 112;
inline constexpr std::size_t IRSDK_VAR_HEADER_SIZE = 144;
inline constexpr int IRSDK_MAX_BUFS = 4;
inline constexpr int IRSDK_STATUS_CONNECTED = 1;

// Variable types and their sizes in bytes.
enum class IrsdkVarType : int { char_ = 0, bool_ = 1, int_ = 2, bitfield = 3, float_ = 4, double_ = 5 };
std::size_t irsdk_type_size(IrsdkVarType type);

// A session-info text that is not valid YAML: the parser's message, the number of the
// first line it could not read (1 for the first, 0 when not known) and that line's text.
class SessionInfoSyntaxError : public TelemetryLayoutError {
 public:
  SessionInfoSyntaxError(const std::string& what, int line_number, std::string line_text)
      : TelemetryLayoutError(what), line(line_number), text(std::move(line_text)) {}
  int line;
  std::string text;
};

// The session-info text made readable for a YAML parser: Latin-1 bytes (with Windows's
// characters in 0x80-0x9F) to UTF-8, control characters dropped (tabs become spaces), and
// the values of user, team and setup names in DriverInfo quoted.
std::string repair_session_info(std::string_view raw);

// The repaired text parsed into JSON: plain scalars that read as integers, decimals,
// booleans or null become those; everything else is text. `keep`, when not null, names the
// parts to keep: an object names the members wanted, a one-element array stands for every
// element of a list, any other value keeps the whole value. Throws SessionInfoSyntaxError on
// invalid YAML, TelemetryLayoutError when the document is not a mapping.
nlohmann::json parse_session_info(std::string_view raw, const nlohmann::json& keep = nullptr);

class SessionInfoWorker;
struct ParsedSessionInfo;

// Reads the layout at every `freeze`: the header and the newest row. The variable headers
// are read again only when the header's description of them changes, and a new session-info
// text (its update counter moved) is parsed on a thread of its own, the newest text winning;
// the next reading takes the parsed document in. The first document after start-up is parsed
// at once, so the first reading has it.
class MemoryLayoutReader : public TelemetryReader {
 public:
  explicit MemoryLayoutReader(std::unique_ptr<MemorySource> source, nlohmann::json keep = nullptr);
  ~MemoryLayoutReader() override;

  bool is_initialized() override;
  bool is_connected() override;
  bool startup() override;
  void shutdown() override;
  void freeze() override;
  void release() override;
  std::optional<nlohmann::json> get(std::string_view name) override;
  std::optional<std::uint64_t> session_info_version() override { return version_; }
  std::optional<std::int64_t> tick_count() override { return row_tick_; }

  // How often the session-info text has been parsed (for tests and benchmarks).
  std::size_t session_info_parses() const { return parses_; }
  // Waits until the parser thread has nothing left to do and takes its document in (for
  // tests and benchmarks; readings do not wait).
  void wait_for_session_info();
  // Waits until the parser thread is done, leaving its document for the next reading.
  void wait_for_parser();
  // Why the last start-up failed on a bad layout (empty when it did not).
  const std::string& startup_problem() const { return last_startup_problem_; }

 protected:
  MemorySource& layout_source() { return *source_; }

 private:
  struct Var {
    IrsdkVarType type;
    std::size_t offset;
    std::size_t count;
  };
  struct Header {
    std::int32_t ver, status, tick_rate, session_info_update, session_info_len, session_info_offset, num_vars,
        var_header_offset, num_buf, buf_len;
    std::int32_t tick_count[IRSDK_MAX_BUFS];
    std::int32_t buf_offset[IRSDK_MAX_BUFS];
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Header read_header();
  void check_header(const Header& h, std::uint64_t size) const;
  void load_vars(const Header& h);
  void load_session_info(const Header& h);
  void take_parsed();
  void install(ParsedSessionInfo parsed);
  void snapshot();
  nlohmann::json value_of(const Var& v) const;

  std::unique_ptr<MemorySource> source_;
  nlohmann::json keep_;
  std::unique_ptr<SessionInfoWorker> worker_;
  bool initialized_ = false;
  bool frozen_ = false;
  bool parse_now_ = false;
  Header header_{};
  bool header_fresh_ = false;
  std::vector<unsigned char> row_;
  std::optional<std::int64_t> row_tick_;
  std::unordered_map<std::string, Var, NameHash, std::equal_to<>> vars_;
  bool vars_loaded_ = false;
  std::int32_t vars_num_ = 0, vars_offset_ = 0, vars_buf_len_ = -1;
  std::uint64_t vars_generation_ = 0;
  std::optional<std::pair<std::uint64_t, std::int32_t>> submitted_;  // (generation, update)
  std::uint64_t epoch_ = 0;
  std::uint64_t version_ = 0;
  bool have_document_ = false;
  nlohmann::json session_info_ = nlohmann::json::object();
  std::size_t parses_ = 0;
  std::string last_failing_line_;
  std::string last_startup_problem_;
};

}  // namespace kerbcall
