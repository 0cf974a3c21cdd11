// Drives Tabulo's browser page in headless Chromium: passes the introduction
// (its pictures shown, its texts' contrast measured on screenshots, its
// gradient's two colours at its ends), runs axe-core's rules on every screen
// at a phone's and a desktop's width, reads the list's titles and dates at
// 320 and 375 px (titles written from the right, Hebrew, Arabic and mixed,
// at 320, 375 and 1280 px: read from their first word, cut where they are
// read to end), the editor's grid in Chromium's accessibility tree and the
// focus after every screen change, tries what a demanding person would (a revealed
// Delete that shows which document it deletes, at 320 px and up, and Cancel
// giving the focus back to its row; a cell's line
// breaks kept, Apply on a slow round trip, a tap behind queued requests
// signed within half a second, a line break without Shift+Enter, the share
// sheet, the new-file alert and the list's dates at a phone's width, the
// privacy page the app serves, a moment offline, delete in two
// steps, an alert over a long list, the limits told where a file is picked, a
// save the full store refuses, names, contrast and touch targets at a desktop's
// and a phone's width, with screenshots of both), creates documents, has a double-click delete one
// document and a second tab that has not seen a change act on nothing, works
// the list, the alerts, the grid and the cell popup from the keyboard (Tab
// stays inside what is presented, Return, Enter, Escape, arrow keys), edits a
// cell and merges cells below it, merges after a cancelled popup, composes
// Japanese through the input-method emulation, edits cells (text, colour,
// photo), has a text longer than a cell holds refused with its alert, saves,
// exports CSV and PDF as downloads,
// reloads the page, says it cannot reach the app once it has stopped (and
// goes on by itself after a moment offline), restarts the app and
// finds the document again, refuses a file too large before sending it, opens
// a tall and a wide sheet whose answers stay small, shows texts longer than
// their cells cut with an ellipsis in several scripts, and checks the server's
// refusals; the page itself is never refused anything (its icon included). The app is pointed at the local
// collection service (next to the app's binary), and the usage event a click
// in the settings causes is found in a batch the service recorded (the page
// saying that it cannot open the app store's page). At the
// end the traffic report decodes every batch the service recorded (the app's
// usage events arrive once each, as the app logged them) and checks the
// privacy of every request it captured. Writes a screenshot of the editor
// into the output directory.
//
//   node browser_test.mjs <tabulo binary> <output directory> <traffic report binary>
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [binary, outputDirectory, trafficReportBinary] = process.argv.slice(2);
assert.ok(binary && outputDirectory && trafficReportBinary,
          "usage: browser_test.mjs <tabulo> <output directory> <traffic report>");
fs.rmSync(outputDirectory, { recursive: true, force: true });
fs.mkdirSync(outputDirectory, { recursive: true });
const dataDirectory = path.join(outputDirectory, "data");
const log = (...args) => console.log("[e2e]", ...args);

// A small PNG photo: a warm gradient with a dark disc.
function photoPNG(width, height) {
  const rows = [];
  for (let y = 0; y < height; ++y) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; ++x) {
      const inDisc = (x - width / 2) ** 2 + (y - height / 2) ** 2 < (height / 3) ** 2;
      row[1 + x * 3] = inDisc ? 30 : 255;
      row[2 + x * 3] = inDisc ? 60 : Math.round(120 + (100 * y) / height);
      row[3 + x * 3] = inDisc ? 120 : Math.round((200 * x) / width);
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buffer) => {
    let c = 0xffffffff;
    for (const byte of buffer) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// The local collection service, recording into the output directory and
// capturing every request there; its lines (the port, then one per accepted
// batch) are kept in `lines`.
function startService() {
  const recordDirectory = path.join(outputDirectory, "batches");
  const captureDirectory = path.join(outputDirectory, "requests");
  fs.mkdirSync(recordDirectory, { recursive: true });
  fs.mkdirSync(captureDirectory, { recursive: true });
  const child = spawn(path.join(path.dirname(binary), "collection_service"),
                      ["--port", "0", "--record", recordDirectory, "--capture", captureDirectory,
                       "--max-seconds", "900"],
                      { stdio: ["ignore", "pipe", "inherit"] });
  const service = { child, recordDirectory, captureDirectory, lines: [] };
  return new Promise((resolve, reject) => {
    let pending = "";
    const timer = setTimeout(() => reject(new Error("the collection service printed no port")), 10000);
    child.stdout.on("data", (data) => {
      pending += data;
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        service.lines.push(pending.slice(0, newline));
        pending = pending.slice(newline + 1);
      }
      if (service.lines.length && !service.port) {
        clearTimeout(timer);
        service.port = Number(service.lines[0]);
        resolve(service);
      }
    });
    child.on("exit", (code) => reject(new Error("the collection service ended with " + code)));
  });
}

// The event names of a recorded batch: the batch's bundles (field 1), their
// events (field 2) and each event's name (field 2), read from the wire bytes.
function batchEventNames(bytes) {
  const fields = (buffer, wanted) => {
    const found = [];
    let at = 0;
    const varint = () => {
      let value = 0, shift = 0, byte;
      do { byte = buffer[at++]; value += (byte & 0x7f) * 2 ** shift; shift += 7; } while (byte & 0x80);
      return value;
    };
    while (at < buffer.length) {
      const key = varint();
      const type = key & 7;
      if (type === 0) varint();
      else if (type === 1) at += 8;
      else if (type === 5) at += 4;
      else if (type === 2) {
        const length = varint();
        if (Math.floor(key / 8) === wanted) found.push(buffer.subarray(at, at + length));
        at += length;
      } else throw new Error("unexpected wire type " + type);
    }
    return found;
  };
  return fields(bytes, 1).flatMap((bundle) => fields(bundle, 2)).map((event) => fields(event, 2)[0].toString("utf8"));
}

// Waits for the service's `count`th line about a batch holding `name`;
// answers the batch's file.
async function waitForBatchWith(service, name, count = 1) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const lines = service.lines.slice(1).filter((l) => l.split(":")[2]?.split(" ").includes(name));
    if (lines.length >= count) return path.join(service.recordDirectory, lines[count - 1].split(":")[0]);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("no batch with " + name + " arrived; the service printed:\n" + service.lines.join("\n"));
}

let service = null;
function startApp() {
  const child = spawn(binary, ["--data-dir", dataDirectory, "--collection-service",
                               "http://127.0.0.1:" + service.port, "-CVNAnalyticsDebugEnabled"],
                      { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error("the app printed no address:\n" + output)), 20000);
    child.stdout.on("data", (data) => {
      output += data;
      const match = output.match(/Open Tabulo at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, address: match[1], port: Number(match[2]), token: match[3] });
      }
    });
    child.on("exit", (code) => reject(new Error("the app ended with " + code + ":\n" + output)));
  });
}

// Sends SIGTERM to a child that is still running and answers how it ended:
// its exit code, or the name of the signal that ended it.
function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode ?? child.signalCode);
    child.removeAllListeners("exit");
    child.on("exit", (code, signal) => resolve(code ?? signal));
    child.kill("SIGTERM");
  });
}
const stopApp = (app) => stopChild(app.child);

// The server's refusals, seen from outside a browser.
async function checkRefusals(app) {
  const base = "http://127.0.0.1:" + app.port;
  const status = async (url, options = {}) => (await fetch(base + url, options)).status;
  assert.equal(await status("/api/tree"), 403, "a request without the token is refused");
  assert.equal(await status("/api/tree?token=" + "0".repeat(app.token.length)), 403, "a wrong token is refused");
  // A person opening the page without the token reads what to do.
  const page = await fetch(base + "/");
  assert.equal(page.status, 403);
  assert.match(page.headers.get("content-type"), /text\/html/);
  assert.match(await page.text(), /Open the address Tabulo printed when it started/);
  const tree = await (await fetch(base + "/api/tree?token=" + app.token)).json();
  const top = tree.screens[tree.screens.length - 1].id;
  // What an action comes to: its status, and why it was refused when it was.
  const post = async (body, headers = {}) => {
    const response = await fetch(base + "/api/action", {
      method: "POST", body: typeof body === "string" ? body : JSON.stringify(body),
      headers: Object.assign({ "X-Tabulo-Token": app.token, "Content-Type": "application/json" }, headers) });
    const answer = await response.text();
    return response.status === 200 ? JSON.parse(answer).refused || "done" : response.status;
  };
  const version = tree.version;
  assert.equal(await post({ version, screen: top, node: [] }, { Origin: "http://evil.example" }), 403,
               "a foreign origin cannot change the app");
  assert.equal(await post("not json"), 400);
  assert.equal(await post({ version, screen: 1e9, node: [] }), "gone", "a screen that is not there");
  assert.equal(await post({ version, screen: top, node: ["selfDestruct"] }), "gone", "a node the screen does not show");
  assert.equal(await post({ version: version + 1, screen: top, node: [] }), "stale", "a tree the page has not seen");
  if (tree.screens.length > 1) {
    assert.equal(await post({ version, screen: tree.screens[0].id, node: ["navigationBar", "right.0"] }), "covered",
                 "a screen behind another one");
  }
  assert.equal(await status("/api/photo?token=" + app.token + "&name=..%2F..%2Fetc%2Fpasswd"), 400);
  const response = await fetch(base + "/api/tree?token=" + app.token);
  assert.equal(response.headers.get("access-control-allow-origin"), null, "no CORS headers");
}

const screenOf = (page, index) => page.getByTestId("screen-" + index);
async function topScreen(page) {
  return (await page.locator("[data-testid^=screen-]").count()) - 1;
}
async function waitScreens(page, count, timeout = 10000) {
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid^=screen-]").length === n, count,
                             { timeout });
}
// Taps the control `id` (or presses Escape) and waits until `screens` screens show.
async function tapTo(page, id, screens) {
  if (id === "Escape") await page.keyboard.press(id); else await page.getByTestId(id).click();
  await waitScreens(page, screens);
}

// axe-core's rules, run in the page (tests/e2e/package.json).
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// What the rules found on the screens audited so far: a critical or serious
// violation, or a screen without its main landmark.
const accessibilityProblems = [];
const landmarkRules = new Set(["region", "landmark-one-main"]);
// Runs axe-core's rules on what `page` shows, at a phone's and at a
// desktop's width (or at `sizes`); the window's size is put back afterwards.
async function audit(page, where, sizes = [[375, 812], [1280, 800]]) {
  const size = page.viewportSize();
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(100);  // the page's redraw at that width
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
      const violations = await page.evaluate(async () =>
        (await window.axe.run(document, { resultTypes: ["violations"] })).violations.map((v) =>
          ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) })));
      for (const v of violations) {
        const line = where + " at " + width + " px: " + v.impact + " " + v.id + " (" + v.nodes.join(", ") + ")";
        if (v.impact === "critical" || v.impact === "serious" || landmarkRules.has(v.id)) {
          accessibilityProblems.push(line);
        } else {
          log("axe:", line);
        }
      }
    }
  } finally {
    await page.setViewportSize(size);
  }
}

// An 8-bit RGB or RGBA PNG (as Chromium's screenshots are) as its pixels'
// red, green and blue.
function decodePNG(buffer) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("ascii", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(body[8] === 8 && channels && body[12] === 0, "an 8-bit RGB(A) PNG without interlacing");
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? line[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      line[i] = (line[i] + [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter]) & 0xff;
    }
    for (let x = 0; x < width; ++x) line.copy(pixels, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, pixels };
}

// The contrast ratio of two colours [r, g, b] (WCAG 2 relative luminance).
function contrastRatio(one, other) {
  const luminance = (colour) => colour.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

// How a text reads on what is drawn behind it, measured on the page's
// pixels: its box shot as it is and again with its letters transparent
// (their shadow, and whatever lies behind, still drawn). The letters are
// where the two differ; every pixel of the second shot under them or within
// two pixels of them is behind the text. Answers the least ratio of the
// text's colour to those pixels, how many there were, and what the text
// needs (3:1 for large text, 24 px or 18.66 px bold, else 4.5:1).
async function contrastOnScreen(page, text) {
  const box = await text.boundingBox();
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width), height: Math.ceil(box.height) };
  const shown = decodePNG(await page.screenshot({ clip }));
  const style = await text.evaluate((e) => {
    const computed = getComputedStyle(e);  // live: read before the colour changes
    const read = { colour: computed.color, size: parseFloat(computed.fontSize), weight: Number(computed.fontWeight) };
    e.dataset.ink = e.style.color;
    e.style.color = "transparent";
    return read;
  });
  let bare;
  try {
    bare = decodePNG(await page.screenshot({ clip }));
  } finally {
    await text.evaluate((e) => {
      e.style.color = e.dataset.ink;
      delete e.dataset.ink;
    });
  }
  const ink = (style.colour.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
  const { width, height } = shown;
  const letter = new Uint8Array(width * height);
  for (let i = 0; i < width * height; ++i) {
    for (let k = 0; k < 3; ++k) {
      if (Math.abs(shown.pixels[i * 3 + k] - bare.pixels[i * 3 + k]) > 48) letter[i] = 1;
    }
  }
  let least = Infinity, pixels = 0;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      let near = false;
      for (let dy = -2; dy <= 2 && !near; ++dy) {
        for (let dx = -2; dx <= 2 && !near; ++dx) {
          const yy = y + dy, xx = x + dx;
          near = yy >= 0 && yy < height && xx >= 0 && xx < width && letter[yy * width + xx] === 1;
        }
      }
      if (!near) continue;
      ++pixels;
      const i = (y * width + x) * 3;
      least = Math.min(least, contrastRatio(ink, [bare.pixels[i], bare.pixels[i + 1], bare.pixels[i + 2]]));
    }
  }
  const large = style.size >= 24 || (style.size >= 18.66 && style.weight >= 700);
  return { least, pixels, needed: large ? 3 : 4.5 };
}

// The colour drawn at (x, y) of the window.
async function pixelAt(page, x, y) {
  const shot = decodePNG(await page.screenshot({ clip: { x, y, width: 1, height: 1 } }));
  return [...shot.pixels.subarray(0, 3)];
}

// What the introduction's pages were found to show (contrast, the gradient's ends).
const introductionProblems = [];

async function passIntroduction(page) {
  // The introduction shows on the first launch: continue through its pages,
  // each showing its picture over the gradient. On each, at a phone's and a
  // desktop's width, every text reads on the pixels behind it (4.5:1, 3:1
  // for large text) and the gradient shows its two colours at its two ends.
  let pages = 0;
  const size = page.viewportSize();
  for (let i = 0; i < 10 && (await topScreen(page)) > 0; ++i) {
    const top = screenOf(page, await topScreen(page));
    if ((await top.getAttribute("data-class")) !== "CustomHost") break;
    ++pages;
    await page.waitForFunction((n) => {
      const pictures = [...document.querySelectorAll("img.picture")];
      return pictures.length === n && pictures.every((p) => p.complete && p.naturalWidth > 0 && p.offsetWidth > 0);
    }, pages);
    await audit(page, "introduction page " + pages);
    const shown = top.getByTestId("page" + pages);
    for (const [width, height] of [[375, 812], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      // Laid out at the new size: the title fits its line, the gradient runs corner to corner.
      await page.waitForFunction(([w, n]) => {
        const layer = document.querySelector("[data-testid=page" + n + "]");
        const angle = Number(((layer && layer.style.background.match(/([\d.]+)deg/)) || [])[1]);
        return innerWidth === w && Math.abs(angle - Math.atan2(layer.offsetWidth, -layer.offsetHeight) * 180 / Math.PI) < 0.1 &&
               [...layer.querySelectorAll("[data-testid=title]")].every((t) => t.scrollWidth <= t.clientWidth);
      }, [width, pages]);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.screenshot({ path: path.join(outputDirectory, "intro-" + pages + "-" + width + ".png") });
      const where = "introduction page " + pages + " at " + width + " px";
      const figures = [];
      for (const id of ["title", "description", "button"]) {
        const { least, pixels, needed } = await contrastOnScreen(page, shown.getByTestId(id).first());
        figures.push(id + " " + least.toFixed(2) + ":1");
        if (pixels < 100) introductionProblems.push(where + ": the " + id + "'s letters were not found");
        else if (!(least >= needed)) introductionProblems.push(where + ": the " + id + " reads at " + least.toFixed(2) + ":1 < " + needed);
      }
      log(where + ":", figures.join(", "));
      // The gradient's two colours at its two ends (the picture is clear there).
      const area = await top.boundingBox();
      const ends = [await pixelAt(page, Math.floor(area.x) + 1, Math.floor(area.y) + 1),
                    await pixelAt(page, Math.ceil(area.x + area.width) - 2, Math.ceil(area.y + area.height) - 2)];
      [[24, 164, 251], [74, 91, 240]].forEach((colour, end) => {
        if (ends[end].some((v, k) => Math.abs(v - colour[k]) > 10)) {
          introductionProblems.push(where + ": the gradient's " + (end ? "end" : "start") + " is " + ends[end].join(",") +
                                    ", not " + colour.join(","));
        }
      });
    }
    await page.setViewportSize(size);
    await top.getByRole("button").last().click();
    await page.waitForTimeout(150);
  }
  assert.equal(pages, 3, "the introduction has three pages");
  assert.deepEqual(introductionProblems, [], "the introduction:\n" + introductionProblems.join("\n"));
}

// The review prompts answered (each answer is a usage event of the app).
let reviewAnswers = 0;
async function answerReviewPromptIfShown(page) {
  const negative = page.getByTestId("negative");
  if (await negative.count()) {
    if (!reviewAnswers) await audit(page, "review prompt");
    await negative.click();
    // The answer's usage event reaches the service before the test goes on
    // (the app may be stopped next).
    await waitForBatchWith(service, "negative_review", ++reviewAnswers);
  }
}

// The events of every recorded batch ("name @timestamp {param: value, ...}"
// lines) from the traffic report, which also fails on a privacy leak in the
// captured requests.
function trafficReport(service) {
  const report = spawnSync(trafficReportBinary, [service.recordDirectory, service.captureDirectory], { encoding: "utf8" });
  assert.equal(report.status, 0, "the traffic report found a fault:\n" + report.stdout + report.stderr);
  return report.stdout.split("\n").filter((line) => line);
}

// The list's rows and the documents they show, in order.
const row = (page, title) => page.locator(".k-fileCell", { has: page.getByText(title, { exact: true }) });
// Deletes the row of `title` in two steps: its Delete, then the revealed one.
async function deleteRow(page, title) {
  await row(page, title).getByTestId(/^delete\./).click();
  await row(page, title).getByTestId(/^confirmDelete\./).click();
}
const listTitles = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".k-fileCell [data-testid=title]")].map((t) => t.textContent));
async function createDocument(page, title) {
  await screenOf(page, 0).getByTestId("right.0").click();
  await page.getByRole("alertdialog").locator("input").fill(title);
  await page.getByRole("alertdialog").getByTestId("ok").click();
  await row(page, title).waitFor();
}

// Presses Tab until `predicate` holds in the page, the focus staying inside
// `within` (a selector) all the while when given.
async function tabUntil(page, predicate, within = null, most = 40) {
  for (let i = 0; i < most; ++i) {
    await page.keyboard.press("Tab");
    if (within) {
      assert.ok(await page.evaluate((w) => !!document.activeElement?.closest(w), within), "Tab left " + within);
    }
    if (await page.evaluate(predicate)) return;
  }
  assert.fail("Tab did not reach the control in " + most + " presses");
}
const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
const tints = (page) => page.evaluate(() => ["alignLeftImageView", "alignCenterImageView", "alignRightImageView"]
  .map((id) => getComputedStyle(document.querySelector("[data-testid=" + id + "]")).color));

let app = null;
let failurePage = null;
// Back to the list from the editor, closing without saving when asked (the
// question arrives with the answer to the tap).
async function leaveEditor(page) {
  await screenOf(page, 0).getByTestId("navigation.back").or(screenOf(page, 0).getByTestId("left.0")).click();
  await page.locator("[role=alertdialog], [data-testid=import]").first().waitFor();
  if (await page.getByRole("alertdialog").count()) {
    await page.getByRole("alertdialog").getByRole("button").last().click();
  }
  await page.getByTestId("import").waitFor();
}

// ---- What a person types is kept, a moment offline is not the end, and the
// page holds up on a phone. Each scenario is tried on its own; every one that
// fails is reported before the test fails. ----

// The contrast ratio of two CSS colours (WCAG 2 relative luminance).
function contrastScript() {
  const parse = (text) => (text.match(/[\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  // The colour behind an element: the first opaque background up the tree,
  // blended over white; none (a picture or gradient behind it) when unknown.
  const backdrop = (e) => {
    const layers = [];
    for (let at = e; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.backgroundImage !== "none") return null;
      const [r, g, b, a = 1] = parse(style.backgroundColor);
      if (a > 0) layers.push([r, g, b, a]);
      if (a >= 1) break;
    }
    let colour = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) colour = [r, g, b].map((v, i) => v * a + colour[i] * (1 - a));
    return colour;
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const e = text.parentElement;
    // Decoration (aria-hidden) and the document's own colours are not judged.
    if (!text.textContent.trim() || !e || e.closest("[hidden], .gcell, [aria-hidden=true]") ||
        !e.getClientRects().length) {
      continue;
    }
    const style = getComputedStyle(e);
    if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
    const behind = backdrop(e);
    if (!behind) continue;
    const [r, g, b, a = 1] = parse(style.color);
    const ink = [r, g, b].map((v, i) => v * a + behind[i] * (1 - a));
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    // An icon that is a control is a graphic: 3:1 (WCAG 1.4.11), as large text.
    const icon = e.classList.contains("k-image");
    const needed = e.closest("button:disabled, [aria-disabled=true]") ? 0 : large || icon ? 3 : 4.5;
    const value = ratio(ink, behind);
    if (value < needed) found.push(text.textContent.trim().slice(0, 30) + ": " + value.toFixed(2) + " < " + needed);
  }
  return found;
}

// Every control has an accessible name (its text, label or aria-label) and
// a role; on a phone's width each is at least 44 px each way.
function namesScript(phone) {
  const found = [];
  const controls = document.querySelectorAll(
    "#app button, #app input, #app textarea, #app [role=button], #app a[href], #app [tabindex='0']");
  for (const e of controls) {
    if (!e.getClientRects().length || e.closest("[hidden]")) continue;
    const labelled = e.getAttribute("aria-labelledby");
    const name = (e.getAttribute("aria-label") || (labelled && document.getElementById(labelled)?.textContent) ||
                  (e.tagName === "INPUT" || e.tagName === "TEXTAREA" ? e.labels?.[0]?.textContent : e.textContent) ||
                  e.title || "").trim();
    const what = e.tagName + "[" + (e.getAttribute("data-testid") || e.className) + "]";
    if (!name && !e.classList.contains("gcell")) found.push(what + " has no name");
    const role = e.getAttribute("role") || { BUTTON: "button", A: "link", INPUT: "input", TEXTAREA: "textbox" }[e.tagName];
    if (!role) found.push(what + " has no role");
    if (phone && !e.classList.contains("gcell")) {
      const target = e.getBoundingClientRect();
      if (target.width < 44 - 0.5 || target.height < 44 - 0.5) {
        found.push(what + " is " + Math.round(target.width) + "x" + Math.round(target.height));
      }
    }
  }
  return found;
}

// How a title reads, in a list row or a navigation bar (`holder`): how
// many of its first characters are drawn whole, inside the title's box (less
// its ellipsis, at the end the title is read to, when cut), the holder and
// the window, a blank counting as drawn (`shown`); whether any character
// after those is drawn in the title's box (`beyond`: a cut elsewhere than
// where the title is read to end); and its direction.
function titleAsRead(holder) {
  const title = holder.querySelector("[data-testid=title], .k-navigationBar .title");
  const style = getComputedStyle(title);
  const rtl = style.direction === "rtl";
  // The title's characters, in the order they are read, with their text nodes.
  const characters = [];
  const walker = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; ++i) characters.push([node, i]);
  }
  const range = document.createRange();
  const rectOf = ([node, i]) => {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const r = range.getBoundingClientRect();
    return r.width > 0 ? r : null;  // a letter drawn at no size is not drawn
  };
  const box = title.getBoundingClientRect();
  const within = (r, b) => !!r && r.left >= b.left - 0.5 && r.right <= b.right + 0.5 &&
                           r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
  const drawn = characters.map((c) => rectOf(c));
  const blank = (k) => /\s/.test(characters[k][0].data[characters[k][1]]);
  const clip = { left: box.left, top: box.top, right: Math.min(box.right, innerWidth), bottom: box.bottom };
  if (title.scrollWidth > title.clientWidth || drawn.some((r, k) => !blank(k) && !within(r, box))) {
    // Cut with an ellipsis, at the end the title is read to: what lies under it does not show.
    const measure = document.createElement("canvas").getContext("2d");
    measure.font = style.font;
    const ellipsis = measure.measureText("\u2026").width;
    if (rtl) clip.left += ellipsis; else clip.right -= ellipsis;
  }
  const holderBox = holder.getBoundingClientRect();
  let shown = 0;
  for (; shown < characters.length; ++shown) {
    if (!blank(shown) && !(within(drawn[shown], clip) && within(drawn[shown], holderBox))) break;
  }
  const beyond = drawn.some((r, k) => k > shown && !blank(k) && within(r, box));
  return { shown, beyond, direction: style.direction };
}

// A list row's date: the lines it takes, and whether it is cut.
function dateLayout(cell) {
  const date = cell.querySelector("[data-testid=date]");
  const range = document.createRange();
  range.selectNodeContents(date);
  const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  return { text: date.textContent, lines, cut: date.scrollWidth > date.clientWidth };
}

// The rows of the editor's grid as a screen reader meets them in Chromium's
// accessibility tree: each row's cells, [role, name], in order.
async function accessibilityRows(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    // A node left out of the tree stands for its children.
    const children = (n) => (n.childIds || []).flatMap((id) => {
      const child = byId.get(id);
      return !child ? [] : child.ignored ? children(child) : [child];
    });
    const rows = [];
    const collect = (n) => {
      for (const child of children(n)) {
        if (child.role?.value === "row") rows.push(children(child).map((c) => [c.role?.value, c.name?.value || ""]));
        else collect(child);
      }
    };
    const grid = nodes.find((n) => !n.ignored && n.role?.value === "grid");
    assert.ok(grid, "the accessibility tree holds the grid");
    collect(grid);
    return rows;
  } finally {
    await cdp.detach();
  }
}

// The sliders in Chromium's accessibility tree: their names and values as read.
async function accessibilitySliders(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    return nodes.filter((n) => !n.ignored && n.role?.value === "slider").map((n) => ({
      name: n.name?.value || "",
      valuetext: (n.properties || []).find((p) => p.name === "valuetext")?.value.value ?? null,
      value: n.value?.value ?? null }));
  } finally {
    await cdp.detach();
  }
}

async function trustScenarios(page, context) {
  const failures = [];
  // TABULO_E2E_SCENARIOS (a regular expression) runs only the scenarios it
  // matches, and nothing else of the test (to try one against a change).
  // (run_e2e.sh refuses a pattern that matches none; a run that ran none fails.)
  const only = process.env.TABULO_E2E_SCENARIOS ? new RegExp(process.env.TABULO_E2E_SCENARIOS) : null;
  let ran = 0;
  const scenario = async (name, body) => {
    if (only && !only.test(name)) return;
    ++ran;
    log("scenario:", name);
    try {
      await body();
    } catch (error) {
      failures.push(name + ": " + error.message.split("\n")[0]);
      log("scenario FAILED:", name, "-", error.message.split("\n").slice(0, 40).join("\n"));
      await context.setOffline(false).catch(() => {});
      // Back to the list, whatever the scenario left open.
      await page.goto(app.address).catch(() => {});
      for (let i = 0; i < 8; ++i) {
        await page.waitForTimeout(500);
        const shown = async (id) => (await page.getByTestId(id).count()) > 0;
        if (await page.getByRole("alertdialog").count()) {
          await page.getByRole("alertdialog").getByRole("button").last().click().catch(() => {});
        } else if (await shown("filePicker.cancel")) {
          await page.getByTestId("filePicker.cancel").click().catch(() => {});
        } else if (await shown("cancelTapped")) {
          await page.getByTestId("cancelTapped").click().catch(() => {});
        } else if (await shown("navigation.back")) {
          await page.getByTestId("navigation.back").click().catch(() => {});
        } else if (await shown("grid")) {
          await screenOf(page, 0).getByTestId("left.0").click().catch(() => {});
        } else {
          break;
        }
      }
    }
  };
  // Imports `text` as the file `name`, handed to the browser by its path.
  const importFile = async (name, text) => {
    const file = path.join(outputDirectory, name);
    fs.writeFileSync(file, text);
    await page.getByTestId("import").click();
    await page.getByTestId("fileInput").setInputFiles(file);
    await page.getByTestId("fileInput").waitFor({ state: "detached", timeout: 30000 });
    fs.rmSync(file);
  };
  const openDocument = async (title) => {
    await row(page, title).click();
    await page.getByTestId("grid").waitFor();
    await answerReviewPromptIfShown(page);
    await waitScreens(page, 1);
  };
  const menuEntry = async (entry) => {
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.getByTestId("menu:" + entry).click();
  };
  const removeDocument = async (title) => {
    await deleteRow(page, title);
    await row(page, title).waitFor({ state: "detached", timeout: 30000 });
  };

  await scenario("on a phone every title reads apart, its date on one line, Delete in two steps", async () => {
    const problems = [];
    const titles = ["Budget 2025 household", "Budget 2026 household", "Photo doc",
                    "Quarterly figures of the northern region"];
    try {
      // The empty list's hint shows whole, shrunk no further than half its size.
      if (await page.getByText("No Tabulo").count()) {
        await page.setViewportSize({ width: 320, height: 640 });
        await page.waitForFunction(() => innerWidth === 320);
        const hint = await page.getByTestId("emptyHint").evaluate((e) =>
          ({ cut: e.scrollWidth > e.clientWidth, size: parseFloat(getComputedStyle(e).fontSize), text: e.textContent }));
        if (hint.cut || hint.size < 8) problems.push("at 320 px the hint is cut: " + JSON.stringify(hint));
        await page.screenshot({ path: path.join(outputDirectory, "empty-320.png") });
      }
      await page.setViewportSize({ width: 1000, height: 700 });
      for (const title of titles) await createDocument(page, title);
      for (const [width, height] of [[320, 640], [375, 812]]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => innerWidth === w, width);
        const read = [];
        for (const title of titles) {
          const { shown } = await row(page, title).evaluate(titleAsRead);
          const date = await row(page, title).evaluate(dateLayout);
          read.push(title.slice(0, shown));
          if (shown < Math.min(20, title.length)) {
            problems.push(title + " at " + width + " px: " + shown + " characters of the title show");
          }
          if (date.lines !== 1 || date.cut) problems.push(title + " at " + width + " px: the date " + JSON.stringify(date));
        }
        log("at " + width + " px the rows read:", read.map((t) => JSON.stringify(t)).join(", "));
        for (const p of await page.evaluate(namesScript, true)) problems.push(width + " px list: " + p);
        await page.screenshot({ path: path.join(outputDirectory, "list-" + width + ".png") });
      }
      // From the keyboard at 320 px: Tab from the row to its Delete, Enter
      // reveals the row's own Delete (the focus on Cancel beside it), which
      // Enter takes; the focus goes on to the row that takes its place.
      await page.setViewportSize({ width: 320, height: 640 });
      await page.waitForFunction(() => innerWidth === 320);
      await row(page, "Photo doc").locator(".open").focus();
      await page.keyboard.press("Tab");
      assert.match(await focusedTestId(page), /^delete\./, "Tab goes from the row to its Delete");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => /^keep\./.test(document.activeElement?.getAttribute("data-testid")));
      await page.keyboard.press("Shift+Tab");
      assert.match(await focusedTestId(page), /^confirmDelete\./, "the revealed Delete beside Cancel");
      await page.keyboard.press("Enter");
      await row(page, "Photo doc").waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label")?.startsWith("Open Quarterly"));
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
    for (const title of titles) if (await row(page, title).count()) await removeDocument(title);
    assert.deepEqual(problems, [], problems.join("\n"));
  });

  await scenario("a title written from the right reads from its first word, cut where it is read to end", async () => {
    const problems = [];
    // Hebrew and Arabic with a number, a Hebrew title with a number and Latin
    // words, and a left-to-right title with a Hebrew word: each is read in its
    // own direction, and cut, if at all, at the end it is read to.
    const titles = [["תקציב משפחתי לשנת 2026 סופי", "rtl"], ["ميزانية الأسرة لعام 2026 النهائية", "rtl"],
                    ["2026 תקציב Q3 final draft של המשפחה", "rtl"], ["Budget תקציב 2026 household final", "ltr"]];
    for (const [title] of titles) await createDocument(page, title);
    try {
      for (const [width, height] of [[320, 640], [375, 812], [1280, 800]]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => innerWidth === w, width);
        const read = [];
        for (const [title, direction] of titles) {
          const where = title + " at " + width + " px";
          const seen = await row(page, title).evaluate(titleAsRead);
          const date = await row(page, title).evaluate(dateLayout);
          read.push(title.slice(0, seen.shown));
          const firstWord = title.split(" ")[0].length;
          if (seen.direction !== direction) problems.push(where + ": read " + seen.direction);
          if (seen.shown < Math.max(firstWord, Math.min(20, title.length))) {
            problems.push(where + ": " + seen.shown + " characters of its beginning show");
          }
          if (width === 1280 && seen.shown !== title.length) problems.push(where + ": cut at " + seen.shown);
          if (seen.beyond) problems.push(where + ": a part after its " + seen.shown + " first characters shows");
          if (date.lines !== 1 || date.cut) problems.push(where + ": the date " + JSON.stringify(date));
        }
        log("at " + width + " px the rows read:", read.map((t) => JSON.stringify(t)).join(", "));
        await page.screenshot({ path: path.join(outputDirectory, "list-rtl-" + width + ".png") });
      }
      const found = accessibilityProblems.length;
      await audit(page, "list with titles written from the right", [[320, 640], [375, 812], [1280, 800]]);
      problems.push(...accessibilityProblems.slice(found));
      // At 320 px: a revealed Delete shows the whole title; the editor's bar
      // reads it from its first word, and names its heading by all of it.
      await page.setViewportSize({ width: 320, height: 640 });
      await page.waitForFunction(() => innerWidth === 320);
      const [hebrew] = titles[0];
      await row(page, hebrew).getByTestId(/^delete\./).click();
      const revealed = await row(page, hebrew).evaluate(titleAsRead);
      if (revealed.shown !== hebrew.length) problems.push("revealed Delete: " + revealed.shown + " characters show");
      await row(page, hebrew).getByTestId(/^keep\./).click();
      await openDocument(hebrew);
      const bar = screenOf(page, 0).locator(".k-navigationBar");
      const heading = await bar.evaluate(titleAsRead);
      if (heading.direction !== "rtl" || heading.shown < hebrew.split(" ")[0].length || heading.beyond) {
        problems.push("the editor's bar at 320 px: " + JSON.stringify(heading));
      }
      if (!(await page.getByRole("heading", { level: 1, name: hebrew, exact: true }).count())) {
        problems.push("the editor's heading is not named by the whole title");
      }
      await page.screenshot({ path: path.join(outputDirectory, "editor-rtl-320.png") });
      await leaveEditor(page);
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
    for (const [title] of titles) await removeDocument(title);
    assert.deepEqual(problems, [], problems.join("\n"));
  });

  await scenario("every screen meets axe-core's rules at a phone's and a desktop's width", async () => {
    if (await page.getByText("No Tabulo").count()) await audit(page, "empty list");
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.getByRole("alertdialog").waitFor();
    await audit(page, "new file alert");
    await page.getByRole("alertdialog").locator("input").fill("Audited");
    await page.getByRole("alertdialog").getByTestId("ok").click();
    await row(page, "Audited").waitFor();
    await audit(page, "list");
    await row(page, "Audited").getByTestId(/^delete\./).click();
    await audit(page, "list with a Delete revealed");
    await row(page, "Audited").getByTestId(/^keep\./).click();
    await page.getByTestId("import").click();
    await page.getByTestId("filePicker").waitFor();
    await audit(page, "document picker");
    await page.getByTestId("fileInput").setInputFiles({ name: "Empty.csv", mimeType: "text/csv", buffer: Buffer.alloc(0) });
    await page.getByRole("alertdialog").waitFor();
    await audit(page, "import refused");
    await page.getByRole("alertdialog").getByRole("button").first().click();

    await screenOf(page, 0).getByTestId("left.0").click();
    await screenOf(page, 0).getByTestId("navigation.back").waitFor();
    await audit(page, "settings");
    const away = (url) => url.hostname !== "127.0.0.1";
    const cut = (route) => route.abort();
    await context.route(away, cut);
    try {
      const [privacy] = await Promise.all([context.waitForEvent("page", { timeout: 10000 }),
                                           page.getByTestId("seeMore").click()]);
      await privacy.waitForLoadState();
      await audit(privacy, "privacy page");
      await privacy.close();
    } finally {
      await context.unroute(away, cut);
    }
    await screenOf(page, 0).getByTestId("navigation.back").click();

    // Taps `id` and audits what shows as `where`, if given.
    const step = async (id, screens, where) => {
      await tapTo(page, id, screens);
      if (where) await audit(page, where);
    };
    await openDocument("Audited");
    await audit(page, "editor");
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.getByTestId("menu").waitFor();
    await audit(page, "editor's menu");
    await step("menu:Add Rows", 2, "add rows popup");
    await step("Escape", 1);
    await screenOf(page, 0).getByTestId("right.1").click();
    await page.getByTestId("closeSelectionTapped").waitFor();
    await audit(page, "selection");
    await page.getByTestId("closeSelectionTapped").click();
    await step("cell-1-1", 2, "cell popup");
    await step("cellColorIndicatorView", 3, "colour picker");
    await step("colorPicker.finish", 2);
    await step("addPhotoTapped", 3, "photo picker");
    await step("Escape", 2);
    await step("cancelTapped", 1);
    await step("cell-0-1", 2, "header popup");
    await step("Escape", 1);
    await menuEntry("Save");
    await page.getByRole("alertdialog").waitFor();
    await audit(page, "saved alert");
    await page.getByRole("alertdialog").getByRole("button").first().click();
    await menuEntry("Export as .PDF");
    await page.getByTestId("shareSheet").waitFor();
    await audit(page, "share sheet");
    await page.keyboard.press("Escape");
    await waitScreens(page, 1);
    await screenOf(page, 0).getByTestId("navigation.back").or(screenOf(page, 0).getByTestId("left.0")).click();
    await page.locator("[role=alertdialog], [data-testid=import]").first().waitFor();
    if (await page.getByRole("alertdialog").count()) {
      await audit(page, "close alert");
      await page.getByRole("alertdialog").getByRole("button").last().click();
    }
    await page.getByTestId("import").waitFor();
    await removeDocument("Audited");
    assert.deepEqual(accessibilityProblems, [], "axe-core found:\n" + accessibilityProblems.join("\n"));
  });

  await scenario("a revealed Delete shows which document it deletes, and Cancel gives the focus back", async () => {
    const titles = ["Second document with a rather long title", "Second document with another ending",
                    "Throwaway", "Supercalifragilisticexpialidocious_spreadsheet"];
    for (const title of titles) await createDocument(page, title);
    const problems = [];
    try {
      for (const [width, height] of [[320, 640], [375, 812], [1280, 800]]) {
        await page.setViewportSize({ width, height });
        for (const title of titles) {
          const where = title + " at " + width + " px";
          const before = await row(page, title).getByTestId(/^delete\./).boundingBox();
          await row(page, title).getByTestId(/^delete\./).click();
          const cancel = row(page, title).getByTestId(/^keep\./);
          // Where the click was, the second one of a double-click lands on Cancel.
          const after = await cancel.boundingBox();
          const centre = (b) => [b.x + b.width / 2, b.y + b.height / 2];
          const [[x, y], [cx, cy]] = [centre(before), centre(after)];
          if (Math.abs(x - cx) > 1 || Math.abs(y - cy) > 1 || !(await cancel.evaluate((c, [px, py]) =>
            document.elementFromPoint(px, py) === c, [x, y]))) {
            problems.push(where + ": Cancel is not where Delete was");
          }
          const { shown } = await row(page, title).evaluate(titleAsRead);
          if (shown < Math.min(20, title.length)) problems.push(where + ": " + shown + " characters of the title show");
          if (title === titles[0] && width === 320) {
            await page.screenshot({ path: path.join(outputDirectory, "revealed-delete-320.png") });
          }
          // Cancel, by click or from the keyboard, gives the focus to the row's open control.
          if (width === 375) await cancel.click(); else await cancel.press("Enter");
          await row(page, title).getByTestId(/^keep\./).waitFor({ state: "detached" });
          const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") || "");
          if (!focused.startsWith("Open " + title + " ")) problems.push(where + ": after Cancel the focus is on " + focused);
        }
      }
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
    for (const title of titles) await removeDocument(title);
    assert.deepEqual(problems, [], problems.join("\n"));
  });

  await scenario("a screen reader's grid, its names, and the focus after every screen change", async () => {
    await createDocument(page, "Reader");
    await createDocument(page, "Reader two");
    // What has the focus, in words, for the table of transitions.
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return "<body>";
      const role = e.getAttribute("role") || e.tagName.toLowerCase();
      const name = e.getAttribute("aria-label") || e.getAttribute("alt") || e.textContent.trim().slice(0, 40);
      return role + (name ? " \"" + name + "\"" : "") + (e.dataset.cell ? " [" + e.dataset.cell + "]" : "");
    });
    const transitions = [];
    const problems = [];
    // Does `act`, then waits for the focus to be where `expected` (run in
    // the page) says; records where it is.
    const transition = async (what, act, expected, argument) => {
      await act();
      const ok = await page.waitForFunction(expected, argument, { timeout: 5000 }).then(() => true, () => false);
      const now = await focused();
      transitions.push([what, now]);
      if (!ok) problems.push(what + ": the focus is on " + now);
    };
    const isHeading = (text) => document.activeElement?.getAttribute("role") === "heading" &&
                                document.activeElement.textContent === text;
    const isCell = (cell) => document.activeElement?.classList.contains("gcell") &&
                             (cell === null || document.activeElement.dataset.cell === cell);
    const inPopup = () => !!document.activeElement?.closest("[data-testid=screen-1]");
    const opens = (title) => document.activeElement?.getAttribute("aria-label")?.startsWith("Open " + title + " ");

    await transition("open a document (Enter on its row)", async () => {
      await row(page, "Reader").locator(".open").focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("grid").waitFor();
    }, isHeading, "Reader");
    await answerReviewPromptIfShown(page);
    // A photo in B1, for its name.
    await page.getByTestId("cell-1-2").click();
    await waitScreens(page, 2);
    await page.getByTestId("addPhotoTapped").click();
    await waitScreens(page, 3);
    await page.getByTestId("fileInput").setInputFiles({ name: "sunset.png", mimeType: "image/png", buffer: photoPNG(96, 72) });
    await waitScreens(page, 2);
    await transition("apply the cell popup", () => tapTo(page, "applyTapped", 1), isCell, "1,2");
    await page.locator("[data-testid=cell-1-2] img").waitFor();
    await transition("Select", () => screenOf(page, 0).getByTestId("right.1").click(), isCell, null);
    for (const cell of ["cell-3-1", "cell-3-2", "cell-4-1", "cell-4-2"]) await page.getByTestId(cell).click();
    await transition("Merge (Enter on it)", async () => {
      await page.getByTestId("mergeCellsTapped").focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("closeSelectionTapped").waitFor({ state: "detached" });
    }, isCell, "3,1");
    await transition("open the merged block's popup (Enter)", async () => {
      await page.keyboard.press("Enter");
      await waitScreens(page, 2);
    }, inPopup);
    await transition("Cancel", () => tapTo(page, "cancelTapped", 1), isCell, "3,1");

    // The grid as a screen reader reads it: the header row's cells are the
    // columns' headers; each row holds its header and its cells; the photo
    // cell is named; the merged block spans two rows and two columns.
    const rows = await accessibilityRows(page);
    log("the grid's rows as read:", JSON.stringify(rows.slice(0, 5)));
    assert.deepEqual(rows[0].slice(1), ["A", "B", "C", "D"].map((letter) => ["columnheader", letter]), "the header row");
    for (const [index, cells] of rows.slice(1).entries()) {
      assert.deepEqual(cells[0], ["rowheader", String(index + 1)], "row " + (index + 1) + " starts with its header");
      assert.ok(cells.length > 1 && cells.slice(1).every(([role]) => role === "gridcell"),
                "row " + (index + 1) + " holds its cells: " + JSON.stringify(cells));
    }
    assert.deepEqual(rows[1][2], ["gridcell", "Photo, B1"], "the photo cell is named");
    assert.equal(rows[3].length, 1 + 3, "row 3: its header, the merged block and two cells");
    assert.equal(rows[4].length, 1 + 2, "row 4: its header and the two cells beside the block");
    assert.deepEqual(await page.getByTestId("cell-3-1").evaluate((c) => [c.getAttribute("aria-rowspan"), c.getAttribute("aria-colspan")]),
                     ["2", "2"], "the merged block spans two rows and two columns");

    await transition("open a header's popup", () => tapTo(page, "cell-0-2", 2), inPopup);
    const sliders = await accessibilitySliders(page);
    log("the header popup's slider as read:", JSON.stringify(sliders));
    assert.deepEqual(sliders, [{ name: "Column width", valuetext: "100", value: 100 }], "the slider says what it sets");
    await transition("Escape from the header's popup", () => tapTo(page, "Escape", 1), isCell, "0,2");
    await transition("Save (the menu), then OK", async () => {
      await menuEntry("Save");
      await page.getByRole("alertdialog").getByRole("button").click();
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
    }, () => document.activeElement?.getAttribute("data-testid") === "right.0");
    await transition("back, then Close in the alert", async () => {
      await screenOf(page, 0).getByTestId("left.0").click();
      await page.getByRole("alertdialog").getByRole("button").last().click();
      await page.getByTestId("import").waitFor();
    }, opens, "Reader");
    await transition("into Settings", async () => {
      await screenOf(page, 0).getByTestId("left.0").click();
      await screenOf(page, 0).getByTestId("navigation.back").waitFor();
    }, isHeading, "Settings");
    await transition("out of Settings", async () => {
      await screenOf(page, 0).getByTestId("navigation.back").click();
      await page.getByTestId("import").waitFor();
    }, () => document.activeElement?.getAttribute("data-testid") === "left.0");
    await transition("Delete (revealed)", () => row(page, "Reader").getByTestId(/^delete\./).click(),
                     () => /^keep\./.test(document.activeElement?.getAttribute("data-testid")));
    await transition("Delete (confirmed)", async () => {
      await row(page, "Reader").getByTestId(/^confirmDelete\./).click();
      await row(page, "Reader").waitFor({ state: "detached" });
    }, opens, "Reader two");
    await transition("open the other document (a click)", async () => {
      await row(page, "Reader two").click();
      await page.getByTestId("grid").waitFor();
    }, isHeading, "Reader two");
    await answerReviewPromptIfShown(page);
    await leaveEditor(page);
    await removeDocument("Reader two");
    log("the focus after each screen change:\n" + transitions.map(([what, where]) => "  " + what + " -> " + where).join("\n"));
    assert.deepEqual(problems, [], problems.join("\n"));
  });

  await scenario("every part of a merged block answers a click and a tap, however the sheet is scrolled", async () => {
    let rows = "";
    for (let r = 1; r <= 60; ++r) rows += r + ",b" + r + ",c" + r + ",d" + r + "\n";
    await importFile("Block.csv", rows);
    await openDocument("Block");
    // B3:C5 merged: three rows, two columns.
    await screenOf(page, 0).getByTestId("right.1").click();
    await page.getByTestId("closeSelectionTapped").waitFor();
    for (const r of [3, 4, 5]) for (const c of [2, 3]) await page.getByTestId("cell-" + r + "-" + c).click();
    await page.getByTestId("mergeCellsTapped").click();
    await page.getByTestId("closeSelectionTapped").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-3-2]")?.getAttribute("aria-rowspan") === "3");

    const problems = [];
    const tried = [];
    // The points to try, in the window: the middle of each row's part of the
    // block that shows (below the header row, inside the grid), and the
    // middle of all of the block that shows.
    const points = () => page.evaluate(() => {
      const grid = document.querySelector("[data-testid=grid]").getBoundingClientRect();
      const header = document.querySelector(".grid-row.frozen").getBoundingClientRect();
      const block = document.querySelector("[data-testid=cell-3-2]").getBoundingClientRect();
      const top = Math.max(grid.top, header.bottom), bottom = grid.bottom;
      const x = (Math.max(block.left, grid.left) + Math.min(block.right, grid.right)) / 2;
      const found = [];
      for (const r of [3, 4, 5]) {
        const line = document.querySelector('.grid-row[aria-rowindex="' + (r + 1) + '"]').getBoundingClientRect();
        const from = Math.max(line.top, top), to = Math.min(line.bottom, bottom);
        if (to - from >= 4) found.push(["row " + r + "'s part", x, (from + to) / 2]);
      }
      const from = Math.max(block.top, top), to = Math.min(block.bottom, bottom);
      if (to - from >= 4) found.push(["its centre", x, (from + to) / 2]);
      return found;
    });
    // Every drawn body cell answers at the middle of each of its rows' parts
    // that show: no element lies over it there.
    const covered = () => page.evaluate(() => {
      const grid = document.querySelector("[data-testid=grid]").getBoundingClientRect();
      const header = document.querySelector(".grid-row.frozen").getBoundingClientRect();
      const lead = document.querySelector(".gcell.lead");
      const left = Math.max(grid.left, lead ? lead.getBoundingClientRect().right : grid.left);
      const found = [];
      let checked = 0;
      for (const cell of document.querySelectorAll(".gcell:not(.header)")) {
        const box = cell.getBoundingClientRect();
        const x0 = Math.max(box.left, left), x1 = Math.min(box.right, grid.right);
        if (x1 - x0 < 4) continue;
        for (const line of document.querySelectorAll(".grid-row:not(.frozen)")) {
          const band = line.getBoundingClientRect();
          const y0 = Math.max(box.top, band.top, header.bottom), y1 = Math.min(box.bottom, band.bottom, grid.bottom);
          if (y1 - y0 < 4) continue;
          ++checked;
          const hit = document.elementFromPoint((x0 + x1) / 2, (y0 + y1) / 2)?.closest(".gcell");
          if (hit !== cell) found.push(cell.dataset.testid + " in row " + (line.getAttribute("aria-rowindex") - 1) +
                                       " lies under " + (hit ? hit.dataset.testid : "no cell"));
        }
      }
      return { checked, found };
    });
    const touch = await context.newCDPSession(page);
    // Clicks (or taps) at x, y: the cell popup opens, from the block.
    const tryAt = async (how, where, what, x, y) => {
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest(".gcell")?.dataset.testid ||
                                                  null, [x, y]);
      await page.evaluate(() => {
        window.__pointer = null;
        document.addEventListener("click", (e) => { window.__pointer = e.pointerType; }, { once: true, capture: true });
      });
      if (how === "click") {
        await page.mouse.click(x, y);
      } else {
        await touch.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
        await touch.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
      }
      const opened = await page.waitForFunction(() => document.querySelectorAll("[data-testid^=screen-]").length === 2,
                                                null, { timeout: 3000 }).then(() => true, () => false);
      const pointer = await page.evaluate(() => window.__pointer);
      const line = how + " on " + what + " " + where + " (" + Math.round(x) + ", " + Math.round(y) + "): " +
                   (opened ? "opened" : "nothing") + ", on " + hit + ", a " + pointer + " click";
      tried.push(line);
      if (!opened || hit !== "cell-3-2" || pointer !== (how === "click" ? "mouse" : "touch")) problems.push(line);
      if (opened) await tapTo(page, "cancelTapped", 1);
    };
    const grid = page.getByTestId("grid");
    for (const [how, width, height] of [["click", 1280, 800], ["tap", 375, 812]]) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction((w) => innerWidth === w, width);
      if (how === "tap") await touch.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
      // As it opens, with the top row half under the header row, and with it wholly under it.
      for (const [where, under] of [["at the top", null], ["its top row half under the header", 0.5],
                                    ["its top row under the header", 1]]) {
        const scrollTop = await grid.evaluate((g, under) => {
          if (under !== null) {
            const header = g.querySelector(".grid-row.frozen").offsetHeight;
            const top = g.querySelector('.grid-row[aria-rowindex="4"]');
            g.scrollTop = top.offsetTop + top.offsetHeight * under - header;
          } else {
            g.scrollTop = 0;
          }
          return g.scrollTop;
        }, under);
        await page.waitForTimeout(400);  // the page's report of its view, and the cells for it
        await page.getByTestId("cell-3-2").waitFor();
        assert.equal(await grid.evaluate((g) => g.scrollTop), scrollTop, "the sheet stays where it was scrolled");
        const found = await points();
        assert.equal(found.length, under === 1 ? 3 : 4, where + ": the parts shown " + JSON.stringify(found));
        for (const [what, x, y] of found) await tryAt(how, where + " at " + width + " px", what, x, y);
        const { checked, found: lying } = await covered();
        if (lying.length || checked < 20) problems.push(where + " at " + width + " px: " + checked + " parts checked; " +
                                                        lying.join(", "));
      }
      if (how === "tap") await touch.send("Emulation.setTouchEmulationEnabled", { enabled: false });
    }
    await touch.detach();
    await page.setViewportSize({ width: 1000, height: 700 });
    await grid.evaluate((g) => { g.scrollTop = 0; });
    await page.waitForTimeout(400);
    log("the merged block's parts tried:\n" + tried.map((line) => "  " + line).join("\n"));
    // Enter from the keyboard opens it too; axe's rules hold with the block drawn.
    await page.getByTestId("cell-3-2").focus();
    await page.keyboard.press("Enter");
    await waitScreens(page, 2);
    await tapTo(page, "Escape", 1);
    await audit(page, "editor with a merged block");
    await leaveEditor(page);
    await removeDocument("Block");
    assert.deepEqual(problems, [], "parts that did not open the popup:\n" + problems.join("\n"));
  });

  await scenario("a cell's line breaks are kept", async () => {
    await importFile("Breaks.csv", '"line one\nline two",x\n');
    await openDocument("Breaks");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    const field = page.getByTestId("cardTextField");
    assert.equal(await field.inputValue(), "line one\nline two", "the popup shows the break");
    await field.press("Control+End");
    await page.keyboard.type("!");
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await menuEntry("Save");
    await page.getByRole("alertdialog").getByRole("button").click();
    await leaveEditor(page);
    await openDocument("Breaks");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    assert.equal(await page.getByTestId("cardTextField").inputValue(), "line one\nline two!", "stored with its break");
    await page.getByTestId("cancelTapped").click();
    await waitScreens(page, 1);
    await leaveEditor(page);
  });

  await scenario("Apply carries the typed text on a slow round trip", async () => {
    if (!(await row(page, "Breaks").count())) await importFile("Breaks.csv", '"line one\nline two",x\n');
    await openDocument("Breaks");
    // Every request of the page's takes `latency` to reach the app.
    let latency = 0;
    const slow = async (route) => {
      await new Promise((resolve) => setTimeout(resolve, latency));
      await route.continue().catch(() => {});
    };
    await page.route(/\/api\//, slow);
    try {
      for (const [delay, words] of [[600, ["word3009", "second4711"]], [3000, ["slowest8080"]]]) {
        latency = delay;
        for (const word of words) {
          await page.getByTestId("cell-1-2").click();
          await waitScreens(page, 2, 20000);
          await page.getByTestId("cardTextField").click();
          await page.keyboard.press("Control+A");
          await page.keyboard.type(word, { delay: 20 });
          await page.getByTestId("applyTapped").click();
          await waitScreens(page, 1, 30000);
          await page.waitForFunction((w) => document.querySelector("[data-testid=cell-1-2]").textContent === w, word,
                                     { timeout: 30000 }).catch(() => {});
          assert.equal(await page.getByTestId("cell-1-2").textContent(), word, "at " + delay + " ms");
        }
      }
    } finally {
      await page.unroute(/\/api\//, slow);
    }
    await leaveEditor(page);
  });

  await scenario("a moment offline is not the end", async () => {
    await context.setOffline(true);
    await page.getByTestId("offline").waitFor({ timeout: 5000 });
    assert.match(await page.getByTestId("offline").textContent(), /cannot be reached right now/);
    await page.screenshot({ path: path.join(outputDirectory, "offline.png") });
    await page.waitForTimeout(1500);
    assert.ok(await page.getByTestId("banner").isHidden(), "the page does not say Tabulo stopped");
    await context.setOffline(false);
    await page.getByTestId("offline").waitFor({ state: "hidden", timeout: 10000 });
    assert.ok(await page.getByTestId("banner").isHidden(), "nor once it is back");
    await openDocument("Breaks");  // the page goes on by itself
    await leaveEditor(page);
  });

  await scenario("delete takes a second step", async () => {
    await createDocument(page, "Doomed");
    await row(page, "Doomed").getByRole("button", { name: /^Delete/ }).click();
    await page.waitForTimeout(1000);
    assert.equal(await row(page, "Doomed").count(), 1, "one click deletes nothing");
    await row(page, "Doomed").getByTestId(/^keep\./).click();
    await row(page, "Doomed").getByTestId(/^delete\./).click();
    await row(page, "Doomed").getByTestId(/^confirmDelete\./).click();
    await row(page, "Doomed").waitFor({ state: "detached" });
  });

  await scenario("a long list's alert stays in the window", async () => {
    for (let i = 1; i <= 14; ++i) await createDocument(page, "Row " + i);
    await screenOf(page, 0).locator(".k-screen").first().evaluate((s) => { s.scrollTop = s.scrollHeight; });
    const viewport = page.viewportSize();
    const inView = (box, what) => assert.ok(box && box.y >= 0 && box.x >= 0 && box.y + box.height <= viewport.height &&
                                            box.x + box.width <= viewport.width, what + " in the window: " +
                                            JSON.stringify(box));
    await page.evaluate(() => document.querySelector("#app .k-screen").scrollTo(0, 0));
    inView(await page.getByTestId("import").boundingBox(), "the Import button");
    await page.evaluate(() => { const s = document.querySelector("#app .k-screen"); s.scrollTop = s.scrollHeight; });
    await importFile("Empty.csv", "");
    const alert = page.getByRole("alertdialog");
    await alert.waitFor();
    inView(await alert.locator(".a-title").boundingBox(), "the alert's title");
    inView(await alert.getByRole("button").first().boundingBox(), "its button");
    const dimmed = await page.evaluate(([w, h]) => [[2, 2], [w - 2, h - 2], [2, h - 2]].every(([x, y]) =>
      !!document.elementFromPoint(x, y)?.closest(".alert-layer")), [viewport.width, viewport.height]);
    assert.ok(dimmed, "the dimming covers the window");
    await alert.getByRole("button").first().click();
    for (let i = 1; i <= 14; ++i) await removeDocument("Row " + i);
  });

  await scenario("the limits are stated where a file is picked, in megabytes and rows", async () => {
    await page.getByTestId("import").click();
    const picker = page.getByTestId("filePicker");
    await picker.waitFor();
    assert.match(await picker.textContent(), /up to 20 MB/);
    assert.match(await picker.textContent(), /rows/);
    await page.getByTestId("filePicker.cancel").click();
    await page.getByTestId("filePicker").waitFor({ state: "detached" });
  });

  await scenario("a refused save says why and what to do", async () => {
    if (!(await row(page, "Breaks").count())) await importFile("Breaks.csv", '"line one\nline two",x\n');
    // Fill the store: large fields, few cells, then smaller ones until one is refused.
    const field = "x".repeat(1000000);
    const fillers = [];
    let full = null;
    for (let i = 1, lines = 19; i <= 30 && !full; ++i) {
      await importFile("Filler " + i + ".csv", Array(lines).fill(field).join("\n") + "\n");
      await page.locator("[role=alertdialog], .k-fileCell:has-text('Filler " + i + "')").first().waitFor({ timeout: 30000 });
      if (await page.getByRole("alertdialog").count()) {
        // Large fillers first, then small ones until the store is full.
        if (lines === 1) full = await page.getByRole("alertdialog").textContent();
        lines = 1;
        await page.getByRole("alertdialog").getByRole("button").first().click();
      } else {
        fillers.push("Filler " + i);
      }
    }
    assert.ok(full, "the store filled up");
    assert.doesNotMatch(full, /\d{7,} bytes/, "the refusal speaks in megabytes, not bytes: " + full);
    assert.match(full, /MB/, full);
    await openDocument("Breaks");
    let said = "";
    for (let i = 0; i < 2 && !/could not be saved/.test(said); ++i) {
      await page.getByTestId("cell-1-" + (i + 1)).click();
      await waitScreens(page, 2);
      await page.getByTestId("cardTextField").fill("y".repeat(1000000));
      await page.getByTestId("applyTapped").click({ timeout: 30000 });
      await waitScreens(page, 1, 30000);
      await menuEntry("Save");
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 30000 });
      said = await dialog.textContent();
      await dialog.getByRole("button").first().click();
    }
    assert.match(said, /could not be saved/, said);
    assert.match(said, /full.*delete a document/s, "says why and what to do: " + said);
    await leaveEditor(page);
    for (const title of fillers) await removeDocument(title);
  });

  await scenario("a tap that has to wait shows at once that it is being done", async () => {
    await importFile("Waits.csv", "a,b\n");
    await openDocument("Waits");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    // From here every request takes 3 s to reach the app: the field's text,
    // the periodic refreshes and the tap queue up before Apply's own request.
    const slow = async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 3000));
      await route.continue().catch(() => {});
    };
    await page.route(/\/api\//, slow);
    try {
      await page.getByTestId("cardTextField").click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type("patience", { delay: 20 });
      // When the tap was made, and when the progress sign showed after it.
      await page.evaluate(() => {
        const sign = document.getElementById("progress");
        window.__tapAt = 0;
        window.__signAt = [];
        document.addEventListener("click", (event) => {
          if (event.target.closest("[data-testid=applyTapped]")) window.__tapAt = performance.now();
        }, true);
        new MutationObserver(() => { if (!sign.hidden) window.__signAt.push(performance.now()); })
          .observe(sign, { attributes: true, attributeFilter: ["hidden"] });
      });
      await page.getByTestId("applyTapped").click();
      const samples = [];
      for (const at of [400, 2500, 5000]) {
        await page.waitForFunction((t) => performance.now() - window.__tapAt >= t, at);
        samples.push([at, await page.evaluate(() => !document.getElementById("progress").hidden),
                      await page.getByTestId("screen-1").count()]);
      }
      const lag = await page.evaluate(() => {
        const after = window.__signAt.filter((t) => t >= window.__tapAt);
        return after.length ? after[0] - window.__tapAt : null;
      });
      assert.ok(lag !== null && lag <= 500, "the sign shows within 0.5 s of the tap, not " + lag + " ms later");
      for (const [at, signShown, popupOpen] of samples) {
        assert.ok(signShown || !popupOpen, "the sign still shows " + at + " ms after the tap while the popup is open");
      }
      await waitScreens(page, 1, 40000);
      await page.waitForFunction(() => document.getElementById("progress").hidden, null, { timeout: 20000 });
    } finally {
      await page.unroute(/\/api\//, slow);
    }
    assert.equal(await page.getByTestId("cell-1-1").textContent(), "patience");
    await leaveEditor(page);
    await removeDocument("Waits");
  });

  await scenario("a line break typed without Shift+Enter, as on a touch keyboard", async () => {
    await importFile("Touch.csv", "ab,x\n");
    await openDocument("Touch");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    const field = page.getByTestId("cardTextField");
    await field.click();
    await field.press("Home");
    await field.press("ArrowRight");
    const lineBreak = screenOf(page, 1).getByRole("button", { name: /line break/i });
    await lineBreak.click();
    assert.equal(await field.inputValue(), "a\nb", "the break goes where the caret was");
    assert.ok(await field.evaluate((f) => document.activeElement === f), "the field keeps the keyboard");
    await page.keyboard.type("c");
    assert.equal(await field.inputValue(), "a\ncb", "typing goes on after the break");
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    assert.equal(await page.getByTestId("cardTextField").inputValue(), "a\ncb", "the cell keeps the break");
    await page.getByTestId("cancelTapped").click();
    await waitScreens(page, 1);
    await leaveEditor(page);
    await removeDocument("Touch");
  });

  await scenario("the share sheet, the new file alert and the list's dates at a phone's width", async () => {
    if (!(await row(page, "Breaks").count())) await importFile("Breaks.csv", '"line one\nline two",x\n');
    const problems = [];
    const check = async (where) => {
      for (const p of await page.evaluate(namesScript, true)) problems.push(where + ": " + p);
      for (const p of await page.evaluate(contrastScript)) problems.push(where + ": contrast " + p);
    };
    await page.setViewportSize({ width: 375, height: 667 });
    try {
      // Each date shows whole, seconds included.
      for (const date of await page.getByTestId("date").all()) {
        const [shownWidth, fullWidth, text] = await date.evaluate((d) => [d.clientWidth, d.scrollWidth, d.textContent]);
        if (fullWidth > shownWidth) problems.push("the date " + text + " is cut: " + fullWidth + " > " + shownWidth);
      }
      await screenOf(page, 0).getByTestId("right.0").click();
      await page.getByRole("alertdialog").waitFor();
      await check("new file alert");
      await page.screenshot({ path: path.join(outputDirectory, "alert-375.png") });
      await page.getByRole("alertdialog").locator("input").fill("Phone");
      await page.getByRole("alertdialog").getByTestId("ok").click();
      await row(page, "Phone").waitFor();
      await removeDocument("Phone");
      await openDocument("Breaks");
      await menuEntry("Export as .CSV");
      await page.getByTestId("shareSheet").waitFor();
      await check("share sheet");
      await page.screenshot({ path: path.join(outputDirectory, "share-375.png") });
      await page.keyboard.press("Escape");
      await waitScreens(page, 1);
      await leaveEditor(page);
    } finally {
      await page.setViewportSize({ width: 1000, height: 700 });
    }
    assert.deepEqual(problems, [], "at 375 px:\n" + problems.join("\n"));
  });

  await scenario("See more opens the privacy page the app serves", async () => {
    // Nothing may leave the machine: any other host is cut off.
    const away = (url) => url.hostname !== "127.0.0.1";
    const cut = (route) => route.abort();
    await context.route(away, cut);
    try {
      await screenOf(page, 0).getByTestId("left.0").click();
      await screenOf(page, 0).getByTestId("navigation.back").waitFor();
      const [privacy] = await Promise.all([context.waitForEvent("page", { timeout: 10000 }),
                                           page.getByTestId("seeMore").click()]);
      await privacy.waitForLoadState();
      const url = new URL(privacy.url());
      assert.equal(url.host, "127.0.0.1:" + app.port, "served by the app: " + privacy.url());
      assert.equal(url.pathname, "/privacy.html");
      const text = await privacy.locator("body").textContent();
      for (const words of [/app instance ID/i, /user propert/i, /consent/i, /collection service/i, /Send usage data/]) {
        assert.match(text, words);
      }
      await privacy.close();
      await screenOf(page, 0).getByTestId("navigation.back").click();
      await page.getByTestId("import").waitFor();
    } finally {
      await context.unroute(away, cut);
    }
  });

  await scenario("the list's dates, names, contrast and touch targets", async () => {
    if (!(await row(page, "Breaks").count())) await importFile("Breaks.csv", '"line one\nline two",x\n');
    const date = await row(page, "Breaks").getByTestId("date").textContent();
    assert.match(date, /^\d{1,2}\/\d{1,2}\/\d{2}, \d{1,2}:\d{2}:\d{2}\s[AP]M$/, "the C locale's form: " + date);
    await createDocument(page, "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22 \u0939\u093f\u0928\u094d\u0926\u0940");
    const problems = [];
    const check = async (where, phone) => {
      for (const p of await page.evaluate(namesScript, phone)) problems.push(where + ": " + p);
      for (const p of await page.evaluate(contrastScript)) problems.push(where + ": contrast " + p);
    };
    for (const [width, height, phone] of [[1000, 700, false], [375, 667, true]]) {
      await page.setViewportSize({ width, height });
      const where = width + " px";
      await check(where + " list", phone);
      await page.screenshot({ path: path.join(outputDirectory, "list-" + width + ".png") });
      await openDocument("Breaks");
      await check(where + " editor", phone);
      await page.getByTestId("cell-1-2").click();
      await waitScreens(page, 2);
      await check(where + " cell popup", phone);
      await page.screenshot({ path: path.join(outputDirectory, "popup-" + width + ".png") });
      await tapTo(page, "cellColorIndicatorView", 3);
      await check(where + " colour picker", phone);
      await tapTo(page, "colorPicker.finish", 2);
      await tapTo(page, "cancelTapped", 1);
      await tapTo(page, "cell-0-2", 2);
      await check(where + " header popup", phone);
      await tapTo(page, "cancelTapped", 1);
      await leaveEditor(page);
      await screenOf(page, 0).getByTestId("left.0").click();
      await screenOf(page, 0).getByTestId("navigation.back").waitFor();
      await check(where + " settings", phone);
      await page.screenshot({ path: path.join(outputDirectory, "settings-" + width + ".png") });
      await screenOf(page, 0).getByTestId("navigation.back").click();
      await page.getByTestId("import").waitFor();
    }
    await page.setViewportSize({ width: 1000, height: 700 });
    // Thai and Devanagari are drawn with fonts that have them, not as boxes.
    for (const language of ["th", "hi"]) {
      const fonts = spawnSync("fc-list", [":lang=" + language, "family"], { encoding: "utf8" }).stdout.trim();
      assert.ok(fonts, "a font for " + language + " is installed (scripts/packages.txt)");
    }
    await removeDocument("\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22 \u0939\u093f\u0928\u094d\u0926\u0940");
    assert.deepEqual(problems, [], "accessibility:\n" + problems.join("\n"));
  });

  if (await row(page, "Breaks").count()) await removeDocument("Breaks");
  assert.deepEqual(failures, [], "every scenario passes");
  assert.ok(ran > 0, "TABULO_E2E_SCENARIOS=" + JSON.stringify(process.env.TABULO_E2E_SCENARIOS) + " ran no scenario");
  return !only;
}

async function run() {
  const started = Date.now();
  let appEnd, serviceEnd;
  let scenariosOnly = false;
  service = await startService();
  app = await startApp();
  log("app at", app.address);
  await checkRefusals(app);

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tabulo-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    bypassCSP: true,  // lets the test's own waits run in the page
    viewport: { width: 1000, height: 700 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(10000);
    failurePage = page;
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    // Nothing the page asks for is refused (no icon without the token, no
    // picture missing). The browser's own requests, the icon's among them,
    // show only as its console's complaint about the answer; a request cut by
    // the app's restart below is no refusal.
    const refused = [];
    page.on("response", (response) => {
      if (response.status() >= 400) refused.push(response.status() + " " + response.url());
    });
    page.on("console", (message) => {
      if (message.type() === "error" && /responded with a status/.test(message.text())) {
        refused.push(message.text() + " " + JSON.stringify(message.location()));
      }
    });
    await page.goto(app.address);
    await waitScreens(page, 2);
    await passIntroduction(page);
    await waitScreens(page, 1);
    await assert.doesNotReject(page.getByText("No Tabulo").waitFor());
    if (!(await trustScenarios(page, context))) {
      failurePage = null;
      scenariosOnly = true;
      return;
    }
    await page.getByText("No Tabulo").waitFor();

    // A pushed screen's way back is the chevron alone, without the list's title.
    log("settings");
    await screenOf(page, 0).getByTestId("left.0").click();
    const back = screenOf(page, 0).getByTestId("navigation.back");
    await back.waitFor();
    assert.equal((await back.textContent()).trim(), "\u2039", "the back button has no title");
    // "More apps" logs the app's usage event, which the library uploads
    // (about a second later with the debug argument) to the service.
    log("usage event");
    await screenOf(page, 0).getByTestId("moreApps").getByTestId("button").click();
    // The store's page cannot open in a browser: the page says so.
    await page.locator("#toast").waitFor({ state: "visible" });
    assert.equal(await page.locator("#toast").textContent(), "The App Store cannot be opened from this page.");
    assert.equal(context.pages().length, 1, "no page opened");
    const batch = await waitForBatchWith(service, "developer_tapped");
    assert.ok(batchEventNames(fs.readFileSync(batch)).includes("developer_tapped"),
              "the recorded batch holds the event the click caused");
    await back.click();
    await page.getByText("No Tabulo").waitFor();

    // A double-click on a delete control deletes that document only.
    log("double-click delete");
    for (const title of ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"]) {
      await createDocument(page, title);
    }
    // Deleting takes two steps: a double-click on Delete reveals the row's
    // own Delete and lands on the Cancel beside it.
    await row(page, "Alpha").getByTestId(/^delete\./).dblclick();
    await page.waitForTimeout(1500);
    assert.deepEqual(await listTitles(page), ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"],
                     "a double-click on Delete deletes nothing");
    await row(page, "Alpha").getByTestId(/^delete\./).click();
    await row(page, "Alpha").getByTestId(/^confirmDelete\./).dblclick();
    await row(page, "Alpha").waitFor({ state: "detached" });
    await page.waitForTimeout(1500);  // both clicks answered, the page refreshed
    assert.deepEqual(await listTitles(page), ["Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"],
                     "the double-click on the revealed Delete deleted Alpha alone");

    // A second tab that has not seen the first one's change acts on nothing;
    // once it has, it acts on what it shows.
    log("second tab");
    const second = await context.newPage();
    second.setDefaultTimeout(10000);
    second.on("pageerror", (error) => pageErrors.push(error.message));
    // The second tab has not looked again since its last answer: its
    // refreshes are answered with the tree it last received, while its
    // actions go to the app.
    let seen = null;
    await second.route(/\/api\/(tree|action)/, async (route) => {
      if (seen !== null && route.request().url().includes("/api/tree")) {
        return route.fulfill({ status: 200, contentType: "application/json", body: seen });
      }
      const response = await route.fetch();
      seen = await response.text();
      return route.fulfill({ response, body: seen });
    });
    await second.goto(app.address);
    await row(second, "Golf").waitFor();
    await deleteRow(page, "Bravo");
    await row(page, "Bravo").waitFor({ state: "detached" });
    await deleteRow(second, "Bravo");
    await row(second, "Bravo").waitFor({ state: "detached" });  // refused, with the list as it is now
    assert.deepEqual(await listTitles(second), ["Charlie", "Delta", "Echo", "Foxtrot", "Golf"],
                     "the stale tab's delete deleted nothing");
    assert.match(await second.locator("#toast").textContent(), /had changed since this page showed it/);
    await deleteRow(page, "Charlie");
    await row(page, "Charlie").waitFor({ state: "detached" });
    await row(second, "Echo").click();
    await row(second, "Charlie").waitFor({ state: "detached" });
    assert.equal(await second.getByTestId("grid").count(), 0, "the stale tab's tap opened nothing");
    assert.deepEqual(await listTitles(second), ["Delta", "Echo", "Foxtrot", "Golf"]);
    await row(second, "Echo").click();
    await second.getByTestId("grid").waitFor();
    assert.equal(await second.locator(".k-navigationBar .title").textContent(), "Echo", "it opened the row it showed");
    await second.close();
    await page.getByTestId("grid").waitFor();
    await leaveEditor(page);

    // The list and the new-file alert from the keyboard: the focus moves into
    // the alert, Enter takes its "OK", and a row opens with Enter.
    log("keyboard in the list");
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.waitForFunction(() => document.activeElement?.closest("[role=alertdialog]"));
    await page.keyboard.type("Hotel");
    await page.keyboard.press("Enter");
    await row(page, "Hotel").waitFor();
    await page.waitForFunction(() => !document.querySelector("[role=alertdialog]"));
    await tabUntil(page, () => document.activeElement?.getAttribute("aria-label")?.startsWith("Open Hotel "));
    await page.keyboard.press("Enter");
    await page.getByTestId("grid").waitFor();
    assert.equal(await page.locator(".k-navigationBar .title").textContent(), "Hotel");
    await leaveEditor(page);

    // A document with a long title: its row cuts the title short of the
    // chevron and the delete control.
    log("long title");
    const longTitle = "Quarterly figures of the northern region, every shop and every month of the year, with notes";
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.getByRole("alertdialog").locator("input").fill(longTitle);
    await page.getByRole("alertdialog").getByTestId("ok").click();
    const longRow = page.locator(".k-fileCell", { has: page.getByText(longTitle) });
    await longRow.waitFor();
    const titleBox = await longRow.getByTestId("title").boundingBox();
    const chevronBox = await longRow.getByTestId("chevron").boundingBox();
    const deleteBox = await longRow.getByRole("button", { name: "Delete" }).boundingBox();
    assert.ok(titleBox.x + titleBox.width <= Math.min(chevronBox.x, deleteBox.x),
              "the title ends before the chevron and the delete control");
    assert.ok(await longRow.getByTestId("title").evaluate((t) => t.scrollWidth > t.clientWidth), "the title is cut");

    // Create a document.
    log("create");
    await screenOf(page, 0).getByTestId("right.0").click();
    await page.getByRole("alertdialog").locator("input").fill("Budget");
    await page.getByRole("alertdialog").getByTestId("ok").click();
    await page.getByText("Budget").click();
    await page.getByTestId("grid").waitFor();
    await answerReviewPromptIfShown(page);
    await waitScreens(page, 1);

    // A popup closed without applying leaves its cell unselected: a merge
    // afterwards takes only the cells picked.
    log("cancel, then merge");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    await page.getByTestId("cancelTapped").click();
    await waitScreens(page, 1);
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    await page.getByTestId("backgroundView").click({ position: { x: 5, y: 5 } });
    await waitScreens(page, 1);
    await screenOf(page, 0).getByTestId("right.1").click();
    await page.getByTestId("closeSelectionTapped").waitFor();
    await page.getByTestId("cell-3-3").click();
    await page.getByTestId("cell-4-3").click();
    await page.getByTestId("mergeCellsTapped").click();
    await page.getByTestId("closeSelectionTapped").waitFor({ state: "detached" });
    const cancelledMerge = await page.evaluate(() => {
      const size = (id) => {
        const cell = document.querySelector("[data-testid=" + id + "]");
        return cell ? [cell.offsetWidth, cell.offsetHeight] : null;
      };
      return { a1: size("cell-1-1"), c3: size("cell-3-3"), c4: size("cell-4-3") };
    });
    assert.deepEqual(cancelledMerge, { a1: [100, 30], c3: [100, 60], c4: null }, "only C3:C4 is merged");

    // Japanese composed with an input method arrives as composed.
    log("input method");
    await page.getByTestId("cell-2-3").click();
    await waitScreens(page, 2);
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "cardTextField");
    const cdp = await context.newCDPSession(page);
    for (const text of ["n", "\u306b", "\u306bh", "\u306b\u307b", "\u306b\u307bn", "\u306b\u307b\u3093"]) {
      await cdp.send("Input.imeSetComposition", { text, selectionStart: text.length, selectionEnd: text.length });
      await page.waitForTimeout(150);  // time for any answer to redraw the page mid-composition
    }
    await cdp.send("Input.insertText", { text: "\u65e5\u672c" });
    await cdp.detach();
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-2-3]").textContent !== "");
    assert.equal(await page.getByTestId("cell-2-3").textContent(), "\u65e5\u672c", "the composed text, once");

    // The grid and the cell popup from the keyboard: Tab reaches a cell,
    // arrow keys move, Enter opens; the focus is in the popup's field and
    // stays in the popup; Return closes the keyboard; Space chooses an
    // alignment, which is marked; Enter applies, Escape cancels.
    log("keyboard in the editor");
    await tabUntil(page, () => document.activeElement?.classList.contains("gcell"));
    for (let i = 0; i < 12; ++i) {
      const [r, c] = (await page.evaluate(() => document.activeElement.dataset.cell)).split(",").map(Number);
      if (r === 2 && c === 2) break;
      await page.keyboard.press(r > 2 ? "ArrowUp" : r < 2 ? "ArrowDown" : c > 2 ? "ArrowLeft" : "ArrowRight");
    }
    assert.equal(await page.evaluate(() => document.activeElement.dataset.cell), "2,2", "arrow keys reach B2");
    await page.keyboard.press("Enter");
    await waitScreens(page, 2);
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "cardTextField");
    await page.keyboard.type("kb");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") !== "cardTextField" &&
                                     document.activeElement?.closest("[data-testid=screen-1]"));
    await tabUntil(page, () => document.activeElement?.getAttribute("data-testid") === "alignRightImageView",
                   "[data-testid=screen-1]");
    await page.keyboard.press(" ");
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-testid=alignRightImageView]")).color ===
                                     "rgb(0, 122, 255)");
    assert.deepEqual(await tints(page), ["rgb(0, 0, 0)", "rgb(0, 0, 0)", "rgb(0, 122, 255)"],
                     "the chosen alignment is marked");
    await tabUntil(page, () => document.activeElement?.getAttribute("data-testid") === "applyTapped",
                   "[data-testid=screen-1]");
    await page.keyboard.press("Enter");
    await waitScreens(page, 1);
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-2-2]").textContent === "kb");
    assert.equal(await page.getByTestId("cell-2-2").evaluate((c) => getComputedStyle(c.querySelector(".t")).textAlign),
                 "right");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.cell), "2,2", "the focus is back on B2");
    await page.keyboard.press("Enter");
    await waitScreens(page, 2);
    await page.keyboard.type(" dropped");
    await page.keyboard.press("Escape");
    await waitScreens(page, 1);
    assert.equal(await page.getByTestId("cell-2-2").textContent(), "kb", "Escape cancels");

    // An edit, then a merge of two cells of the third row: the edited cell
    // above is not taken into the block, and keeps showing its text.
    log("edit, then merge");
    await page.evaluate(() => { document.querySelector("[data-testid=cell-2-2]").__before = true; });
    await page.getByTestId("cell-1-2").click();
    await waitScreens(page, 2);
    await page.getByTestId("cardTextField").fill("keep me");
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    // A cell the edit left as it was stays the element it was (Tab's stop
    // moved off it, to the cell edited); none is left half drawn.
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-1-2]").textContent === "keep me");
    assert.deepEqual(await page.evaluate(() => ({
      kept: !!document.querySelector("[data-testid=cell-2-2]").__before,
      text: document.querySelector("[data-testid=cell-2-2]").textContent,
      stops: Array.from(document.querySelectorAll('.gcell[tabindex="0"]'), (c) => c.dataset.testid),
      standIns: document.querySelectorAll(".gcell-same").length,
    })), { kept: true, text: "kb", stops: ["cell-1-2"], standIns: 0 }, "the edit redraws the edited cell alone");
    await screenOf(page, 0).getByTestId("right.1").click();
    await page.getByTestId("cell-3-1").click();
    await page.getByTestId("cell-3-2").click();
    await page.getByTestId("mergeCellsTapped").click();
    await page.waitForFunction(() => {
      const cell = document.querySelector("[data-testid=cell-3-1]");
      return cell && !document.querySelector("[data-testid=cell-3-2]") && cell.offsetWidth > 150;
    });
    // Read in one go: the page may redraw between two reads.
    const merged = await page.evaluate(() => {
      const cell = (id) => document.querySelector("[data-testid=" + id + "]");
      return { b1: cell("cell-1-2").textContent, a1Width: cell("cell-1-1").offsetWidth,
               blockHeight: cell("cell-3-1").offsetHeight, selecting: !!cell("closeSelectionTapped") };
    });
    assert.deepEqual(merged, { b1: "keep me", a1Width: 100, blockHeight: 30, selecting: false },
                     "only A3:B3 is merged; B1 keeps its text; the selection mode is left");

    // Edit a cell: text, cell colour, photo.
    log("edit");
    await page.getByTestId("cell-1-1").click();
    await waitScreens(page, 2);
    await page.getByTestId("cardTextField").fill("Hello");
    await page.getByTestId("cellColorIndicatorView").click();
    await waitScreens(page, 3);
    // The colour input stays the same element while the person picks.
    const colorInput = await page.getByTestId("colorInput").elementHandle();
    await colorInput.fill("#3366ff");
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-testid=cellColorIndicatorView]"))
      .backgroundColor === "rgb(51, 102, 255)");
    await colorInput.fill("#ffcc33");
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-testid=cellColorIndicatorView]"))
      .backgroundColor === "rgb(255, 204, 51)");
    await page.getByTestId("colorPicker.finish").click();
    await waitScreens(page, 2);
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-1-1]").textContent === "Hello");

    await page.getByTestId("cell-2-2").click();
    await waitScreens(page, 2);
    await page.getByTestId("addPhotoTapped").click();
    await waitScreens(page, 3);
    await page.getByTestId("fileInput").setInputFiles({ name: "sunset.png", mimeType: "image/png",
                                                        buffer: photoPNG(96, 72) });
    await waitScreens(page, 2);
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await page.locator("[data-testid=cell-2-2] img").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-2-2] img").naturalWidth > 0);

    // A text longer than a cell holds is refused with an alert; the editor
    // stays open with it.
    log("long text");
    const tooLong = "x".repeat(1024 * 1024 + 1);
    await page.getByTestId("cell-4-1").click();
    await waitScreens(page, 2);
    await page.getByTestId("cardTextField").fill(tooLong);
    // A field holding a megabyte takes the browser seconds to lay out.
    await page.getByTestId("applyTapped").click({ timeout: 30000 });
    const refusal = page.getByRole("alertdialog");
    await refusal.waitFor({ timeout: 30000 });
    assert.match(await refusal.textContent(), /Text too long.*at most 1 MB of text, and this text is longer/s);
    await refusal.getByRole("button").click();
    await waitScreens(page, 2, 30000);  // the editor is drawn again with the megabyte in its field
    assert.equal((await page.getByTestId("cardTextField").inputValue()).length, tooLong.length,
                 "the editor keeps the text");
    await page.getByTestId("cancelTapped").click();
    await waitScreens(page, 1, 30000);  // the megabyte field is taken down with the editor
    assert.equal(await page.getByTestId("cell-4-1").textContent(), "");

    // Text in the merged block, centred.
    await page.getByTestId("cell-3-1").click();
    await waitScreens(page, 2);
    await page.getByTestId("cardTextField").fill("Merged A3:B3");
    assert.deepEqual(await tints(page), ["rgb(0, 122, 255)", "rgb(0, 0, 0)", "rgb(0, 0, 0)"], "left is chosen");
    await page.getByTestId("alignCenterImageView").click();
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-testid=alignCenterImageView]")).color ===
                                     "rgb(0, 122, 255)");
    assert.deepEqual(await tints(page), ["rgb(0, 0, 0)", "rgb(0, 122, 255)", "rgb(0, 0, 0)"], "centre is chosen");
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);

    // Save.
    log("save");
    const menu = async (entry) => {
      await screenOf(page, 0).getByTestId("right.0").click();
      await page.getByTestId("menu:" + entry).click();
    };
    await menu("Save");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Budget was saved successfuly\./);
    await page.waitForFunction(() => document.activeElement?.closest("[role=alertdialog]"));
    await page.keyboard.press("Enter");  // the alert's preferred action
    await page.waitForFunction(() => !document.querySelector("[role=alertdialog]"));

    const screenshot = path.join(outputDirectory, "editor.png");
    await page.screenshot({ path: screenshot });
    log("screenshot", screenshot);

    // Exports arrive as downloads.
    const exportAs = async (entry, fileName) => {
      await menu(entry);
      await page.getByTestId("shareSheet").waitFor();
      const [download] = await Promise.all([page.waitForEvent("download"), page.getByTestId("share.save").click()]);
      const target = path.join(outputDirectory, fileName);
      await download.saveAs(target);
      await waitScreens(page, 1);
      return fs.readFileSync(target);
    };
    log("export");
    const csv = (await exportAs("Export as .CSV", "Budget.csv")).toString("utf8");
    assert.match(csv, /Hello/, "the CSV file holds the edited cell");
    assert.match(csv, /keep me/, "the CSV file holds the cell edited before the merge");
    const pdf = await exportAs("Export as .PDF", "Budget.pdf");
    assert.equal(pdf.subarray(0, 5).toString("latin1"), "%PDF-", "the PDF download is a PDF file");

    // Reload: the app keeps its state; back in the list the document is there.
    log("reload");
    await page.reload();
    await page.getByTestId("grid").waitFor();
    assert.equal(await page.getByTestId("cell-1-1").textContent(), "Hello");
    await leaveEditor(page);
    await page.getByText("Budget").waitFor();

    // A new run of the app over the same data finds the saved document.
    log("restart");
    assert.equal(await stopApp(app), 0, "the app ends cleanly on SIGTERM");
    // Nothing answers any more: the page says so and keeps trying; it never
    // claims more than it knows.
    await page.getByTestId("offline").waitFor();
    assert.match(await page.getByTestId("offline").textContent(), /^Tabulo (cannot be reached|does not answer)/);
    assert.ok(await page.getByTestId("banner").isHidden());
    app = await startApp();
    await page.goto(app.address);
    await page.getByText("Budget").waitFor();
    await answerReviewPromptIfShown(page);
    await waitScreens(page, 1);
    await page.getByText("Budget").click();
    await page.getByTestId("grid").waitFor();
    await answerReviewPromptIfShown(page);
    await page.waitForFunction(() => document.querySelector("[data-testid=cell-1-1]").textContent === "Hello");
    // The merged block is kept (asked of the page as it is drawn: the page redraws as it reports its view).
    await page.waitForFunction(() => {
      const cell = document.querySelector("[data-testid=cell-3-1]");
      return cell && cell.offsetWidth > 150;
    });

    // Import a CSV file through the document picker (a file upload).
    log("import");
    await leaveEditor(page);
    await page.getByTestId("import").click();
    // A file larger than Tabulo takes is refused before it is sent (the
    // browser is handed the file by its path).
    const huge = path.join(outputDirectory, "Huge.csv");
    fs.writeFileSync(huge, Buffer.alloc(21 * 1024 * 1024, 0x61));
    await page.getByTestId("fileInput").setInputFiles(huge);
    await page.getByText("This file is 21 MB; Tabulo imports files up to 20 MB.").waitFor();
    await page.getByTestId("fileInput").setInputFiles({ name: "People.csv", mimeType: "text/csv",
                                                        buffer: Buffer.from("Name,Age\nAda,36\n") });
    await page.getByText("People").waitFor();

    // A large sheet (50,000 rows of 5 fields): it opens and scrolls, and no
    // answer the page receives carries more than the part of the grid in view.
    log("large sheet");
    page.setDefaultTimeout(30000);  // importing 50,000 rows takes a while under the sanitizers
    const answers = [];
    const measure = async (response) => {
      if (!response.url().includes("/api/") || response.request().method() === "HEAD") return;
      try {
        answers.push([response.url(), (await response.body()).length]);
      } catch (error) { /* a body the page has let go of */ }
    };
    // Imports `text` as `title`.csv and opens it, until its cell B1 shows `b1`.
    const importAndOpen = async (title, text, b1) => {
      await page.getByTestId("import").click();
      await page.getByTestId("fileInput").setInputFiles({ name: title + ".csv", mimeType: "text/csv",
                                                          buffer: Buffer.from(text) });
      await page.getByText(title, { exact: true }).first().click();
      await page.getByTestId("grid").waitFor();
      await answerReviewPromptIfShown(page);
      await page.waitForFunction((t) => (document.querySelector("[data-testid=cell-1-2]") || {}).textContent === t, b1);
    };
    page.on("response", measure);
    let rows = "";
    for (let r = 1; r <= 50000; ++r) rows += r + ",b" + r + ",c" + r + ",d" + r + ",e" + r + "\n";
    await importAndOpen("Large", rows, "b1");
    // Scrolls the grid drawn now (the page redraws it as answers come).
    const scrollTo = (fraction) => page.evaluate((f) => {
      const grid = document.querySelector("[data-testid=grid]");
      grid.scrollTop = (grid.scrollHeight - grid.clientHeight) * f;
    }, fraction);
    await scrollTo(1);
    await page.waitForFunction(() => (document.querySelector("[data-testid=cell-50000-2]") || {}).textContent === "b50000");
    await page.getByTestId("cell-0-2").waitFor({ state: "visible" });  // the header row stays in view
    assert.ok(await page.getByTestId("cell-50000-0").evaluate((c) => {
      const text = c.querySelector(".t");
      return text.scrollWidth <= text.clientWidth;
    }),
              "a row number of five digits fits its header");
    await scrollTo(0.5);
    await page.waitForFunction(() => !!document.querySelector("[data-testid=cell-25000-3]"));
    await page.getByTestId("cell-25000-3").click();
    await waitScreens(page, 2);
    assert.equal(await page.getByTestId("cardTextField").inputValue(), "c25000");
    await page.getByTestId("cancelTapped").click();
    await waitScreens(page, 1);
    page.off("response", measure);
    await leaveEditor(page);
    const largest = answers.reduce((a, b) => (b[1] > a[1] ? b : a), ["", 0]);
    log("largest answer", largest[1], "bytes of", answers.length);
    assert.ok(answers.length > 3 && largest[1] < 200000, "every answer stays under 200 KB: " + largest.join(" "));

    // A wide sheet (100 records of 1,000 fields): its answers stay as small,
    // the page scrolled to its far right as well.
    log("wide sheet");
    answers.length = 0;
    page.on("response", measure);
    let wide = "";
    for (let r = 1; r <= 100; ++r) {
      wide += Array.from({ length: 1000 }, (_, c) => "r" + r + "c" + (c + 1)).join(",") + "\n";
    }
    await importAndOpen("Wide", wide, "r1c2");
    await page.evaluate(() => {
      const grid = document.querySelector("[data-testid=grid]");
      grid.scrollLeft = grid.scrollWidth;
      grid.scrollTop = grid.scrollHeight;
    });
    await page.waitForFunction(() => (document.querySelector("[data-testid=cell-100-1000]") || {}).textContent === "r100c1000");
    page.off("response", measure);
    const widest = answers.reduce((a, b) => (b[1] > a[1] ? b : a), ["", 0]);
    log("largest answer", widest[1], "bytes of", answers.length);
    assert.ok(answers.length > 2 && widest[1] < 150000, "every answer stays under 150 KB: " + widest.join(" "));

    // Texts longer than their cells, in several scripts: each shows on one
    // line, its start in view and its end cut at the cell's edge with an
    // ellipsis, whatever the cell's alignment; Hebrew reads from the right.
    log("long texts");
    await leaveEditor(page);
    const hebrew = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05d6\u05d4\u05d5 \u05d8\u05e7\u05e1\u05d8 " +
                   "\u05d0\u05e8\u05d5\u05da \u05de\u05d0\u05d5\u05d3";
    const longTexts = ["Quarterly figures of the northern region", hebrew,
                       "first line\nsecond line\tand a tab", "\u65e5\u672c\u8a9e\u306e\u9577\u3044\u6587\u7ae0\u304c" +
                       "\u3053\u3053\u306b\u3042\u308a\u307e\u3059", "\u{1F389} party \u{1F389}\u{1F389} emoji text"];
    await importAndOpen("Scripts", longTexts.map((t) => '"' + t + '"').join(",") + "\n", hebrew);
    await page.getByTestId("cell-1-1").click();  // right-aligned, it still shows its start
    await waitScreens(page, 2);
    await page.getByTestId("alignRightImageView").click();
    await page.getByTestId("applyTapped").click();
    await waitScreens(page, 1);
    await page.waitForFunction(() => {
      const cell = document.querySelector("[data-testid=cell-1-1]");
      return getComputedStyle(cell.querySelector(".t") || cell).textAlign === "right";
    });
    const cut = await page.evaluate((count) => Array.from({ length: count }, (_, i) => {
      const cell = document.querySelector("[data-testid=cell-1-" + (i + 1) + "]");
      const text = cell.querySelector(".t") || cell;
      const style = getComputedStyle(text);
      // Where the first character lies, and how many lines the text takes.
      const range = document.createRange();
      range.setStart(text.firstChild, 0);
      range.setEnd(text.firstChild, 1);
      const first = range.getBoundingClientRect();
      range.selectNodeContents(text);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      const box = cell.getBoundingClientRect();
      return { cut: text.scrollWidth > text.clientWidth, overflow: style.textOverflow, direction: style.direction,
               lines, startShown: first.left >= box.left && first.right <= box.right };
    }), longTexts.length);
    const wanted = (direction) => ({ cut: true, overflow: "ellipsis", direction, lines: 1, startShown: true });
    assert.deepEqual(cut, [wanted("ltr"), wanted("rtl"), wanted("ltr"), wanted("ltr"), wanted("ltr")],
                     "long texts are cut at their ends on one line");

    assert.deepEqual(accessibilityProblems, [], "axe-core found:\n" + accessibilityProblems.join("\n"));
    assert.deepEqual(pageErrors, [], "the page ran without script errors");
    assert.deepEqual(refused, [], "the page was refused nothing");
    failurePage = null;
    log("passed in", ((Date.now() - started) / 1000).toFixed(1), "s");
  } catch (error) {
    if (failurePage) {
      await failurePage.screenshot({ path: path.join(outputDirectory, "failure.png") }).catch(() => {});
      console.error("[e2e] the page showed:", await failurePage.locator("#app").innerText().catch(() => "?"));
    }
    throw error;
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    appEnd = await stopApp(app);
    serviceEnd = await stopChild(service.child);
    // A run of the scenarios asked for returned from inside the try: it ends here.
    if (scenariosOnly) log("the scenarios asked for passed");
  }
  // Both children end as asked (a sanitizer's status would show here; its
  // report fails run_e2e.sh).
  assert.equal(appEnd, 0, "the app ends cleanly on SIGTERM");
  assert.equal(serviceEnd, "SIGTERM", "the collection service ends by the test's SIGTERM");

  // What reached the service: the app's usage events once each, as logged
  // (origin "app"), and nothing private in any request.
  log("traffic");
  const events = trafficReport(service);
  const usage = (name) => events.filter((line) => line.startsWith(name + " @"));
  assert.equal(usage("developer_tapped").length, 1, "one \"developer_tapped\":\n" + events.join("\n"));
  assert.ok(usage("developer_tapped")[0].includes("_o: text app"), usage("developer_tapped")[0]);
  assert.equal(usage("negative_review").length, reviewAnswers, "one \"negative_review\" per answer");
  assert.equal(usage("positive_review").length + usage("evaluated_app").length, 0, "no answer nor rating given");
  log("passed with", events.length, "events uploaded");
}

run().catch(async (error) => {
  console.error("[e2e] FAILED:", error);
  if (app) await stopApp(app);
  if (service) await stopChild(service.child);
  process.exit(1);
});
