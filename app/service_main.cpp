#include "app/service_main.hpp"

#include "app/support/log.hpp"

namespace kerbcall {

int run_service(int, char**) {
  log::setup();
  return 0;
}

int run_bootstrap_then_service(int argc, char** argv) { return run_service(argc, argv); }

}  // namespace kerbcall
