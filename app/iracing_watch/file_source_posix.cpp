// The memory layout read from a file (Linux and other POSIX systems): the /dev/shm bridges
// that iRacing players on Proton run publish the simulator's mapping this way.

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/iracing_watch/memory_source.hpp"

namespace kerbcall {

namespace {

class FileSource : public MemorySource {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  ~FileSource() override { close(); }

  bool open() override {
    close();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close();
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = static_cast<std::uint64_t>(st.st_size);
    ++generation_;
    return true;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  bool is_open() const override { return fd_ >= 0; }

  // One look at the name: a file replaced under it is reopened, a removed one closed.
  void refresh() override {
    if (fd_ < 0) return;
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
      close();
      return;
    }
    if (named.st_dev != dev_ || named.st_ino != ino_) {
      open();
      return;
    }
    size_ = static_cast<std::uint64_t>(named.st_size);
  }

  std::uint64_t generation() const override { return generation_; }

  std::uint64_t size() override { return fd_ < 0 ? 0 : size_; }

  bool read(std::uint64_t offset, void* destination, std::size_t length) override {
    if (fd_ < 0) return false;
    auto* out = static_cast<char*>(destination);
    while (length > 0) {
      ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string describe() const override { return "file " + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<MemorySource> make_file_source(std::string path) {
  return std::make_unique<FileSource>(std::move(path));
}

}  // namespace kerbcall

#endif
