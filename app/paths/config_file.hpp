#pragma once
// config.json: reading it, writing it in its on-disk format, and the control center's
// start-up completion of it from the shipped example.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/paths/locations.hpp"

namespace kerbcall::paths {

using Json = nlohmann::ordered_json;

// A configuration that cannot be used; the text names the file and the cause.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deepest nesting of objects and arrays a JSON file may have.
inline constexpr int MAX_JSON_DEPTH = 64;

// A switch of config.json (`green_flag` in `race_alerts`, `open_on_session` in `auto`,
// `enabled` in `remote_control` ...), read the same way in every section, by the service and
// by the control center alike: true and false as written; in a hand-edited file a number is
// on unless it is 0 (so 1 is on, 0 is off); missing or null gives the switch's default; text,
// lists and objects are no switch value and give the default as well (`is_switch_value` tells
// them apart, so a reader can warn about them).
bool switch_value(const Json& value, bool fallback);
bool switch_on(const Json& section, std::string_view key, bool fallback);
bool is_switch_value(const Json& value);

// Reads and decodes a UTF-8 JSON file (a leading byte-order mark is skipped).
// Throws ConfigError when it cannot be read, is not valid JSON (the text names line and
// column) or is nested deeper than MAX_JSON_DEPTH.
Json read_json_file(const std::filesystem::path& path);

// The service's one read of config.json: nothing when the file does not exist; otherwise the
// decoded document, which must be an object (ConfigError when not).
std::optional<Json> load_config(const Locations& loc);

// The on-disk text: two-space indent, ASCII only with \u escapes, a newline at the end.
std::string format_config(const Json& doc);

// Replaces the file at `path` with `doc` in the on-disk format. The file is readable and
// writable by the current user only. Throws std::filesystem::filesystem_error on failure.
void _write_config(const Json& doc, const std::filesystem::path& path);

// Completes `doc` from `defaults`: missing keys are appended in the defaults' order, objects
// on both sides are merged recursively, everything else in `doc` stays as it is.
Json& _deep_merge_defaults(Json& doc, const Json& defaults);

// Blanks the three Twitch credentials, creating the section when absent.
Json& _clear_twitch_credentials(Json& doc);

// The control center's bootstrap: example as defaults, config.json completed from it (or the
// example itself when config.json is missing, unreadable or not an object), the credentials
// cleared when the reset marker is present, the result written back and returned.
// A config.json that cannot be read or is not an object is first renamed to
// "config.json.broken-{YYYYMMDD-HHMMSS}" beside it, with one warning in the log naming that
// file and the cause; the same text goes to `warning` when given.
// Throws ConfigError "config.example.json is missing" (or naming a broken example).
Json _load_base_config(const Locations& loc, std::string* warning = nullptr);

}  // namespace kerbcall::paths
