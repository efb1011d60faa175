#pragma once
// Outbound HTTP: one POST of a JSON body over a fresh connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace kerbcall {

namespace asio = boost::asio;

struct HttpResponse {
  int status = 0;
  std::string body;
};

// POSTs `body` with content type application/json to an http:// or https:// address
// (certificate and host name verified against the system's trust store, SNI sent) and gives
// back the status and body. `timeout` bounds the whole exchange: connect, TLS handshake,
// request and response. Fails on a bad address, a refused or failed connection and the
// time-out.
asio::awaitable<HttpResponse> post_json(std::string url, std::string body,
                                        std::chrono::steady_clock::duration timeout);

}  // namespace kerbcall
