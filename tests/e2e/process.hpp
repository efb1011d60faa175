/*
 * Spawns a program with standard output and error joined in one pipe and gathers the text in a
 * buffer that only grows. No background thread reads the pipe: it is drained only while
 * wait_for_output or wait runs, so output() shows just what those calls have read. UserRoot gives
 * such a process its own folder; declared before the Process, it is removed after the child is
 * gone.
 */
#pragma once
// Starts the real kerbcall executable for process tests and collects what it writes.

#ifdef _WIN32
#include "e2e/process_win32.hpp"
#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kerbcall::testing {

class Process {
 public:
  // Runs `exe args...` with the current environment plus `env` (an empty value removes a
  // variable). Standard output and standard error are one pipe.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies dup2 makes as 1 and 2 do not
    // carry the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_s, which must not change from here until the spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
      if (v.empty())
        merged.erase(k);
      else
        merged[k] = v;
    }
    std::vector<std::string> env_s;
    for (auto& [k, v] : merged) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, end of file arrives once no process holds the pipe for
    // writing.
    out_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    // A stored status means the child is already reaped, and its pid may by now belong to another
    // process.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads output until `text` appears or the time runs out; true when it appeared.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything since the start, so text from an earlier call matches at once, as does
    // text split over two reads.
    while (output_.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the process to end; its exit status, or nothing on time-out (or a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      // Reading while waiting matters: a child blocked on a full pipe would never exit.
      read_some(std::chrono::milliseconds(20));
    }
    // The child can exit with text still in the pipe, so read on until end of file or 50 ms of
    // silence.
    while (read_some(std::chrono::milliseconds(50))) {
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  const std::string& output() const { return output_; }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_fd_);
      // Keeps later reads and the destructor from touching a closed descriptor.
      out_fd_ = -1;
      return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  // The raw waitpid status, set once on reaping: on Linux exit code 1 is stored as 256, which
  // wait() decodes to 1.
  std::optional<int> status_;
};

// A fresh user folder for one process test, removed afterwards.
struct UserRoot {
  std::filesystem::path path;
  UserRoot() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kerbcall-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~UserRoot() { std::filesystem::remove_all(path); }
};

}  // namespace kerbcall::testing

#endif
