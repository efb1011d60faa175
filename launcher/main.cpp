// The one executable: the control center by default, the game service with --run-service.

#include "app/command_line.hpp"
#include "app/service_main.hpp"

int main(int argc, char** argv) {
  const kerbcall::CommandLine line = kerbcall::parse_command_line(argc, argv);
  if (auto status = kerbcall::answer_without_running(line)) return *status;
  if (line.mode == kerbcall::Mode::service) return kerbcall::run_service(argc, argv);
  return kerbcall::run_bootstrap_then_service(argc, argv);
}
