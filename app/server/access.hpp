#pragma once
// Who may control the game, and which overlay file a request names. No sockets here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kerbcall::server_access {

// A peer address counts as local when it is exactly "127.0.0.1", "::1" or "localhost"; an
// unknown peer (nullopt) is not local.
bool is_local_address(const std::optional<std::string>& peer);

// Exact, case-sensitive comparison of the supplied PIN with the configured one, in time that
// does not depend on where they differ. An empty configured PIN matches nothing.
bool pin_matches(std::string_view configured, std::string_view supplied);

// Local callers are always authorised; any other caller only with the configured PIN.
bool authorized(const std::optional<std::string>& peer, std::string_view configured,
                std::string_view supplied);

// Whether a browser request with this Origin header came from a page of this server itself:
// the origin must be "http://" plus the Host header, and a request from a local peer (which
// is let in without a PIN) must name this machine by a loopback host. Requests without an
// Origin header (tools, Streamer.bot, the control center) are not browser requests.
bool same_origin(const std::optional<std::string>& peer, std::string_view origin,
                 std::string_view host_header);

// The file under `root` that the decoded path segments after /overlay/ name, or nullopt when
// they name nothing servable: a ".", ".." or empty segment, a segment with a slash, a
// backslash, a colon or a NUL, a target that is missing or not a regular file, or one that
// resolves (through links) outside `root`.
std::optional<std::filesystem::path> resolve_overlay_file(const std::filesystem::path& root,
                                                          const std::vector<std::string>& segments);

// The Content-Type for a served file, by its extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace kerbcall::server_access
