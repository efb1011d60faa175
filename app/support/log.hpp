#pragma once
// Service logging: one line per record, "HH:MM:SS  channel   message", on standard error,
// flushed at once. Channels: kerbcall (controller), twitch, iracing, server.

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kerbcall::log {

// Installs the line format and the standard-error output. Safe to call more than once;
// channels asked for before it already share the same output.
void setup();

// The named channel, created on first use.
spdlog::logger& channel(std::string_view name);

inline spdlog::logger& kerbcall() { return channel("kerbcall"); }
inline spdlog::logger& twitch() { return channel("twitch"); }
inline spdlog::logger& iracing() { return channel("iracing"); }
inline spdlog::logger& server() { return channel("server"); }

// "Type: message" of a failure, the type name demangled.
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

// A failure's own text for a log line: a system error's message without its source location.
std::string failure_text(std::exception_ptr e);

// Logs `message` at error level with the failure's type and message on the following line.
void failure(spdlog::logger& logger, std::string_view message, std::exception_ptr e);
void failure(spdlog::logger& logger, std::string_view message, const std::exception& e);

// Extra outputs (tests capture lines this way). Every channel writes to every sink added.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace kerbcall::log
