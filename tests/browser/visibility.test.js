// The betting board's visibility decision (overlays/board_visibility.js) on its own.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { boardVisibility, settings } = require(path.join(__dirname, "..", "..", "overlays", "board_visibility.js"));

function doc(over = {}) {
  const base = {
    kind: "race",
    state: "open",
    track: "Spa",
    session: "RACE",
    green: false,
    progress: 0,
    live: { position: 4, lap: 0, laps_total: 20, incidents: 0 },
    board_overlay: { show_pre_green: true, popup_1_at: 0.25, popup_2_at: 0.45, popup_laps: 1, force: "auto" },
  };
  const d = { ...base, ...over };
  d.live = { ...base.live, ...(over.live || {}) };
  d.board_overlay = { ...base.board_overlay, ...(over.board_overlay || {}) };
  return d;
}

// Feeds documents in order, as the page receives them; the decisions.
function run(docs) {
  let memo = null;
  return docs.map((d) => {
    const r = boardVisibility(d, memo);
    memo = r.memo;
    return r;
  });
}

// A lap race of `laps` laps: progress = laps done / laps, lap = laps done + 1.
function lapDoc(done, laps = 20, over = {}) {
  return doc({ green: true, progress: Math.round((done / laps) * 1e4) / 1e4, live: { lap: done + 1, laps_total: laps }, ...over });
}

test("settings: defaults and popup_laps of at least 1", () => {
  assert.deepEqual(settings({}), { showPreGreen: true, popups: [0.25, 0.45], laps: 1, force: "auto" });
  assert.equal(settings({ board_overlay: { popup_laps: 0 } }).laps, 1);
  assert.equal(settings({ board_overlay: { popup_laps: 2.7 } }).laps, 2);
  assert.equal(settings({ board_overlay: { popup_laps: -3 } }).laps, 1);
  assert.equal(settings({ board_overlay: { show_pre_green: false } }).showPreGreen, false);
});

test("force show and hide win over everything", () => {
  assert.deepEqual(
    [boardVisibility(doc({ green: true, progress: 0.6, board_overlay: { force: "show" } })).visible,
     boardVisibility(doc({ state: "closed", board_overlay: { force: "show" } })).visible,
     boardVisibility(doc({ board_overlay: { force: "hide" } })).visible],
    [true, true, false],
  );
  assert.equal(boardVisibility(doc({ board_overlay: { force: "hide" } })).reason, "force-hide");
});

test("no market yet: hidden", () => {
  assert.equal(boardVisibility(doc({ state: "closed" })).reason, "no-market");
});

test("before the green flag: shown only with show_pre_green", () => {
  assert.equal(boardVisibility(doc()).reason, "pre-green");
  assert.equal(boardVisibility(doc()).visible, true);
  const off = boardVisibility(doc({ board_overlay: { show_pre_green: false } }));
  assert.deepEqual([off.visible, off.reason], [false, "pre-green-off"]);
  // a voided or locked market before the start shows too
  assert.equal(boardVisibility(doc({ state: "locked" })).visible, true);
});

test("a 20-lap race: one lap at 25% and one at 45%", () => {
  const docs = [doc({ green: true })];
  for (let done = 0; done <= 20; done++) docs.push(lapDoc(done));
  const shown = run(docs)
    .map((r, i) => (r.visible ? i - 1 : null))
    .filter((x) => x !== null);
  assert.deepEqual(shown, [5, 9]); // laps done 5 (0.25) and 9 (0.45): on laps 6 and 10
});

test("popups on laps that do not divide evenly: from the lap that reached the fraction", () => {
  // 10 laps: 0.25 is first reached with 3 laps done (0.3), 0.45 with 5 done (0.5)
  const docs = [doc({ green: true })];
  for (let done = 0; done <= 10; done++) docs.push(lapDoc(done, 10));
  const reasons = run(docs).slice(1).map((r) => r.reason);
  assert.equal(reasons[3], "popup-1");
  assert.equal(reasons[4], "racing");
  assert.equal(reasons[5], "popup-2");
  assert.equal(reasons[6], "racing");
});

test("popup_laps 2 keeps each popup up for two laps", () => {
  const over = { board_overlay: { popup_laps: 2 } };
  const docs = [doc({ green: true, ...over })];
  for (let done = 0; done <= 20; done++) docs.push(lapDoc(done, 20, over));
  const shown = run(docs)
    .map((r, i) => (r.visible ? i - 1 : null))
    .filter((x) => x !== null);
  assert.deepEqual(shown, [5, 6, 9, 10]);
});

test("overlapping popups show as one", () => {
  const over = { board_overlay: { popup_1_at: 0.25, popup_2_at: 0.3, popup_laps: 3 } };
  const docs = [doc({ green: true, ...over })];
  for (let done = 0; done <= 20; done++) docs.push(lapDoc(done, 20, over));
  const shown = run(docs)
    .map((r, i) => (r.visible ? i - 1 : null))
    .filter((x) => x !== null);
  assert.deepEqual(shown, [5, 6, 7, 8]); // 5-7 from the first, 6-8 from the second
});

test("many progress events within a lap keep the popup for that lap only", () => {
  // a timed race: progress moves continuously, live.lap counts the laps
  const docs = [doc({ green: true, live: { laps_total: null, lap: 1 } })];
  const seen = [];
  for (let t = 0; t <= 1000; t++) {
    const progress = t / 1000;
    const lap = Math.floor(progress * 12) + 1; // 12 laps in the time
    docs.push(doc({ green: true, progress, live: { lap, laps_total: null } }));
    seen.push(lap);
  }
  const results = run(docs).slice(1);
  const lapsShown = [...new Set(results.map((r, i) => (r.visible ? seen[i] : null)).filter((x) => x !== null))];
  assert.deepEqual(lapsShown, [4, 6]); // 0.25 falls in lap 4 (0.25-0.333), 0.45 in lap 6 (0.417-0.5)
  // it starts exactly at the fraction, not at the start of the lap
  const first = results.findIndex((r) => r.visible);
  assert.equal(docs[first + 1].progress, 0.25);
});

test("a page opened mid-race works the popup out from progress", () => {
  // no memo: a reload in the popup lap shows, a reload a lap later does not
  assert.equal(boardVisibility(lapDoc(5)).reason, "popup-1");
  assert.equal(boardVisibility(lapDoc(6)).reason, "racing");
  assert.equal(boardVisibility(lapDoc(9)).reason, "popup-2");
  assert.equal(boardVisibility(lapDoc(15)).reason, "racing");
  // timed race, lap 4 at 0.27 (0.25 reached during this lap by the pace so far): shown
  assert.equal(boardVisibility(doc({ green: true, progress: 0.27, live: { lap: 4, laps_total: null } })).visible, true);
  // lap 5 at 0.36: a lap past it
  assert.equal(boardVisibility(doc({ green: true, progress: 0.36, live: { lap: 5, laps_total: null } })).visible, false);
});

test("without lap numbers a popup lasts popup_laps laps of progress", () => {
  assert.equal(boardVisibility(doc({ green: true, progress: 0.26, live: { lap: 0, laps_total: 20 } })).visible, true);
  assert.equal(boardVisibility(doc({ green: true, progress: 0.3, live: { lap: 0, laps_total: 20 } })).visible, false);
  assert.equal(boardVisibility(doc({ green: true, progress: 0.29, live: { lap: 0, laps_total: null } })).visible, true);
  assert.equal(boardVisibility(doc({ green: true, progress: 0.31, live: { lap: 0, laps_total: null } })).visible, false);
});

test("a new race counts afresh", () => {
  const first = [doc({ green: true })];
  for (let done = 0; done <= 20; done++) first.push(lapDoc(done));
  let memo = null;
  for (const d of first) memo = boardVisibility(d, memo).memo;
  // next race at the same track: pre-green, then the green flag and the same popups again
  const pre = boardVisibility(doc(), memo);
  assert.equal(pre.reason, "pre-green");
  memo = pre.memo;
  const again = [];
  for (let done = 0; done <= 10; done++) {
    const r = boardVisibility(lapDoc(done), memo);
    memo = r.memo;
    again.push(r.visible);
  }
  assert.equal(again[5], true);
  assert.equal(again[9], true);
  assert.equal(again.filter(Boolean).length, 2);
});

test("after the race: hidden once the popups are over", () => {
  assert.equal(boardVisibility(lapDoc(20, 20, { state: "settled" })).visible, false);
  assert.equal(boardVisibility(lapDoc(20, 20, { state: "void" })).visible, false);
});

test("qualifying: visible until it is complete, whatever the green flag", () => {
  const q = (over) => doc({ kind: "qualify", ...over });
  assert.equal(boardVisibility(q({ state: "open" })).reason, "qualifying");
  assert.equal(boardVisibility(q({ state: "open", green: true })).visible, true);
  assert.equal(boardVisibility(q({ state: "locked", green: true })).visible, true);
  assert.equal(boardVisibility(q({ state: "open", board_overlay: { show_pre_green: false } })).visible, true);
  assert.equal(boardVisibility(q({ state: "settled" })).reason, "qualifying-complete");
  assert.equal(boardVisibility(q({ state: "void" })).visible, false);
  assert.equal(boardVisibility(q({ state: "settled", board_overlay: { force: "show" } })).visible, true);
});
