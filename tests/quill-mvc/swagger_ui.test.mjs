// The Swagger UI front end in a real browser: scripts/setup.d/swagger.sh
// installs it, quill-mvc serves it under /swagger in the run mode "dev", the
// page lists the four operations from /docs, and "Try it out" reaches the
// service under /v1/post.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const sourceDir = process.env.QT_SOURCE_DIR;
const binDir = process.env.QT_BIN_DIR;
const dsn = process.env.QT_TEST_DSN;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitForOutput(child, text, ms) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no "${text}" within ${ms} ms: ${seen}`)), ms);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes(text)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`quill-mvc ended (${code}) before "${text}": ${seen}`));
    });
  });
}

let dir;
let server;
let context;
let base;

before(async () => {
  assert.ok(sourceDir && binDir, 'QT_SOURCE_DIR and QT_BIN_DIR come from CTest');
  assert.ok(dsn, 'QT_TEST_DSN is not set: run the tests through scripts/test');
  dir = mkdtempSync(join(tmpdir(), 'quill-mvc-ui-'));
  // The installer under test, into this directory.
  execFileSync('bash', [join(sourceDir, 'scripts/setup.d/swagger.sh'), join(dir, 'swagger')], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  mkdirSync(join(dir, 'conf'));
  writeFileSync(
    join(dir, 'conf/app.conf'),
    `httpaddr = 127.0.0.1\nhttpport = ${port}\nrunmode = dev\ncopyrequestbody = true\nEnableDocs = true\n`,
  );
  // The driver first: a driver that cannot run here may end this process
  // on loading, before any program is started.
  const require = createRequire(join(sourceDir, 'package.json'));
  const { chromium } = require('playwright-core');

  const env = { ...process.env, QUILL_DSN: dsn };
  delete env.CAIRN_RUNMODE;
  server = spawn(join(binDir, 'quill-mvc'), [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  // However this test process ends, the server ends with it.
  process.once('exit', () => server.kill('SIGKILL'));
  server.stdout.setEncoding('utf8');
  await waitForOutput(server, 'http server Running on', 10000);
  const executablePath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid && process.getuid() === 0) {
    args.push('--no-sandbox');
  }
  // A fresh profile every run.
  context = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath,
    headless: true,
    args,
  });
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await new Promise((resolve) => server.once('exit', resolve));
  }
  if (dir) {
    rmSync(dir, { recursive: true, force: true });
  }
});

async function openUi() {
  const page = await context.newPage();
  await page.goto(`${base}/swagger/`);
  await page.waitForSelector('li.operation', { timeout: 15000 });
  return page;
}

test('the front end lists the four operations of /docs', async () => {
  const page = await openUi();
  const ops = await page.$$eval('li.operation', (els) =>
    els.map((e) => `${e.querySelector('.http_method').innerText.trim().toUpperCase()} ${e.querySelector('.path').innerText.trim()}`),
  );
  assert.deepEqual(ops.sort(), ['DELETE /post/{id}', 'GET /post/{id}', 'POST /post/', 'PUT /post/{id}']);
  const summaries = await page.$$eval('li.operation .options .markdown', (els) => els.map((e) => e.innerText.trim()));
  assert.deepEqual(summaries.sort(), ['create post', 'delete the object', 'find post by id', 'update the Post']);
  await page.close();
});

test('"Try it out" creates a post under /v1/post and reads it back', async () => {
  const page = await openUi();
  const create = page.locator('li.operation.post');
  await create.locator('.heading .toggleOperation').first().click();
  await create.locator('textarea[name="body"]').fill('{"Content":"from the browser","Author":"ui"}');
  await create.locator('input.submit').click();
  await create.locator('.response_code').filter({ hasText: '200' }).waitFor({ timeout: 15000 });
  assert.equal((await create.locator('.request_url').innerText()).trim(), `${base}/v1/post/`);
  const id = (await create.locator('.response_body').innerText()).trim();
  assert.match(id, /^[1-9][0-9]*$/);

  const read = page.locator('li.operation.get');
  await read.locator('.heading .toggleOperation').first().click();
  await read.locator('input[name="id"]').fill(id);
  await read.locator('input.submit').click();
  await read.locator('.response_code').filter({ hasText: '200' }).waitFor({ timeout: 15000 });
  assert.equal((await read.locator('.request_url').innerText()).trim(), `${base}/v1/post/${id}`);
  assert.deepEqual(JSON.parse(await read.locator('.response_body').innerText()), {
    Id: Number(id),
    Content: 'from the browser',
    Author: 'ui',
  });

  // The row is really there, as another client sees it.
  const direct = await fetch(`${base}/v1/post/${id}`);
  assert.equal(direct.status, 200);
  assert.equal((await direct.json()).Content, 'from the browser');
  await page.close();
});
