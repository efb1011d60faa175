// When the betting board shows itself. Pure: no DOM, no clock, no I/O.
//
//   const r = boardVisibility(stateDocument, memo);  // memo: the r.memo of the previous call, or null
//   r.visible  true or false
//   r.reason   why, one word: "force-show", "force-hide", "no-market", "qualifying",
//              "qualifying-complete", "pre-green", "pre-green-off", "popup-1", "popup-2", "racing"
//   r.memo     what to pass with the next document
//
// The rules, in order:
//   1. board_overlay.force "show" or "hide" decides alone.
//   2. No market has opened yet (state "closed"): hidden, there is nothing to bet on.
//   3. Qualifying: visible while the market is open or locked; hidden once it is settled or
//      void (qualifying is complete).
//   4. A race before the green flag: visible when show_pre_green is true.
//   5. A race after the green flag: hidden, except for popup_laps laps from the lap on which
//      progress reached popup_1_at, and again from popup_2_at.
//
// Counting laps. Laps are counted with live.lap, the lap the streamer is on. A popup starts on
// the lap that was current when progress first reached its fraction and ends when live.lap
// has gone popup_laps past it. When the page saw the crossing (the previous document had less
// progress) that lap is exact. When the page opens later (an OBS refresh mid-race) the
// starting lap is worked out from progress: with a lap count N, progress moves 1/N a lap, so
// floor((progress - at) * N) laps have passed since; in a timed race (no lap count) the pace
// so far gives (lap - 1) * (progress - at) / progress. Without any lap number at all, a popup
// lasts popup_laps / N of progress, or popup_laps * 5% when N is unknown too.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.KerbcallBoard = api;
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  const EPSILON = 1e-9;
  const FALLBACK_LAP_SHARE = 0.05; // progress per lap when neither a lap nor a lap count is known

  function num(value, fallback) {
    return typeof value === "number" && Number.isFinite(value) ? value : fallback;
  }

  function settings(doc) {
    const b = (doc && doc.board_overlay) || {};
    let laps = Math.trunc(num(b.popup_laps, 1));
    if (!(laps >= 1)) laps = 1;
    return {
      showPreGreen: b.show_pre_green !== false,
      popups: [num(b.popup_1_at, 0.25), num(b.popup_2_at, 0.45)],
      laps: laps,
      force: typeof b.force === "string" ? b.force : "auto",
    };
  }

  // Identifies one race, so that a new one starts counting afresh.
  function raceKey(doc) {
    return [doc.kind, doc.track, doc.session].join("\u0001");
  }

  // Laps since progress reached `at`, estimated from progress alone (the page did not see it).
  function lapsSince(at, progress, lap, lapsTotal) {
    if (lapsTotal > 0) return Math.max(0, Math.floor((progress - at) * lapsTotal + EPSILON));
    if (lap > 1 && progress > 0) return Math.max(0, Math.floor(((lap - 1) * (progress - at)) / progress + EPSILON));
    return 0;
  }

  function boardVisibility(doc, memo) {
    doc = doc || {};
    const cfg = settings(doc);
    const live = doc.live || {};
    const progress = num(doc.progress, 0);
    const lap = Math.max(0, Math.trunc(num(live.lap, 0)));
    const lapsTotal = Math.max(0, Math.trunc(num(live.laps_total, 0)));
    const key = raceKey(doc);

    // The popups' starting laps belong to one race after its green flag.
    let starts = [null, null];
    const racing = doc.kind === "race" && doc.green === true;
    const sameRace =
      memo && racing && memo.racing && memo.key === key && progress + EPSILON >= memo.progress && lap >= memo.lap;
    if (sameRace) starts = memo.starts.slice();
    const prevProgress = sameRace ? memo.progress : null;

    let popup = 0;
    if (racing) {
      cfg.popups.forEach(function (at, i) {
        if (!(progress + EPSILON >= at)) return;
        if (lap === 0) {
          const share = lapsTotal > 0 ? 1 / lapsTotal : FALLBACK_LAP_SHARE;
          if (progress < at + cfg.laps * share - EPSILON && !popup) popup = i + 1;
          return;
        }
        if (starts[i] === null) {
          const sawCrossing = prevProgress !== null && prevProgress + EPSILON < at;
          starts[i] = sawCrossing ? lap : lap - lapsSince(at, progress, lap, lapsTotal);
        }
        if (lap < starts[i] + cfg.laps && !popup) popup = i + 1;
      });
    }
    const nextMemo = { key: key, racing: racing, progress: progress, lap: lap, starts: starts };

    function result(visible, reason) {
      return { visible: visible, reason: reason, memo: nextMemo };
    }
    if (cfg.force === "show") return result(true, "force-show");
    if (cfg.force === "hide") return result(false, "force-hide");
    if (doc.state === "closed" || !doc.state) return result(false, "no-market");
    if (doc.kind === "qualify") {
      const running = doc.state === "open" || doc.state === "locked";
      return result(running, running ? "qualifying" : "qualifying-complete");
    }
    if (!racing) return cfg.showPreGreen ? result(true, "pre-green") : result(false, "pre-green-off");
    if (popup) return result(true, "popup-" + popup);
    return result(false, "racing");
  }

  return { boardVisibility: boardVisibility, settings: settings };
});
