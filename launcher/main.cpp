// The one executable: the control center by default, the game service with --run-service
// (or --replay FILE.ibt, the service over a recorded race).

#include <string_view>

#include "app/service_main.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--run-service" || arg == "--replay") return kerbcall::run_service(argc, argv);
  }
  return kerbcall::run_bootstrap_then_service(argc, argv);
}
