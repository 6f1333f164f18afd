// The upload flow of a photo-mosaic program in a real browser: open the
// upload page, choose a JPEG picture, send the form, and check that the
// result page shows two decoded pictures of the upload's size. Shared by
// the tests of tessel-inject and tessel-mvc, which differ only in where the
// form lives and how their server is started.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QT_SOURCE_DIR || path.resolve(here, "..", "..");
export const binDir = process.env.QT_BIN_DIR || path.join(sourceDir, "build", "bin");
export const artifactDir =
  process.env.QT_ARTIFACT_DIR || path.join(sourceDir, "build", "artifacts");

// playwright-core from the repository's own node_modules.
const requireFromRoot = createRequire(path.join(sourceDir, "package.json"));
const { chromium } = requireFromRoot("playwright-core");

// Debian's chromium from PATH, headless, with a fresh profile directory that
// is removed again by close(). Gives a browser context to open pages in.
export async function launchBrowser() {
  const executablePath = execFileSync("which", ["chromium"], { encoding: "utf8" }).trim();
  const profile = mkdtempSync(path.join(os.tmpdir(), "qt-chromium-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (typeof process.getuid === "function" && process.getuid() === 0) {
    args.push("--no-sandbox");
  }
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    args,
    headless: true,
    viewport: { width: 1280, height: 900 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A JPEG picture drawn by the browser itself (a colour gradient with a few
// shapes), returned as bytes.
export async function makeJpeg(page, width, height) {
  const base64 = await page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      const gradient = g.createLinearGradient(0, 0, w, h);
      gradient.addColorStop(0, "#1e5aa8");
      gradient.addColorStop(0.5, "#f2c14e");
      gradient.addColorStop(1, "#d7263d");
      g.fillStyle = gradient;
      g.fillRect(0, 0, w, h);
      g.fillStyle = "#2e8b57";
      g.beginPath();
      g.arc(w * 0.3, h * 0.6, Math.min(w, h) * 0.2, 0, 2 * Math.PI);
      g.fill();
      return canvas.toDataURL("image/jpeg", 0.9).split(",")[1];
    },
    [width, height],
  );
  return Buffer.from(base64, "base64");
}

// A JPEG picture drawn by the browser: red on its left third, green on the
// rest, so that a turn shows in the colours.
export async function makeBandedJpeg(page, width, height) {
  const base64 = await page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.fillStyle = "#14c814";
      g.fillRect(0, 0, w, h);
      g.fillStyle = "#e61414";
      g.fillRect(0, 0, Math.floor(w / 3), h);
      return canvas.toDataURL("image/jpeg", 0.95).split(",")[1];
    },
    [width, height],
  );
  return Buffer.from(base64, "base64");
}

// The JPEG file with an EXIF block right after its SOI marker whose only tag
// is the orientation (little-endian TIFF, one directory, one entry), as phone
// cameras write it for a picture stored sideways.
export function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([
    0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, // "II", 42, first directory at 8
    0x01, 0x00, // one entry
    0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, orientation, 0x00, 0x00, 0x00, // tag 274, SHORT
    0x00, 0x00, 0x00, 0x00, // no next directory
  ]);
  const payload = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const length = payload.length + 2;
  return Buffer.concat([
    jpeg.subarray(0, 2),
    Buffer.from([0xff, 0xe1, length >> 8, length & 0xff]),
    payload,
    jpeg.subarray(2),
  ]);
}

// The colours at the given points of a picture, as the browser decodes it:
// `source` is an <img> selector on the page or JPEG bytes (then the browser
// applies the file's EXIF orientation, as it does when it shows a photo).
async function colorsAt(page, source, points) {
  const bytes = Buffer.isBuffer(source) ? source.toString("base64") : null;
  return page.evaluate(
    async ([selector, base64, pts]) => {
      let img;
      if (base64) {
        img = new Image();
        img.src = "data:image/jpeg;base64," + base64;
        await img.decode();
      } else {
        img = document.querySelector(selector);
      }
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      return {
        width: img.naturalWidth,
        height: img.naturalHeight,
        colors: pts.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]),
      };
    },
    [bytes ? null : source, bytes, points],
  );
}

// Uploads a photo stored sideways (240 x 160, red on its left third) whose
// EXIF orientation says "turn a quarter clockwise", and checks that the
// result page shows it as the browser itself shows the file: 160 x 240 with
// red along the top, the mosaic of the same size.
export async function checkSidewaysPhoto({ baseUrl, uploadPath = "/", screenshotPath }) {
  const session = await launchBrowser();
  try {
    const page = await session.context.newPage();
    await page.goto(baseUrl + uploadPath);
    const photo = withOrientation(await makeBandedJpeg(page, 240, 160), 6);
    const points = [[80, 20], [80, 200], [10, 120], [150, 120]];
    const shown = await colorsAt(page, photo, points);
    assert.deepEqual([shown.width, shown.height], [160, 240], "the browser turns the file itself");

    const form = page.locator("form");
    await form.locator('input[name="image"]').setInputFiles({
      name: "phone.jpg",
      mimeType: "image/jpeg",
      buffer: photo,
    });
    await form.locator('input[name="tile_size"]').fill("10");
    const navigation = page.waitForNavigation({ waitUntil: "load", timeout: 60000 });
    await form.locator('[type="submit"]').click();
    assert.equal((await navigation).status(), 200);
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));

    const original = await colorsAt(page, "img#original", points);
    assert.deepEqual([original.width, original.height], [160, 240], "the original, turned");
    original.colors.forEach((c, i) => {
      const want = shown.colors[i];
      assert.ok(c.every((v, k) => Math.abs(v - want[k]) < 40),
                `the original at ${points[i]} is ${c}, the browser shows ${want}`);
    });
    assert.ok(original.colors[0][0] > 180 && original.colors[1][1] > 150, "red on top, green below");
    const mosaic = await colorsAt(page, "img#mosaic", []);
    assert.deepEqual([mosaic.width, mosaic.height], [160, 240], "the mosaic, turned");
    if (screenshotPath) {
      mkdirSync(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
    }
  } finally {
    await session.close();
  }
}

// With fewer tiles than blocks: the upload page shows the tiles loaded, the
// result page says that the tiles ran out and links back to the form with a
// tile size that fills the picture; following it and sending the form again
// gives a mosaic with every block filled and no such notice.
export async function checkRanOutNotice({ baseUrl, uploadPath = "/", tiles, screenshotPath }) {
  const session = await launchBrowser();
  try {
    const page = await session.context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(baseUrl + uploadPath);
    assert.equal(await page.locator("#tile-count").innerText(), String(tiles), "tiles loaded");
    assert.equal(await page.locator("#tiles-loading").count(), 0, "loading has finished");
    assert.match(await page.locator("#tiles").innerText(), /tessel-tiles cut/);
    const picture = await makeJpeg(page, 320, 200);

    const send = async (tileSize) => {
      const form = page.locator("form");
      await form.locator('input[name="image"]').setInputFiles({
        name: "photo.jpg",
        mimeType: "image/jpeg",
        buffer: picture,
      });
      if (tileSize !== undefined) {
        await form.locator('input[name="tile_size"]').fill(String(tileSize));
      }
      const navigation = page.waitForNavigation({ waitUntil: "load", timeout: 60000 });
      await form.locator('[type="submit"]').click();
      assert.equal((await navigation).status(), 200);
      return {
        blocks: Number(await page.locator("#blocks").innerText()),
        filled: Number(await page.locator("#filled").innerText()),
      };
    };

    // 320 x 200 at tile size 5: quadrants of 160 x 100, 32 x 20 blocks each.
    const short = await send(5);
    assert.deepEqual(short, { blocks: 2560, filled: tiles });
    const notice = page.locator("#ran-out");
    assert.ok(await notice.isVisible(), "the notice shows");
    assert.match(await notice.innerText(), /tile set ran out/i);
    assert.match(await notice.innerText(), new RegExp(`only ${tiles} tiles were loaded`));
    assert.match(await notice.innerText(), new RegExp(`${2560 - tiles} blocks stayed black`));
    if (screenshotPath) {
      mkdirSync(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
    }
    const retry = page.locator("a#retry");
    const href = await retry.getAttribute("href");
    const suggested = Number(/^\/\?tile_size=(\d+)$/.exec(href)?.[1]);
    assert.ok(suggested > 5, `a larger tile size is suggested: ${href}`);
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), retry.click()]);
    assert.equal(await page.locator('input[name="tile_size"]').inputValue(), String(suggested),
                 "the form comes back with that size filled in");

    const full = await send();
    assert.equal(full.filled, full.blocks, `every block filled at tile size ${suggested}`);
    assert.ok(full.blocks <= tiles);
    assert.equal(await page.locator("#ran-out").count(), 0, "no notice");

    // A link that keeps the options (from a page saying what to change)
    // fills them all in and opens them.
    await page.goto(baseUrl + "/?tile_size=7&scale=3&repeat_distance=2&matching=average&blend=10");
    for (const [name, value] of [["tile_size", "7"], ["scale", "3"], ["repeat_distance", "2"],
                                 ["matching", "average"], ["blend", "10"]]) {
      assert.equal(await page.locator(`[name="${name}"]`).inputValue(), value, `${name} kept`);
    }
    assert.ok(await page.locator("details#look").evaluate((d) => d.open), "the options show");
    assert.deepEqual(problems, [], "no script errors on the pages");
  } finally {
    await session.close();
  }
}

// Runs the flow against a server that is already listening.
//   baseUrl          "http://127.0.0.1:PORT"
//   uploadPath       where the upload page is ("/")
//   tileSize         typed into the form's tile-size field
//   progressSelector an element that must be visible once the form has been
//                    sent (null: not checked)
//   screenshotPath   where the result page's screenshot is kept
//   uploadScreenshotPath  the same for the filled-in upload page (optional)
//   onResult         async (page) => {...}: the program's own checks of the
//                    result page (optional)
export async function checkUploadFlow({
  baseUrl,
  uploadPath = "/",
  width = 320,
  height = 200,
  tileSize = 20,
  progressSelector = '[role="status"]',
  screenshotPath,
  uploadScreenshotPath,
  onResult,
}) {
  const session = await launchBrowser();
  try {
    const page = await session.context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));

    const answer = await page.goto(baseUrl + uploadPath);
    assert.equal(answer.status(), 200, "the upload page answers 200");
    const form = page.locator('form[enctype="multipart/form-data"]');
    assert.equal(await form.count(), 1, "one multipart form");
    assert.equal((await form.getAttribute("method")).toLowerCase(), "post");
    const fileInput = form.locator('input[type="file"][name="image"]');
    assert.equal(await fileInput.count(), 1, 'a file field "image"');
    assert.match((await fileInput.getAttribute("accept")) || "", /image\/jpeg/);
    const tileInput = form.locator('input[name="tile_size"]');
    assert.equal(await tileInput.count(), 1, 'a field "tile_size"');
    assert.equal(await tileInput.getAttribute("min"), "1", "tile size at least 1");
    assert.ok(Number(await tileInput.inputValue()) >= 1, "a usable default tile size");

    const picture = await makeJpeg(page, width, height);
    await fileInput.setInputFiles({ name: "photo.jpg", mimeType: "image/jpeg", buffer: picture });
    await tileInput.fill(String(tileSize));
    if (uploadScreenshotPath) {
      mkdirSync(path.dirname(uploadScreenshotPath), { recursive: true });
      await page.screenshot({ path: uploadScreenshotPath, fullPage: true });
    }

    // The page's own submit handler runs first; this one, added after it,
    // notes whether the progress indication is showing by then. The note
    // outlives the navigation in the tab's session storage.
    if (progressSelector) {
      await page.evaluate((selector) => {
        sessionStorage.removeItem("qtProgressShown");
        document.querySelector("form").addEventListener("submit", () => {
          const el = document.querySelector(selector);
          const shown = !!el && el.checkVisibility({ checkVisibilityCSS: true });
          sessionStorage.setItem("qtProgressShown", String(shown));
        });
      }, progressSelector);
    }
    const navigation = page.waitForNavigation({ waitUntil: "load", timeout: 60000 });
    await form.locator('[type="submit"]').click();
    const result = await navigation;
    assert.equal(result.status(), 200, "the result page answers 200");
    if (progressSelector) {
      const shown = await page.evaluate(() => sessionStorage.getItem("qtProgressShown"));
      assert.equal(shown, "true", "the progress indication shows once the form is sent");
    }

    // Every picture on the result page, once decoded.
    await page.waitForFunction(
      () => [...document.images].every((img) => img.complete),
      null,
      { timeout: 30000 },
    );
    const sizes = await page.evaluate(() =>
      [...document.images].map((img) => ({
        width: img.naturalWidth,
        height: img.naturalHeight,
        shownWidth: img.getBoundingClientRect().width,
      })),
    );
    const ofUploadSize = sizes.filter((s) => s.width === width && s.height === height);
    assert.equal(ofUploadSize.length, 2, `two decoded pictures of ${width}x${height}: ${JSON.stringify(sizes)}`);
    for (const s of ofUploadSize) {
      assert.ok(s.shownWidth >= 200, `pictures are shown at a comfortable size: ${s.shownWidth}px`);
    }
    if (screenshotPath) {
      mkdirSync(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
    }
    if (onResult) {
      await onResult(page);
    }
    assert.deepEqual(problems, [], "no script errors on the pages");
    return { page: result, sizes };
  } finally {
    await session.close();
  }
}

// The result page's download link leads to the mosaic as a JPEG file of its
// own, the very picture the page shows inline.
export async function checkDownload(page, baseUrl) {
  const href = await page.locator("a#download").getAttribute("href");
  assert.match(href, /^\/mosaics\/[0-9a-f]{48}\.jpg$/, "the link names the kept mosaic");
  const answer = await fetch(baseUrl + href);
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get("content-type"), "image/jpeg");
  const bytes = Buffer.from(await answer.arrayBuffer());
  const src = await page.locator("img#mosaic").getAttribute("src");
  if (src.startsWith("data:")) {
    assert.ok(bytes.equals(Buffer.from(src.split(",")[1], "base64")), "the same JPEG as the page's");
  } else {
    assert.equal(src, href, "a large mosaic is shown from its link");
  }
  return { href, bytes };
}

// A solid picture, or vertical stripes two pixels wide (black, then white),
// drawn by the browser.
async function makePatternJpeg(page, width, height, pattern) {
  const base64 = await page.evaluate(
    ([w, h, p]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.fillStyle = p === "stripes" ? "#ffffff" : p;
      g.fillRect(0, 0, w, h);
      if (p === "stripes") {
        g.fillStyle = "#000000";
        for (let x = 0; x < w; x += 4) g.fillRect(x, 0, 2, h);
      }
      return canvas.toDataURL("image/jpeg", 1.0).split(",")[1];
    },
    [width, height, pattern],
  );
  return Buffer.from(base64, "base64");
}

// Each look option of the upload form changes the picture as it says, on
// pictures whose colours make it checkable; the defaults give the plain
// page (tested by checkUploadFlow). Links of mosaics no longer kept answer
// 410 with a page saying so, unknown ones 404; `keepSeconds` is how long
// the server keeps a mosaic.
export async function checkLooks({ baseUrl, uploadPath = "/", keepSeconds, screenshotPath }) {
  const session = await launchBrowser();
  try {
    const page = await session.context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(baseUrl + uploadPath);
    const options = page.locator("details#look");
    assert.equal(await options.count(), 1, "the options are on the form");
    assert.equal(await page.locator('select[name="scale"]').inputValue(), "1", "scale 1 by default");
    assert.equal(await page.locator('input[name="repeat_distance"]').inputValue(), "", "no repeats by default");
    assert.equal(await page.locator('select[name="matching"]').inputValue(), "top-left");
    assert.equal(await page.locator('input[name="blend"]').inputValue(), "", "no blend by default");

    const send = async (picture, tileSize, fields) => {
      await page.goto(baseUrl + uploadPath);
      await page.locator("details#look summary").click();
      const form = page.locator("form");
      await form.locator('input[name="image"]').setInputFiles({ name: "p.jpg", mimeType: "image/jpeg", buffer: picture });
      await form.locator('input[name="tile_size"]').fill(String(tileSize));
      for (const [name, value] of Object.entries(fields)) {
        const field = form.locator(`[name="${name}"]`);
        if ((await field.evaluate((el) => el.tagName)) === "SELECT") {
          await field.selectOption(value);
        } else {
          await field.fill(value);
        }
      }
      // The server checks every field itself; the browser's own checks of
      // the number fields would keep an out-of-range value from it.
      await form.evaluate((f) => { f.noValidate = true; });
      const navigation = page.waitForNavigation({ waitUntil: "load", timeout: 60000 });
      await form.locator('[type="submit"]').click();
      const answer = await navigation;
      await page.waitForFunction(() => [...document.images].every((img) => img.complete), null, { timeout: 30000 });
      return answer;
    };
    const mosaicColors = (points) => colorsAt(page, "img#mosaic", points);
    const grid = (width, height, step) => {
      const points = [];
      for (let y = step / 2; y < height; y += step) for (let x = step / 2; x < width; x += step) points.push([x, y]);
      return points;
    };
    const luminance = (colors) =>
      colors.reduce((sum, [r, g, b]) => sum + 0.299 * r + 0.587 * g + 0.114 * b, 0) / colors.length;

    // Scale 2: twice the picture's size on each axis, shown from its link.
    const solid = await makePatternJpeg(page, 160, 100, "#3070c0");
    assert.equal((await send(solid, 10, { scale: "2" })).status(), 200);
    const scaled = await mosaicColors([[5, 5]]);
    assert.deepEqual([scaled.width, scaled.height], [320, 200], "the mosaic is 2x the picture");
    assert.match(await page.locator("#size").innerText(), /320 × 200/);
    const kept = await checkDownload(page, baseUrl);
    if (screenshotPath) {
      mkdirSync(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
    }

    // Repeats: far more blocks than tiles, every one filled, no notice.
    const big = await makePatternJpeg(page, 320, 200, "#c05030");
    await send(big, 5, { repeat_distance: "2" });
    assert.equal(await page.locator("#filled").innerText(), await page.locator("#blocks").innerText());
    assert.ok(Number(await page.locator("#blocks").innerText()) > 2000);
    assert.equal(await page.locator("#ran-out").count(), 0, "no notice with repeats");

    // Blend 100: each block shows its own colour only.
    await send(solid, 10, { repeat_distance: "0", blend: "100" });
    const blended = await mosaicColors(grid(160, 100, 20));
    for (const [r, g, b] of blended.colors) {
      assert.ok(Math.abs(r - 0x30) + Math.abs(g - 0x70) + Math.abs(b - 0xc0) < 24, `blended colour ${[r, g, b]}`);
    }

    // Matching: on black-and-white stripes every block's top-left pixel is
    // black, while its average is grey.
    const stripes = await makePatternJpeg(page, 320, 200, "stripes");
    await send(stripes, 8, { repeat_distance: "0", matching: "top-left" });
    const byCorner = luminance((await mosaicColors(grid(320, 200, 8))).colors);
    await send(stripes, 8, { repeat_distance: "0", matching: "average" });
    const byAverage = luminance((await mosaicColors(grid(320, 200, 8))).colors);
    assert.ok(byAverage > byCorner + 40, `average matching is lighter: ${byAverage} against ${byCorner}`);

    // A bad option is a clear 400.
    const refused = await send(solid, 10, { blend: "150" });
    assert.equal(refused.status(), 400);
    assert.match(await page.locator("body").innerText(), /blend must be 0 to 100 percent, got 150/);

    // Links: unknown ones 404, gone ones 410, each with a page that says so.
    const unknown = await page.goto(baseUrl + "/mosaics/" + "0".repeat(48) + ".jpg");
    assert.equal(unknown.status(), 404);
    assert.match(await page.locator("h1#missing").innerText(), /No such mosaic/);
    await new Promise((resolve) => setTimeout(resolve, (keepSeconds + 1) * 1000));
    const gone = await page.goto(baseUrl + kept.href);
    assert.equal(gone.status(), 410);
    assert.match(await page.locator("h1#missing").innerText(), /no longer kept/);
    assert.equal(await page.locator('a[href="/"]').count(), 1, "a way back to the form");
    assert.deepEqual(problems, [], "no script errors on the pages");
  } finally {
    await session.close();
  }
}

// Against a server that keeps no mosaics (TESSEL_KEEP_BYTES=0): a scaled
// mosaic, which would go by its link only, is shown from the page itself,
// the page says why there is no link, the download button saves the
// picture the page holds, and no picture of the page is empty.
export async function checkNotKept({ baseUrl, uploadPath = "/", screenshotPath }) {
  const session = await launchBrowser();
  try {
    const page = await session.context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(baseUrl + uploadPath);
    const picture = await makePatternJpeg(page, 160, 100, "#3070c0");
    const form = page.locator("form");
    await page.locator("details#look summary").click();
    await form.locator('input[name="image"]').setInputFiles({ name: "p.jpg", mimeType: "image/jpeg", buffer: picture });
    await form.locator('input[name="tile_size"]').fill("10");
    await form.locator('select[name="scale"]').selectOption("2");
    const navigation = page.waitForNavigation({ waitUntil: "load", timeout: 60000 });
    await form.locator('[type="submit"]').click();
    assert.equal((await navigation).status(), 200);
    await page.waitForFunction(() => [...document.images].every((img) => img.complete), null, { timeout: 30000 });
    const images = await page.evaluate(() =>
      [...document.images].map((img) => ({ src: img.getAttribute("src"), width: img.naturalWidth })),
    );
    assert.ok(images.every((img) => img.src && img.width > 0), `every picture shows: ${JSON.stringify(images.map((i) => i.width))}`);
    const mosaic = page.locator("img#mosaic");
    assert.match(await mosaic.getAttribute("src"), /^data:image\/jpeg;base64,/, "the mosaic is in the page");
    assert.equal(await mosaic.evaluate((img) => img.naturalWidth), 320, "at twice the picture's size");
    assert.equal(await page.locator('a[href^="/mosaics/"]').count(), 0, "no link to a kept copy");
    const notice = page.locator("#not-kept");
    assert.ok(await notice.isVisible(), "the page says why there is no link");
    assert.match(await notice.innerText(), /keeps no mosaics for download/);
    assert.equal(await page.locator("a#download").getAttribute("href"), await mosaic.getAttribute("src"),
                 "the download button saves the page's own picture");
    if (screenshotPath) {
      mkdirSync(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
    }
    assert.deepEqual(problems, [], "no script errors on the pages");
  } finally {
    await session.close();
  }
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a mosaic program from `dir` (made by the caller, removed by stop())
// and resolves once its output holds every text of `ready`.
export async function startProgram({ name, dir, env, ready, port }) {
  const child = spawn(path.join(binDir, name), [], {
    cwd: dir,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  // However this test process ends (a failed start, a test's time-out, an
  // exit from inside a library), the program ends with it.
  const killAtExit = () => child.kill("SIGKILL");
  process.once("exit", killAtExit);
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${name} did not start:\n${out}`));
    }, 20000);
    const poll = setInterval(() => {
      if (ready.every((text) => out.includes(text))) {
        clearTimeout(timer);
        clearInterval(poll);
        resolve();
      }
    }, 50);
    child.once("exit", (code) => {
      clearTimeout(timer);
      clearInterval(poll);
      reject(new Error(`${name} ended with ${code}:\n${out}`));
    });
  });
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    output: () => out,
    stop() {
      child.removeAllListeners("exit");
      child.kill("SIGTERM");
      process.removeListener("exit", killAtExit);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
