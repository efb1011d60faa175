#pragma once
// The two HTML pages the server builds itself: the index and Race Control.

#include <string>
#include <string_view>

namespace kerbcall::server_pages {

// The index page. The overlay addresses always name 127.0.0.1 and `port`: OBS runs on the
// same machine as the service, whatever address the server listens on.
std::string index_page(int port);

// The Race Control page, its script carrying `pin` (the PIN it was opened with).
std::string control_page(std::string_view pin);

// `text` as a JSON string literal that is safe inside a <script> element: "<", ">" and "&"
// become \u003c, \u003e and \u0026, so no supplied text can close the element. Bytes that are
// not valid UTF-8 become U+FFFD.
std::string script_string_literal(std::string_view text);

}  // namespace kerbcall::server_pages
