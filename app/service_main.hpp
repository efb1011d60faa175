#pragma once

namespace kerbcall {

// The windowless game service. Returns the process exit status.
int run_service(int argc, char** argv);

// A build without the window, started with no argument: complete config.json from the
// shipped example, then run the service in this process.
int run_bootstrap_then_service(int argc, char** argv);

}  // namespace kerbcall
