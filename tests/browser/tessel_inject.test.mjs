// tessel-inject's upload page and result page in headless Chromium.
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";

import { artifactDir, binDir, checkUploadFlow, sourceDir } from "./mosaic_upload.mjs";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the program in a working directory with the shipped templates and
// a small generated tile set; resolves once its tiles are loaded.
async function startTesselInject() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "qt-tessel-inject-"));
  cpSync(path.join(sourceDir, "tessel-inject", "templates"), path.join(dir, "templates"), {
    recursive: true,
  });
  execFileSync(path.join(binDir, "tessel-tiles"),
               ["generate", "--count", "400", "--size", "24", path.join(dir, "tiles")]);
  const port = await freePort();
  const child = spawn(path.join(binDir, "tessel-inject"), [], {
    cwd: dir,
    env: { ...process.env, PORT: String(port), HOST: "127.0.0.1", VARNEL_ENV: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tessel-inject did not start:\n" + out)), 20000);
    const poll = setInterval(() => {
      if (out.includes("listening on") && out.includes("Finished populating tiles db.")) {
        clearTimeout(timer);
        clearInterval(poll);
        resolve();
      }
    }, 50);
    child.once("exit", (code) => {
      clearTimeout(timer);
      clearInterval(poll);
      reject(new Error(`tessel-inject ended with ${code}:\n${out}`));
    });
  });
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    output: () => out,
    stop() {
      child.removeAllListeners("exit");
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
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
        // The download link carries the mosaic picture itself; the other
        // link leads back to the form.
        const download = page.locator("a[download]");
        assert.equal(await download.count(), 1);
        const href = await download.getAttribute("href");
        const mosaic = await page.locator("img#mosaic").getAttribute("src");
        assert.ok(href.startsWith("data:image/jpeg;base64,"), "download link holds a JPEG");
        assert.equal(href, mosaic);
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
