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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The session-info text made readable for a YAML parser: Latin-1 bytes (with Windows's
// characters in 0x80-0x9F) to UTF-8, control characters dropped (tabs become spaces), and
// the values of user and team names in DriverInfo quoted.
std::string repair_session_info(std::string_view raw);

// The repaired text parsed into JSON: plain scalars that read as integers, decimals,
// booleans or null become those; everything else is text. Throws on invalid YAML.
nlohmann::json parse_session_info(std::string_view raw);

class MemoryLayoutReader : public TelemetryReader {
 public:
  explicit MemoryLayoutReader(std::unique_ptr<MemorySource> source);

  bool is_initialized() override;
  bool is_connected() override;
  bool startup() override;
  void shutdown() override;
  void freeze() override;
  void release() override;
  std::optional<nlohmann::json> get(std::string_view name) override;

  // How often the session-info text has been parsed (for tests and benchmarks).
  std::size_t session_info_parses() const { return parses_; }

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

  Header read_header();
  void check_header(const Header& h, std::uint64_t size) const;
  void load_vars(const Header& h);
  void load_session_info(const Header& h);
  void snapshot();
  nlohmann::json value_of(const Var& v) const;

  std::unique_ptr<MemorySource> source_;
  bool initialized_ = false;
  bool frozen_ = false;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> var_block_;
  std::vector<unsigned char> scratch_;
  std::int32_t vars_buf_len_ = -1;
  std::unordered_map<std::string, Var> vars_;
  std::optional<std::int32_t> parsed_update_;
  std::optional<std::int32_t> failed_update_;
  nlohmann::json session_info_ = nlohmann::json::object();
  std::size_t parses_ = 0;
  std::string last_startup_problem_;
};

}  // namespace kerbcall
