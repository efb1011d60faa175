#include "app/iracing_watch/session_info_worker.hpp"

#include <exception>
#include <utility>

#include "app/iracing_watch/memory_layout_reader.hpp"

namespace kerbcall {

ParsedSessionInfo parse_session_info_text(std::uint64_t epoch, std::int32_t update, const std::string& raw,
                                          const nlohmann::json& keep) {
  ParsedSessionInfo out;
  out.epoch = epoch;
  out.update = update;
  try {
    out.document = parse_session_info(raw, keep);
  } catch (const SessionInfoSyntaxError& e) {
    out.error = e.what();
    out.line = e.line;
    out.line_text = e.text;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

SessionInfoWorker::SessionInfoWorker(nlohmann::json keep) : keep_(std::move(keep)) {}

SessionInfoWorker::~SessionInfoWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionInfoWorker::submit(std::uint64_t epoch, std::int32_t update, std::string raw) {
  {
    std::lock_guard lock(mutex_);
    job_ = Job{epoch, update, std::move(raw)};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

std::optional<ParsedSessionInfo> SessionInfoWorker::take() {
  std::lock_guard lock(mutex_);
  std::optional<ParsedSessionInfo> out = std::move(done_);
  done_.reset();
  return out;
}

void SessionInfoWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !job_ && !busy_; });
}

std::optional<ParsedSessionInfo> SessionInfoWorker::take_when_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !job_ && !busy_; });
  std::optional<ParsedSessionInfo> out = std::move(done_);
  done_.reset();
  return out;
}

void SessionInfoWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_; });
    if (stop_) return;
    Job job = std::move(*job_);
    job_.reset();
    busy_ = true;
    lock.unlock();
    ParsedSessionInfo parsed = parse_session_info_text(job.epoch, job.update, job.raw, keep_);
    lock.lock();
    busy_ = false;
    done_ = std::move(parsed);
    if (!job_) idle_.notify_all();
  }
}

}  // namespace kerbcall
