// tessel-inject's upload page and result page in headless Chromium.
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  artifactDir,
  binDir,
  checkDownload,
  checkLooks,
  checkNotKept,
  checkRanOutNotice,
  checkSidewaysPhoto,
  checkUploadFlow,
  freePort,
  sourceDir,
  startProgram,
} from "./mosaic_upload.mjs";

// How long the servers keep a finished mosaic for its download link: short,
// so that a test sees one go.
const keepSeconds = 4;

// Starts the program in a working directory with the shipped templates and
// a small generated tile set; resolves once its tiles are loaded.
async function startTesselInject(moreEnv = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "qt-tessel-inject-"));
  cpSync(path.join(sourceDir, "tessel-inject", "templates"), path.join(dir, "templates"), {
    recursive: true,
  });
  execFileSync(path.join(binDir, "tessel-tiles"),
               ["generate", "--count", "400", "--size", "24", path.join(dir, "tiles")]);
  const port = await freePort();
  return startProgram({
    name: "tessel-inject",
    dir,
    port,
    env: { ...process.env, PORT: String(port), HOST: "127.0.0.1", VARNEL_ENV: "", TESSEL_KEEP_SECONDS: String(keepSeconds), ...moreEnv },
    ready: ["listening on", "Finished populating tiles db."],
  });
}

test("upload a JPEG and see the original and its mosaic", { timeout: 120000 }, async () => {
  const server = await startTesselInject();
  try {
    await checkUploadFlow({
      baseUrl: server.baseUrl,
      uploadPath: "/",
      progressSelector: "#progress",
      screenshotPath: path.join(artifactDir, "browser", "tessel-inject-result.png"),
      uploadScreenshotPath: path.join(artifactDir, "browser", "tessel-inject-upload.png"),
      onResult: async (page) => {
        // The download link leads to the mosaic as a JPEG of its own; the
        // page still carries it inline; the other link leads back to the form.
        assert.equal(await page.locator("a[download]").count(), 1);
        assert.match(await page.locator("img#mosaic").getAttribute("src"), /^data:image\/jpeg;base64,/);
        await checkDownload(page, server.baseUrl);
        assert.equal(await page.locator('a[href="/"]').count(), 1, "a link back to the form");
        assert.match(await page.locator("#duration").innerText(), /^[0-9.]+(ns|µs|ms|s)$/);
      },
    });
    assert.match(server.output(), /f -> \{20 0x[0-9a-f]+\}/);
    assert.match(server.output(), /\[varnel\] Completed 200 OK in /);
  } finally {
    server.stop();
  }
});

test("tessel-inject: a phone photo stored sideways comes back the right way up", { timeout: 120000 }, async () => {
  const server = await startTesselInject();
  try {
    await checkSidewaysPhoto({
      baseUrl: server.baseUrl,
      screenshotPath: path.join(artifactDir, "browser", "tessel-inject-sideways.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-inject: output scale, repeats, matching and blend change the picture; the download link and its 404 and 410", { timeout: 120000 }, async () => {
  const server = await startTesselInject();
  try {
    await checkLooks({
      baseUrl: server.baseUrl,
      keepSeconds,
      screenshotPath: path.join(artifactDir, "browser", "tessel-inject-scaled.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-inject: when the tiles run out the page says so and offers a tile size that fills", { timeout: 120000 }, async () => {
  const server = await startTesselInject();
  try {
    await checkRanOutNotice({
      baseUrl: server.baseUrl,
      tiles: 400,
      screenshotPath: path.join(artifactDir, "browser", "tessel-inject-ran-out.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-inject: with no mosaics kept a scaled one is shown from its page, which says why it has no link", { timeout: 120000 }, async () => {
  const server = await startTesselInject({ TESSEL_KEEP_BYTES: "0" });
  try {
    await checkNotKept({
      baseUrl: server.baseUrl,
      screenshotPath: path.join(artifactDir, "browser", "tessel-inject-not-kept.png"),
    });
  } finally {
    server.stop();
  }
});
