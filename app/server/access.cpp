#include "app/server/access.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace kerbcall::server_access {

bool is_local_address(const std::optional<std::string>& peer) {
  if (!peer) return false;
  return *peer == "127.0.0.1" || *peer == "::1" || *peer == "localhost";
}

bool pin_matches(std::string_view configured, std::string_view supplied) {
  if (configured.empty()) return false;
  // Work over the supplied text's length only: the time says nothing about the configured PIN.
  unsigned char diff = configured.size() == supplied.size() ? 0 : 1;
  for (std::size_t i = 0; i < supplied.size(); ++i) {
    diff |= static_cast<unsigned char>(supplied[i] ^ configured[i % configured.size()]);
  }
  return diff == 0;
}

bool authorized(const std::optional<std::string>& peer, std::string_view configured,
                std::string_view supplied) {
  return is_local_address(peer) || pin_matches(configured, supplied);
}

namespace {

// The host part of a Host header ("127.0.0.1:8777", "[::1]:8777", "localhost").
std::string host_name(std::string_view host_header) {
  if (host_header.starts_with('[')) {
    auto end = host_header.find(']');
    return std::string(host_header.substr(0, end == std::string_view::npos ? host_header.size() : end + 1));
  }
  auto colon = host_header.rfind(':');
  return std::string(host_header.substr(0, colon));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_loopback_name(std::string_view name) {
  const std::string n = lower(name);
  return n == "localhost" || n == "[::1]" || n.starts_with("127.");
}

}  // namespace

bool same_origin(const std::optional<std::string>& peer, std::string_view origin,
                 std::string_view host_header) {
  if (host_header.empty()) return false;
  if (lower(origin) != "http://" + lower(host_header)) return false;
  if (is_local_address(peer) && !is_loopback_name(host_name(host_header))) return false;
  return true;
}

std::optional<std::filesystem::path> resolve_overlay_file(const std::filesystem::path& root,
                                                          const std::vector<std::string>& segments) {
  namespace fs = std::filesystem;
  if (segments.empty()) return std::nullopt;
  fs::path candidate = root;
  for (const auto& segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (segment.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return std::nullopt;
    candidate /= fs::path(std::u8string(segment.begin(), segment.end()));
  }
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // The resolved file must lie below the resolved folder, component by component.
  auto r = real_root.begin();
  auto f = real.begin();
  for (; r != real_root.end(); ++r, ++f) {
    if (f == real.end() || *r != *f) return std::nullopt;
  }
  if (f == real.end()) return std::nullopt;  // the folder itself
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string content_type_for(const std::filesystem::path& file) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  const std::string ext = lower(file.extension().string());
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace kerbcall::server_access
