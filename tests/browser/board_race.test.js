// The betting board shows and hides itself by its rules, through races and a
// qualifying session simulated with "simulate_event" on the real service.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Service, SCREENSHOTS } = require("./lib/service");
const { launch, VIEWPORTS } = require("./lib/browser");

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Waits until the board has made this decision (data-visible and data-reason) and shows it.
async function expectBoard(page, visible, reason) {
  try {
    await page.waitForFunction(
      ([v, r]) => {
        const b = document.getElementById("board");
        return b.dataset.visible === String(v) && (!r || b.dataset.reason === r) && b.classList.contains("is-hidden") === !v;
      },
      [visible, reason],
      { timeout: 8000 },
    );
  } catch (e) {
    const now = await page.evaluate(() => ({ ...document.getElementById("board").dataset }));
    assert.fail(`board should be ${visible ? "visible" : "hidden"} (${reason || "any reason"}), is ${JSON.stringify(now)}`);
  }
  if (visible) {
    // and it really comes into view once the fade is over
    await page.waitForFunction(() => getComputedStyle(document.getElementById("board")).opacity === "1", null, { timeout: 3000 });
  }
}

// One lap race event: laps done of laps, the car on the next lap.
function lap(done, laps = 20) {
  return { type: "progress", progress: done / laps, lap: done + 1, laps_total: laps, time_left: null };
}

test("a 20-lap race with the shipped settings", async (t) => {
  const service = await new Service().start();
  t.after(() => service.dispose());
  const page = await browser.open(service, "/overlay/board.html", VIEWPORTS.board);

  await expectBoard(page, false, "no-market");

  await service.simulate({ type: "session", kind: "race", track: "Spa", session: "RACE", field_size: 20 });
  await expectBoard(page, true, "pre-green");
  assert.equal(await page.textContent("#state"), "Open");

  // the streamer hides the board before the start, and shows it again
  assert.equal(await service.command("hide_board"), "hide");
  await expectBoard(page, false, "force-hide");
  assert.equal(await service.command("auto_board"), "auto");
  await expectBoard(page, true, "pre-green");

  await service.simulate({ type: "green" });
  await expectBoard(page, false, "racing");

  const shownOn = [];
  let late = null;
  for (let done = 0; done <= 12; done++) {
    await service.simulate(lap(done));
    await service.simulate({ type: "position", position: 4, lap: done + 1 });
    const expected = done === 5 ? "popup-1" : done === 9 ? "popup-2" : "racing";
    await expectBoard(page, expected !== "racing", expected);
    if (expected !== "racing") shownOn.push(done + 1);
    // a page opened during a popup lap (an OBS refresh) shows the board too, and hides it
    // when the lap is over
    if (done === 9) {
      late = await browser.open(service, "/overlay/board.html", VIEWPORTS.board);
      await expectBoard(late, true, "popup-2");
    }
    if (done === 10) {
      await expectBoard(late, false, "racing");
      await late.close();
    }
  }
  assert.deepEqual(shownOn, [6, 10], "one lap from 25% and one from 45%");
  assert.equal(await page.textContent("#state"), "Locked", "locked at half distance");

  // show_board overrides racing, auto_board gives the decision back
  assert.equal(await service.command("show_board"), "show");
  await expectBoard(page, true, "force-show");
  assert.equal(await service.command("auto_board"), "auto");
  await expectBoard(page, false, "racing");

  await service.simulate({ type: "result", position: 3, towed: false });
  await service.waitState((s) => s.state === "settled", "the race to settle");
  await expectBoard(page, false, "racing");

  // force "hide", then a new session: back to auto, pre-green, visible
  await service.command("hide_board");
  await expectBoard(page, false, "force-hide");
  await service.simulate({ type: "session", kind: "race", track: "Monza", session: "RACE", field_size: 18 });
  await expectBoard(page, true, "pre-green");
  assert.equal(await page.textContent("#where"), "Monza · RACE");
});

test("show_pre_green off, two-lap popups at 30% and 60%, and a timed race", async (t) => {
  const service = await new Service({
    config: { board_overlay: { show_pre_green: false, popup_1_at: 0.3, popup_2_at: 0.6, popup_laps: 2 } },
  }).start();
  t.after(() => service.dispose());
  const page = await browser.open(service, "/overlay/board.html", VIEWPORTS.board);

  await service.simulate({ type: "session", kind: "race", track: "Daytona", session: "RACE", field_size: 40 });
  await service.waitState((s) => s.state === "open", "the market to open");
  await expectBoard(page, false, "pre-green-off");
  await service.simulate({ type: "green" });
  await expectBoard(page, false, "racing");

  // 30 minutes, laps of about 3 minutes: progress moves with time, the lap with the car
  const total = 1800;
  const seen = [];
  for (let elapsed = 0; elapsed <= 1500; elapsed += 60) {
    const progress = elapsed / total;
    const onLap = Math.floor(elapsed / 180) + 1;
    await service.simulate({ type: "progress", progress, lap: onLap, laps_total: null, time_left: total - elapsed });
    await page.waitForFunction((p) => document.getElementById("board").dataset.progress === String(p), Math.round(progress * 1e4) / 1e4, { timeout: 8000 });
    const visible = await page.evaluate(() => document.getElementById("board").dataset.visible === "true");
    if (visible) seen.push(onLap);
  }
  // 30% is reached at 540 s (lap 4), 60% at 1080 s (lap 7): two laps each
  assert.deepEqual([...new Set(seen)], [4, 5, 7, 8]);
});

test("qualifying: visible until it is complete", async (t) => {
  const service = await new Service().start();
  t.after(() => service.dispose());
  const page = await browser.open(service, "/overlay/board.html", VIEWPORTS.board);

  await service.simulate({ type: "session", kind: "qualify", track: "Suzuka", session: "QUALIFY", field_size: 24 });
  await expectBoard(page, true, "qualifying");
  assert.equal(await page.textContent("#kind"), "Qualifying");
  assert.equal(await page.evaluate(() => document.getElementById("board").classList.contains("with-incidents")), false, "no incident market in qualifying");
  assert.deepEqual(await page.$$eval("#position-rows .label", (els) => els.map((e) => e.textContent)), ["Pole", "Top 5", "P6+"]);
  await service.simulate({ type: "green" });
  await expectBoard(page, true, "qualifying");
  await page.waitForTimeout(450); // the fade
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, "board-qualifying.png"), omitBackground: true });
  await service.command("close");
  await service.waitState((s) => s.state === "locked", "the market to lock");
  await expectBoard(page, true, "qualifying");

  await service.simulate({ type: "qual_result", position: 2, no_lap: false });
  await expectBoard(page, false, "qualifying-complete");
  await service.command("show_board");
  await expectBoard(page, true, "force-show");
  assert.match(await page.textContent("#status"), /Qualified P2 · Top 5 \(P2-P5\)/);
});
