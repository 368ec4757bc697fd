// Drives the live page in headless Chromium (playwright-core, Debian's
// chromium): waits until the table and the charts show data, reads the
// table, counts the line colour's pixels in each strip, keeps a screenshot,
// presses Stop and waits for the process's exit code on the page. Prints
// one JSON object with what it saw.
//
//   node page_check.js URL SCREENSHOT.png
//   node page_check.js URL --hold SECONDS   (bench/web_cost: keep the page
//                                            open, then print its update rate)
"use strict";
const { chromium } = require("playwright-core");
const { execFileSync } = require("child_process");

const [url, screenshot] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM ||
  execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();

async function table(page) {
  return page.evaluate(() => {
    const out = [];
    for (let c = 0; c < 2; c++) for (let k = 0; k < 5; k++) {
      const cell = (what) => document.getElementById(`${what}-${c}-${k}`).textContent;
      out.push({ card: c, ch: k, angle: cell("angle"), time: cell("time"), flag: cell("flag"), stale: cell("stale") });
    }
    return out;
  });
}

(async () => {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const result = { errors: [] };
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1300 } });
    page.on("pageerror", (e) => result.errors.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") result.errors.push(m.text()); });
    await page.goto(url);
    if (screenshot === "--hold") {
      await page.waitForTimeout(Number(process.argv[4]) * 1000);
      result.pageRate = await page.textContent("#page-rate");
    } else {
      await check(page, result);
    }
  } catch (e) {
    result.errors.push(String(e));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + "\n");
})();

async function check(page, result) {
    // Data has arrived and been drawn: rows seen, every angle cell filled, a second of draws.
    await page.waitForFunction(() => Number(document.getElementById("seen")?.textContent || 0) > 500 &&
      /draws/.test(document.getElementById("page-rate").textContent), null, { timeout: 30000 });
    result.table = await table(page);
    result.pageRate = await page.textContent("#page-rate");
    result.timing = await page.textContent("#timing");
    result.linePixels = await page.evaluate(() => {
      const counts = [];
      for (let c = 0; c < 2; c++) for (let k = 0; k < 5; k++) {
        const canvas = document.querySelector(`#chart-${c}-${k} canvas`);
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0;
        // The angle line's colour, #1a4dcc, also where its edges blend into
        // the white: blue well above red and green. Nothing else drawn there
        // (the green, red and orange band, the grey gap marks, the axes) is.
        for (let i = 0; i < data.length; i += 4) {
          const r = data[i], g = data[i + 1], b = data[i + 2];
          if (data[i + 3] > 200 && b - r > 50 && b - g > 30) n++;
        }
        counts.push(n);
      }
      return counts;
    });
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.click("#stop");
    await page.waitForSelector("#end:not([hidden])", { timeout: 30000 });
    result.end = await page.textContent("#end");
    result.exitCode = await page.getAttribute("#end", "data-exit-code");
    result.gaps = Number(await page.textContent("#gaps"));
    result.seen = Number(await page.textContent("#seen"));
    result.finalTable = await table(page);
    result.buttonsDisabled = await page.evaluate(() => ["snapshot", "check", "stop"].every((id) => document.getElementById(id).disabled));
}
