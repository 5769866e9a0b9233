#!/usr/bin/env node
// The development worker: stands in for the automation worker so that the client's whole
// task road (claim, run, stop, report, artifacts, shop windows) can be run and tested
// without a marketplace. Plain Node.js, no packages.
//
//   worker.mjs worker --task PATH
//   worker.mjs shop-open --profile DIR [--url URL]
//   worker.mjs shop-close --profile DIR
//
// `worker` reads the task file, prints progress, writes an events file (JSON lines) and a
// screenshot under the task's artifacts directory and prints one result line. The task's
// product title steers it (letter case ignored):
//   "slow"  runs for 60 s, printing progress, so that it can be stopped;
//   "crash" writes an error to standard error and exits 3 without a result line;
//   "fail"  ends with a FAILED result;
//   otherwise it ends with a SUCCESS result.
// "slow" combines with the others ("slow fail" fails after a minute).
//
// `shop-open` starts Chromium with the shop's profile directory when `chromium` is on PATH
// (detached, its pid kept in the profile directory for `shop-close`); without it, it says
// what it would open. Both exit 0 unless their arguments are wrong.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import zlib from 'node:zlib';

const RESULT_MARKER = 'KELDO_WORKER_RESULT';
const SLOW_RUN_MS = 60_000;
const STEP_MS = 150;
const PID_FILE = '.ambrel-browser.pid';
const BROWSER = 'chromium';

const USAGE = `usage: worker.mjs worker --task PATH
       worker.mjs shop-open --profile DIR [--url URL]
       worker.mjs shop-close --profile DIR
`;

class UsageError extends Error {}

function readOptions(args, allowed) {
  const options = {};
  for (const name of allowed) options[name] = { type: 'string' };
  try {
    return parseArgs({ args, options, strict: true, allowPositionals: false }).values;
  } catch (e) {
    throw new UsageError(e.message);
  }
}

function required(values, name) {
  const v = values[name];
  if (typeof v !== 'string' || v === '') throw new UsageError(`--${name} is required`);
  return v;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------
// Screenshots: a small real PNG (RGB, no interlace), coloured by the outcome.

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function makePng(width, height, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: RGB
  const rowBytes = 1 + width * 3;
  const raw = Buffer.alloc(rowBytes * height);
  for (let y = 0; y < height; y++) {
    raw[y * rowBytes] = 0; // filter: none
    for (let x = 0; x < width; x++) {
      // A lighter band across the middle, so the picture is not one flat colour.
      const band = Math.abs(y - height / 2) < height / 8 ? 60 : 0;
      const o = y * rowBytes + 1 + x * 3;
      raw[o] = Math.min(255, r + band);
      raw[o + 1] = Math.min(255, g + band);
      raw[o + 2] = Math.min(255, b + band);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------------------------------
// worker --task PATH

const text = (v) => (typeof v === 'string' ? v : undefined);

// Path-safe form of an id read from the task file (the client's ids already are).
const safeName = (s) => s.replace(/[^A-Za-z0-9_-]/g, '_') || '_';

function artifactsBase(task) {
  const dataRoot = process.env.AMBREL_DATA_ROOT;
  const configured = text(task?.runtime?.artifactsDir);
  if (configured) return dataRoot ? path.resolve(dataRoot, configured) : path.resolve(configured);
  if (dataRoot) return path.join(dataRoot, 'artifacts');
  return path.join(os.tmpdir(), 'ambrel-dev-worker');
}

async function runTask(values) {
  const taskPath = required(values, 'task');
  let task;
  try {
    task = JSON.parse(fs.readFileSync(taskPath, 'utf8'));
  } catch (e) {
    process.stderr.write(`worker: cannot read the task file ${taskPath}: ${e.message}\n`);
    return 2;
  }
  const product = task && typeof task.product === 'object' && task.product !== null ? task.product : {};
  const taskId = text(task?.taskId) ?? 'unknown';
  const sellerNick = text(task?.sellerNick) ?? text(product.sellerNick) ?? '';
  const productId = text(task?.productId) ?? text(product.productId) ?? 'unknown';
  const title = (text(product.title) ?? text(task?.title) ?? '').toLowerCase();
  const slow = title.includes('slow');
  const outcome = title.includes('crash') ? 'crash' : title.includes('fail') ? 'fail' : 'success';

  const runId = `run-${safeName(taskId)}-${Date.now()}`;
  const runDir = path.join(artifactsBase(task), safeName(taskId), runId);
  const screenshotsDir = path.join(runDir, 'screenshots');
  const eventsPath = path.join(runDir, 'events.jsonl');
  fs.mkdirSync(screenshotsDir, { recursive: true });

  const event = (type, step, message) => {
    const line = JSON.stringify({ at: new Date().toISOString(), type, step, message }) + '\n';
    fs.appendFileSync(eventsPath, line);
  };
  const progress = (step, message) => {
    process.stdout.write(`[worker] ${taskId} ${step}: ${message}\n`);
    event('step', step, message);
  };

  // A stop ends the whole tree with SIGKILL; a plain SIGTERM (a person pressing Ctrl-C in a
  // terminal, for one) still leaves a last line in the events file.
  for (const sig of ['SIGTERM', 'SIGINT']) {
    process.on(sig, () => {
      try {
        event('stopped', null, `received ${sig}`);
      } finally {
        process.exit(128 + os.constants.signals[sig]);
      }
    });
  }

  process.stderr.write(`[worker] development worker, node ${process.version}, task ${taskPath}\n`);
  event('start', null, `task ${taskId} attempt ${task?.attemptNo ?? 1}`);
  progress('CHECK_LOGIN', `shop ${sellerNick || '(none)'}, profile ${text(task?.runtime?.browserProfileDir) ?? '(none)'}`);
  await sleep(STEP_MS);
  progress('OPEN_PUBLISH_PAGE', text(task?.runtime?.publishUrl) ?? '(no publish page)');
  await sleep(STEP_MS);

  if (slow) {
    // One line a second, each waiting for its own whole second from the start: a timer
    // that fires a little early neither repeats a second nor skips one.
    const started = Date.now();
    for (let second = 0; second < SLOW_RUN_MS / 1000; second++) {
      progress('FILL_FORM', `slow task, ${second} of ${SLOW_RUN_MS / 1000} s`);
      await sleep(Math.max(0, started + (second + 1) * 1000 - Date.now()));
    }
  } else {
    progress('FILL_FORM', `product ${productId}`);
    await sleep(STEP_MS);
  }

  if (outcome === 'crash') {
    event('crash', 'FILL_FORM', 'the product title asks for a crash');
    process.stderr.write(`worker: crashed while filling the form of ${productId} (the product title asks for it)\n`);
    process.stderr.write(`    at fillForm (worker.mjs)\n    at runTask (worker.mjs)\n`);
    return 3;
  }

  const failed = outcome === 'fail';
  const step = failed ? 'FILL_FORM' : 'PUBLISHED';
  const message = failed ? `演示失败：商品 ${productId} 的标题要求失败` : `演示发布完成：${productId}`;
  const screenshot = path.join(screenshotsDir, `${failed ? 'failed' : 'published'}.png`);
  fs.writeFileSync(screenshot, makePng(96, 64, failed ? [200, 40, 40] : [40, 160, 70]));
  event(failed ? 'failed' : 'published', step, message);

  const artifacts = { events: eventsPath, screenshotsDir, runId };
  if (failed) {
    const tracePath = path.join(runDir, 'trace.json');
    fs.writeFileSync(tracePath, JSON.stringify({ runId, taskId, failedStep: step, message }, null, 2));
    artifacts.trace = tracePath;
  }
  const itemId = failed ? null : `demo-item-${safeName(productId)}`;
  const result = {
    taskId,
    sellerNick,
    productId,
    ok: !failed,
    status: failed ? 'FAILED' : 'SUCCESS',
    result: { itemId, step, phase: 'rpa', message, runId },
    artifacts,
  };
  process.stdout.write(`[worker] ${taskId} ${step}: ${message}\n`);
  process.stdout.write(`${RESULT_MARKER} ${JSON.stringify(result)}\n`);
  return 0;
}

// ---------------------------------------------------------------------------------------
// shop-open / shop-close

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      if (fs.statSync(candidate).isFile()) {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      }
    } catch {
      // not here
    }
  }
  return undefined;
}

function browserArgs(profile, url) {
  return [`--user-data-dir=${profile}`, ...(url ? [url] : [])];
}

// The pid stored for `profile`, when that process still runs with this profile (a pid
// number alone may have been given to another program since).
function recordedBrowser(profile) {
  let pid;
  try {
    pid = Number.parseInt(fs.readFileSync(path.join(profile, PID_FILE), 'utf8'), 10);
  } catch {
    return undefined;
  }
  if (!Number.isInteger(pid) || pid <= 1) return undefined;
  try {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return args.includes(`--user-data-dir=${profile}`) ? pid : undefined;
  } catch {
    return undefined;
  }
}

async function shopOpen(values) {
  const profile = path.resolve(required(values, 'profile'));
  const url = values.url;
  const browser = findOnPath(BROWSER);
  if (!browser) {
    process.stdout.write(`${BROWSER} is not installed; would open: ${[BROWSER, ...browserArgs(profile, url)].join(' ')}\n`);
    return 0;
  }
  fs.mkdirSync(profile, { recursive: true });
  const running = recordedBrowser(profile);
  // A second start with the same profile only hands its page to the running browser and
  // ends, so the pid of the first one stays the one to close.
  const child = spawn(browser, browserArgs(profile, url), { detached: true, stdio: 'ignore' });
  const started = await new Promise((resolve) => {
    child.once('spawn', () => resolve(true));
    child.once('error', (e) => {
      process.stderr.write(`shop-open: cannot start ${browser}: ${e.message}\n`);
      resolve(false);
    });
  });
  if (!started) return 1;
  child.unref();
  if (running === undefined) fs.writeFileSync(path.join(profile, PID_FILE), String(child.pid));
  process.stdout.write(`opened ${browser} (pid ${running ?? child.pid}) with profile ${profile}${url ? ` at ${url}` : ''}\n`);
  return 0;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

function signalBrowser(pid, sig) {
  // The browser was started detached, so it leads a process group of its own with its
  // helper processes.
  try {
    process.kill(-pid, sig);
  } catch {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  }
}

async function shopClose(values) {
  const profile = path.resolve(required(values, 'profile'));
  const pid = recordedBrowser(profile);
  fs.rmSync(path.join(profile, PID_FILE), { force: true });
  if (pid === undefined) {
    process.stdout.write(`no browser window of profile ${profile} is open\n`);
    return 0;
  }
  signalBrowser(pid, 'SIGTERM');
  for (let i = 0; i < 50 && alive(pid); i++) await sleep(100);
  if (alive(pid)) signalBrowser(pid, 'SIGKILL');
  process.stdout.write(`closed the browser (pid ${pid}) of profile ${profile}\n`);
  return 0;
}

// ---------------------------------------------------------------------------------------

const COMMANDS = {
  worker: { options: ['task'], run: runTask },
  'shop-open': { options: ['profile', 'url'], run: shopOpen },
  'shop-close': { options: ['profile'], run: shopClose },
};

async function main(argv) {
  const [name, ...rest] = argv;
  const command = COMMANDS[name];
  try {
    if (!command) throw new UsageError(name ? `unknown command ${name}` : 'no command given');
    return await command.run(readOptions(rest, command.options));
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`worker.mjs: ${e.message}\n${USAGE}`);
    return 2;
  }
}

// Exit through exitCode, not process.exit, so that nothing written is cut off.
process.exitCode = await main(process.argv.slice(2));
