// The page in the real client, driven through WebDriver against the development platform
// and the development worker: what a new operator does, in order, on one client. Each step
// saves a screenshot under the build directory's screenshots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { Select } from 'selenium-webdriver/lib/select.js';
import { startClient, startPlatform, tempDataHome } from './harness.mjs';

const RUN_MS = 90_000; // a sample task runs a few seconds; the slow one until it is stopped

const configFile = (data) => path.join(data.appData, 'data', 'client-config.json');
const storedSettings = (data) => JSON.parse(readFileSync(configFile(data), 'utf8')).settings;
const toastWith = (client, text, timeoutMs = 20_000) => client.text('#toasts .toast', text, timeoutMs);
const modalClosed = (client) => client.until(() => !document.getElementById('modal').open, [], 10_000, 'dialog closed');

describe('the page in the real client', { concurrency: false }, () => {
  let platform;
  let data;
  let client;
  let updateDir = null; // where the platform looks for an update to offer

  before(async () => {
    data = tempDataHome();
    const dir = path.join(data.dir, 'offered-update');
    mkdirSync(dir);
    try {
      platform = await startPlatform(['--offer-update', dir]);
      updateDir = dir;
    } catch {
      platform = await startPlatform(); // a platform that cannot offer updates yet
    }
    client = await startClient({ platformUrl: platform.url, dataHome: data.dir });
  });

  // Each step's screenshot shows its own notices.
  beforeEach(async () => {
    if (client) await client.driver.executeScript("document.getElementById('toasts').replaceChildren()");
  });

  after(async () => {
    if (client) await client.quit();
    if (platform) platform.stop();
    if (data) data.remove();
  });

  it('asks for the usage agreement first and unlocks the page once it is accepted', async () => {
    await client.visible('#startupAgreement');
    assert.equal(await client.driver.executeScript("return document.body.classList.contains('startup-locked')"), true);
    assert.match(await client.$('#startupAgreement .startup-terms').getText(), /克尔多平台/);
    await client.screenshot('01-startup-agreement');

    await client.click('#acceptAgreement');
    await client.until(() => !document.body.classList.contains('startup-locked') && !document.getElementById('startupAgreement'));
    // Nothing is bound yet: the indicator says so in orange, the notice leads to binding.
    await client.text('#connectionText', '未绑定');
    assert.equal(await client.$('#connectionDot').getAttribute('class'), 'dot orange');
    await client.text('#globalNotice', '去绑定店铺');
    await client.text('#taskRows', '还没有绑定店铺');
    assert.equal(storedSettings(data).agreementAccepted, true);
    await client.screenshot('02-page-unbound');
  });

  it('binds the demo Taobao shop through the preview and shows it', async () => {
    await client.go('shops');
    await client.click('#bindShop');
    await client.visible('#bindingCode');
    // A code the platform does not know: its own error, inside the dialog.
    await client.type('#bindingCode', 'NO-SUCH-CODE');
    await client.click('#previewBinding');
    await client.text('#modalBody .inline-error', 'BINDING_CODE_INVALID');
    assert.equal(await client.$('#confirmBinding').isEnabled(), false);

    await client.type('#bindingCode', 'DEMO-TAOBAO');
    await client.click('#previewBinding');
    await client.text('#bindingPreview', '演示淘宝店（开发）');
    await client.screenshot('03-bind-preview');
    await client.click('#confirmBinding');
    await modalClosed(client);
    await toastWith(client, '已绑定店铺 演示淘宝店（开发）');
    await client.text('#shopRows', '演示淘宝店（开发）');
    await client.text('#currentShop h2', '演示淘宝店（开发）');
    await client.text('#activeShopCount', '1');
    await client.text('#connectionText', '已连接');
    assert.equal(await client.$('#connectionDot').getAttribute('class'), 'dot');
    assert.equal(await client.$('#globalNotice').isDisplayed(), false);
    await client.screenshot('04-shop-bound');
    // The shop's back-office window (the development worker only says what it would open
    // where no browser is installed).
    await client.click('#shopRows tr[data-binding] button[data-action="open-shop"]');
    await toastWith(client, '已打开 演示淘宝店（开发） 的后台窗口');
  });

  it('runs a task to success and shows it in the table', async () => {
    await client.go('tasks');
    await client.text('#taskRows', 'task_1');
    await client.click('#claimRun');
    assert.equal(await client.$('#claimRun').isEnabled(), false, 'the button waits for its call');
    await toastWith(client, '任务 task_1 执行成功', RUN_MS);
    await client.text('#lastRun', '上次运行 task_1：成功');
    await client.text('tr[data-task="task_1"] .state-label', '成功');
    await client.click('tr[data-task="task_1"] .expand');
    await client.text('tr[data-details="task_1"]', 'demo-item-');
    await client.text('[data-stat="success"] strong', '1');
    assert.equal(await client.$('#claimRun').isEnabled(), true);
    await client.screenshot('05-task-succeeded');
    await client.click('tr[data-task="task_1"] .expand');
    await client.click('tr[data-task="task_1"] button[data-pending="open:task_1"]');
    await toastWith(client, '已打开任务 task_1 的浏览器窗口');
  });

  it('stops a slow task while it runs', async () => {
    await client.click('#claimRun');
    // The run learns its task from the platform's active tasks.
    await client.text('#currentText', '正在执行 task_2', 30_000);
    await client.text('#currentText', '已用时');
    await client.screenshot('06-task-running');
    // Its shop cannot be unbound meanwhile: the client's refusal, inside the dialog.
    await client.go('shops');
    await client.click('#shopRows tr[data-binding] button[data-action="unbind"]');
    await client.click('#confirmUnbind');
    await client.text('#modalBody .inline-error', '该店铺有执行中的任务，请先停止任务');
    await client.screenshot('06-unbind-refused');
    await client.clickButton('#modalFooter', '取消');
    await modalClosed(client);
    await client.go('tasks');
    await client.click('#stopCurrent');
    await toastWith(client, '已停止任务 task_2', 30_000);
    await client.text('#lastRun', '上次运行 task_2：已停止', RUN_MS);
    await client.text('#lastRun', '用户停止任务');
    await client.text('tr[data-task="task_2"] .state-label', '已停止');
    await client.text('#currentText', '空闲');
    await client.screenshot('07-task-stopped');
  });

  it("shows a failing task's own error text", async () => {
    await client.click('#claimRun');
    await client.text('#lastRun', '上次运行 task_3：失败', RUN_MS);
    await client.text('#lastRun', '演示失败');
    // Reminders are on by default: the failure also comes as an error toast.
    await client.text('#toasts .toast.error', '演示失败');
    await client.text('tr[data-task="task_3"] .state-label', '失败');
    await client.click('tr[data-task="task_3"] .expand');
    await client.text('tr[data-details="task_3"] dd.tone-red', '演示失败');
    await client.screenshot('08-task-failed');
    await client.click('tr[data-task="task_3"] .expand');
  });

  it('claims a task and runs it later; a worker that crashes shows its error output', async () => {
    await client.click('#claimOnly');
    await toastWith(client, '已领取任务 task_4，可稍后执行');
    await client.text('#runClaimed', '执行已领取任务 task_4');
    await client.click('#runClaimed');
    await client.text('#lastRun', '上次运行 task_4：执行器异常退出', RUN_MS);
    await client.text('#lastRun', 'crashed while filling the form');
    assert.equal(await client.$('#runClaimed').isDisplayed(), false);
    await client.click('tr[data-task="task_4"] .expand');
    await client.text('tr[data-details="task_4"] pre.log-view', 'crashed while filling the form');
    await client.screenshot('09-task-crashed');
    await client.click('tr[data-task="task_4"] .expand');
    // A finished task can be deleted, after a confirmation.
    await client.click('tr[data-task="task_4"] button[data-pending="delete:task_4"]');
    await client.text('#modalBody', '确定删除任务 task_4');
    await client.click('#confirmDelete');
    await modalClosed(client);
    await toastWith(client, '已删除 1 个任务');
    await client.until(() => !document.querySelector('tr[data-task="task_4"]'), [], 15_000, 'task_4 gone');
  });

  it('runs by itself in automatic mode, and sends a report again that the platform refused', async () => {
    const { data: state } = await platform.get('/dev/state');
    const deviceId = state.devices[0].deviceId;
    await platform.post('/dev/reports/fail-next', { count: 1 });
    await platform.post(`/dev/devices/${deviceId}/tasks`, { kind: 'success' });
    await client.click('#autoMode');
    await client.text('#autoHelp', '已开启');
    await client.text('#lastRun', '上次运行 task_5：成功', RUN_MS);
    await client.click('#autoMode');
    await client.click('tr[data-task="task_5"] .expand');
    await client.text('tr[data-details="task_5"] dd.tone-red', '503');
    await client.driver.executeScript("document.querySelector('tr[data-details=\"task_5\"]').scrollIntoView({ block: 'center' })");
    await client.screenshot('10-auto-run-report-refused');
    await client.click('#flushReports');
    await toastWith(client, '已补传 1 份报告');
    await client.text('tr[data-task="task_5"] .state-label', '成功');
  });

  it('shows a refused setting inline and saves a valid one', async () => {
    await client.go('settings');
    await client.type('#browserProfileDir', '../outside');
    await client.click('#saveSettings');
    await client.text('#settingsError', '目录中不能包含 ..');
    await client.screenshot('11-settings-refused');

    await client.type('#browserProfileDir', 'data/profiles-e2e');
    await new Select(await client.$('#pollInterval')).selectByValue('10');
    await new Select(await client.$('#logRetentionDays')).selectByValue('90');
    await client.click('#humanReminder');
    await client.click('#saveSettings');
    await toastWith(client, '设置已保存');
    assert.equal(await client.$('#settingsError').isDisplayed(), false);
    const stored = storedSettings(data);
    assert.deepEqual(
      [stored.pollInterval, stored.logRetentionDays, stored.humanReminder, stored.browserProfileDir],
      [10, 90, false, 'data/profiles-e2e'],
    );
    // A new page load shows what was stored.
    await client.driver.navigate().refresh();
    await client.until(() => !document.body.classList.contains('startup-locked'));
    await client.go('settings');
    assert.equal(await client.$('#pollInterval').getAttribute('value'), '10');
    assert.equal(await client.$('#browserProfileDir').getAttribute('value'), 'data/profiles-e2e');
    await client.text('#autoHelp', '每 10 秒');
    await client.screenshot('12-settings-saved');
  });

  it('shows the log and exports it', async () => {
    await client.click('#viewLogs');
    try {
      await client.text('#logView', '开始执行任务 task_1');
      await client.text('#logView', '任务 task_2 已取消');
      await client.screenshot('13-log-view');
      await client.click('#exportFromView');
      const toast = await toastWith(client, '日志已导出：');
      const file = toast.slice(toast.indexOf('：') + 1).trim();
      assert.ok(file.startsWith(data.appData), file);
      assert.ok(existsSync(file), file);
      assert.match(readFileSync(file, 'utf8'), /开始执行任务 task_1/);
    } finally {
      await client.driver.executeScript("document.getElementById('modal').close()");
    }
  });

  it('checks for an update and shows the one on offer; a package that fails its signature check is not installed', async (t) => {
    if (!updateDir) return t.skip('the development platform cannot offer updates');
    await client.click('#checkUpdate');
    const first = await client.until(
      () => (document.getElementById('updateLatest') || document.querySelector('#toasts .toast.error') || {}).textContent,
      [], 30_000, 'an answer to the update check');
    assert.equal(first, '当前版本 v0.0.2 已是最新版本。');
    await client.clickButton('#modalFooter', '知道了');
    await modalClosed(client);

    // An update on offer whose signature was not made by the update key.
    const file = 'ambrel-0.0.3-linux-x86_64.tar.gz';
    writeFileSync(path.join(updateDir, file), 'not a signed package');
    const signature = Buffer.from('untrusted comment: not ours\nRWQAAAAAAAAAAA==\n').toString('base64');
    writeFileSync(path.join(updateDir, 'release.json'), JSON.stringify({
      version: '0.0.3',
      notes: '修复任务停止后浏览器窗口未关闭的问题\n提升断网后补传报告的稳定性',
      pub_date: '2026-12-19T00:00:00Z',
      mandatory: true,
      platforms: { 'linux-x86_64': { file, signature }, 'windows-x86_64': { file, signature } },
    }));
    await client.click('#checkUpdate');
    await client.text('#updateVersion', 'v0.0.3');
    await client.text('#updateNotes', '补传报告的稳定性');
    await client.text('#updateMandatory', '强制更新');
    await client.screenshot('14-update-offered');
    const installed = statSync(process.env.AMBREL_CLIENT);
    await client.click('#installUpdate');
    await client.text('#modalBody .inline-error', '下载或安装更新失败', 30_000);
    const now = statSync(process.env.AMBREL_CLIENT);
    assert.deepEqual([now.ino, now.mtimeMs], [installed.ino, installed.mtimeMs], 'the client was not replaced');
    await client.screenshot('14-update-refused');
    await client.driver.executeScript("document.getElementById('modal').close()");
  });

  it('keeps its layout at 1440, 1100 and 800 pixels wide', async () => {
    await client.go('shops');
    const measure = () => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const grid = getComputedStyle(document.querySelector('.summary-grid')).gridTemplateColumns.split(' ').length;
      return {
        width: innerWidth,
        sidebar: box('.sidebar').width,
        titlebarLeft: box('.titlebar').left,
        cardLeft: box('main').left,
        cardRight: innerWidth - box('main').right,
        summaryColumns: grid,
        overflow: document.documentElement.scrollWidth - innerWidth,
      };
    };
    const layouts = {};
    for (const width of [1440, 1100]) {
      await client.driver.manage().window().setRect({ width, height: 1000 });
      await client.until((w) => innerWidth === w, [width], 10_000, `window ${width} wide`);
      layouts[width] = await client.driver.executeScript(`return (${measure})()`);
      await client.screenshot(`15-width-${width}`);
    }
    // The window's minimum width is 1000: 800 is the page in a frame that wide, with the
    // window's bridge to the client, inside the window.
    await client.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const frame = document.createElement('iframe');
        frame.id = 'narrowPage';
        // As tall as the window: the engine's element screenshot of a shorter fixed frame
        // comes out shifted.
        frame.width = 800;
        frame.height = innerHeight;
        frame.style.cssText = 'position:fixed;left:0;top:0;border:0;z-index:3000;background:#f0f6fb';
        document.body.append(frame);
        const html = await (await fetch('index.html')).text();
        const doc = frame.contentDocument;
        doc.open();
        frame.contentWindow.__AMBREL_SHELL__ = window.__AMBREL_SHELL__;
        doc.write(html.replace('<head>', '<head><base href="' + location.href + '">'));
        doc.close();
        frame.contentWindow.location.hash = 'shops';
        done();
      })().catch((e) => done(String(e)));`);
    await client.driver.switchTo().frame(await client.$('#narrowPage'));
    await client.until(() => !document.body.classList.contains('startup-locked') && document.querySelector('#shopRows tr[data-binding]'), [], 20_000, 'the narrow page loaded');
    layouts[800] = await client.driver.executeScript(`return (${measure})()`);
    await client.driver.switchTo().defaultContent();
    await client.screenshot('15-width-800', await client.$('#narrowPage'));
    await client.driver.executeScript("document.getElementById('narrowPage').remove()");
    await client.driver.manage().window().setRect({ width: 1440, height: 1000 });

    const expected = { 1440: [208, 2], 1100: [180, 2], 800: [150, 1] };
    for (const [width, [sidebar, columns]] of Object.entries(expected)) {
      const l = layouts[width];
      assert.equal(l.width, Number(width));
      assert.equal(l.sidebar, sidebar, `column at ${width}`);
      assert.equal(l.cardLeft, sidebar, `card's left edge at ${width}`);
      assert.equal(l.titlebarLeft, sidebar, `title bar at ${width}`);
      assert.equal(l.cardRight, 10, `card's right margin at ${width}`);
      assert.equal(l.summaryColumns, columns, `summary columns at ${width}`);
      assert.ok(l.overflow <= 0, `no sideways scrolling at ${width}: ${l.overflow}`);
    }
  });
});

describe('declining the usage agreement', { concurrency: false }, () => {
  it('ends the client', async () => {
    const platform = await startPlatform();
    const data = tempDataHome();
    const client = await startClient({ platformUrl: platform.url, dataHome: data.dir });
    try {
      await client.visible('#declineAgreement');
      const pid = client.clientPid();
      assert.ok(pid, 'the client runs under the driver');
      try {
        await client.click('#declineAgreement');
      } catch {
        // The client may end before the click is answered.
      }
      // One answer decides: the loop's last look is the one asserted.
      const end = Date.now() + 15_000;
      let alive = processAlive(pid);
      while (Date.now() < end && alive !== false) {
        await new Promise((r) => setTimeout(r, 100));
        alive = processAlive(pid);
      }
      assert.equal(alive, false, 'the client ended');
      assert.equal(existsSync(configFile(data)) && storedSettings(data).agreementAccepted, false);
    } finally {
      await client.quit();
      platform.stop();
      data.remove();
    }
  });
});

/** Whether `pid` runs (a zombie has ended); undefined when ps itself could not tell. */
function processAlive(pid) {
  try {
    const state = execFileSync('ps', ['-o', 'stat=', '-p', String(pid)]).toString().trim();
    return state !== '' && !state.startsWith('Z');
  } catch (e) {
    // ps exits 1 with no output when no such process exists; anything else says nothing.
    return e.status === 1 && String(e.stdout ?? '').trim() === '' ? false : undefined;
  }
}
