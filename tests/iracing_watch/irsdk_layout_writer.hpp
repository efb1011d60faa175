#pragma once
// Builds files in the simulator's memory layout for tests and benchmarks: declare the
// variables, set values, `tick` to publish a row into the next buffer, `write` the file in
// place (as a /dev/shm bridge does), or on Windows publish it in the simulator's named
// mapping (`IrsdkMapping`). For recorded telemetry (.ibt): `record` appends the current
// values as the next record, `ibt_bytes` gives the file.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/iracing_watch/memory_layout_reader.hpp"

namespace kerbcall::testing {

class IrsdkLayoutWriter {
 public:
  struct Var {
    std::string name;
    IrsdkVarType type;
    int count;
    int offset;
  };

  int version = 2;
  int status = IRSDK_STATUS_CONNECTED;
  int tick_rate = 60;
  int num_buf = 3;

  IrsdkLayoutWriter& var(const std::string& name, IrsdkVarType type, int count = 1) {
    vars_.push_back({name, type, count, row_len_});
    row_len_ += static_cast<int>(irsdk_type_size(type)) * count;
    row_.resize(static_cast<std::size_t>(row_len_));
    return *this;
  }

  // Sets a numeric or boolean variable (element `index` of an array).
  void set(const std::string& name, double value, int index = 0) {
    const Var& v = find(name);
    unsigned char* p = row_.data() + v.offset + static_cast<int>(irsdk_type_size(v.type)) * index;
    switch (v.type) {
      case IrsdkVarType::char_:
        *p = static_cast<unsigned char>(value);
        break;
      case IrsdkVarType::bool_:
        *p = value != 0.0 ? 1 : 0;
        break;
      case IrsdkVarType::int_:
      case IrsdkVarType::bitfield: {
        auto i = static_cast<std::int32_t>(static_cast<std::int64_t>(value));
        std::memcpy(p, &i, 4);
        break;
      }
      case IrsdkVarType::float_: {
        auto f = static_cast<float>(value);
        std::memcpy(p, &f, 4);
        break;
      }
      case IrsdkVarType::double_:
        std::memcpy(p, &value, 8);
        break;
    }
  }

  // Replaces the session-info text (raw bytes, Latin-1 as the simulator writes it) and
  // counts an update.
  void session_info(std::string raw) {
    session_info_ = std::move(raw);
    ++session_info_update_;
  }

  // Publishes the current values as the next row.
  void tick() {
    int slot = static_cast<int>(ticks_ % static_cast<std::uint64_t>(num_buf));
    buffers_.resize(static_cast<std::size_t>(num_buf));
    tick_counts_.resize(static_cast<std::size_t>(num_buf), 0);
    buffers_[static_cast<std::size_t>(slot)] = row_;
    tick_counts_[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(++ticks_);
  }

  std::string bytes() const {
    const std::size_t var_off = IRSDK_HEADER_SIZE;
    const std::size_t si_off = var_off + vars_.size() * IRSDK_VAR_HEADER_SIZE;
    const std::size_t si_cap = session_info_.size() + 1;  // with its terminating zero
    const std::size_t buf_off = (si_off + si_cap + 15) / 16 * 16;
    std::string out(buf_off + static_cast<std::size_t>(num_buf) * static_cast<std::size_t>(row_len_), '\0');
    auto put = [&](std::size_t at, std::int32_t v) { std::memcpy(out.data() + at, &v, 4); };
    put(0, version);
    put(4, status);
    put(8, tick_rate);
    put(12, session_info_update_);
    put(16, static_cast<std::int32_t>(si_cap));
    put(20, static_cast<std::int32_t>(si_off));
    put(24, static_cast<std::int32_t>(vars_.size()));
    put(28, static_cast<std::int32_t>(var_off));
    put(32, num_buf);
    put(36, row_len_);
    for (int i = 0; i < num_buf && i < IRSDK_MAX_BUFS; ++i) {
      std::size_t at = 48 + 16 * static_cast<std::size_t>(i);
      put(at, i < static_cast<int>(tick_counts_.size()) ? tick_counts_[static_cast<std::size_t>(i)] : 0);
      std::size_t row_at = buf_off + static_cast<std::size_t>(i) * static_cast<std::size_t>(row_len_);
      put(at + 4, static_cast<std::int32_t>(row_at));
      if (i < static_cast<int>(buffers_.size()) && !buffers_[static_cast<std::size_t>(i)].empty()) {
        const auto& row = buffers_[static_cast<std::size_t>(i)];
        std::memcpy(out.data() + row_at, row.data(),
                    std::min(row.size(), static_cast<std::size_t>(row_len_)));
      }
    }
    write_var_headers(out, var_off);
    std::memcpy(out.data() + si_off, session_info_.data(), session_info_.size());
    return out;
  }

  // Appends the current values as the next record of a recorded file.
  void record() { records_.insert(records_.end(), row_.begin(), row_.end()); }
  std::size_t records() const { return row_len_ ? records_.size() / static_cast<std::size_t>(row_len_) : 0; }

  // The recorded file: header, disk sub-header, variable headers, session info, records.
  std::string ibt_bytes(int lap_count = 0, std::int64_t start_date = 1766300000) const {
    const std::size_t var_off = IRSDK_HEADER_SIZE + 32;
    const std::size_t si_off = var_off + vars_.size() * IRSDK_VAR_HEADER_SIZE;
    const std::size_t rec_off = si_off + session_info_.size();
    std::string out(rec_off + records_.size(), '\0');
    auto put = [&](std::size_t at, std::int32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto count = static_cast<std::int32_t>(records());
    put(0, version);
    put(4, 1);
    put(8, tick_rate);
    put(12, session_info_update_);
    put(16, static_cast<std::int32_t>(session_info_.size()));
    put(20, static_cast<std::int32_t>(si_off));
    put(24, static_cast<std::int32_t>(vars_.size()));
    put(28, static_cast<std::int32_t>(var_off));
    put(32, 1);
    put(36, row_len_);
    put(48, count);
    put(52, static_cast<std::int32_t>(rec_off));
    double start_time = 0.0, end_time = static_cast<double>(count) / tick_rate;
    std::memcpy(out.data() + 112, &start_date, 8);
    std::memcpy(out.data() + 120, &start_time, 8);
    std::memcpy(out.data() + 128, &end_time, 8);
    put(136, lap_count);
    put(140, count);
    write_var_headers(out, var_off);
    std::memcpy(out.data() + si_off, session_info_.data(), session_info_.size());
    if (!records_.empty()) std::memcpy(out.data() + rec_off, records_.data(), records_.size());
    return out;
  }

  // Writes the layout over the file's contents (created when missing).
  void write(const std::string& path) const { write_bytes(path, bytes()); }

  static void write_bytes(const std::string& path, const std::string& data) {
#ifdef _WIN32
    {
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      if (!out.is_open()) out.open(path, std::ios::binary | std::ios::out);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + path);
    }
    std::filesystem::resize_file(path, data.size());
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    bool ok = ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) &&
              ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
#endif
  }

  // Overwrites a 32-bit field of a built layout (for malformed layouts).
  static void poke(std::string& data, std::size_t at, std::int32_t value) {
    std::memcpy(data.data() + at, &value, 4);
  }

 private:
  void write_var_headers(std::string& out, std::size_t var_off) const {
    for (std::size_t i = 0; i < vars_.size(); ++i) {
      std::size_t at = var_off + i * IRSDK_VAR_HEADER_SIZE;
      auto put = [&](std::size_t where, std::int32_t v) { std::memcpy(out.data() + where, &v, 4); };
      put(at, static_cast<std::int32_t>(vars_[i].type));
      put(at + 4, vars_[i].offset);
      put(at + 8, vars_[i].count);
      std::memcpy(out.data() + at + 16, vars_[i].name.data(),
                  std::min<std::size_t>(vars_[i].name.size(), 31));
      std::string unit = "unit";
      std::memcpy(out.data() + at + 112, unit.data(), unit.size());
    }
  }

  const Var& find(const std::string& name) const {
    for (const Var& v : vars_) {
      if (v.name == name) return v;
    }
    throw std::invalid_argument("no variable " + name);
  }

  std::vector<Var> vars_;
  int row_len_ = 0;
  std::vector<unsigned char> row_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<std::int32_t> tick_counts_;
  std::uint64_t ticks_ = 0;
  std::vector<unsigned char> records_;
  std::string session_info_;
  std::int32_t session_info_update_ = 0;
};

#ifdef _WIN32
// The simulator's side on Windows: the named mapping "Local\IRSDKMemMapFileName", created
// by this process and written in place, as the simulator does, for readers in other
// processes of the same session.
class IrsdkMapping {
 public:
  static constexpr std::size_t SIZE = 1 << 20;

  IrsdkMapping() {
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, SIZE,
                                  L"Local\\IRSDKMemMapFileName");
    if (!mapping_) throw std::runtime_error("cannot create the named mapping");
    view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, SIZE));
    if (!view_) {
      CloseHandle(mapping_);
      throw std::runtime_error("cannot map the named mapping");
    }
  }
  IrsdkMapping(const IrsdkMapping&) = delete;
  IrsdkMapping& operator=(const IrsdkMapping&) = delete;
  ~IrsdkMapping() {
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
  }

  void publish(const std::string& layout) {
    if (layout.size() > SIZE) throw std::length_error("layout larger than the mapping");
    std::memcpy(view_, layout.data(), layout.size());
  }

 private:
  HANDLE mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};
#endif

}  // namespace kerbcall::testing
