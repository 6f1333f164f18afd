// tessel-mvc's upload page and result page in headless Chromium: the same
// flow as tessel-inject's, with the form at "/" posting to "/".
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, writeFileSync, mkdirSync } from "node:fs";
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

// An installation in a fresh directory: conf/app.conf on a free port, the
// shipped views and static files, and a small generated tile set. Resolves
// once the tiles are loaded.
async function startTesselMvc(moreEnv = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "qt-tessel-mvc-"));
  for (const sub of ["views", "static"]) {
    cpSync(path.join(sourceDir, "tessel-mvc", sub), path.join(dir, sub), { recursive: true });
  }
  const port = await freePort();
  mkdirSync(path.join(dir, "conf"));
  writeFileSync(path.join(dir, "conf", "app.conf"),
                `AppName = tessel-mvc\nHttpAddr = 127.0.0.1\nHttpPort = ${port}\nRunMode = dev\n`);
  execFileSync(path.join(binDir, "tessel-tiles"),
               ["generate", "--count", "300", "--size", "20", path.join(dir, "tiles")]);
  const env = { ...process.env, TESSEL_KEEP_SECONDS: String(keepSeconds), ...moreEnv };
  delete env.CAIRN_RUNMODE;
  return startProgram({
    name: "tessel-mvc",
    dir,
    port,
    env,
    ready: ["http server Running on", "Finished populating tiles db."],
  });
}

test("tessel-mvc: upload a JPEG and see the original and its mosaic", { timeout: 120000 }, async () => {
  const server = await startTesselMvc();
  try {
    await checkUploadFlow({
      baseUrl: server.baseUrl,
      uploadPath: "/",
      progressSelector: "#progress",
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-result.png"),
      onResult: (page) => checkDownload(page, server.baseUrl),
    });
    // The framework's dev-mode lines for both requests.
    assert.match(server.output(), /\| 200 \| [^|]+ \| match \| GET \/ r:\//);
    assert.match(server.output(), /\| 200 \| [^|]+ \| match \| POST \/ r:\//);
  } finally {
    server.stop();
  }
});

test("tessel-mvc: a phone photo stored sideways comes back the right way up", { timeout: 120000 }, async () => {
  const server = await startTesselMvc();
  try {
    await checkSidewaysPhoto({
      baseUrl: server.baseUrl,
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-sideways.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-mvc: output scale, repeats, matching and blend change the picture; the download link and its 404 and 410", { timeout: 120000 }, async () => {
  const server = await startTesselMvc();
  try {
    await checkLooks({
      baseUrl: server.baseUrl,
      keepSeconds,
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-scaled.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-mvc: when the tiles run out the page says so and offers a tile size that fills", { timeout: 120000 }, async () => {
  const server = await startTesselMvc();
  try {
    await checkRanOutNotice({
      baseUrl: server.baseUrl,
      tiles: 300,
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-ran-out.png"),
    });
  } finally {
    server.stop();
  }
});

test("tessel-mvc: with no mosaics kept a scaled one is shown from its page, which says why it has no link", { timeout: 120000 }, async () => {
  const server = await startTesselMvc({ TESSEL_KEEP_BYTES: "0" });
  try {
    await checkNotKept({
      baseUrl: server.baseUrl,
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-not-kept.png"),
    });
  } finally {
    server.stop();
  }
});
