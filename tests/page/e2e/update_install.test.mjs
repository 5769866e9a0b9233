// The desktop update of an installed client, through the real client under WebDriver:
// the client is copied into an install folder of its own, the development platform offers
// a package signed with the development key (scripts/make-update), and the page's
// commands check for it and install it. A package changed by one byte is refused and the
// installed client keeps running; the signed one replaces the executable, and the client
// starts the new one with its own arguments.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startClient, startPlatform, tempDataHome } from './harness.mjs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the CTest entry sets it)`);
  return v;
};

/** A page command through the shell's bridge: {ok: value} or {err: text}. */
async function invoke(client, command, args = {}) {
  return client.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__AMBREL_SHELL__.core.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    command,
    args,
  );
}

async function waitFor(predicate, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

describe('desktop update of an installed client', () => {
  const home = tempDataHome();
  const install = path.join(home.dir, 'install');
  const offered = path.join(home.dir, 'offered');
  const marker = path.join(home.dir, 'started-new');
  const installed = path.join(install, 'ambrel');
  let platform;
  let client;
  let original;

  before(async () => {
    mkdirSync(install, { recursive: true });
    copyFileSync(env('AMBREL_CLIENT'), installed);
    chmodSync(installed, 0o755);
    const resources = path.join(path.dirname(env('AMBREL_CLIENT')), 'resources');
    if (existsSync(resources)) cpSync(resources, path.join(install, 'resources'), { recursive: true });
    original = readFileSync(installed);

    // The "new version": a program that says it was started, and with which arguments.
    const next = path.join(home.dir, 'next-ambrel');
    writeFileSync(next, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n`);
    chmodSync(next, 0o755);
    execFileSync(env('AMBREL_MAKE_UPDATE'), ['--notes', '任务回传更稳定', '--mandatory', '0.0.3', next, offered], {
      env: { ...process.env, AMBREL_SIGN_TOOL: env('AMBREL_SIGN_TOOL') },
    });
    platform = await startPlatform(['--offer-update', offered]);
    process.env.AMBREL_CLIENT = installed; // the driver starts the installed copy
    client = await startClient({ platformUrl: platform.url, dataHome: home.dir });
  });

  after(async () => {
    client?.endGroup();
    platform?.stop();
    home.remove();
  });

  it('answers the offered update with its notes and mandatory flag', async () => {
    const check = await invoke(client, 'check_desktop_update');
    assert.ok(check.ok, JSON.stringify(check));
    assert.equal(check.ok.available, true);
    assert.equal(check.ok.currentVersion, '0.0.2');
    assert.equal(check.ok.version, '0.0.3');
    assert.equal(check.ok.notes, '任务回传更稳定');
    assert.equal(check.ok.mandatory, true);
  });

  it('refuses a package changed by one byte and keeps the installed client running', async () => {
    const packageFile = path.join(offered, readdirSync(offered).find((f) => f.endsWith('.tar.gz')));
    const good = readFileSync(packageFile);
    const tampered = Buffer.from(good);
    tampered[Math.floor(tampered.length / 2)] ^= 0x01;
    writeFileSync(packageFile, tampered);

    const answer = await invoke(client, 'install_desktop_update');
    assert.ok(answer.err, JSON.stringify(answer));
    assert.match(answer.err, /^下载或安装更新失败: the update's signature does not verify/);
    assert.deepEqual(readFileSync(installed), original, 'the installed executable is unchanged');
    assert.deepEqual(readdirSync(install).sort(), existsSync(path.join(install, 'resources')) ? ['ambrel', 'resources'] : ['ambrel'],
      'nothing is left beside it');
    const status = await invoke(client, 'client_status');
    assert.equal(status.ok?.version, '0.0.2', 'the old client still answers');
    writeFileSync(packageFile, good);
  });

  it('installs the signed package over the executable and starts the new one', async () => {
    // The client restarts itself once the install is done: the answer may never come.
    invoke(client, 'install_desktop_update').catch(() => {});
    await waitFor(() => existsSync(marker), 30_000, 'the new executable to be started');
    assert.match(readFileSync(installed, 'utf8'), /started-new/, 'the executable was replaced');
    assert.ok(readFileSync(marker, 'utf8').split('\n').includes('--automation'), 'started with the same arguments');
  });
});
