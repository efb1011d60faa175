#include "app/paths/config_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kerbcall::paths {

namespace fs = std::filesystem;

Json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path.filename().string() + " cannot be read: " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw ConfigError(path.filename().string() + " is not valid JSON: " + e.what());
  }
}

std::optional<Json> load_config(const Locations& loc) {
  std::error_code ec;
  if (!fs::exists(loc.config_path, ec)) return std::nullopt;
  Json doc = read_json_file(loc.config_path);
  if (!doc.is_object()) throw ConfigError("config.json must hold one JSON object at its top level");
  return doc;
}

std::string format_config(const Json& doc) {
  return doc.dump(2, ' ', true) + "\n";
}

void _write_config(const Json& doc, const fs::path& path) {
  const std::string text = format_config(doc);
  fs::path tmp = path;
  tmp += ".tmp";
#ifdef _WIN32
  // The user folder under the local application-data folder is already private to the user.
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
  }
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
  // An older temporary file may have been created with other rights.
  ::fchmod(fd, 0600);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      fs::remove(tmp);
      throw fs::filesystem_error("cannot write", tmp, ec);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    fs::remove(tmp);
    throw fs::filesystem_error("cannot write", tmp, ec);
  }
#endif
  // Replacing in one step means a reader never sees half a file.
  fs::rename(tmp, path);
}

Json& _deep_merge_defaults(Json& doc, const Json& defaults) {
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    auto found = doc.find(it.key());
    if (found == doc.end()) {
      doc[it.key()] = it.value();
    } else if (found->is_object() && it.value().is_object()) {
      _deep_merge_defaults(*found, it.value());
    }
  }
  return doc;
}

Json& _clear_twitch_credentials(Json& doc) {
  if (!doc.contains("twitch") || !doc["twitch"].is_object()) doc["twitch"] = Json::object();
  Json& twitch = doc["twitch"];
  twitch["bot_username"] = "";
  twitch["oauth_token"] = "";
  twitch["channel"] = "";
  return doc;
}

Json _load_base_config(const Locations& loc) {
  std::error_code ec;
  if (!fs::is_regular_file(loc.example_path, ec)) throw ConfigError("config.example.json is missing");
  Json defaults = read_json_file(loc.example_path);
  if (!defaults.is_object()) throw ConfigError("config.example.json must hold one JSON object");

  Json doc;
  if (fs::exists(loc.config_path, ec)) {
    try {
      doc = read_json_file(loc.config_path);
    } catch (const ConfigError&) {
      doc = Json::object();
    }
    if (!doc.is_object()) doc = Json::object();
    _deep_merge_defaults(doc, defaults);
  } else {
    doc = defaults;
  }

  if (fs::exists(loc.twitch_reset_marker, ec)) {
    _clear_twitch_credentials(doc);
    fs::remove(loc.twitch_reset_marker, ec);  // a marker left behind clears them again next time
  }

  _write_config(doc, loc.config_path);
  return doc;
}

}  // namespace kerbcall::paths
