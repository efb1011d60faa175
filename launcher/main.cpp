// The one executable: the control center by default, the game service with --run-service.

#include <string_view>

#include "app/service_main.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--run-service") return kerbcall::run_service(argc, argv);
  }
  return kerbcall::run_bootstrap_then_service(argc, argv);
}
