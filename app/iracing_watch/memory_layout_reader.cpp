/*
 * Attaches to a memory source, copies consistent rows out of it and turns variables and
 * session-info sections into JSON values. startup checks the layout and takes a first full copy;
 * after that a reading runs is_connected, freeze, get and release. snapshot does the copying: it
 * checks the header, refreshes the variable table, hands over new session-info text and copies the
 * newest row. Parsed documents come back through install, which drops those from an earlier
 * attachment and raises the version that callers compare.
 */
#include "app/iracing_watch/memory_layout_reader.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <string>

#include "app/iracing_watch/session_info_worker.hpp"
#include "app/support/log.hpp"

namespace kerbcall {

// int_at and value_of copy bytes straight into native numbers without swapping, so another byte
// order would misread every field.
static_assert(std::endian::native == std::endian::little, "the layout is little-endian");

using nlohmann::json;

namespace {

std::int32_t int_at(const unsigned char* p, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Stops at the first NUL, or takes the full length when there is none, so a 32-byte name that
// fills its field is still read within bounds.
std::string text_at(const unsigned char* p, std::size_t length) {
  const void* nul = std::memchr(p, 0, length);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) : length;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The sign tests come first because a negative value would turn huge once cast to unsigned. A
// range that ends exactly at size is accepted.
bool within(std::int64_t offset, std::int64_t length, std::uint64_t size) {
  return offset >= 0 && length >= 0 &&
         static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) <= size;
}

}  // namespace

// Gives 0 for a value outside the enum; load_vars rejects such types before asking for a size.
std::size_t irsdk_type_size(IrsdkVarType type) {
  switch (type) {
    case IrsdkVarType::char_:
    case IrsdkVarType::bool_:
      return 1;
    case IrsdkVarType::int_:
    case IrsdkVarType::bitfield:
    case IrsdkVarType::float_:
      return 4;
    case IrsdkVarType::double_:
      return 8;
  }
  return 0;
}

MemoryLayoutReader::MemoryLayoutReader(std::unique_ptr<MemorySource> source, json keep)
    : source_(std::move(source)), keep_(std::move(keep)) {}

// Defined here because destroying worker_ needs the complete SessionInfoWorker, which the header
// only declares.
MemoryLayoutReader::~MemoryLayoutReader() = default;

bool MemoryLayoutReader::is_initialized() {
  return initialized_;
}

// Keeps the header it read so that the next snapshot can use it without reading again. A layout
// error counts as not connected instead of reaching the caller.
bool MemoryLayoutReader::is_connected() {
  if (!initialized_) return false;
  try {
    source_->refresh();
    header_ = read_header();
    header_fresh_ = true;
    return (header_.status & IRSDK_STATUS_CONNECTED) != 0;
  } catch (const TelemetryLayoutError&) {
    header_fresh_ = false;
    return false;
  }
}

// Starts from a clean state through shutdown, so calling it while attached detaches first. Returns
// true only when the connected bit is set and a full copy succeeded; otherwise the source is
// closed again.
bool MemoryLayoutReader::startup() {
  shutdown();
  if (!source_->open()) return false;
  std::string problem;
  try {
    Header h = read_header();
    check_header(h, source_->size());
    if ((h.status & IRSDK_STATUS_CONNECTED) != 0) {
      // A first full copy checks the variables and reads the session info, parsed here so
      // the first reading has it.
      initialized_ = true;
      parse_now_ = true;
      snapshot();
      parse_now_ = false;
      last_startup_problem_.clear();
      return true;
    }
  } catch (const TelemetryLayoutError& e) {
    problem = e.what();
  }
  parse_now_ = false;
  initialized_ = false;
  // Say once why attaching fails, not at every attempt.
  if (!problem.empty() && problem != last_startup_problem_) log::iracing().warn("{}", problem);
  // Also stores an empty problem, so a fault that returns after an attempt without one is logged
  // again.
  last_startup_problem_ = problem;
  source_->close();
  return false;
}

void MemoryLayoutReader::shutdown() {
  source_->close();
  initialized_ = false;
  frozen_ = false;
  header_fresh_ = false;
  row_.clear();
  row_tick_.reset();
  vars_.clear();
  vars_loaded_ = false;
  submitted_.reset();
  ++epoch_;  // a text still being parsed belongs to the old attachment
  // Callers cache by version, so it must move when a document goes away; with nothing held there
  // is no change to announce.
  if (have_document_ || !session_info_.empty()) ++version_;
  have_document_ = false;
  session_info_ = json::object();
}

// Throws when not attached or when no consistent copy can be made; frozen_ is then not set by this
// call.
void MemoryLayoutReader::freeze() {
  if (!initialized_) throw TelemetryLayoutError("telemetry reader is not attached");
  // Takes in what the parser finished since the last reading. A text submitted by the snapshot
  // below therefore appears at a later freeze, not this one.
  take_parsed();
  snapshot();
  frozen_ = true;
}

void MemoryLayoutReader::release() {
  frozen_ = false;
}

void MemoryLayoutReader::wait_for_session_info() {
  if (!worker_) return;
  if (auto parsed = worker_->take_when_idle()) install(std::move(*parsed));
}

void MemoryLayoutReader::wait_for_parser() {
  if (worker_) worker_->wait_idle();
}

void MemoryLayoutReader::take_parsed() {
  if (!worker_) return;
  if (auto parsed = worker_->take()) install(std::move(*parsed));
}

void MemoryLayoutReader::install(ParsedSessionInfo parsed) {
  // The epoch moves at each shutdown: a text submitted under epoch 3 is dropped once shutdown has
  // made it 4.
  if (parsed.epoch != epoch_) return;
  if (parsed.document) {
    session_info_ = std::move(*parsed.document);
    have_document_ = true;
    ++version_;
    ++parses_;
    return;
  }
  // The simulator rewrites the text several times a lap: a name that breaks it is said once.
  std::string line = parsed.line > 0 ? "line " + std::to_string(parsed.line) + ": " + parsed.line_text : "";
  // A failure without a known line is logged each time, since there is nothing to compare it with.
  if (line.empty() || line != last_failing_line_) {
    log::iracing().warn("session info unreadable (update {}), keeping the previous one: {}{}", parsed.update,
                        parsed.error, line.empty() ? "" : "; first failing " + line);
  }
  if (!line.empty()) last_failing_line_ = line;
  // On failure session_info_ stays untouched. The version moves only for the first failure without
  // a document, so later failures don't make callers rebuild their view.
  if (!have_document_) {
    // Nothing readable since attaching: go on with an empty document rather than none.
    have_document_ = true;
    ++version_;
  }
}

MemoryLayoutReader::Header MemoryLayoutReader::read_header() {
  unsigned char raw[IRSDK_HEADER_SIZE];
  std::uint64_t size = source_->size();
  if (size < IRSDK_HEADER_SIZE || !source_->read(0, raw, sizeof raw)) {
    throw TelemetryLayoutError("telemetry layout in " + source_->describe() + ": only " +
                               std::to_string(size) + " bytes, too short for the 112-byte header");
  }
  Header h{};
  std::int32_t* fields[] = {&h.ver,
                            &h.status,
                            &h.tick_rate,
                            &h.session_info_update,
                            &h.session_info_len,
                            &h.session_info_offset,
                            &h.num_vars,
                            &h.var_header_offset,
                            &h.num_buf,
                            &h.buf_len};
  // The ten fields lie one after another at bytes 0 to 36, so the order of the pointers above must
  // match the layout.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = int_at(raw, 4 * i);
  for (int i = 0; i < IRSDK_MAX_BUFS; ++i) {
    // Each buffer entry takes 16 bytes from byte 48 on: entry 2 has its tick count at 80 and its
    // offset at 84.
    h.tick_count[i] = int_at(raw, 48 + 16 * static_cast<std::size_t>(i));
    h.buf_offset[i] = int_at(raw, 52 + 16 * static_cast<std::size_t>(i));
  }
  return h;
}

// Must pass before any offset or length of the header is used, since load_vars, load_session_info
// and snapshot size their copies from them.
void MemoryLayoutReader::check_header(const Header& h, std::uint64_t size) const {
  auto fail = [&](const std::string& what) {
    throw TelemetryLayoutError("telemetry layout in " + source_->describe() + ": " + what + " (" +
                               std::to_string(size) + " bytes available)");
  };
  if (h.num_buf < 1 || h.num_buf > IRSDK_MAX_BUFS)
    fail("buffer count " + std::to_string(h.num_buf) + " not 1 to 4");
  if (h.buf_len <= 0) fail("row length " + std::to_string(h.buf_len) + " not above 0");
  // The product is taken in 64 bits, because a large num_vars times 144 would overflow 32.
  if (h.num_vars < 0 ||
      !within(h.var_header_offset, static_cast<std::int64_t>(h.num_vars) * IRSDK_VAR_HEADER_SIZE, size)) {
    fail(std::to_string(h.num_vars) + " variable headers at offset " + std::to_string(h.var_header_offset) +
         " lie outside the layout");
  }
  if (!within(h.session_info_offset, h.session_info_len, size)) {
    fail("session info of " + std::to_string(h.session_info_len) + " bytes at offset " +
         std::to_string(h.session_info_offset) + " lies outside the layout");
  }
  for (int i = 0; i < h.num_buf; ++i) {
    if (!within(h.buf_offset[i], h.buf_len, size)) {
      fail("buffer " + std::to_string(i) + " at offset " + std::to_string(h.buf_offset[i]) +
           " with row length " + std::to_string(h.buf_len) + " lies outside the layout");
    }
  }
}

// Builds the table aside and swaps it in only when every variable has passed, so a failure leaves
// the former table and its key in place.
void MemoryLayoutReader::load_vars(const Header& h) {
  // The variable headers stay as they are while the header describes them alike.
  if (vars_loaded_ && vars_num_ == h.num_vars && vars_offset_ == h.var_header_offset &&
      vars_buf_len_ == h.buf_len && vars_generation_ == source_->generation()) {
    return;
  }
  std::size_t block = static_cast<std::size_t>(h.num_vars) * IRSDK_VAR_HEADER_SIZE;
  std::vector<unsigned char> raw(block);
  if (block && !source_->read(static_cast<std::uint64_t>(h.var_header_offset), raw.data(), block)) {
    throw TelemetryLayoutError("telemetry layout in " + source_->describe() +
                               ": variable headers unreadable");
  }
  decltype(vars_) vars;
  for (std::int32_t i = 0; i < h.num_vars; ++i) {
    const unsigned char* p = raw.data() + static_cast<std::size_t>(i) * IRSDK_VAR_HEADER_SIZE;
    std::int32_t type = int_at(p, 0), offset = int_at(p, 4), count = int_at(p, 8);
    std::string name = text_at(p + 16, 32);
    auto fail = [&](const std::string& what) {
      throw TelemetryLayoutError("telemetry layout in " + source_->describe() + ": variable " +
                                 std::to_string(i) + " (" + name + ") " + what);
    };
    if (type < 0 || type > 5) fail("has unknown type " + std::to_string(type));
    if (count < 1) fail("has count " + std::to_string(count));
    auto t = static_cast<IrsdkVarType>(type);
    // Checked against the row length, which is what lets value_of read without checks: six floats
    // at offset 100 end at byte 124, so the row needs at least 124 bytes.
    if (!within(offset, static_cast<std::int64_t>(count) * static_cast<std::int64_t>(irsdk_type_size(t)),
                static_cast<std::uint64_t>(h.buf_len))) {
      fail("at offset " + std::to_string(offset) + " lies outside the " + std::to_string(h.buf_len) +
           "-byte row");
    }
    // emplace keeps the first entry when a name occurs twice.
    vars.emplace(std::move(name), Var{t, static_cast<std::size_t>(offset), static_cast<std::size_t>(count)});
  }
  vars_ = std::move(vars);
  vars_loaded_ = true;
  vars_num_ = h.num_vars;
  vars_offset_ = h.var_header_offset;
  vars_buf_len_ = h.buf_len;
  vars_generation_ = source_->generation();
}

void MemoryLayoutReader::load_session_info(const Header& h) {
  const std::pair<std::uint64_t, std::int32_t> key{source_->generation(), h.session_info_update};
  // The generation is part of the key, so an equal update counter from another generation of the
  // source still counts as new text.
  if (submitted_ == key) return;
  std::string raw(static_cast<std::size_t>(h.session_info_len), '\0');
  if (!raw.empty() &&
      !source_->read(static_cast<std::uint64_t>(h.session_info_offset), raw.data(), raw.size())) {
    throw TelemetryLayoutError("telemetry layout in " + source_->describe() + ": session info unreadable");
  }
  // Rewritten while we copied it: take it at a later reading.
  if (read_header().session_info_update != h.session_info_update) return;
  // Cuts the text at its first NUL, dropping whatever follows it in the field.
  raw.resize(std::strlen(raw.c_str()));
  // Set before parsing, so a text that fails to parse is not tried again until the counter or
  // generation moves.
  submitted_ = key;
  if (parse_now_) {
    install(parse_session_info_text(epoch_, h.session_info_update, raw, keep_));
    return;
  }
  if (!worker_) worker_ = std::make_unique<SessionInfoWorker>(keep_);
  worker_->submit(epoch_, h.session_info_update, std::move(raw));
}

// Copies the newest row and then reads the header again to see whether that buffer was rewritten
// meanwhile. Up to four attempts are made, and a retry reads a new header because the kept one
// serves only once.
void MemoryLayoutReader::snapshot() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    Header h;
    if (header_fresh_) {
      h = header_;  // read by is_connected at the start of this reading
      header_fresh_ = false;
    } else {
      source_->refresh();
      h = read_header();
    }
    check_header(h, source_->size());
    load_vars(h);
    load_session_info(h);
    // Buffer 0 exists because check_header demands at least one. With tick counts 100, 103, 101
    // the choice is buffer 1; on a tie the lower index stays.
    int newest = 0;
    for (int i = 1; i < h.num_buf; ++i) {
      if (h.tick_count[i] > h.tick_count[newest]) newest = i;
    }
    row_.resize(static_cast<std::size_t>(h.buf_len));
    if (!source_->read(static_cast<std::uint64_t>(h.buf_offset[newest]), row_.data(), row_.size())) {
      throw TelemetryLayoutError("telemetry layout in " + source_->describe() + ": buffer " +
                                 std::to_string(newest) + " unreadable");
    }
    Header after = read_header();
    // An unchanged tick count, offset and row length mean the copied bytes belong to one row;
    // otherwise the copy may mix two.
    if (after.tick_count[newest] == h.tick_count[newest] &&
        after.buf_offset[newest] == h.buf_offset[newest] && after.buf_len == h.buf_len) {
      row_tick_ = h.tick_count[newest];
      return;
    }
  }
  // Drops the unreliable copy, so tick_count reports nothing rather than the tick of an earlier
  // row.
  row_.clear();
  row_tick_.reset();
  throw TelemetryLayoutError("telemetry layout in " + source_->describe() +
                             ": the newest buffer changed during every copy");
}

// A char variable becomes one string whatever its count, a count of 1 a plain value, and a larger
// count an array. Values are copied with memcpy because offsets in the row need not be aligned.
json MemoryLayoutReader::value_of(const Var& v) const {
  const unsigned char* p = row_.data() + v.offset;
  if (v.type == IrsdkVarType::char_) return text_at(p, v.count);
  auto one = [&](std::size_t i) -> json {
    switch (v.type) {
      case IrsdkVarType::bool_:
        return p[i] != 0;
      case IrsdkVarType::int_:
        return int_at(p, 4 * i);
      case IrsdkVarType::bitfield:
        // Unsigned, so a field with bit 31 set gives 2147483648 and not a negative number.
        return static_cast<std::uint32_t>(int_at(p, 4 * i));
      case IrsdkVarType::float_: {
        float f;
        std::memcpy(&f, p + 4 * i, sizeof f);
        return static_cast<double>(f);
      }
      case IrsdkVarType::double_: {
        double d;
        std::memcpy(&d, p + 8 * i, sizeof d);
        return d;
      }
      default:
        return nullptr;
    }
  };
  if (v.count == 1) return one(0);
  json out = json::array();
  for (std::size_t i = 0; i < v.count; ++i) out.push_back(one(i));
  return out;
}

std::optional<json> MemoryLayoutReader::get(std::string_view name) {
  if (!initialized_) return std::nullopt;
  // Outside freeze and release each call takes its own snapshot, so two values read that way may
  // come from different ticks.
  if (!frozen_) snapshot();
  // A telemetry variable wins over a session-info section of the same name. The size test keeps
  // value_of from reading a row that is shorter than the table expects.
  if (auto it = vars_.find(name);
      it != vars_.end() && row_.size() >= static_cast<std::size_t>(vars_buf_len_)) {
    return value_of(it->second);
  }
  if (auto it = session_info_.find(std::string(name)); it != session_info_.end()) return *it;
  return std::nullopt;
}

}  // namespace kerbcall
