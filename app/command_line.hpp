#pragma once
// The executable's command line: which mode to run, and the options that go with it.
//
// An option is one row of a table (its name, an optional short name, the name of its value
// when it takes one, a line of help, and what it sets); the usage text is built from the same
// table, so an option added there is parsed and documented at once. Arguments that are not
// Kerbcall's own are left alone: the window toolkit reads its own.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kerbcall {

// In rising strength: a stronger mode asked for anywhere on the command line wins.
enum class Mode {
  control_center,  // no mode argument: the window (or, in a build without it, the service)
  service,         // --run-service
  backup,          // --backup FILE: copy the points database to FILE and exit
  version,         // --version: print the version and exit
  help,            // --help, -h: print the usage and exit
};

struct CommandLine {
  Mode mode = Mode::control_center;
  std::string backup_file;  // with Mode::backup
  // Why the arguments cannot be used (an option without its value); empty when they can.
  std::string error;
};

struct Option {
  std::string_view name;        // "--run-service"
  std::string_view short_name;  // "-h", or empty
  std::string_view value;       // what follows the option ("FILE"); empty for a plain switch
  std::string_view help;        // one line for the usage text
  void (*apply)(CommandLine& line, std::string_view value);
};

// Kerbcall's options, in the order the usage text lists them.
std::span<const Option> options();

// Reads argv[1..argc) against `table`. --help and --version win over every other option
// wherever they stand, so asking for them never starts anything.
CommandLine parse_command_line(int argc, const char* const* argv, std::span<const Option> table = options());

// The usage text: the modes, the options of `table`, the environment overrides and where the
// user folder is (`user_folder`, as this process would use it).
std::string usage_text(std::string_view user_folder, std::span<const Option> table = options());

// "kerbcall {version}", the project's version.
std::string version_text();

// For a command line that asks for no mode (help, the version, or one it cannot use): prints
// the answer (to standard output, an error to standard error) and gives the exit status, 0 or
// 2. Nothing for a command line that runs a mode.
std::optional<int> answer_without_running(const CommandLine& line);

}  // namespace kerbcall
