#pragma once
// The Windows side of process.hpp: the same Process and UserRoot over CreateProcess, an
// anonymous pipe and process handles.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Windows has no such signal; the harness ends the process with TerminateProcess for it.
#ifndef SIGKILL
#define SIGKILL 9
#endif

namespace kerbcall::testing {

class Process {
 public:
  // Runs `exe args...` with the current environment plus `env` (an empty value removes a
  // variable). Standard output and standard error are one pipe. The child gets a process
  // group of its own, so that a console interrupt (Ctrl+Break) reaches it alone.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&out_, &write_end, &inherit, 0)) throw std::runtime_error("pipe failed");
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);

    std::string command_line = quote(exe);
    for (const auto& a : args) command_line += " " + quote(a);

    std::map<std::string, std::string, NoCase> merged;
    if (char* block = GetEnvironmentStringsA()) {
      for (const char* e = block; *e; e += std::strlen(e) + 1) {
        std::string kv(e);
        auto eq = kv.find('=', 1);  // names like "=C:" start with '='
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      FreeEnvironmentStringsA(block);
    }
    for (auto& [k, v] : env) {
      if (v.empty())
        merged.erase(k);
      else
        merged[k] = v;
    }
    std::string env_block;
    for (auto& [k, v] : merged) env_block += k + "=" + v + '\0';
    env_block += '\0';

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION info{};
    BOOL ok = CreateProcessA(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NEW_PROCESS_GROUP, env_block.data(), nullptr, &startup, &info);
    CloseHandle(write_end);
    if (!ok) {
      CloseHandle(out_);
      throw std::runtime_error("cannot start " + exe + ": error " + std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (!status_ && !killed_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
    if (out_) CloseHandle(out_);
  }

  DWORD pid() const { return pid_; }

  // SIGKILL (and SIGTERM, which Windows does not have) end the process at once, as the
  // control center's Stop does; SIGINT is the console interrupt, sent as Ctrl+Break.
  void signal(int sig) {
    if (sig == SIGINT) {
      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_);
    } else {
      TerminateProcess(process_, 1);
      killed_ = true;
    }
  }

  // Reads output until `text` appears or the time runs out; true when it appeared.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the process to end; its exit status, or nothing on time-out (or after a kill).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        status_ = static_cast<int>(code);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      read_some(std::chrono::milliseconds(20));
    }
    while (read_some(std::chrono::milliseconds(50))) {
    }
    if (killed_) return std::nullopt;
    return status_;
  }

  const std::string& output() const { return output_; }

 private:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
      });
    }
  };

  // One argument as the C runtime's command-line parser reads it back.
  static std::string quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
  }

  // Reads what the pipe holds, waiting up to `timeout` for something; false when nothing
  // came or the pipe is closed.
  bool read_some(std::chrono::milliseconds timeout) {
    if (!out_) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
        CloseHandle(out_);
        out_ = nullptr;
        return false;
      }
      if (available > 0) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) {
      CloseHandle(out_);
      out_ = nullptr;
      return false;
    }
    output_.append(buf, n);
    return true;
  }

  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD pid_ = 0;
  bool killed_ = false;
  std::string output_;
  std::optional<int> status_;
};

// A fresh user folder for one process test, removed afterwards.
struct UserRoot {
  std::filesystem::path path;
  UserRoot() {
    std::random_device random;
    for (;;) {
      path = std::filesystem::temp_directory_path() / ("kerbcall-e2e-" + std::to_string(random()));
      if (std::filesystem::create_directory(path)) break;
    }
  }
  ~UserRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace kerbcall::testing
