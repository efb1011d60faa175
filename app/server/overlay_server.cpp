#include "app/server/overlay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server/access.hpp"
#include "app/server/pages.hpp"
#include "app/support/log.hpp"
#include "app/support/loop.hpp"

namespace kerbcall {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::size_t kCommandBodyLimit = 64 * 1024;
constexpr std::size_t kIncomingFrameLimit = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string encode(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One HTTP connection until it is upgraded or closed.
struct HttpConn {
  explicit HttpConn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::optional<std::string> peer;
  // Idle while waiting for (the rest of) its next request, busy while that request is answered;
  // `since` is when it became so. The longest idle goes first when room is needed.
  bool idle = true;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// One open WebSocket connection. Its writer coroutine is the only code that writes to `ws`;
// everyone else leaves the state to send in `outbox`.
struct WsClient {
  explicit WsClient(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  // The state the writer has not taken yet, if any; a newer one takes its place.
  std::shared_ptr<const std::string> outbox;
  asio::steady_timer wake;
  std::uint64_t id = 0;
  std::uint64_t sends_started = 0;
  bool writing = false;
  bool closed = false;           // the socket is shut; nothing more goes out
  bool close_requested = false;  // send a close frame once the outbox is empty
};

void poke(WsClient& c) {
  c.wake.cancel();
}

// Ends the connection at once; pending reads and writes complete with an error.
void shut(WsClient& c) {
  if (c.closed) return;
  c.closed = true;
  auto& stream = beast::get_lowest_layer(c.ws);
  // Cancelled first: on Windows closing the socket alone may leave a send that the peer
  // never reads pending for good (seen under wine); cancelling ends it everywhere.
  beast::error_code ignored;
  stream.socket().cancel(ignored);
  stream.close();
  poke(c);
}

// Leaves `text` for the writer, in place of a state it has not taken yet.
void queue(WsClient& c, std::shared_ptr<const std::string> text) {
  if (c.closed) return;
  const bool waiting = !c.outbox;
  c.outbox = std::move(text);
  if (waiting) poke(c);
}

asio::awaitable<void> ws_writer(std::shared_ptr<WsClient> c,
                                std::chrono::steady_clock::duration send_timeout) {
  asio::steady_timer deadline(c->ws.get_executor());
  while (!c->closed) {
    if (!c->outbox) {
      if (c->close_requested) {
        deadline.expires_after(send_timeout);
        deadline.async_wait([c](beast::error_code ec) {
          if (!ec) shut(*c);
        });
        co_await c->ws.async_close(websocket::close_code::going_away, kTuple);
        deadline.cancel();
        shut(*c);
        break;
      }
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(kTuple);
      continue;
    }
    const std::shared_ptr<const std::string> text = std::move(c->outbox);
    c->outbox.reset();
    const std::uint64_t send = ++c->sends_started;
    c->writing = true;
    // A client that stopped reading would hold this write, and with it every later push,
    // forever: past the deadline the connection is closed and the write fails.
    deadline.expires_after(send_timeout);
    deadline.async_wait([c, send](beast::error_code ec) {
      if (!ec && c->writing && c->sends_started == send) shut(*c);
    });
    c->ws.text(true);
    auto [ec, written] = co_await c->ws.async_write(asio::buffer(*text), kTuple);
    (void)written;
    c->writing = false;
    deadline.cancel();
    if (ec) shut(*c);
  }
  c->outbox.reset();
}

// The request target's path and query, parsed once.
struct Target {
  std::string path;                   // as sent (percent-encoded)
  std::vector<std::string> segments;  // decoded
  std::string pin;                    // decoded "pin" query parameter, empty when missing
};

std::optional<Target> parse_target(std::string_view raw) {
  auto parsed = boost::urls::parse_origin_form(raw);
  if (!parsed) return std::nullopt;
  Target t;
  t.path = std::string(parsed->encoded_path());
  for (auto segment : parsed->segments()) t.segments.push_back(segment);
  auto params = parsed->params();
  auto it = params.find("pin");
  if (it != params.end() && (*it).has_value) t.pin = (*it).value;
  return t;
}

// The target for the log: every "pin" value in the query replaced by "***".
std::string loggable_target(std::string_view raw) {
  auto parsed = boost::urls::parse_origin_form(raw);
  if (!parsed) return std::string(raw.substr(0, raw.find('?'))) + (raw.find('?') != raw.npos ? "?..." : "");
  if (!parsed->has_query()) return std::string(raw);
  boost::urls::url u(*parsed);
  auto params = u.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    if ((*it).key == "pin" && (*it).has_value) it = params.replace(it, {"pin", "***"});
  }
  return std::string(u.buffer());
}

std::string header_text(const Request& req, http::field field) {
  return std::string(req[field]);
}

Response make_response(const Request& req, http::status status, std::string content_type, std::string body) {
  Response res{status, req.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const json& doc) {
  return make_response(req, status, "application/json; charset=utf-8", encode(doc));
}

// The state document's bytes, or 304 without them when the client holds them already. Caches
// may keep it but must ask again each time.
Response state_response(const Request& req, const StateText& state) {
  const bool held = req.count(http::field::if_none_match) > 0 &&
                    server_access::none_match_hits(req[http::field::if_none_match], state.etag);
  Response res = held ? make_response(req, http::status::not_modified, "", "")
                      : make_response(req, http::status::ok, "application/json; charset=utf-8", state.text);
  res.set(http::field::etag, state.etag);
  res.set(http::field::cache_control, "no-cache");
  return res;
}

// The bytes of a state document, shared with it.
std::shared_ptr<const std::string> text_of(std::shared_ptr<const StateText> state) {
  const std::string* text = &state->text;
  return std::shared_ptr<const std::string>(std::move(state), text);
}

Response text_response(const Request& req, http::status status, std::string text) {
  return make_response(req, status, "text/plain; charset=utf-8", std::move(text));
}

Response not_found(const Request& req) {
  return text_response(req, http::status::not_found, "404: Not Found");
}

Response server_error(const Request& req) {
  return text_response(req, http::status::internal_server_error, "500: Internal Server Error");
}

Response method_not_allowed(const Request& req, const char* allow) {
  Response res = text_response(req, http::status::method_not_allowed, "405: Method Not Allowed");
  res.set(http::field::allow, allow);
  return res;
}

bool is_get(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

struct OverlayServer::Impl : std::enable_shared_from_this<OverlayServer::Impl> {
  Impl(asio::any_io_executor ex, std::filesystem::path dir, std::string h, int p, StateFn s, CommandFn c,
       std::string pin, Options o)
      : executor(std::move(ex)),
        overlays_dir(std::move(dir)),
        host(std::move(h)),
        port(p),
        state_fn(std::move(s)),
        command_fn(std::move(c)),
        remote_pin(std::move(pin)),
        options(o),
        max_connections(o.max_connections > 0 ? o.max_connections : OverlayServer::default_max_connections()),
        acceptor(executor) {}

  asio::any_io_executor executor;
  std::filesystem::path overlays_dir;
  std::string host;
  int port;
  StateFn state_fn;
  CommandFn command_fn;
  std::string remote_pin;
  Options options;
  std::size_t max_connections;
  tcp::acceptor acceptor;
  bool listening = false;
  std::uint64_t refused_accepts = 0;  // failed accepts since the last one that worked

  // The client set in the order the clients joined.
  std::map<std::uint64_t, std::shared_ptr<WsClient>> clients;
  std::map<std::uint64_t, std::weak_ptr<HttpConn>> connections;
  std::uint64_t next_id = 1;

  // A flood: the connection budget ran full and connections were closed (or overlay sockets
  // refused) to make room. Said once when it starts and once when it is over.
  bool flooded = false;
  std::uint64_t made_room = 0;  // connections closed or refused during this flood

  std::size_t open_connections() const { return connections.size() + clients.size(); }
  // Overlays may take at most half the budget, so there is always an HTTP connection to close
  // for a new one; WebSocket clients are never closed to make room.
  std::size_t max_ws_clients() const { return std::max<std::size_t>(1, max_connections / 2); }
  // Closes the longest idle HTTP connection, or when none is idle the one busy longest; false
  // when there is no HTTP connection to close.
  bool make_room();
  // `overlay`: a WebSocket upgrade was refused rather than a connection closed.
  void note_made_room(bool overlay);
  // The flood is over once the open connections are back to a quarter of the budget.
  void note_closed();

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> http_session(std::shared_ptr<Impl> self, std::shared_ptr<HttpConn> conn,
                                            std::uint64_t id);
  static asio::awaitable<void> ws_handler(std::shared_ptr<Impl> self, std::shared_ptr<HttpConn> conn,
                                          Request req);
  static asio::awaitable<Response> handle(std::shared_ptr<Impl> self, Request req,
                                          std::optional<std::string> peer);
  static asio::awaitable<Response> api_command(std::shared_ptr<Impl> self, Request req,
                                               std::optional<std::string> peer);

  server_access::PinGuard pin_guard{options.clock};

  enum class Caller { allowed, refused, locked_out };
  // Whether this request may control the game: a local one always, any other with the PIN,
  // unless its address gave too many wrong PINs lately.
  Caller check_caller(const std::optional<std::string>& peer, const Request& req, std::string_view supplied);

  Response overlay_file(const Request& req, const Target& target) const;
  void log_request(const std::optional<std::string>& peer, const Request& req, unsigned status) const;

  // The steady poll of the state, a kept-alive HTTP/1.1 GET of /api/state that holds no copy
  // of the current document, answered from one serialised response per document; none for
  // every other request (or when the state function fails), which takes the general road.
  std::shared_ptr<const std::string> plain_state_answer(const Request& req);
  std::shared_ptr<const StateText> answered_state;
  std::shared_ptr<const std::string> answer_bytes;
};

std::shared_ptr<const std::string> OverlayServer::Impl::plain_state_answer(const Request& req) {
  if (req.method() != http::verb::get || req.version() != 11 || req.target() != "/api/state" ||
      !req.keep_alive())
    return nullptr;
  std::shared_ptr<const StateText> state;
  try {
    state = state_fn();
  } catch (...) {
    return nullptr;  // the general road answers and logs the failure
  }
  if (req.count(http::field::if_none_match) > 0 &&
      server_access::none_match_hits(req[http::field::if_none_match], state->etag))
    return nullptr;
  if (state != answered_state) {
    Request plain{http::verb::get, "/api/state", 11};
    plain.keep_alive(true);
    std::ostringstream out;
    out << state_response(plain, *state);
    answer_bytes = std::make_shared<const std::string>(std::move(out).str());
    answered_state = std::move(state);
  }
  return answer_bytes;
}

// Errors, refusals and everything but reading are worth a line; the pages' and the control
// center's steady reads of the state and the overlay files are not (debug level).
void OverlayServer::Impl::log_request(const std::optional<std::string>& peer, const Request& req,
                                      unsigned status) const {
  spdlog::level::level_enum level = spdlog::level::info;
  if (status >= 500 || status == 403) {
    level = spdlog::level::warn;
  } else if (status < 400 && is_get(req)) {
    level = spdlog::level::debug;
  }
  if (!log::server().should_log(level)) return;  // nothing to format either
  log::server().log(level, "{} \"{} {}\" {}", peer.value_or("-"), std::string(req.method_string()),
                    loggable_target(req.target()), status);
}

OverlayServer::Impl::Caller OverlayServer::Impl::check_caller(const std::optional<std::string>& peer,
                                                              const Request& req, std::string_view supplied) {
  if (server_access::is_local_request(peer, req[http::field::host], port)) return Caller::allowed;
  const std::string address = peer.value_or("-");
  if (pin_guard.locked_for(address) > 0) return Caller::locked_out;
  if (server_access::pin_matches(remote_pin, supplied)) {
    pin_guard.right(address);
    return Caller::allowed;
  }
  if (const double seconds = pin_guard.wrong(address); seconds > 0)
    log::server().warn("{} gave {} wrong remote-control PINs; refused for {} s", address,
                       server_access::PinGuard::MAX_WRONG_PINS, seconds);
  return Caller::refused;
}

asio::awaitable<void> OverlayServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  while (self->listening) {
    auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
    if (!self->listening) break;
    if (ec) {
      // Out of descriptors and the like: breathe, go on serving, and say so once per flood.
      if (self->refused_accepts++ == 0)
        log::server().warn("cannot accept new connections ({}); refusing them until some close",
                           ec.message());
      asio::steady_timer pause(self->executor);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (self->refused_accepts > 0) {
      log::server().info("accepting connections again after {} refused", self->refused_accepts);
      self->refused_accepts = 0;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(std::move(socket));
    auto endpoint = conn->stream.socket().remote_endpoint(ignored);
    if (!ignored) conn->peer = endpoint.address().to_string();
    if (self->open_connections() >= self->max_connections && !self->make_room()) {
      conn->stream.close();
      continue;
    }
    const std::uint64_t id = self->next_id++;
    self->connections[id] = conn;
    spawn_logged(self->executor, http_session(self, conn, id), log::server(), "HTTP connection failed");
  }
}

asio::awaitable<void> OverlayServer::Impl::http_session(std::shared_ptr<Impl> self,
                                                        std::shared_ptr<HttpConn> conn, std::uint64_t id) {
  beast::flat_buffer buffer;
  for (;;) {
    // The headers must arrive within the bound (a kept-alive connection's idle time counts),
    // then the body within as long again: a client that trickles bytes holds nothing for long.
    conn->idle = true;
    conn->since = std::chrono::steady_clock::now();
    conn->stream.expires_after(self->options.header_timeout);
    http::request_parser<http::string_body> parser;
    parser.body_limit(kCommandBodyLimit);
    auto [hec, hn] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
    (void)hn;
    if (hec) break;  // closed, timed out or not HTTP
    conn->stream.expires_after(self->options.header_timeout);
    beast::error_code ec;
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
      (void)bn;
      ec = bec;
    }
    if (ec == http::error::body_limit) {
      Request req = parser.release();
      Response res = text_response(req, http::status::payload_too_large, "413: Request Entity Too Large");
      res.keep_alive(false);
      self->log_request(conn->peer, req, 413);
      conn->stream.expires_after(kWriteTimeout);
      co_await http::async_write(conn->stream, res, kTuple);
      break;
    }
    if (ec) break;  // closed, timed out or not HTTP
    conn->stream.expires_never();
    conn->idle = false;
    conn->since = std::chrono::steady_clock::now();
    Request req = parser.release();

    if (websocket::is_upgrade(req) && req.method() == http::verb::get) {
      auto target = parse_target(req.target());
      if (target && target->path == "/ws" && self->clients.size() >= self->max_ws_clients()) {
        // Part of the flood's one warning, not a line per refused socket.
        self->note_made_room(true);
        Response res = text_response(req, http::status::service_unavailable,
                                     "503: Service Unavailable (too many overlay connections)");
        res.keep_alive(false);
        conn->stream.expires_after(kWriteTimeout);
        co_await http::async_write(conn->stream, res, kTuple);
        break;
      }
      if (target && target->path == "/ws") {
        self->connections.erase(id);
        co_await ws_handler(self, conn, std::move(req));
        self->note_closed();
        co_return;
      }
    }

    if (auto answer = self->plain_state_answer(req)) {
      self->log_request(conn->peer, req, 200);
      conn->stream.expires_after(kWriteTimeout);
      const asio::const_buffer bytes = asio::buffer(*answer);  // a local, not a temporary (GCC 12)
      auto [wec, written] = co_await asio::async_write(conn->stream, bytes, kTuple);
      (void)written;
      if (wec) break;
      continue;
    }

    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    Response res = co_await handle(self, std::move(req), conn->peer);
    if (head && res.result() != http::status::not_modified) {
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    conn->stream.expires_after(kWriteTimeout);
    auto [wec, written] = co_await http::async_write(conn->stream, res, kTuple);
    (void)written;
    if (wec || !keep_alive || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
  self->connections.erase(id);
  self->note_closed();
}

bool OverlayServer::Impl::make_room() {
  auto victim = connections.end();
  std::shared_ptr<HttpConn> victim_conn;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    auto conn = it->second.lock();
    if (!conn) continue;
    if (!victim_conn || (conn->idle && !victim_conn->idle) ||
        (conn->idle == victim_conn->idle && conn->since < victim_conn->since)) {
      victim = it;
      victim_conn = std::move(conn);
    }
  }
  note_made_room(false);
  if (!victim_conn) return false;
  // Its session sees the socket closed and ends; it no longer counts from now on.
  victim_conn->stream.close();
  connections.erase(victim);
  return true;
}

void OverlayServer::Impl::note_made_room(bool overlay) {
  ++made_room;
  if (flooded) return;
  flooded = true;
  if (overlay) {
    log::server().warn("connection flood: {} overlay connections open, the most allowed; refusing new ones",
                       clients.size());
  } else {
    log::server().warn(
        "connection flood: {} connections open, the most allowed; closing the longest idle ones to make room",
        open_connections());
  }
}

void OverlayServer::Impl::note_closed() {
  if (!flooded || open_connections() > max_connections / 4) return;
  log::server().info("connection flood over: {} open, {} closed or refused to make room", open_connections(),
                     made_room);
  flooded = false;
  made_room = 0;
}

asio::awaitable<Response> OverlayServer::Impl::handle(std::shared_ptr<Impl> self, Request req,
                                                      std::optional<std::string> peer) {
  Response res;
  bool answered = false;
  try {
    auto target = parse_target(req.target());
    if (!target) {
      res = text_response(req, http::status::bad_request, "400: Bad Request");
    } else {
      const std::string& path = target->path;
      if (path == "/api/command") {
        if (req.method() == http::verb::post) {
          res = co_await api_command(self, req, peer);
        } else {
          res = method_not_allowed(req, "POST");
        }
      } else if (path == "/" || path == "/api/state" || path == "/control" || path == "/ws" ||
                 path == "/board.html" || path == "/leaderboard.html" || path == "/ticker.html" ||
                 path.starts_with("/overlay/")) {
        if (!is_get(req)) {
          res = method_not_allowed(req, "GET, HEAD");
        } else if (path == "/") {
          res = make_response(req, http::status::ok, "text/html; charset=utf-8",
                              server_pages::index_page(self->port));
        } else if (path == "/api/state") {
          res = state_response(req, *self->state_fn());
        } else if (path == "/control") {
          const Caller caller = self->check_caller(peer, req, target->pin);
          if (caller == Caller::allowed) {
            res = make_response(req, http::status::ok, "text/html; charset=utf-8",
                                server_pages::control_page(target->pin));
          } else if (caller == Caller::locked_out) {
            res = text_response(req, http::status::too_many_requests,
                                "Kerbcall remote control: too many wrong PINs; try again later.");
          } else {
            res = text_response(req, http::status::forbidden,
                                "Kerbcall remote control: invalid or missing PIN.");
          }
        } else if (path == "/ws") {
          res = text_response(req, http::status::bad_request,
                              "400: Bad Request (expected a WebSocket upgrade)");
        } else if (path.starts_with("/overlay/")) {
          res = self->overlay_file(req, *target);
        } else {
          res = make_response(req, http::status::found, "text/plain; charset=utf-8", "302: Found");
          res.set(http::field::location, "/overlay/" + target->segments.back());
        }
      } else {
        res = not_found(req);
      }
    }
    answered = true;
  } catch (const std::exception& e) {
    log::failure(
        log::server(),
        "request " + std::string(req.method_string()) + " " + loggable_target(req.target()) + " failed", e);
  }
  if (!answered) res = server_error(req);
  self->log_request(peer, req, res.result_int());
  co_return res;
}

Response OverlayServer::Impl::overlay_file(const Request& req, const Target& target) const {
  // segments[0] is "overlay"; the rest name the file inside the overlays folder.
  std::vector<std::string> inside(target.segments.begin() + 1, target.segments.end());
  auto file = server_access::resolve_overlay_file(overlays_dir, inside);
  if (!file) return not_found(req);
  std::ifstream in(*file, std::ios::binary);
  if (!in) return not_found(req);
  std::ostringstream content;
  content << in.rdbuf();
  return make_response(req, http::status::ok, server_access::content_type_for(*file),
                       std::move(content).str());
}

asio::awaitable<Response> OverlayServer::Impl::api_command(std::shared_ptr<Impl> self, Request req,
                                                           std::optional<std::string> peer) {
  if (!self->command_fn) {
    co_return json_response(req, http::status::bad_request, json{{"ok", false}, {"error", "no handler"}});
  }
  // Whatever the content type says, the body is read as JSON; one that is not a JSON object
  // gets the generic error.
  json body = json::parse(req.body());
  if (!body.is_object()) throw std::invalid_argument("command body is not a JSON object");

  std::string supplied = OverlayServer::pin_text(body.contains("pin") ? body["pin"] : json());
  const Caller caller = self->check_caller(peer, req, supplied);
  if (caller == Caller::locked_out) {
    co_return json_response(req, http::status::too_many_requests,
                            json{{"ok", false}, {"error", "too many wrong PINs"}});
  }
  bool allowed = caller == Caller::allowed;
  // A local caller needs no PIN, so a web page open in the streamer's browser must not be
  // able to post here on its behalf: a browser request from any other page is refused.
  if (allowed && req.count(http::field::origin) > 0) {
    allowed = server_access::same_origin(peer, header_text(req, http::field::origin),
                                         header_text(req, http::field::host));
  }
  if (!allowed) {
    co_return json_response(req, http::status::forbidden, json{{"ok", false}, {"error", "unauthorized"}});
  }

  std::string command;
  if (body.contains("command") && !body["command"].is_null()) {
    if (!body["command"].is_string()) throw std::invalid_argument("\"command\" is not a text");
    command = body["command"].get<std::string>();
  }
  json args = json::object();
  if (body.contains("args") && !body["args"].is_null()) {
    if (!body["args"].is_object()) throw std::invalid_argument("\"args\" is not an object");
    args = std::move(body["args"]);
  }
  json reply = co_await self->command_fn(command, std::move(args));
  co_return json_response(req, http::status::ok, json{{"ok", true}, {"result", std::move(reply)}});
}

asio::awaitable<void> OverlayServer::Impl::ws_handler(std::shared_ptr<Impl> self,
                                                      std::shared_ptr<HttpConn> conn, Request req) {
  auto client = std::make_shared<WsClient>(std::move(conn->stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // Beast pings after half the idle time without hearing from the peer and gives up after
  // the whole of it.
  timeouts.idle_timeout = 2 * self->options.ping_interval;
  timeouts.keep_alive_pings = true;
  client->ws.set_option(timeouts);
  client->ws.read_message_max(kIncomingFrameLimit);

  auto [ec] = co_await client->ws.async_accept(req, kTuple);
  self->log_request(conn->peer, req, ec ? 400 : 101);
  if (ec) {
    shut(*client);
    co_return;
  }
  client->id = self->next_id++;
  self->clients[client->id] = client;
  spawn_logged(self->executor, ws_writer(client, self->options.send_timeout), log::server(),
               "WebSocket writer failed");

  // The current state first; if building it fails the connection ends here.
  try {
    queue(*client, text_of(self->state_fn()));
  } catch (const std::exception& e) {
    log::failure(log::server(), "state for a new WebSocket client failed", e);
    shut(*client);
  }

  beast::flat_buffer incoming;
  while (!client->closed) {
    auto [rec, n] = co_await client->ws.async_read(incoming, kTuple);
    (void)n;
    if (rec) break;
    incoming.consume(incoming.size());
  }
  self->clients.erase(client->id);
  shut(*client);
}

OverlayServer::OverlayServer(asio::any_io_executor executor, std::filesystem::path overlays_dir,
                             std::string host, int port, StateFn state_fn, CommandFn command_fn,
                             std::string remote_pin, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(overlays_dir), std::move(host), port,
                                   std::move(state_fn), std::move(command_fn), std::move(remote_pin),
                                   options)) {}

OverlayServer::OverlayServer(asio::any_io_executor executor, std::filesystem::path overlays_dir,
                             std::string host, int port, StateFn state_fn, CommandFn command_fn,
                             std::string remote_pin)
    : OverlayServer(std::move(executor), std::move(overlays_dir), std::move(host), port, std::move(state_fn),
                    std::move(command_fn), std::move(remote_pin), Options{}) {}

OverlayServer::~OverlayServer() {
  try {
    stop();
  } catch (...) {
    // closing sockets on the way out; nothing left to report to
  }
}

void OverlayServer::start() {
  Impl& impl = *impl_;
  if (impl.listening) return;
  tcp::acceptor acceptor(impl.executor);
  try {
    beast::error_code ec;
    auto address = asio::ip::make_address(impl.host, ec);
    tcp::endpoint endpoint;
    if (!ec) {
      endpoint = tcp::endpoint(address, static_cast<unsigned short>(impl.port));
    } else {
      tcp::resolver resolver(impl.executor);
      auto results = resolver.resolve(impl.host, std::to_string(impl.port));
      endpoint = results.begin()->endpoint();
    }
    acceptor.open(endpoint.protocol());
#ifndef _WIN32
    // On POSIX this only lets a restarted service rebind past TIME_WAIT; a port another process
    // listens on still fails. (On Windows the same option would allow sharing a busy port.)
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    const std::string where = "port " + std::to_string(impl.port) + " on " + impl.host;
    if (e.code() == asio::error::address_in_use) {
      throw ListenError(where + " is already in use (is Kerbcall already running?)");
    }
    throw ListenError("cannot listen on " + where + ": " + e.code().message());
  }
  impl.port = acceptor.local_endpoint().port();
  impl.acceptor = std::move(acceptor);
  impl.listening = true;
  spawn_logged(impl.executor, Impl::accept_loop(impl_), log::server(), "overlay server stopped accepting");

  log::server().info("overlays live at http://{}:{}/", host_for_url(impl.host), impl.port);
  if (impl.host == "0.0.0.0") log::server().info("LAN Race Control enabled on port {}", impl.port);
}

void OverlayServer::stop() {
  Impl& impl = *impl_;
  for (auto& [id, client] : impl.clients) {
    client->close_requested = true;
    poke(*client);
  }
  impl.clients.clear();
  for (auto& [id, weak] : impl.connections) {
    if (auto conn = weak.lock()) conn->stream.close();
  }
  impl.connections.clear();
  if (impl.listening) {
    impl.listening = false;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  }
}

void OverlayServer::publish(std::shared_ptr<const StateText> state) {
  auto text = text_of(std::move(state));
  for (const auto& [id, client] : impl_->clients) queue(*client, text);
}

int OverlayServer::port() const {
  return impl_->port;
}

std::size_t OverlayServer::client_count() const {
  return impl_->clients.size();
}

std::size_t OverlayServer::max_connections_for(std::uint64_t descriptors) {
  constexpr std::uint64_t most = 1000, fewest = 8;
  if (descriptors == 0) return most;
  const std::uint64_t reserved = std::max<std::uint64_t>(64, descriptors / 4);
  if (descriptors < reserved + fewest) return fewest;
  return static_cast<std::size_t>(std::min(most, descriptors - reserved));
}

std::size_t OverlayServer::default_max_connections() {
#ifdef _WIN32
  return max_connections_for(0);
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return max_connections_for(0);
  return max_connections_for(static_cast<std::uint64_t>(limit.rlim_cur));
#endif
}

std::string OverlayServer::pin_text(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value == 0 ? std::string() : value.dump();
    case json::value_t::number_float:
      return value.get<double>() == 0 ? std::string() : value.dump();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : std::string();
    default:
      // missing, null, and lists or objects, which are no PIN at all
      return std::string();
  }
}

}  // namespace kerbcall
