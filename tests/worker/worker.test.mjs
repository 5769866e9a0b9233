// The development worker as the client starts it: a real Node process on a task file,
// its standard streams, exit code and the files it leaves.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const workerScript = path.join(repoRoot, 'app-shell/resources/worker.mjs');
const MARKER = 'KELDO_WORKER_RESULT ';

let scratch;
before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrel-worker-test-'));
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

let dirCount = 0;
function freshDir(name) {
  const dir = path.join(scratch, `${name}-${++dirCount}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A task file as the client writes it into the inbox, with the given product title.
function writeTask(dataRoot, title, { file = 'task_7.json', extra = {} } = {}) {
  const task = {
    appId: 'taobao',
    attemptNo: 2,
    product: { productId: 'prod_7', sellerNick: '演示淘宝店', title },
    productId: 'prod_7',
    runtime: {
      artifactsDir: 'artifacts',
      autoOpenWindow: true,
      browserProfileDir: path.join(dataRoot, 'profiles', 'taobao'),
      manualReadyTimeoutMs: 600000,
      publishUrl: 'https://item.upload.taobao.com/sell/ai/category.htm',
    },
    sellerNick: '演示淘宝店',
    taskId: 'task_7',
    ...extra,
  };
  const dir = path.join(dataRoot, 'tasks', 'inbox');
  fs.mkdirSync(dir, { recursive: true });
  const p = path.join(dir, file);
  fs.writeFileSync(p, JSON.stringify(task, null, 2));
  return p;
}

function runWorker(args, { env = {}, cwd = scratch } = {}) {
  return spawnSync(process.execPath, [workerScript, ...args], {
    cwd,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: 30_000,
  });
}

// The runner's rule: the first line that starts with the marker and a blank and whose rest
// is a JSON object (or null).
function resultOf(stdout) {
  for (const line of stdout.split('\n')) {
    if (!line.startsWith(MARKER)) continue;
    try {
      const v = JSON.parse(line.slice(MARKER.length));
      if (v === null || (typeof v === 'object' && !Array.isArray(v))) return v ?? {};
    } catch {
      // passed over, as the runner does
    }
  }
  return undefined;
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// Checks the file is a well-formed PNG: signature, every chunk's CRC, and image data that
// inflates to exactly the rows IHDR announces. Gives the width and height.
function checkPng(file) {
  const buf = fs.readFileSync(file);
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
  const chunks = [];
  for (let o = 8; o < buf.length; ) {
    const len = buf.readUInt32BE(o);
    const type = buf.toString('ascii', o + 4, o + 8);
    const data = buf.subarray(o + 8, o + 8 + len);
    assert.equal(buf.readUInt32BE(o + 8 + len), crc32(buf.subarray(o + 4, o + 8 + len)), `CRC of ${type}`);
    chunks.push({ type, data });
    o += 12 + len;
  }
  assert.deepEqual(
    chunks.map((c) => c.type),
    ['IHDR', 'IDAT', 'IEND'],
  );
  const ihdr = chunks[0].data;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  assert.equal(ihdr[8], 8);
  assert.equal(ihdr[9], 2);
  assert.equal(zlib.inflateSync(chunks[1].data).length, height * (1 + 3 * width));
  return { width, height };
}

function readEvents(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => JSON.parse(l));
}

describe('worker --task', () => {
  const cases = [
    { title: '演示商品 7', exit: 0, status: 'SUCCESS', ok: true, step: 'PUBLISHED', trace: false },
    { title: '演示商品 7 FAIL（演示失败）', exit: 0, status: 'FAILED', ok: false, step: 'FILL_FORM', trace: true },
    { title: '演示商品 7 crash', exit: 3 },
  ];
  for (const c of cases) {
    test(`product title "${c.title}"`, () => {
      const data = freshDir('data');
      const taskPath = writeTask(data, c.title);
      const r = runWorker(['worker', '--task', taskPath], { env: { AMBREL_DATA_ROOT: data } });
      assert.equal(r.status, c.exit, r.stderr);
      assert.match(r.stdout, /\[worker\] task_7 CHECK_LOGIN/, 'progress lines on standard output');
      assert.notEqual(r.stderr.trim(), '', 'something on standard error');

      const taskArtifacts = path.join(data, 'artifacts', 'task_7');
      const [runDir] = fs.readdirSync(taskArtifacts);
      const events = readEvents(path.join(taskArtifacts, runDir, 'events.jsonl'));
      assert.equal(events[0].type, 'start');
      for (const e of events) assert.ok(!Number.isNaN(Date.parse(e.at)), e.at);

      if (c.exit === 3) {
        assert.ok(!r.stdout.includes('KELDO_WORKER_RESULT'), 'a crash prints no result line');
        assert.match(r.stderr, /crashed/);
        assert.equal(events.at(-1).type, 'crash');
        return;
      }
      const w = resultOf(r.stdout);
      assert.ok(w, `a result line in ${r.stdout}`);
      assert.equal(r.stdout.split('\n').filter((l) => l.startsWith(MARKER)).length, 1);
      assert.deepEqual(
        { taskId: w.taskId, sellerNick: w.sellerNick, productId: w.productId, ok: w.ok, status: w.status },
        { taskId: 'task_7', sellerNick: '演示淘宝店', productId: 'prod_7', ok: c.ok, status: c.status },
      );
      assert.equal(w.result.step, c.step);
      assert.equal(w.result.phase, 'rpa');
      assert.equal(typeof w.result.message, 'string');
      assert.equal(w.result.itemId, c.ok ? 'demo-item-prod_7' : null);
      assert.equal(w.result.runId, runDir);
      assert.equal(w.artifacts.runId, runDir);
      assert.equal(w.artifacts.events, path.join(taskArtifacts, runDir, 'events.jsonl'));
      assert.equal('trace' in w.artifacts, c.trace);
      if (c.trace) assert.equal(JSON.parse(fs.readFileSync(w.artifacts.trace, 'utf8')).failedStep, 'FILL_FORM');

      const shots = fs.readdirSync(w.artifacts.screenshotsDir);
      assert.equal(shots.length, 1);
      assert.match(shots[0], /\.png$/);
      assert.deepEqual(checkPng(path.join(w.artifacts.screenshotsDir, shots[0])), { width: 96, height: 64 });
      assert.equal(events.at(-1).type, c.ok ? 'published' : 'failed');
    });
  }

  test('takes the shop and product from the product object, and an absolute artifacts directory', () => {
    const data = freshDir('data');
    const elsewhere = freshDir('artifacts-elsewhere');
    const taskPath = writeTask(data, 'x', {
      extra: { productId: 5, sellerNick: null, runtime: { artifactsDir: elsewhere } },
    });
    const r = runWorker(['worker', '--task', taskPath], { env: { AMBREL_DATA_ROOT: data } });
    assert.equal(r.status, 0, r.stderr);
    const w = resultOf(r.stdout);
    assert.equal(w.productId, 'prod_7');
    assert.equal(w.sellerNick, '演示淘宝店');
    assert.ok(w.artifacts.events.startsWith(elsewhere + path.sep), w.artifacts.events);
    assert.ok(!fs.existsSync(path.join(data, 'artifacts')));
  });

  test('a task file that cannot be read ends without a result line', () => {
    const data = freshDir('data');
    fs.writeFileSync(path.join(data, 'broken.json'), '{"taskId": ');
    for (const file of [path.join(data, 'broken.json'), path.join(data, 'missing.json')]) {
      const r = runWorker(['worker', '--task', file]);
      assert.equal(r.status, 2);
      assert.equal(resultOf(r.stdout), undefined);
      assert.match(r.stderr, /cannot read the task file/);
    }
  });

  // Started in a process group of its own, as the client starts it in a session of its own.
  function startSlow(title) {
    const data = freshDir('data');
    const taskPath = writeTask(data, title);
    const child = spawn(process.execPath, [workerScript, 'worker', '--task', taskPath], {
      detached: true,
      env: { ...process.env, AMBREL_DATA_ROOT: data },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.stderr.resume();
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const progressed = async () => {
      for (let i = 0; i < 300 && !/slow task, 1 of 60 s/.test(out); i++) await new Promise((r) => setTimeout(r, 50));
      return out;
    };
    return { child, data, exited, progressed, output: () => out };
  }

  test('"slow" keeps running and printing progress until its tree is killed', async () => {
    const run = startSlow('演示商品 slow');
    try {
      assert.match(await run.progressed(), /slow task, 1 of 60 s/);
      assert.equal(run.child.exitCode, null, 'still running after more than a second');
      process.kill(-run.child.pid, 'SIGKILL');
      const end = await run.exited;
      assert.equal(end.signal, 'SIGKILL');
      assert.throws(() => process.kill(-run.child.pid, 0), { code: 'ESRCH' }, 'nothing of its group is left');
      assert.equal(resultOf(run.output()), undefined);
    } finally {
      try {
        process.kill(-run.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });

  test('"slow" ends at once on SIGTERM and notes it in the events file', async () => {
    const run = startSlow('slow fail');
    try {
      await run.progressed();
      run.child.kill('SIGTERM');
      const end = await run.exited;
      assert.equal(end.code, 143);
      const taskArtifacts = path.join(run.data, 'artifacts', 'task_7');
      const [runDir] = fs.readdirSync(taskArtifacts);
      assert.equal(readEvents(path.join(taskArtifacts, runDir, 'events.jsonl')).at(-1).type, 'stopped');
    } finally {
      try {
        process.kill(-run.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
});

describe('shop-open and shop-close', () => {
  test('without chromium on PATH they say what they would do and succeed', () => {
    const profile = path.join(freshDir('profiles'), 'taobao', '演示淘宝店');
    const env = { PATH: freshDir('empty-path') };
    const open = runWorker(['shop-open', '--profile', profile, '--url', 'https://myseller.taobao.com/'], { env });
    assert.equal(open.status, 0, open.stderr);
    assert.equal(
      open.stdout,
      `chromium is not installed; would open: chromium --user-data-dir=${profile} https://myseller.taobao.com/\n`,
    );
    const close = runWorker(['shop-close', '--profile', profile], { env });
    assert.equal(close.status, 0, close.stderr);
    assert.match(close.stdout, /no browser window/);
  });

  test('with chromium on PATH they start it detached with the profile and end it again', async () => {
    const bin = freshDir('bin');
    const seen = path.join(bin, 'started.txt');
    // Stands in for the browser: notes its arguments and stays until it is ended.
    fs.writeFileSync(
      path.join(bin, 'chromium'),
      `#!${process.execPath}\n` +
        `require('fs').appendFileSync(${JSON.stringify(seen)}, JSON.stringify(process.argv.slice(2)) + '\\n');\n` +
        `setInterval(() => {}, 1000);\n`,
      { mode: 0o755 },
    );
    const profile = path.join(freshDir('profiles'), 'pdd', '演示 店');
    const env = { PATH: `${bin}${path.delimiter}${process.env.PATH}` };
    let pid;
    try {
      const open = runWorker(['shop-open', '--profile', profile, '--url', 'https://mms.pinduoduo.com/'], { env });
      assert.equal(open.status, 0, open.stderr);
      pid = Number(fs.readFileSync(path.join(profile, '.ambrel-browser.pid'), 'utf8'));
      assert.match(open.stdout, new RegExp(`pid ${pid}`));
      let args;
      for (let i = 0; i < 200 && !fs.existsSync(seen); i++) await new Promise((r) => setTimeout(r, 25));
      args = JSON.parse(fs.readFileSync(seen, 'utf8'));
      assert.deepEqual(args, [`--user-data-dir=${profile}`, 'https://mms.pinduoduo.com/']);
      process.kill(pid, 0); // the browser outlives the script

      const close = runWorker(['shop-close', '--profile', profile], { env });
      assert.equal(close.status, 0, close.stderr);
      assert.match(close.stdout, /closed the browser/);
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
      assert.ok(!fs.existsSync(path.join(profile, '.ambrel-browser.pid')));

      // A pid file naming a process of another program is not acted on.
      const other = spawn('sleep', ['30'], { stdio: 'ignore' });
      try {
        fs.writeFileSync(path.join(profile, '.ambrel-browser.pid'), String(other.pid));
        const again = runWorker(['shop-close', '--profile', profile], { env });
        assert.equal(again.status, 0);
        assert.match(again.stdout, /no browser window/);
        process.kill(other.pid, 0);
      } finally {
        other.kill('SIGKILL');
      }
    } finally {
      if (pid) {
        try {
          process.kill(-pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
  });
});

test('usage errors exit 2 with the usage text', () => {
  const cases = [[], ['bogus'], ['worker'], ['worker', '--task'], ['worker', '--task', 'a', '--frob', 'b'], ['shop-open'], ['shop-close', '--url', 'x']];
  for (const args of cases) {
    const r = runWorker(args);
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.stderr, /usage: worker\.mjs worker --task PATH/, args.join(' '));
    assert.equal(r.stdout, '');
  }
});

// The client's development form when no worker script is found: npm in the repository root.
test('npm run -s worker -- --task PATH hands an awkward path to the worker as it is', (t) => {
  const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });
  if (npm.status !== 0) return t.skip('npm is not installed');
  const data = freshDir('data');
  // Were the path read by a shell, the command in it would leave this file in the
  // working directory.
  const marker = path.join(repoRoot, 'ambrel-npm-injected');
  const taskPath = writeTask(data, '演示商品', { file: `a b 'c' "d" ; $(touch ambrel-npm-injected) & e.json` });
  t.after(() => fs.rmSync(marker, { force: true }));
  const r = spawnSync('npm', ['run', '-s', 'worker', '--', '--task', taskPath], {
    cwd: repoRoot,
    env: { ...process.env, AMBREL_DATA_ROOT: data },
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(resultOf(r.stdout).taskId, 'task_7');
  assert.ok(r.stderr.includes(taskPath), r.stderr);
  assert.ok(!fs.existsSync(marker), 'no part of the path ran as a command');
});
