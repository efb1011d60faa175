#pragma once
// Where the simulator's memory layout is read from: the named mapping on Windows, a file
// elsewhere, a byte buffer in tests. Standard library only, so the Windows file that
// implements it needs nothing but the Win32 API.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kerbcall {

class MemorySource {
 public:
  virtual ~MemorySource() = default;
  // Attaches; false when the layout is not there (simulator not running, no file).
  virtual bool open() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Looks again at what is behind the source (a file replaced or resized); called once per
  // reading before the header is read.
  virtual void refresh() {}
  // Moves when the source was reopened on something else (a file replaced under its name).
  virtual std::uint64_t generation() const { return 0; }
  // Bytes available as of the last open or refresh (0 when closed).
  virtual std::uint64_t size() = 0;
  // Copies `length` bytes at `offset`; false when they are not all there.
  virtual bool read(std::uint64_t offset, void* destination, std::size_t length) = 0;
  // For error messages: what this source reads, e.g. "file /dev/shm/irsdk".
  virtual std::string describe() const = 0;
};

#ifdef _WIN32
// The simulator's named mapping "Local\IRSDKMemMapFileName", opened read-only.
std::unique_ptr<MemorySource> make_windows_mapping_source();
#else
// A file in the same layout (as the /dev/shm bridges for Proton provide), read-only. A file
// replaced by another one under the same name is reopened.
std::unique_ptr<MemorySource> make_file_source(std::string path);
#endif

}  // namespace kerbcall
