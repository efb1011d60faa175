#pragma once
// The state document that overlays, the Race Control page and the control center read, and its
// encoding, kept until something in it changes: every input makes it stale, and a timed
// points session's countdown renews it when its second changes.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/game/markets.hpp"
#include "app/game/race_record.hpp"
#include "app/game/service_settings.hpp"
#include "app/ledger/ledger.hpp"
#include "app/server/state_text.hpp"
#include "app/support/clock.hpp"

namespace kerbcall {

using Json = nlohmann::ordered_json;

// The ledger failing to store changes: why (the first failure's message) and how many inputs
// could not be stored since.
struct LedgerOutage {
  std::string cause;
  long long failed = 0;
};

// A built state document and its encoding, with what the clock alone moves in it (a timed
// points session's countdown): a copy another thread can keep and answer from while the game
// handles the next inputs.
class StateSnapshot {
 public:
  StateSnapshot() = default;
  explicit StateSnapshot(Json doc);

  // The encoded document at `now`: the same object until the countdown's second changes.
  std::shared_ptr<const StateText> text(double now);
  // The document as of the last `text`.
  const Json& doc() const { return doc_; }
  // The encoding as of the last `text` (none before the first).
  const std::shared_ptr<const StateText>& encoded() const { return text_; }
  bool empty() const { return !text_; }

 private:
  Json doc_;
  std::shared_ptr<const StateText> text_;
  std::optional<double> countdown_end_;  // the shown session's end, while it counts down
};

class StateDocument {
 public:
  StateDocument(const ServiceSettings& settings, Ledger& ledger, const Markets& markets,
                const RaceRecord& race, WallClock clock);

  // Built afresh.
  Json build();
  // The encoded document, the same object until the document changes.
  std::shared_ptr<const StateText> text();
  // The document as the last `text` left it, with its encoding.
  const StateSnapshot& snapshot() const { return current_; }
  // An input came: the document is built again at the next look.
  void mark_stale() { stale_ = true; }
  // While the ledger fails, the document says so ("ledger": {"writes_failing", "cause",
  // "failed", "file_gone"}); none when it works.
  void report_outage(std::optional<LedgerOutage> outage) {
    outage_ = std::move(outage);
    stale_ = true;
  }
  // The ledger's file was deleted or replaced (`problem` says which, with its name): from now
  // on "ledger" has "file_gone": true and that cause.
  void report_file_gone(std::string problem) {
    file_gone_ = std::move(problem);
    stale_ = true;
  }

 private:
  Json build_at(double now);

  const ServiceSettings& settings_;
  Ledger& ledger_;
  const Markets& markets_;
  const RaceRecord& race_;
  WallClock clock_;
  StateSnapshot current_;
  bool stale_ = true;
  std::optional<LedgerOutage> outage_;
  std::optional<std::string> file_gone_;
};

}  // namespace kerbcall
