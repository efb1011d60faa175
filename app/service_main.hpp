#pragma once

#include <string>

namespace kerbcall {

// The windowless game service. Returns the process exit status.
int run_service(int argc, char** argv);

// A build without the window, started with no argument: complete config.json from the
// shipped example, then run the service in this process.
int run_bootstrap_then_service(int argc, char** argv);

// `kerbcall --backup FILE`: a consistent copy of the points database (the one config.json
// names) written to FILE, while the service runs or not. Says what it did, or why not, and
// returns the exit status: 0, or 1 when nothing was written.
int run_backup(const std::string& file);

}  // namespace kerbcall
