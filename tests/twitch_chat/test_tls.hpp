#pragma once
// A self-signed certificate for 127.0.0.1, made once per test process and trusted through
// SSL_CERT_FILE, and a log sink that records what the service logs.

#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/posix_compat.hpp"
#include "app/support/log.hpp"

namespace kerbcall::testing {

struct TestCert {
  std::string dir;
  std::string cert;
  std::string key;
};

// Made with the openssl command on first use; SSL_CERT_FILE then names it, so clients of
// this process trust it (and nothing else).
inline const TestCert& test_cert() {
  static const TestCert cert = [] {
#ifdef KERBCALL_TEST_CERT_DIR
    // Windows programs have no openssl command: the build made the certificate.
    const std::string dir = KERBCALL_TEST_CERT_DIR;
    TestCert made{dir, dir + "/cert.pem", dir + "/key.pem"};
    setenv("SSL_CERT_FILE", made.cert.c_str(), 1);
    return made;
#endif
    char pattern[] = "/tmp/kerbcall-cert-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    // Gone when the test process ends (the service processes it starts end before it does).
    struct RemovedAtExit {
      std::string dir;
      ~RemovedAtExit() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    };
    static const RemovedAtExit removed{pattern};
    TestCert c{pattern, std::string(pattern) + "/cert.pem", std::string(pattern) + "/key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        c.key + " -out " + c.cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    setenv("SSL_CERT_FILE", c.cert.c_str(), 1);
    return c;
  }();
  return cert;
}

// Records every log line's level and message while it is installed.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Messages that contain `part`.
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.text.find(part) != std::string::npos) out.push_back(line.text);
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kerbcall::testing
