// Overlay server figures, all on loopback and bounded in time:
//   1. GET /api/state requests per second over keep-alive connections with a 3 KB state
//      document, beside Debian's nginx serving the same bytes as a static file (same client,
//      same run), and the ratio of the two;
//   2. the time for one push to reach 200 WebSocket clients (from the POST of a control
//      command that broadcasts until the last client has the frame);
//   3. the server's peak resident memory over the whole run.
// The server runs in a child process on one thread, as in the service; nginx runs with one
// worker from a configuration in a temporary folder and is stopped at the end.
//
//   build/bench_server [seconds per load phase, default 3]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/server/overlay_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 16;
constexpr int kClientThreads = 2;
constexpr int kWsClients = 200;
constexpr int kPushes = 20;

// A state document of about 3 KB, shaped like the real one.
json state_document() {
  json doc = {{"kind", "race"},         {"state", "open"},   {"track", "Okayama International Circuit"},
              {"session", "Race"},      {"field_size", 24},  {"green", true},
              {"progress", 0.1234},     {"lock_at", 0.5},    {"cash_out_at", 0.5},
              {"cash_out_open", false}, {"bonus_now", 1.12}, {"bonus_max", 1.25},
              {"total_staked", 48250},  {"bettors", 37},     {"cashed_out", 0}};
  doc["buckets"] = {{"win", 4.5}, {"top5", 2.1}, {"finish", 1.3}, {"dnf", 6.0}};
  doc["pool"] = {{"win", 12000}, {"top5", 18000}, {"finish", 15250}, {"dnf", 3000}};
  doc["labels"] = {{"win", "Win"}, {"top5", "Top 5"}, {"finish", "Finish"}, {"dnf", "Towed / DNF"}};
  doc["void_reason"] = "";
  doc["paid_out"] = 0;
  doc["winners"] = json::array();
  doc["result"] = nullptr;
  doc["live"] = {{"position", 7},    {"lap", 5},          {"towed", false},   {"incidents", 2},
                 {"sim", true},      {"time_left", 1320}, {"laps_total", 24}, {"fuel_level", 31.4},
                 {"fuel_pct", 0.52}, {"fuel_laps", 11.3}};
  doc["incidents"] = {{"state", "open"},
                      {"total_staked", 9000},
                      {"bettors", 12},
                      {"buckets", {{"clean", 3.2}, {"low", 2.0}, {"medium", 2.8}, {"high", 5.5}}}};
  doc["currency"] = "kerbs";
  json board = json::array();
  for (int i = 0; i < 10; ++i)
    board.push_back({{"name", "viewer_number_" + std::to_string(i)}, {"points", 90000 - i * 777}});
  doc["leaderboard"] = board;
  doc["points_session"] = {{"id", 12},
                           {"name", "Sunday night"},
                           {"started", 1766270000.25},
                           {"ends", 1766290000.0},
                           {"leader", "viewer_number_0"},
                           {"leader_points", 90000}};
  doc["last_recap"] =
      "P7 after 24 laps. 37 bettors staked 48,250 kerbs; biggest payout 12,400 to viewer_number_3.";
  doc["board_overlay"] = {{"show_pre_green", true},
                          {"popup_1_at", 0.25},
                          {"popup_2_at", 0.45},
                          {"popup_laps", 1},
                          {"force", "auto"}};
  // Pad the recap to bring the encoded document to 3 KB exactly.
  std::string text = doc.dump();
  if (text.size() < 3072)
    doc["last_recap"] = doc["last_recap"].get<std::string>() + std::string(3072 - text.size(), '.');
  return doc;
}

// ---- the server process ----

asio::awaitable<json> push_command(kerbcall::OverlayServer* server, std::string command, json) {
  if (command == "push") co_await server->broadcast();
  co_return json("ok");
}

[[noreturn]] void run_server_child(int port_pipe, const fs::path& overlays, const json& doc,
                                   const fs::path& log) {
  // The per-request log lines go to a file, as when the control center reads the service.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
  asio::io_context io;
  kerbcall::OverlayServer* server_ptr = nullptr;
  kerbcall::OverlayServer server(
      io.get_executor(), overlays, "127.0.0.1", 0, [&doc] { return doc; },
      [&server_ptr](std::string command, json args) {
        return push_command(server_ptr, std::move(command), std::move(args));
      },
      "");
  server_ptr = &server;
  server.start();
  int port = server.port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(2);
  ::close(port_pipe);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](auto, int) { io.stop(); });
  io.run();
  std::_Exit(0);
}

// ---- the load ----

asio::awaitable<void> keep_alive_client(unsigned short port, std::string target, std::size_t expected_size,
                                        Clock::time_point end, std::shared_ptr<std::atomic<long>> done) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(true);
  beast::flat_buffer buffer;
  while (Clock::now() < end) {
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    if (res.result_int() != 200 || res.body().size() != expected_size || !res.keep_alive()) {
      throw std::runtime_error("unexpected answer from " + target);
    }
    done->fetch_add(1, std::memory_order_relaxed);
  }
}

double requests_per_second(unsigned short port, const std::string& target, std::size_t expected_size,
                           double seconds) {
  auto done = std::make_shared<std::atomic<long>>(0);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int c = t; c < kConnections; c += kClientThreads) {
        asio::co_spawn(io, keep_alive_client(port, target, expected_size, end, done),
                       [&](std::exception_ptr e) {
                         if (e) failed = true;
                       });
      }
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error("a load connection failed on " + target);
  return static_cast<double>(done->load()) / elapsed;
}

struct PushRun {
  std::atomic<int> received{0};
  Clock::time_point last{};
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  std::vector<double> latencies_ms;
};

asio::awaitable<void> ws_reader(websocket::stream<beast::tcp_stream>* ws, std::shared_ptr<PushRun> run) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(buffer.size());
    run->last = Clock::now();
    ++run->received;
  }
}

asio::awaitable<void> push_driver(unsigned short port, std::shared_ptr<PushRun> run) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < kWsClients; ++i) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(server, asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", asio::use_awaitable);
    beast::flat_buffer first;
    co_await ws->async_read(first, asio::use_awaitable);  // the state on connect
    run->sockets.push_back(std::move(ws));
  }
  for (auto& ws : run->sockets) asio::co_spawn(ex, ws_reader(ws.get(), run), asio::detached);

  beast::tcp_stream control(ex);
  co_await control.async_connect(server, asio::use_awaitable);
  beast::flat_buffer buffer;
  asio::steady_timer tick(ex);
  for (int k = 0; k < kPushes; ++k) {
    run->received = 0;
    http::request<http::string_body> req{http::verb::post, "/api/command", 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = R"({"command":"push"})";
    req.prepare_payload();
    const auto start = Clock::now();
    co_await http::async_write(control, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(control, buffer, res, asio::use_awaitable);
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (run->received < kWsClients && Clock::now() < give_up) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    if (run->received < kWsClients) throw std::runtime_error("a push did not reach every client");
    run->latencies_ms.push_back(std::chrono::duration<double, std::milli>(run->last - start).count());
  }
  for (auto& ws : run->sockets) beast::get_lowest_layer(*ws).close();
}

// ---- nginx ----

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool wait_listening(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t start_nginx(const fs::path& dir, unsigned short port) {
  fs::create_directories(dir / "temp");
  std::ofstream(dir / "nginx.conf") << "worker_processes 1;\n"
                                    << "pid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 1024; }\n"
                                    << "http {\n"
                                    << "  access_log off;\n"
                                    << "  client_body_temp_path " << (dir / "temp").string() << ";\n"
                                    << "  proxy_temp_path " << (dir / "temp").string() << ";\n"
                                    << "  fastcgi_temp_path " << (dir / "temp").string() << ";\n"
                                    << "  uwsgi_temp_path " << (dir / "temp").string() << ";\n"
                                    << "  scgi_temp_path " << (dir / "temp").string() << ";\n"
                                    << "  keepalive_requests 100000000;\n"
                                    << "  types { application/json json; }\n"
                                    << "  server {\n"
                                    << "    listen 127.0.0.1:" << port << ";\n"
                                    << "    root " << (dir / "www").string() << ";\n"
                                    << "  }\n"
                                    << "}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the benchmark, however it ends
    const std::string prefix = dir.string() + "/", conf = (dir / "nginx.conf").string(),
                      errors = (dir / "error.log").string();
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", errors.c_str(), "-c", conf.c_str(), "-g",
             "daemon off;", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0 || seconds > 30) {
    std::fprintf(stderr, "seconds per phase: between 0 and 30\n");
    return 2;
  }
  ::alarm(static_cast<unsigned>(seconds * 4 + 60));  // never hang the machine

  char pattern[] = "/tmp/kerbcall_bench_XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0755);  // nginx's worker reads the file as an unprivileged user
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "overlays");
  const json doc = state_document();
  const std::string bytes = doc.dump();
  std::ofstream(dir / "www" / "state.json", std::ios::binary) << bytes;
  ::chmod((dir / "www").c_str(), 0755);
  ::chmod((dir / "www" / "state.json").c_str(), 0644);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(pipe_fds[0]);
    run_server_child(pipe_fds[1], dir / "overlays", doc, dir / "server.log");
  }
  ::close(pipe_fds[1]);
  int server_port = 0;
  if (::read(pipe_fds[0], &server_port, sizeof server_port) != sizeof server_port) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  ::close(pipe_fds[0]);

  const unsigned short nginx_port = free_port();
  pid_t nginx_pid = start_nginx(dir, nginx_port);
  const bool nginx_up = wait_listening(nginx_port);

  int status = 0;
  try {
    const auto port = static_cast<unsigned short>(server_port);
    const double ours = requests_per_second(port, "/api/state", bytes.size(), seconds);
    std::printf("state document: %zu bytes, %d keep-alive connections, %d client threads, %.1f s per phase\n",
                bytes.size(), kConnections, kClientThreads, seconds);
    std::printf("/api/state (kerbcall, one thread):       %10.0f requests/s\n", ours);
    if (nginx_up) {
      const double theirs = requests_per_second(nginx_port, "/state.json", bytes.size(), seconds);
      std::printf("/state.json (nginx, one worker, static): %10.0f requests/s\n", theirs);
      std::printf("ratio kerbcall / nginx:                  %10.2f\n", ours / theirs);
    } else {
      std::printf("nginx did not start (see %s/error.log); no ratio\n", dir.c_str());
      status = 1;
    }

    asio::io_context io;
    auto run = std::make_shared<PushRun>();
    bool push_failed = false;
    // The readers end once the driver closes their sockets, and then io.run() returns.
    asio::co_spawn(io, push_driver(port, run), [&](std::exception_ptr e) {
      if (!e) return;
      push_failed = true;
      for (auto& ws : run->sockets) beast::get_lowest_layer(*ws).close();
    });
    io.run();
    if (push_failed) throw std::runtime_error("push phase failed");
    std::printf("one push to %d WebSocket clients:        median %.2f ms, worst %.2f ms over %d pushes\n",
                kWsClients, median(run->latencies_ms),
                *std::max_element(run->latencies_ms.begin(), run->latencies_ms.end()), kPushes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }

  if (nginx_pid > 0) {
    ::kill(nginx_pid, SIGQUIT);
    ::waitpid(nginx_pid, nullptr, 0);
  }
  ::kill(server_pid, SIGTERM);
  int child_status = 0;
  struct rusage usage {};
  ::wait4(server_pid, &child_status, 0, &usage);
  std::printf("server peak memory (max RSS):            %10.1f MB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(dir);
  return status;
}
