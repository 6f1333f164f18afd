// tessel-mvc's upload page and result page in headless Chromium: the same
// flow as tessel-inject's, with the form at "/" posting to "/".
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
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

// An installation in a fresh directory: conf/app.conf on a free port, the
// shipped views and static files, and a small generated tile set. Resolves
// once the tiles are loaded.
async function startTesselMvc() {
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
  const env = { ...process.env };
  delete env.CAIRN_RUNMODE;
  const child = spawn(path.join(binDir, "tessel-mvc"), [], {
    cwd: dir,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tessel-mvc did not start:\n" + out)), 20000);
    const poll = setInterval(() => {
      if (out.includes("http server Running on") && out.includes("Finished populating tiles db.")) {
        clearTimeout(timer);
        clearInterval(poll);
        resolve();
      }
    }, 50);
    child.once("exit", (code) => {
      clearTimeout(timer);
      clearInterval(poll);
      reject(new Error(`tessel-mvc ended with ${code}:\n${out}`));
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

test("tessel-mvc: upload a JPEG and see the original and its mosaic", { timeout: 120000 }, async () => {
  const server = await startTesselMvc();
  try {
    await checkUploadFlow({
      baseUrl: server.baseUrl,
      uploadPath: "/",
      progressSelector: "#progress",
      screenshotPath: path.join(artifactDir, "browser", "tessel-mvc-result.png"),
    });
    // The framework's dev-mode lines for both requests.
    assert.match(server.output(), /\| 200 \| [^|]+ \| match \| GET \/ r:\//);
    assert.match(server.output(), /\| 200 \| [^|]+ \| match \| POST \/ r:\//);
  } finally {
    server.stop();
  }
});
