/*
 * Picks the telemetry source at compile time; both builds wrap it in the same MemoryLayoutReader
 * with the watcher's session-info shape, so only the source differs.
 */
#include "app/iracing_watch/telemetry_reader.hpp"

#include <cstdlib>

#include "app/iracing_watch/iracing_watcher.hpp"
#include "app/iracing_watch/memory_layout_reader.hpp"
#include "app/iracing_watch/memory_source.hpp"
#include "app/support/log.hpp"

namespace kerbcall {

std::unique_ptr<TelemetryReader> make_telemetry_reader() {
#ifdef _WIN32
  return std::make_unique<MemoryLayoutReader>(make_windows_mapping_source(),
                                              IRacingWatcher::session_info_shape());
#else
  const char* path = std::getenv("KERBCALL_IRSDK_FILE");
  // The null test comes first because getenv returns null for an unset variable, which must not be
  // dereferenced.
  if (!path || !*path) return nullptr;
  log::iracing().info("reading telemetry from {}", path);
  return std::make_unique<MemoryLayoutReader>(make_file_source(path), IRacingWatcher::session_info_shape());
#endif
}

}  // namespace kerbcall
