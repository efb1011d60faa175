// The simulator's named mapping on Windows, opened read-only. Win32 API and the standard
// library only.

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <string>

#include "app/iracing_watch/memory_source.hpp"

namespace kerbcall {

namespace {

// Holds a handle to the mapping and a view of it, both released together by close, which each
// failing step of open also calls so that nothing half-open remains.
class MappingSource : public MemorySource {
 public:
  ~MappingSource() override { close(); }

  bool open() override {
    close();
    mapping_ = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Local\\IRSDKMemMapFileName");
    if (!mapping_) return false;
    // A length of 0 maps the whole object, so the size has to be asked for afterwards.
    view_ = static_cast<const unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (!view_) {
      close();
      return false;
    }
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view_, &info, sizeof info) == 0) {
      close();
      return false;
    }
    // RegionSize counts whole pages, so it can exceed the length the mapping was created with.
    size_ = static_cast<std::uint64_t>(info.RegionSize);
    return true;
  }

  void close() override {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    view_ = nullptr;
    mapping_ = nullptr;
    size_ = 0;
  }

  bool is_open() const override { return view_ != nullptr; }

  std::uint64_t size() override { return size_; }

  bool read(std::uint64_t offset, void* destination, std::size_t length) override {
    // Subtracting instead of adding keeps a huge length from wrapping: with size_ 4096 and offset
    // 4000, at most 96 bytes pass.
    if (!view_ || offset > size_ || length > size_ - offset) return false;
    std::memcpy(destination, view_ + offset, length);
    return true;
  }

  std::string describe() const override { return "the simulator's shared memory"; }

 private:
  HANDLE mapping_ = nullptr;
  const unsigned char* view_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<MemorySource> make_windows_mapping_source() {
  return std::make_unique<MappingSource>();
}

}  // namespace kerbcall

#endif
