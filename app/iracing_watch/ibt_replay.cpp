#include "app/iracing_watch/ibt_replay.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/iracing_watch/iracing_watcher.hpp"
#include "app/support/log.hpp"
#include "app/support/status_report.hpp"

namespace kerbcall {

namespace {

std::int32_t int_at(const unsigned char* p, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

void put_int(unsigned char* p, std::size_t offset, std::int32_t v) {
  std::memcpy(p + offset, &v, sizeof v);
}

// Seconds of the recording as minutes and seconds ("12:05").
std::string minutes_and_seconds(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string lower_case(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A variable's value as a whole number (rounded down), when it is a number.
std::optional<long long> whole_number(const std::optional<nlohmann::json>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<long long>(std::floor(v->get<double>()));
}

bool fits(long long offset, long long length, std::uint64_t size) {
  return offset >= 0 && length >= 0 &&
         static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) <= size;
}

}  // namespace

IbtReplaySource::IbtReplaySource(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path_, ec);
  if (ec || !std::filesystem::is_regular_file(path_, ec)) {
    throw ReplayFileError("cannot read the telemetry file " + path_ + ": " +
                          (ec ? ec.message() : std::string("not a regular file")));
  }
  size_ = static_cast<std::uint64_t>(bytes);
  const std::size_t head = IRSDK_HEADER_SIZE + IBT_SUB_HEADER_SIZE;
  auto refuse = [&](const std::string& why) { throw ReplayFileError(path_ + " " + why); };
  if (size_ < head) {
    refuse("is too short for an iRacing telemetry file (.ibt): " + std::to_string(size_) +
           " bytes, the headers alone take " + std::to_string(head));
  }
  if (!open()) refuse("cannot be opened");
  unsigned char raw[head];
  if (!read_file(raw, 0, head)) refuse("cannot be read");
  std::memcpy(header_, raw, IRSDK_HEADER_SIZE);
  const std::int32_t ver = int_at(raw, 0), tick_rate = int_at(raw, 8), si_len = int_at(raw, 16),
                     si_offset = int_at(raw, 20), num_vars = int_at(raw, 24), var_offset = int_at(raw, 28),
                     num_buf = int_at(raw, 32), buf_len = int_at(raw, 36), records_at = int_at(raw, 52);
  auto not_ibt = [&](const std::string& why) { refuse("is not an iRacing telemetry file (.ibt): " + why); };
  if (ver < 1 || ver > 2) not_ibt("header version " + std::to_string(ver));
  if (tick_rate < 1 || tick_rate > 1000) not_ibt("tick rate " + std::to_string(tick_rate));
  if (num_buf < 1 || num_buf > IRSDK_MAX_BUFS) not_ibt("buffer count " + std::to_string(num_buf));
  // A recording holds one buffer, followed record by record; the simulator's live mapping
  // rotates through several, and a copy of it (which some tools save as .ibt) has no records.
  if (num_buf > 1) {
    refuse("is a live memory snapshot with " + std::to_string(num_buf) +
           " buffers, not a recording: record a race with the simulator's telemetry recording on");
  }
  if (buf_len <= 0) not_ibt("record length " + std::to_string(buf_len));
  if (num_vars <= 0) not_ibt("no variables");
  if (var_offset < static_cast<std::int32_t>(head) ||
      !fits(var_offset, static_cast<long long>(num_vars) * IRSDK_VAR_HEADER_SIZE, size_)) {
    refuse("is malformed or truncated: " + std::to_string(num_vars) + " variable headers at offset " +
           std::to_string(var_offset) + " lie outside the file (" + std::to_string(size_) + " bytes)");
  }
  if (!fits(si_offset, si_len, size_)) {
    refuse("is malformed or truncated: the session info of " + std::to_string(si_len) + " bytes at offset " +
           std::to_string(si_offset) + " lies outside the file (" + std::to_string(size_) + " bytes)");
  }
  std::memcpy(&info_.start_date, raw + 112, 8);
  std::memcpy(&info_.start_time, raw + 120, 8);
  std::memcpy(&info_.end_time, raw + 128, 8);
  info_.lap_count = int_at(raw, 136);
  info_.record_count = int_at(raw, 140);
  info_.tick_rate = tick_rate;
  info_.record_length = static_cast<std::uint64_t>(buf_len);
  if (info_.record_count <= 0)
    refuse("holds no records (record count " + std::to_string(info_.record_count) + ")");
  if (!fits(records_at, buf_len, size_)) {
    refuse("is malformed or truncated: its records start at offset " + std::to_string(records_at) +
           ", outside the file (" + std::to_string(size_) + " bytes)");
  }
  info_.records_offset = static_cast<std::uint64_t>(records_at);
  const std::uint64_t whole = (size_ - info_.records_offset) / info_.record_length;
  if (static_cast<std::uint64_t>(info_.record_count) > whole) {
    refuse("is truncated: its header counts " + std::to_string(info_.record_count) + " records of " +
           std::to_string(buf_len) + " bytes but the file holds " + std::to_string(whole));
  }
  // Shown as a live layout with one buffer: the record being played.
  put_int(header_, 32, 1);
  for (int i = 1; i < IRSDK_MAX_BUFS; ++i) {
    put_int(header_, 48 + 16 * static_cast<std::size_t>(i), 0);
    put_int(header_, 52 + 16 * static_cast<std::size_t>(i), 0);
  }
}

bool IbtReplaySource::read_file(void* destination, std::uint64_t offset, std::size_t length) {
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(static_cast<char*>(destination), static_cast<std::streamsize>(length));
  return static_cast<std::size_t>(file_.gcount()) == length;
}

bool IbtReplaySource::open() {
  if (open_) return true;
  file_.open(path_, std::ios::binary);
  open_ = file_.is_open();
  return open_;
}

void IbtReplaySource::close() {
  if (file_.is_open()) file_.close();
  open_ = false;
}

bool IbtReplaySource::read(std::uint64_t offset, void* destination, std::size_t length) {
  if (!open_ || offset > size_ || length > size_ - offset) return false;
  if (offset >= IRSDK_HEADER_SIZE) return read_file(destination, offset, length);
  // The header as a live layout would show it now.
  unsigned char header[IRSDK_HEADER_SIZE];
  std::memcpy(header, header_, sizeof header);
  const long long shown = std::max(record_, 0LL);
  put_int(header, 4, finished_ ? 0 : IRSDK_STATUS_CONNECTED);
  put_int(header, 48, static_cast<std::int32_t>(shown + 1));
  put_int(header, 52,
          static_cast<std::int32_t>(info_.records_offset +
                                    static_cast<std::uint64_t>(shown) * info_.record_length));
  const std::size_t from_header = std::min<std::size_t>(length, IRSDK_HEADER_SIZE - offset);
  std::memcpy(destination, header + offset, from_header);
  if (from_header == length) return true;
  return read_file(static_cast<unsigned char*>(destination) + from_header, IRSDK_HEADER_SIZE,
                   length - from_header);
}

struct ReplayReader::Played {
  ReplayFile file;
  IbtReplaySource* source = nullptr;
  std::unique_ptr<MemoryLayoutReader> reader;
  long long ticks_before = 0;  // records of the files before this one
  double seconds_before = 0.0;
  bool jumped = false;
};

ReplayReader::ReplayReader(std::vector<ReplayFile> files, double speed, MonotonicClock clock,
                           nlohmann::json keep)
    : speed_(speed), clock_(clock ? std::move(clock) : MonotonicClock(system_monotonic_now)) {
  if (files.empty()) throw ReplayFileError("no telemetry file to replay");
  long long ticks = 0;
  double seconds = 0.0;
  for (ReplayFile& f : files) {
    auto played = std::make_unique<Played>();
    auto source = std::make_unique<IbtReplaySource>(f.path);
    played->source = source.get();
    played->reader = std::make_unique<MemoryLayoutReader>(std::move(source), keep);
    played->file = std::move(f);
    played->ticks_before = ticks;
    played->seconds_before = seconds;
    const IbtInfo& info = played->source->info();
    ticks += info.record_count;
    seconds += static_cast<double>(info.record_count) / info.tick_rate;
    files_.push_back(std::move(played));
  }
}

ReplayReader::~ReplayReader() = default;

ReplayReader::Played& ReplayReader::played() {
  return *files_[current_];
}

const ReplayReader::Played& ReplayReader::played() const {
  return *files_[current_];
}

const IbtInfo& ReplayReader::info() const {
  return played().source->info();
}

long long ReplayReader::record() const {
  return played().source->record();
}

void ReplayReader::select(std::size_t index) {
  played().reader->shutdown();
  current_ = std::min(index, files_.size() - 1);
  played().source->show(-1);
  played().jumped = false;
  started_at_.reset();
  started_record_ = 0;
  reported_tenths_ = 0;
  reported_percent_ = -1;
}

bool ReplayReader::is_initialized() {
  return played().reader->is_initialized();
}

bool ReplayReader::is_connected() {
  return played().reader->is_connected();
}

bool ReplayReader::startup() {
  if (played().source->finished()) return false;
  return played().reader->startup();
}

void ReplayReader::shutdown() {
  played().reader->shutdown();
}

void ReplayReader::release() {
  played().reader->release();
}

std::optional<nlohmann::json> ReplayReader::get(std::string_view name) {
  return played().reader->get(name);
}

std::optional<std::uint64_t> ReplayReader::session_info_version() {
  const std::optional<std::uint64_t> own = played().reader->session_info_version();
  if (!own) return std::nullopt;
  return (static_cast<std::uint64_t>(current_) << 40) + *own;  // a new file is a new document
}

std::optional<std::int64_t> ReplayReader::tick_count() {
  const std::optional<std::int64_t> own = played().reader->tick_count();
  if (!own) return std::nullopt;
  return *own + played().ticks_before;
}

void ReplayReader::next_file() {
  select(current_ + 1);
  if (played().reader->startup()) return;
  // Checked at the start, gone or spoilt since: the replay ends here, as after its last file.
  const std::string& why = played().reader->startup_problem();
  const std::string what = played().file.path + " cannot be played now (" +
                           (why.empty() ? std::string("it cannot be opened") : why) +
                           "): the replay ends here";
  played().source->finish();
  throw TelemetryLayoutError(what);
}

void ReplayReader::freeze() {
  Played* p = &played();
  long long next = p->source->record() + 1;
  if (next >= p->source->info().record_count && current_ + 1 < files_.size()) {
    // The next session, as the simulator would show it, without the wait between the two.
    next_file();
    p = &played();
    next = 0;
  }
  IbtReplaySource& source = *p->source;
  const IbtInfo& info = source.info();
  const long long count = info.record_count;
  if (source.record() >= 0 && p->file.jump_to && !p->jumped) {
    // The session has been shown from its first record: on to the streamer's lap.
    p->jumped = true;
    next = std::max(next, *p->file.jump_to);
    started_at_.reset();
    log::iracing().info("replay: file {} of {}, {}: on to lap {}, {} into the recording", current_ + 1,
                        files_.size(), p->file.name, p->file.jump_lap,
                        minutes_and_seconds(static_cast<double>(next) / info.tick_rate));
  }
  if (speed_ > 0.0) {
    const double now = clock_();
    if (!started_at_) {
      started_at_ = now;
      started_record_ = next;
    }
    const double due =
        static_cast<double>(started_record_) + std::floor((now - *started_at_) * info.tick_rate * speed_);
    if (due > static_cast<double>(next))
      next = static_cast<long long>(std::min<double>(due, static_cast<double>(count)));
  }
  if (next >= count - 1) {
    next = count - 1;
    // The next reading finds the simulator gone, after the last file only.
    if (current_ + 1 == files_.size()) source.finish();
  }
  source.show(next);
  ++readings_;
  p->reader->freeze();
  report_progress();
}

void ReplayReader::report_progress() {
  const Played& p = played();
  const IbtInfo& info = p.source->info();
  const long long played_records = p.source->record() + 1;
  const bool at_end = played_records >= info.record_count;
  auto whole = [this](std::string_view name) { return whole_number(get(name)); };
  const int percent = static_cast<int>(std::min<long long>(played_records * 100 / info.record_count, 100));
  const double elapsed = static_cast<double>(played_records) / info.tick_rate;
  const double length = static_cast<double>(info.record_count) / info.tick_rate;
  if (percent != reported_percent_) {
    reported_percent_ = percent;
    const std::optional<long long> session = whole("SessionNum"), lap = whole("Lap");
    status_report::publish({{"replay", "playing"},
                            {"file", p.file.name},
                            {"file_index", current_ + 1},
                            {"files", files_.size()},
                            {"percent", percent},
                            {"session", session ? nlohmann::ordered_json(*session) : nullptr},
                            {"lap", lap ? nlohmann::ordered_json(*lap) : nullptr},
                            {"elapsed_s", static_cast<long long>(elapsed)},
                            {"length_s", static_cast<long long>(length)}});
  }
  const int tenths = static_cast<int>(std::min<long long>(played_records * 10 / info.record_count, 10));
  constexpr int kEndReported = 11;
  if (reported_tenths_ == kEndReported || (tenths <= reported_tenths_ && !at_end)) return;
  reported_tenths_ = at_end ? kEndReported : tenths;
  auto shown = [&](std::string_view name) {
    const std::optional<long long> v = whole(name);
    return v ? std::to_string(*v) : std::string("?");
  };
  const std::string file = fmt::format("file {} of {}, {}", current_ + 1, files_.size(), p.file.name);
  const std::string where =
      fmt::format("session {}, lap {}, {} of {} into the recording", shown("SessionNum"), shown("Lap"),
                  minutes_and_seconds(elapsed), minutes_and_seconds(length));
  if (at_end && current_ + 1 == files_.size())
    log::iracing().info("replay: {}: the recording has ended ({})", file, where);
  else if (at_end)
    log::iracing().info("replay: {} played to its end ({}); the next file follows as a new session", file,
                        where);
  else
    log::iracing().info("replay: {}: {} % played ({})", file, tenths * 10, where);
}

std::optional<double> ReplayReader::sample_time() {
  const Played& p = played();
  return p.seconds_before +
         static_cast<double>(std::max(p.source->record(), 0LL)) / p.source->info().tick_rate;
}

std::optional<double> ReplayReader::next_reading_after() {
  const IbtReplaySource& source = *played().source;
  if (source.finished()) return std::nullopt;
  if (speed_ <= 0.0 || !started_at_) return 0.0;
  const double due = *started_at_ + static_cast<double>(source.record() + 1 - started_record_) /
                                        (source.info().tick_rate * speed_);
  return std::max(0.0, due - clock_());
}

namespace {

// The first record of the race in `reader`'s file where the streamer's lap (the recording's
// `Lap`) is `lap` or more; ReplayFileError when there is none.
long long first_record_of_lap(MemoryLayoutReader& reader, IbtReplaySource& source, const std::string& path,
                              int lap) {
  std::set<long long> races;
  if (const auto info = reader.get("SessionInfo"); info && info->is_object()) {
    const auto sessions = info->find("Sessions");
    if (sessions != info->end() && sessions->is_array()) {
      for (std::size_t i = 0; i < sessions->size(); ++i) {
        const nlohmann::json& s = (*sessions)[i];
        if (!s.is_object()) continue;
        const auto type = s.find("SessionType");
        if (type != s.end() && type->is_string() && lower_case(type->get<std::string>()) == "race")
          races.insert(static_cast<long long>(i));
      }
    }
  }
  const std::string option = "--from-lap " + std::to_string(lap);
  if (races.empty()) {
    throw ReplayFileError(path + " holds no race session: " + option +
                          " starts a race part-way and applies to the last file given");
  }
  if (!reader.get("Lap"))
    throw ReplayFileError(path + " has no Lap variable, so " + option + " cannot find the lap");
  std::optional<long long> last_lap;
  const long long count = source.info().record_count;
  for (long long r = 0; r < count; ++r) {
    source.show(r);
    reader.freeze();
    const long long session = whole_number(reader.get("SessionNum")).value_or(0);
    const std::optional<long long> at = whole_number(reader.get("Lap"));
    reader.release();
    if (!races.contains(session) || !at) continue;
    if (*at >= lap) return r;
    last_lap = std::max(last_lap.value_or(*at), *at);
  }
  throw ReplayFileError(path + " has no lap " + std::to_string(lap) + " for " + option + ": " +
                        (last_lap ? "its race reaches lap " + std::to_string(*last_lap)
                                  : std::string("none of its records is of a race session (it applies to "
                                                "the last file given)")));
}

}  // namespace

std::unique_ptr<ReplayReader> open_replay(const std::vector<std::string>& paths, double speed,
                                          std::optional<int> from_lap, MonotonicClock clock) {
  if (paths.empty()) throw ReplayFileError("no telemetry file to replay");
  std::vector<ReplayFile> files;
  std::vector<IbtInfo> infos;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    ReplayFile file{path, std::filesystem::path(path).filename().string(), std::nullopt, 0};
    auto source = std::make_unique<IbtReplaySource>(path);
    IbtReplaySource& shown = *source;
    infos.push_back(shown.info());
    MemoryLayoutReader reader(std::move(source), IRacingWatcher::session_info_shape());
    // Its variables and session info, checked as the watcher will read them.
    if (!reader.startup()) {
      throw ReplayFileError(path + " is malformed: " +
                            (reader.startup_problem().empty() ? std::string("its layout cannot be read")
                                                              : reader.startup_problem()));
    }
    if (from_lap && i + 1 == paths.size()) {
      file.jump_to = first_record_of_lap(reader, shown, path, *from_lap);
      file.jump_lap = *from_lap;
    }
    reader.shutdown();
    files.push_back(std::move(file));
  }
  // Said once every file has passed its checks.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReplayFile& file = files[i];
    const IbtInfo& info = infos[i];
    log::iracing().info(
        "replaying file {} of {}, {}: {} records at {} Hz ({:.0f} s of telemetry, {} laps) at speed {}",
        i + 1, files.size(), file.path, info.record_count, info.tick_rate,
        static_cast<double>(info.record_count) / info.tick_rate, info.lap_count, speed);
    if (file.jump_to) {
      log::iracing().info("replay: {} starts at lap {}, {} into the recording, once its session is shown",
                          file.name, file.jump_lap,
                          minutes_and_seconds(static_cast<double>(*file.jump_to) / info.tick_rate));
    }
  }
  return std::make_unique<ReplayReader>(std::move(files), speed, std::move(clock),
                                        IRacingWatcher::session_info_shape());
}

std::unique_ptr<ReplayReader> open_replay(const std::string& path, double speed, MonotonicClock clock) {
  return open_replay(std::vector<std::string>{path}, speed, std::nullopt, std::move(clock));
}

}  // namespace kerbcall
