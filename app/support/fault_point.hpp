#pragma once
// Named points where a test build can stop the process hard, as a crash or a kill -9 would,
// to show that nothing half done survives. In a build with KERBCALL_FAULT_POINTS the
// environment variable KERBCALL_TEST_STOP_AT names the point; the process then ends at once
// with status 86, running no destructor and flushing nothing. Other builds have no such
// points and never read the variable. The build defines KERBCALL_FAULT_POINTS for the files
// that have points (CMakeLists.txt), so the function has internal linkage.

#ifdef KERBCALL_FAULT_POINTS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace kerbcall {

#ifdef KERBCALL_FAULT_POINTS
static inline void fault_point(const char* name) {
  static const char* const stop_at = std::getenv("KERBCALL_TEST_STOP_AT");
  if (stop_at == nullptr || std::strcmp(stop_at, name) != 0) return;
  std::fprintf(stderr, "stopping hard at %s (KERBCALL_TEST_STOP_AT)\n", name);
  std::_Exit(86);
}
#else
static inline void fault_point(const char*) {}
#endif

}  // namespace kerbcall
