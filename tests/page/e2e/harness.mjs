// The real client under WebDriver: the development platform as a process, WebKitWebDriver
// starting the client with --automation in a data directory of its own, and small helpers
// that wait for the page. Needs DISPLAY (the CTest entry runs under Xvfb) and a Secret
// Service (the entry runs inside tests/support/with-keyring).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Builder, By, until } from 'selenium-webdriver';

export { By, until };

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the CTest entry sets it)`);
  return v;
};

/** The development platform on a free loopback port; its first output line is its URL. */
export async function startPlatform(args = []) {
  const proc = spawn(env('AMBREL_DEV_PLATFORM'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`dev-platform did not start:\n${log}`)), 10_000);
    readline.createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    proc.once('exit', (code) => reject(new Error(`dev-platform ended with ${code}:\n${log}`)));
  });
  return {
    url,
    log: () => log,
    async get(route) {
      const res = await fetch(url + route);
      return res.json();
    },
    async post(route, body = {}) {
      const res = await fetch(url + route, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
      return res.json();
    },
    stop() {
      proc.kill('SIGTERM');
    },
  };
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const open = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.end();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('WebKitWebDriver did not listen');
}

/**
 * The client started by WebKitWebDriver. `dataHome` is the XDG data directory: the client's
 * application data directory is its `com.qm.ambrel`. The driver runs in a process group of
 * its own, which the client joins, so ending the group ends both.
 */
export async function startClient({ platformUrl, dataHome, extraEnv = {} }) {
  const port = await freePort();
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
    env: { ...process.env, XDG_DATA_HOME: dataHome, KELDO_API_BASE: platformUrl, ...extraEnv },
  });
  let log = '';
  driverProc.stdout.on('data', (d) => (log += d));
  driverProc.stderr.on('data', (d) => (log += d));
  const endGroup = () => {
    try {
      process.kill(-driverProc.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  };
  try {
    await waitForPort(port, 10_000);
    const capabilities = {
      browserName: 'ambrel',
      'webkitgtk:browserOptions': { binary: env('AMBREL_CLIENT'), args: ['--automation'] },
    };
    // Session creation never returns when the client ends early or refuses automation.
    let timer;
    const driver = await Promise.race([
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('no WebDriver session within 30 s')), 30_000);
      }),
    ]);
    clearTimeout(timer);
    return new Client(driver, endGroup, () => log, driverProc.pid);
  } catch (e) {
    endGroup();
    throw new Error(`${e.message}\n--- driver and client output ---\n${log}`);
  }
}

export class Client {
  constructor(driver, endGroup, log, driverPid) {
    this.driver = driver;
    this.endGroup = endGroup;
    this.log = log;
    this.driverPid = driverPid;
  }

  /** The process id of the client that the driver started, or null. */
  clientPid() {
    try {
      const out = execFileSync('ps', ['--ppid', String(this.driverPid), '-o', 'pid=,comm=']).toString();
      const line = out.split('\n').find((l) => /\bambrel$/.test(l.trim()));
      return line ? Number(line.trim().split(/\s+/)[0]) : null;
    } catch {
      return null;
    }
  }

  $(css) {
    return this.driver.findElement(By.css(css));
  }

  /** Waits until `css` is in the page and displayed. */
  async visible(css, timeoutMs = 15_000) {
    const el = await this.driver.wait(until.elementLocated(By.css(css)), timeoutMs, `no ${css}`);
    await this.driver.wait(until.elementIsVisible(el), timeoutMs, `${css} not shown`);
    return el;
  }

  /** Waits until `fn` (run in the page with `args`) returns a truthy value; that value. */
  async until(fn, args = [], timeoutMs = 15_000, what = String(fn)) {
    const script = `return (${fn}).apply(null, arguments);`;
    return this.driver.wait(async () => (await this.driver.executeScript(script, ...args)) || false, timeoutMs, `timed out: ${what}`);
  }

  /** Waits until an element matching `css` holds `text`; the element's text. */
  async text(css, text, timeoutMs = 15_000) {
    return this.until(
      (sel, want) => {
        for (const el of document.querySelectorAll(sel)) if (el.textContent.includes(want)) return el.textContent;
        return null;
      },
      [css, text],
      timeoutMs,
      `${css} holding "${text}"`,
    );
  }

  /** Clicks `css` once it is shown and enabled; again when the page drew it anew meanwhile. */
  async click(css) {
    for (let attempt = 1; ; attempt++) {
      try {
        const el = await this.visible(css);
        await this.driver.wait(until.elementIsEnabled(el), 15_000, `${css} stays disabled`);
        // In the middle of the window, not under the fixed title bar.
        await this.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", el);
        await el.click();
        return el;
      } catch (e) {
        const stale = e.name === 'StaleElementReferenceError' || /was not found|stale/i.test(e.message);
        if (!stale || attempt === 5) throw e;
      }
    }
  }

  async type(css, text) {
    const el = await this.visible(css);
    await el.clear();
    await el.sendKeys(text);
  }

  /** Clicks the button whose text is `label` inside `scope`. */
  async clickButton(scope, label) {
    const el = await this.until(
      (sel, want) => [...document.querySelectorAll(`${sel} button`)].find((b) => b.textContent.trim() === want && !b.disabled && b.offsetParent !== null) || null,
      [scope, label],
      15_000,
      `button "${label}" in ${scope}`,
    );
    await this.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", el);
    await el.click();
  }

  async go(pageName) {
    await this.click(`.nav-item[data-page="${pageName}"]`);
    await this.visible(`#${pageName}Page`);
  }

  /** A screenshot of the window (or of one element), taken once the last change has been drawn. */
  async screenshot(name, element = null) {
    await this.driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    );
    const png = await (element || this.driver).takeScreenshot();
    const dir = env('AMBREL_SCREENSHOTS');
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${name}.png`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  /** Ends the session (and with it the client); fails when a sanitizer reported on the client. */
  async quit() {
    try {
      await Promise.race([this.driver.quit(), new Promise((r) => setTimeout(r, 10_000))]);
    } catch {
      // the session may have ended with the client
    }
    // The client reports at its exit; give it a moment before the group is ended.
    const end = Date.now() + 10_000;
    while (Date.now() < end && this.clientPid()) await new Promise((r) => setTimeout(r, 100));
    this.endGroup();
    const report = this.log().match(/^.*(ERROR: \w+Sanitizer|runtime error:).*$/m);
    if (report) throw new Error(`the client under test reported: ${report[0]}\n${this.log()}`);
  }
}

/** A throw-away XDG data directory; removed by the returned function. */
export function tempDataHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ambrel-page-'));
  return { dir, appData: path.join(dir, 'com.qm.ambrel'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}
