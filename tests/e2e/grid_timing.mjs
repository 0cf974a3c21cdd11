// Times the editor's grid in headless Chromium, for one or more builds of the
// app side by side: the first cells of a sheet of 60 columns by 2,000 rows and
// of one of 20 columns by 10,000 rows, a scroll far down the first, and an
// edit far down it (60 columns), each with Chromium's accessibility tree on
// (as while a screen reader runs: --force-renderer-accessibility) and off.
// Every build gets its own data directory with the two sheets imported once
// (under the scratch directory); each run starts the app on a fresh copy of
// it and a fresh browser, the builds taking turns run after run. It prints
// every figure and, per build and mode, the median of the runs.
//
// Not a test: a measurement to run by hand (docs/testing.md), for instance
//   node tests/e2e/grid_timing.mjs --runs 4 \
//     this=build/ci/tools/tabulo before=../before/build/ci/tools/tabulo
//
// A build is NAME=TABULO, or NAME=TABULO,PAGE to serve the page file PAGE in
// place of the app's own (a change of the page alone, timed on one binary).
// Options: --runs N (4), --modes on,off (both), --scratch DIR (a new one under
// /tmp), --json FILE (every figure, for a table).
//
// What each figure is, in milliseconds from the person's action to the end of
// the frame that shows its outcome (the frame's rendering, the accessibility
// tree's update with it, done):
//   first60, first20  a click on the sheet's row in the list, to its cell B1 drawn
//   scroll60          the grid's scroll position set to row 1,000, to that row's cells drawn
//   edit60            Apply in the cell popup of a cell of row 1,000, to the cell showing its new text
// and, for each, the part of it after the app's last answer was read (the
// page's own drawing) and the processor time of the page's main thread over
// it (steadier than either while other work loads the machine).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const builds = [];
const options = { runs: 4, modes: ["on", "off"], scratch: null, json: null };
for (let args = process.argv.slice(2); args.length;) {
  const arg = args.shift();
  if (arg === "--runs") options.runs = Number(args.shift());
  else if (arg === "--modes") options.modes = args.shift().split(",");
  else if (arg === "--scratch") options.scratch = args.shift();
  else if (arg === "--json") options.json = args.shift();
  else if (/^[A-Za-z0-9_.-]+=/.test(arg)) {
    const [name, value] = [arg.slice(0, arg.indexOf("=")), arg.slice(arg.indexOf("=") + 1)];
    const [binary, page] = value.split(",");
    builds.push({ name, binary: path.resolve(binary), page: page ? path.resolve(page) : null });
  } else {
    console.error("usage: grid_timing.mjs [--runs N] [--modes on,off] [--scratch DIR] [--json FILE] NAME=TABULO...");
    process.exit(2);
  }
}
if (!builds.length || !(options.runs >= 1) || options.modes.some((m) => m !== "on" && m !== "off")) {
  console.error("usage: grid_timing.mjs [--runs N] [--modes on,off] [--scratch DIR] [--json FILE] NAME=TABULO...");
  process.exit(2);
}
for (const build of builds) {
  for (const file of [build.binary, build.page].filter((f) => f)) {
    if (!fs.existsSync(file)) {
      console.error("no file at " + file);
      process.exit(2);
    }
  }
}
const scratch = options.scratch || fs.mkdtempSync(path.join(os.tmpdir(), "tabulo-grid-timing-"));
fs.mkdirSync(scratch, { recursive: true });
const log = (...args) => console.log("[timing]", ...args);

const sheets = [
  { title: "Grid 60", columns: 60, rows: 2000 },
  { title: "Grid 20", columns: 20, rows: 10000 },
];
const farRow = 1000;
function csvOf(sheet) {
  const lines = [];
  for (let r = 1; r <= sheet.rows; ++r) {
    lines.push(Array.from({ length: sheet.columns }, (_, c) => "r" + r + "c" + (c + 1)).join(","));
  }
  return lines.join("\n") + "\n";
}

// The app on `dataDirectory`, its analytics sent nowhere that answers.
function startApp(binary, dataDirectory) {
  const child = spawn(binary, ["--data-dir", dataDirectory, "--collection-service", "http://127.0.0.1:9"],
                      { stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error("the app printed no address:\n" + output)), 30000);
    child.stderr.on("data", () => {});
    child.stdout.on("data", (data) => {
      output += data;
      const match = output.match(/Open Tabulo at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, address: match[1] });
      }
    });
    child.on("exit", (code) => reject(new Error("the app ended with " + code + ":\n" + output)));
  });
}

function stopApp(app) {
  return new Promise((resolve) => {
    if (app.child.exitCode !== null || app.child.signalCode !== null) return resolve();
    app.child.removeAllListeners("exit");
    app.child.on("exit", () => resolve());
    app.child.kill("SIGTERM");
  });
}

// A browser with a page of its own; `pageFile`, when given, is served in
// place of the app's page (to time a change of the page alone on one build).
async function startBrowser(accessibility, pageFile = null) {
  const userDataDir = fs.mkdtempSync(path.join(scratch, "chromium-"));
  const args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (accessibility) args.push("--force-renderer-accessibility");
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium", headless: true, bypassCSP: true,
    viewport: { width: 1280, height: 800 }, args,
  });
  // When the page last had an answer of the app's read whole: what follows
  // it is the page's own work (drawing, the frame, the accessibility tree).
  await context.addInitScript(() => {
    const text = Response.prototype.text;
    Response.prototype.text = function () {
      return text.call(this).then((read) => {
        window.__answered = performance.now();
        return read;
      });
    };
  });
  if (pageFile) {
    const body = fs.readFileSync(pageFile);
    await context.route((url) => url.pathname === "/", (route) =>
      route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body }));
  }
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(60000);
  return { context, page, userDataDir };
}

async function stopBrowser(browser) {
  await browser.context.close();
  fs.rmSync(browser.userDataDir, { recursive: true, force: true });
}

const screens = (page) => page.evaluate(() => document.querySelectorAll("[data-testid^=screen-]").length);
const waitScreens = (page, count) =>
  page.waitForFunction((n) => document.querySelectorAll("[data-testid^=screen-]").length === n, count);

async function answerReviewPrompt(page) {
  const negative = page.getByTestId("negative");
  if (await negative.count()) {
    await negative.click();
    await waitScreens(page, 1);
  }
}

// The app's data directory for `build`, with the introduction passed and the
// sheets imported: made once per scratch directory.
// Builds of one binary share it.
async function prepare(build) {
  const home = path.join(scratch, "data-" + build.binary.replace(/[^A-Za-z0-9]+/g, "_"));
  const data = path.join(home, "data");
  if (fs.existsSync(path.join(home, "ready"))) return data;
  fs.rmSync(data, { recursive: true, force: true });
  fs.mkdirSync(data, { recursive: true });
  log(build.name + ": importing the sheets");
  const app = await startApp(build.binary, data);
  const browser = await startBrowser(false);
  try {
    const { page } = browser;
    await page.goto(app.address);
    await page.waitForFunction(() => document.querySelectorAll("[data-testid^=screen-]").length > 0);
    // The introduction, on the first start.
    for (let i = 0; i < 10 && (await screens(page)) > 1; ++i) {
      const top = page.getByTestId("screen-" + ((await screens(page)) - 1));
      await top.getByRole("button").last().click();
      await page.waitForTimeout(300);
    }
    await page.getByTestId("import").waitFor();
    for (const sheet of sheets) {
      await page.getByTestId("import").click();
      await page.getByTestId("fileInput").setInputFiles({ name: sheet.title + ".csv", mimeType: "text/csv",
                                                          buffer: Buffer.from(csvOf(sheet)) });
      await page.locator(".k-fileCell", { has: page.getByText(sheet.title, { exact: true }) }).waitFor();
      await answerReviewPrompt(page);
    }
  } finally {
    await stopBrowser(browser);
    await stopApp(app);
  }
  fs.writeFileSync(path.join(home, "ready"), "");
  return data;
}

// Runs `act` (a function, called in the page) and answers the milliseconds
// from its start to the end of the frame drawn once `done` (a function
// called in the page) holds, and of them those after the app's last answer
// was read, and the page's main thread's processor time over it
// (mainThreadTime): [total, page, cpu].
async function timed(page, act, done) {
  const before = await mainThreadTime(page);
  const [total, own] = await page.evaluate(async ([actSource, doneSource]) => {
    const act = new Function("return (" + actSource + ")")();
    const done = new Function("return (" + doneSource + ")")();
    const start = performance.now();
    window.__answered = start;
    await new Promise((resolve) => {
      let observer = null;
      const check = () => {
        if (!done()) return false;
        if (observer) observer.disconnect();
        resolve();
        return true;
      };
      observer = new MutationObserver(check);
      observer.observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true });
      act();
      check();
    });
    // The frame that shows it, its lifecycle (and the accessibility tree's
    // update) finished: a task posted from its animation frame runs after it.
    await new Promise((resolve) => requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = resolve;
      channel.port2.postMessage(0);
    }));
    const end = performance.now();
    return [end - start, end - window.__answered];
  }, [act.toString(), done.toString()]);
  return [total, own, (await mainThreadTime(page)) - before];
}

// The milliseconds of processor time the page's main thread has spent on its
// tasks so far (its script, style, layout, painting, the accessibility tree):
// unlike the times above, no longer when the machine is busy with other work.
async function mainThreadTime(page) {
  if (!page.__cdp) {
    page.__cdp = await page.context().newCDPSession(page);
    await page.__cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  }
  const { metrics } = await page.__cdp.send("Performance.getMetrics");
  return 1000 * metrics.find((m) => m.name === "TaskDuration").value;
}

// The page at rest: no request of its own under way, for a moment.
async function settle(page) {
  await page.waitForFunction(() => document.getElementById("progress").hidden);
  await page.waitForTimeout(400);
}

async function openSheet(page, title) {
  return timed(page, new Function("document.querySelector('[data-testid=\"" + "row:" + title +
                                  "\"]').click()"), () => !!document.querySelector("[data-testid=cell-1-2]"));
}

async function leaveEditor(page) {
  await page.getByTestId("screen-0").getByTestId("navigation.back")
    .or(page.getByTestId("screen-0").getByTestId("left.0")).click();
  await page.locator("[role=alertdialog], [data-testid=import]").first().waitFor();
  if (await page.getByRole("alertdialog").count()) {
    await page.getByRole("alertdialog").getByRole("button").last().click();
  }
  await page.getByTestId("import").waitFor();
}

// One run of every figure on `build`, the accessibility tree on or off.
async function measure(build, data, accessibility) {
  const runData = path.join(scratch, "run");
  fs.rmSync(runData, { recursive: true, force: true });
  fs.cpSync(data, runData, { recursive: true });
  const app = await startApp(build.binary, runData);
  const browser = await startBrowser(accessibility, build.page);
  const figures = {};
  try {
    const { page } = browser;
    await page.goto(app.address);
    await page.getByTestId("import").waitFor();
    await answerReviewPrompt(page);
    // Each row marked with its title, for the timed click.
    const mark = () => page.evaluate(() => {
      for (const cell of document.querySelectorAll(".k-fileCell")) {
        cell.querySelector(".open").setAttribute("data-testid", "row:" + cell.querySelector("[data-testid=title]").textContent);
      }
    });
    await settle(page);
    await mark();
    figures.first60 = await openSheet(page, "Grid 60");
    await answerReviewPrompt(page);
    await settle(page);
    figures.scroll60 = await timed(page, new Function(
      "const g = document.querySelector('[data-testid=grid]');" +
      "g.scrollTop = g._grid.rowOffsets[" + farRow + "] - g._grid.rowOffsets[g._grid.frozenRows];"),
                                   new Function("return !!document.querySelector('[data-testid=cell-" + farRow + "-2]')"));
    await settle(page);
    await page.getByTestId("cell-" + farRow + "-2").click();
    await waitScreens(page, 2);
    await page.getByTestId("cardTextField").fill("edited far down");
    await settle(page);
    figures.edit60 = await timed(page, () => document.querySelector("[data-testid=applyTapped]").click(),
                                 new Function("const c = document.querySelector('[data-testid=cell-" + farRow + "-2]');" +
                                              "return !!c && c.textContent === 'edited far down' && " +
                                              "document.querySelectorAll('[data-testid^=screen-]').length === 1"));
    await settle(page);
    await leaveEditor(page);
    await settle(page);
    await mark();
    figures.first20 = await openSheet(page, "Grid 20");
    await answerReviewPrompt(page);
    await settle(page);
  } finally {
    await stopBrowser(browser);
    await stopApp(app);
    fs.rmSync(runData, { recursive: true, force: true });
  }
  return figures;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  for (const build of builds) build.data = await prepare(build);
  const results = {};  // mode -> build -> figure -> [ms]
  for (let run = 0; run < options.runs; ++run) {
    for (const mode of options.modes) {
      // In turns: the builds in a turned order each run.
      for (let i = 0; i < builds.length; ++i) {
        const build = builds[(i + run) % builds.length];
        const figures = await measure(build, build.data, mode === "on");
        log("run " + (run + 1) + ", accessibility " + mode + ", " + build.name + ": " +
            Object.entries(figures).map(([k, [total, own, cpu]]) => k + " " + total.toFixed(0) + " (page " + own.toFixed(0) +
                                                   ", cpu " + cpu.toFixed(0) + ")").join(", "));
        const into = ((results[mode] ||= {})[build.name] ||= {});
        for (const [figure, [total, own, cpu]] of Object.entries(figures)) {
          (into[figure] ||= []).push(total);
          (into[figure + ".page"] ||= []).push(own);
          (into[figure + ".cpu"] ||= []).push(cpu);
        }
      }
    }
  }
  const figureNames = ["first60", "first20", "scroll60", "edit60"];
  for (const mode of options.modes) {
    const parts = { "": "", ".page": ", the page's own part (after the last answer)",
                    ".cpu": ", the page's main thread's processor time" };
    for (const [part, words] of Object.entries(parts)) {
      console.log("\naccessibility tree " + mode + words +
                  ": medians of " + options.runs + " runs, ms (min-max)");
      console.log(["build", ...figureNames].map((t) => t.padEnd(18)).join(""));
      for (const build of builds) {
        const into = results[mode][build.name];
        console.log([build.name, ...figureNames.map((f) => f + part).map((f) => median(into[f]).toFixed(0) + " (" +
          Math.min(...into[f]).toFixed(0) + "-" + Math.max(...into[f]).toFixed(0) + ")")].map((t) => t.padEnd(18)).join(""));
      }
    }
  }
  if (options.json) fs.writeFileSync(options.json, JSON.stringify(results, null, 1));
  if (!options.scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
