// The Race Control page (/control) in the browser: its status lines and the
// command each button posts, checked through /api/state.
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

test("Race Control: status lines and every button", async (t) => {
  const service = await new Service().start();
  t.after(() => service.dispose());
  const page = await browser.open(service, "/control", VIEWPORTS.control);

  // Every command the page posts, as sent.
  const posted = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/command") && request.method() === "POST") posted.push(JSON.parse(request.postData()));
  });
  const status = () => page.textContent("#status");
  const statusIs = async (lines, what) => {
    try {
      await page.waitForFunction((want) => document.getElementById("status").textContent === want, lines.join("\n"), { timeout: 6000 });
    } catch (e) {
      assert.fail(`${what}: status is ${JSON.stringify(await status())}`);
    }
  };

  assert.equal(await page.title(), "Kerbcall Race Control");
  assert.equal(await page.textContent("h1"), "Kerbcall Race Control");
  assert.deepEqual(await page.$$eval("button", (els) => els.map((b) => b.textContent)), [
    "Open Bets", "Close Bets", "Void Bets", "Manual Settle", "Show Board", "Hide Board", "Board Auto",
  ]);
  await statusIs(["Track: -", "Session: -", "Position: P-  Lap: 0  Incidents: 0x", "Bets: closed  Players: 0", ""], "a fresh service");

  // Open Bets, then the race moves on and the status follows it
  await page.click("text=Open Bets");
  await service.waitState((s) => s.state === "open", "Open Bets to open the market");
  await service.simulate({ type: "session", kind: "race", track: "Spa", session: "RACE", field_size: 20 });
  await service.simulate({ type: "position", position: 4, lap: 3 });
  await service.simulate({ type: "incidents", count: 2 });
  await statusIs(["Track: Spa", "Session: RACE", "Position: P4  Lap: 3  Incidents: 2x", "Bets: open  Players: 0", ""], "the race status");

  await page.click("text=Close Bets");
  await service.waitState((s) => s.state === "locked", "Close Bets to lock the market");
  await statusIs(["Track: Spa", "Session: RACE", "Position: P4  Lap: 3  Incidents: 2x", "Bets: locked  Players: 0", ""], "refreshed at once");

  // Manual Settle asks first; a cancel or an empty answer sends nothing
  const answers = [null, "", "3"];
  page.on("dialog", async (dialog) => {
    assert.equal(dialog.type(), "prompt");
    assert.equal(dialog.message(), "Final position, or dnf");
    const answer = answers.shift();
    if (answer === null) await dialog.dismiss();
    else await dialog.accept(answer);
  });
  const before = posted.length;
  await page.click("text=Manual Settle");
  await page.click("text=Manual Settle");
  await page.waitForTimeout(300);
  assert.equal(posted.length, before, "a cancelled or empty settle sends nothing");
  assert.equal((await service.state()).state, "locked");
  await page.click("text=Manual Settle");
  const settled = await service.waitState((s) => s.state === "settled" && s.last_recap, "Manual Settle to settle");
  assert.equal(settled.result.position, 3);
  assert.equal(settled.result.bucket, "top5");
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("POST-RACE: Spa"), null, { timeout: 6000 });
  const lines = (await status()).split("\n");
  assert.equal(lines[3], "Bets: settled  Players: 0");
  assert.equal(lines[4], settled.last_recap);

  await page.click("text=Open Bets");
  await service.waitState((s) => s.state === "open", "Open Bets to reopen");
  await page.click("text=Void Bets");
  const voided = await service.waitState((s) => s.state === "void", "Void Bets to void");
  assert.equal(voided.void_reason, "cancelled by a mod");

  for (const [button, force] of [["Show Board", "show"], ["Hide Board", "hide"], ["Board Auto", "auto"]]) {
    await page.click(`text=${button}`);
    await service.waitState((s) => s.board_overlay.force === force, `${button} to set the board to ${force}`);
  }

  assert.deepEqual(posted, [
    { command: "open", args: { args: [] }, pin: "" },
    { command: "close", args: { args: [] }, pin: "" },
    { command: "settle", args: { args: ["3"] }, pin: "" },
    { command: "open", args: { args: [] }, pin: "" },
    { command: "void", args: { args: [] }, pin: "" },
    { command: "show_board", args: { args: [] }, pin: "" },
    { command: "hide_board", args: { args: [] }, pin: "" },
    { command: "auto_board", args: { args: [] }, pin: "" },
  ]);
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, "control.png") });
  assert.deepEqual(browser.errors, []);
});

test("the board follows the Race Control page's board buttons", async (t) => {
  const service = await new Service().start();
  t.after(() => service.dispose());
  const control = await browser.open(service, "/control", VIEWPORTS.control);
  const board = await browser.open(service, "/overlay/board.html", VIEWPORTS.board);
  const visible = (v) =>
    board.waitForFunction((want) => document.getElementById("board").dataset.visible === want, String(v), { timeout: 6000 });
  await visible(false);
  await control.click("text=Show Board");
  await visible(true);
  await control.click("text=Hide Board");
  await visible(false);
  await control.click("text=Open Bets");
  await board.waitForFunction(() => document.getElementById("state").textContent === "Open", null, { timeout: 6000 });
  await visible(false); // still hidden by force
  await control.click("text=Board Auto");
  await visible(true); // pre-green
});
