// Headless Chromium from the system (Debian's chromium package) driven by playwright-core.
// Playwright never downloads a browser here: it is always given the one found on PATH.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {
        // not here
      }
    }
  }
  throw new Error("chromium not found on PATH: run scripts/install-deps");
}

// Sizes the overlays were designed for as OBS browser sources.
const VIEWPORTS = {
  board: { width: 1200, height: 500 },
  leaderboard: { width: 480, height: 700 },
  ticker: { width: 1920, height: 64 },
  control: { width: 430, height: 760 },
};

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kerbcall-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const pages = [];
  const errors = [];
  const requests = []; // every address any page asked for
  context.on("request", (r) => requests.push(r.url()));
  context.on("websocket", (ws) => requests.push(ws.url()));
  return {
    context,
    errors,
    requests,
    // Opens one overlay (or any path) of the service at its designed size.
    async open(service, p, size) {
      const page = await context.newPage();
      page.on("pageerror", (e) => errors.push(`${p}: ${e.message}`));
      page.on("console", (m) => {
        if (m.type() === "error" && !/Failed to load resource|WebSocket connection/.test(m.text()))
          errors.push(`${p}: ${m.text()}`);
      });
      await page.setViewportSize(size || VIEWPORTS.board);
      await page.goto(service.url(p));
      pages.push(page);
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { launch, findChromium, VIEWPORTS };
