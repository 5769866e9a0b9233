// The page's logic (client-dist-pack/ui.js) outside the window: the connection indicator,
// the task centre's runs and automatic mode, settings, tables and formatting.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

process.env.TZ = 'UTC';

const ui = await import('../../../client-dist-pack/ui.js');

// A command caller whose answers the test hands out one by one.
function fakeCaller() {
  const calls = [];
  const call = (cmd, args) => {
    let resolve;
    let reject;
    const answer = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    calls.push({ cmd, args, resolve, reject });
    return answer;
  };
  const next = async (cmd) => {
    // Let the code under test reach its next call.
    for (let i = 0; i < 20 && !calls.some((c) => !c.taken && c.cmd === cmd); i++) await new Promise(setImmediate);
    const c = calls.find((x) => !x.taken && x.cmd === cmd);
    assert.ok(c, `expected a call of ${cmd}; calls: ${calls.map((x) => x.cmd).join(', ')}`);
    c.taken = true;
    return c;
  };
  return { calls, call, next };
}

const settle = () => new Promise(setImmediate);

describe('connection indicator', () => {
  it('shows each state with its colour, text and tooltip', () => {
    const cases = [
      [undefined, 'muted', '连接中'],
      [{ phase: 'checking' }, 'muted', '连接中'],
      [{ phase: 'connected' }, '', '已连接'],
      [{ phase: 'unbound' }, 'orange', '未绑定'],
      [{ phase: 'failed', error: '当前连接克尔多服务失败\nhttp://x\nrefused' }, 'red', '连接失败'],
    ];
    for (const [check, tone, text] of cases) {
      const view = ui.connectionView(check);
      assert.equal(view.tone, tone, JSON.stringify(check));
      assert.equal(view.text, text);
    }
    assert.equal(ui.connectionView({ phase: 'failed', error: 'Keldo API 40101: DEVICE_TOKEN_INVALID' }).title,
      'Keldo API 40101: DEVICE_TOKEN_INVALID');
  });

  it('counts a shop as bound the way the client does', () => {
    const bound = { keldoBound: true };
    const cases = [
      [{ keldoBound: false }, { items: [{ status: 'ACTIVE' }] }, 'unbound'],
      [bound, { items: [] }, 'unbound'],
      [bound, null, 'unbound'],
      [bound, { items: [{ status: 'DISABLED' }, { status: 'expired' }] }, 'unbound'],
      [bound, { items: [{ status: 'DISABLED' }, { status: 'Active' }] }, 'connected'],
      [bound, { items: [{ bindingId: 1 }] }, 'connected'], // no status text: active, as for the unbind check
      [bound, [{ status: 'active' }], 'connected'],
    ];
    for (const [status, data, phase] of cases) {
      assert.equal(ui.connectionOutcome(status, data).phase, phase, JSON.stringify([status, data]));
    }
  });

  it('asks for the bindings only of a bound device and shows a failure with its text', async () => {
    const f = fakeCaller();
    const conn = ui.createConnection({ call: f.call });
    let checking = conn.check();
    (await f.next('client_status')).resolve({ keldoBound: false, version: '0.0.2' });
    await checking;
    assert.equal(conn.state.check.phase, 'unbound');
    assert.deepEqual(conn.state.bindings, []);
    assert.deepEqual(f.calls.map((c) => c.cmd), ['client_status']);

    checking = conn.check();
    (await f.next('client_status')).resolve({ keldoBound: true });
    (await f.next('list_device_bindings')).reject('当前连接克尔多服务失败\nhttp://127.0.0.1:9/api\nConnection refused');
    await checking;
    assert.equal(conn.state.check.phase, 'failed');
    assert.equal(conn.state.check.error, '当前连接克尔多服务失败\nhttp://127.0.0.1:9/api\nConnection refused');
    assert.equal(conn.state.bindings, null);

    checking = conn.check();
    (await f.next('client_status')).reject('应用数据目录尚未初始化');
    await checking;
    assert.deepEqual(conn.state.check, { phase: 'failed', error: '应用数据目录尚未初始化' });
  });

  it('never runs two checks at once, and a check asked for meanwhile follows the running one', async () => {
    const f = fakeCaller();
    const changes = [];
    const conn = ui.createConnection({ call: f.call, onChange: (s) => changes.push(s.check.phase) });
    const first = conn.check();
    const second = conn.check();
    const third = conn.check();
    assert.equal(second, first);
    assert.equal(third, first);
    (await f.next('client_status')).resolve({ keldoBound: true });
    (await f.next('list_device_bindings')).resolve({ items: [] });
    // The requests made during the first check give exactly one more.
    (await f.next('client_status')).resolve({ keldoBound: true });
    (await f.next('list_device_bindings')).resolve({ items: [{ status: 'ACTIVE', bindingId: 3 }] });
    await first;
    assert.deepEqual(changes, ['unbound', 'connected']);
    assert.equal(f.calls.length, 4);
    assert.equal(conn.state.bindings[0].bindingId, 3);
  });

  it('folds the refreshes asked for by commands that end together into one check', async () => {
    const timers = [];
    const f = fakeCaller();
    const conn = ui.createConnection({ call: f.call, setTimer: (fn, ms) => timers.push({ fn, ms }) });
    conn.refreshSoon();
    conn.refreshSoon();
    conn.refreshSoon();
    assert.equal(timers.length, 1);
    timers[0].fn();
    (await f.next('client_status')).resolve({ keldoBound: false });
    await settle();
    conn.refreshSoon();
    assert.equal(timers.length, 2, 'a refresh after the timer fired schedules a new one');
  });
});

describe('task centre', () => {
  const run = (over = {}) => ({
    success: true,
    statusCode: 0,
    stdout: '[worker] task_1 PUBLISHED: ok\n',
    stderr: '',
    workerResult: { taskId: 'task_1', ok: true, status: 'SUCCESS', result: { itemId: 'demo-item-1', message: '演示发布完成' } },
    keldoError: null,
    ...over,
  });

  it('claims and runs once, shows the run while it lasts and keeps its outcome', async () => {
    const f = fakeCaller();
    let clock = 1000;
    const ended = [];
    const centre = ui.createTaskCentre({ call: f.call, now: () => clock, onRunEnd: (e) => ended.push(e) });
    const done = centre.claimAndRun();
    assert.equal(centre.state.running.startedAt, 1000);
    assert.equal(centre.state.running.taskId, '');
    // A second press while the first runs makes no call.
    assert.equal(await centre.claimAndRun(), null);
    clock = 66_000;
    assert.equal(ui.currentTaskText(centre.state.running, clock), '正在领取并执行任务 · 已用时 01:05');
    centre.noteActive([{ taskId: 'task_1', sellerNick: '演示淘宝店', appId: 'taobao' }]);
    assert.equal(ui.currentTaskText(centre.state.running, clock), '正在执行 task_1 · 演示淘宝店 · 已用时 01:05');
    (await f.next('claim_and_run_keldo_task')).resolve({ claimed: true, taskPath: 'tasks/inbox/task_1.json', task: { taskId: 'task_1' }, worker: run(), message: 'x' });
    await done;
    assert.equal(f.calls.length, 1);
    assert.equal(centre.state.running, null);
    assert.equal(centre.state.pending.size, 0);
    assert.equal(ended.length, 1);
    assert.equal(ended[0].taskId, 'task_1');
    assert.equal(ended[0].outcome.kind, 'success');
    assert.equal(centre.state.lastRuns.get('task_1').outcome.itemId, 'demo-item-1');
  });

  it('learns its task only from an active task that was not active before the run', async () => {
    const f = fakeCaller();
    const centre = ui.createTaskCentre({ call: f.call });
    centre.noteActive([{ taskId: 'stale_1' }]); // running on the platform before (e.g. a report that never arrived)
    centre.claimAndRun();
    centre.noteActive([{ taskId: 'stale_1' }]);
    assert.equal(centre.state.running.taskId, '');
    centre.noteActive([{ taskId: 'stale_1' }, { taskId: 'task_9', sellerNick: 's' }]);
    assert.equal(centre.state.running.taskId, 'task_9');
    (await f.next('claim_and_run_keldo_task')).resolve({ claimed: false, task: null, worker: null });
  });

  it('tells the operator when there is no task and when the client refuses', async () => {
    const f = fakeCaller();
    const notices = [];
    const errors = [];
    const ended = [];
    const centre = ui.createTaskCentre({
      call: f.call,
      onNotice: (t) => notices.push(t),
      onError: (t, o) => errors.push([t, o]),
      onRunEnd: (e) => ended.push(e),
    });
    let p = centre.claimAndRun();
    (await f.next('claim_and_run_keldo_task')).resolve({ claimed: false, taskPath: null, task: null, worker: null, message: 'No queued Keldo task for this device/shop.' });
    await p;
    assert.deepEqual(notices, ['暂无待执行任务']);
    p = centre.claimAndRun();
    (await f.next('claim_and_run_keldo_task')).reject('请先在设置中阅读并同意使用协议');
    await p;
    assert.deepEqual(errors, [['请先在设置中阅读并同意使用协议', { auto: false, repeated: false }]]);
    assert.equal(ended.length, 0);
    assert.equal(centre.state.running, null);
  });

  it('in automatic mode claims on each tick while idle and tells a repeated failure once', async () => {
    const f = fakeCaller();
    const errors = [];
    const centre = ui.createTaskCentre({ call: f.call, onError: (t, o) => errors.push([t, o.repeated]) });
    assert.equal(centre.tick(), null, 'off: no claim');
    centre.setAuto(true); // the first tick comes at once
    assert.equal(centre.tick(), null, 'a run is under way: no second claim');
    (await f.next('claim_and_run_keldo_task')).reject('Keldo claim failed: timeout');
    await settle();
    centre.tick();
    (await f.next('claim_and_run_keldo_task')).reject('Keldo claim failed: timeout');
    await settle();
    centre.tick();
    (await f.next('claim_and_run_keldo_task')).reject('已有任务正在执行');
    await settle();
    assert.deepEqual(errors, [
      ['Keldo claim failed: timeout', false],
      ['Keldo claim failed: timeout', true],
      ['已有任务正在执行', false],
    ]);
    assert.equal(centre.state.autoError, '已有任务正在执行');
    centre.tick();
    (await f.next('claim_and_run_keldo_task')).resolve({ claimed: false });
    await settle();
    assert.equal(centre.state.autoError, '');
    centre.setAuto(false);
    assert.equal(centre.tick(), null);
    assert.equal(f.calls.length, 4);
  });

  it('claims for a later run and runs the claimed task file', async () => {
    const f = fakeCaller();
    const ended = [];
    const errors = [];
    const centre = ui.createTaskCentre({ call: f.call, onRunEnd: (e) => ended.push(e), onError: (t) => errors.push(t) });
    let p = centre.claimOnly();
    (await f.next('claim_keldo_task')).resolve({ task: { taskId: 'task_2', sellerNick: '演示淘宝店' }, taskPath: 'tasks/inbox/task_2.json' });
    await p;
    assert.equal(centre.state.claimed.length, 1);
    assert.equal(centre.state.notice, '已领取任务 task_2，可稍后执行');

    // Refused because another run holds the client: the task stays claimed.
    p = centre.runClaimed();
    assert.equal(centre.state.running.taskId, 'task_2');
    const refused = await f.next('run_rpa_worker');
    assert.deepEqual(refused.args, { taskPath: 'tasks/inbox/task_2.json' });
    refused.reject('已有任务正在执行');
    await p;
    assert.deepEqual(errors, ['已有任务正在执行']);
    assert.equal(centre.state.claimed.length, 1);

    p = centre.runClaimed('task_2');
    (await f.next('run_rpa_worker')).resolve(run({ success: false, statusCode: 0, workerResult: { taskId: 'task_2', ok: false, status: 'FAILED', result: { step: 'FILL', message: '演示失败：标题要求失败' } } }));
    await p;
    assert.equal(centre.state.claimed.length, 0);
    assert.equal(ended[0].taskId, 'task_2');
    assert.equal(ended[0].outcome.kind, 'failed');
    assert.equal(ended[0].outcome.message, '演示失败：标题要求失败');

    // No claim to run: nothing happens.
    assert.equal(await centre.runClaimed(), null);
  });

  it('drops a claimed task that was stopped, and one the client refuses as stopped before its start', async () => {
    const f = fakeCaller();
    const centre = ui.createTaskCentre({ call: f.call });
    for (const id of ['a1', 'b2']) {
      const p = centre.claimOnly();
      (await f.next('claim_keldo_task')).resolve({ task: { taskId: id }, taskPath: `tasks/inbox/${id}.json` });
      await p;
    }
    let p = centre.stop('a1');
    assert.ok(centre.state.pending.has('stop:a1'));
    (await f.next('stop_keldo_task')).resolve({ taskId: 'a1', status: 'CANCELLED' });
    assert.equal(await p, true);
    assert.deepEqual(centre.state.claimed.map((c) => c.task.taskId), ['b2']);
    assert.equal(centre.state.pending.size, 0);

    p = centre.runClaimed();
    (await f.next('run_rpa_worker')).reject('任务启动前已取消');
    await p;
    assert.equal(centre.state.claimed.length, 0);

    p = centre.stop('zz');
    (await f.next('stop_keldo_task')).reject('任务停止超时，请检查执行器日志后重试');
    assert.equal(await p, false);
  });
});

describe('run outcome', () => {
  const base = { success: true, statusCode: 0, stdout: '', stderr: '', keldoError: null };
  it('reads success, failure, stop and crash from the run answer', () => {
    const cases = [
      [{ ...base, workerResult: { ok: true, status: 'SUCCESS', result: { itemId: 'i1', message: 'done' } } }, 'success', 'done', 'i1'],
      [{ ...base, workerResult: { ok: true, status: 'SUCCESS', result: { taobaoItemId: 't9' } } }, 'success', '执行完成', 't9'],
      [{ ...base, workerResult: { ok: false, status: 'FAILED', result: { message: '类目不存在' } } }, 'failed', '类目不存在', ''],
      [{ ...base, workerResult: { ok: false, status: 'FAILED', result: { step: 'CHECK_LOGIN' } } }, 'failed', '执行停在 CHECK_LOGIN，状态 FAILED', ''],
      [{ ...base, success: false, statusCode: 2, workerResult: { ok: true, status: 'SUCCESS', result: {} } }, 'failed', '执行器退出码 2', ''],
      [{ ...base, success: false, workerResult: { ok: false, status: 'CANCELLED', result: { step: 'CANCELLED', message: '用户停止任务' } } }, 'stopped', '用户停止任务', ''],
      [{ ...base, success: false, statusCode: 3, stderr: 'worker: crashed while filling\n    at fillForm (worker.mjs)\n', workerResult: null }, 'crashed', 'worker: crashed while filling', ''],
      [{ ...base, success: false, statusCode: 1, stderr: 'file:///w.mjs:3\nTypeError: x is not a function\n    at main (file:///w.mjs:3:1)\n\nNode.js v20.20.2\n', workerResult: null }, 'crashed', 'TypeError: x is not a function', ''],
      [{ ...base, success: false, statusCode: -1, workerResult: null }, 'crashed', '执行器没有返回结果（退出码 -1）', ''],
    ];
    for (const [answer, kind, message, itemId] of cases) {
      const o = ui.runOutcome(answer);
      assert.equal(o.kind, kind, JSON.stringify(answer));
      assert.equal(o.message, message);
      assert.equal(o.itemId, itemId);
      assert.equal(ui.needsAttention(o), kind !== 'success');
    }
    assert.equal(ui.runOutcome(null), null);
  });

  it('carries the reporting error and the ends of both outputs', () => {
    const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n') + '\n\n';
    const o = ui.runOutcome({ ...base, stdout: lines, stderr: 'warn\n', keldoError: 'Keldo report failed: 503', workerResult: { ok: true, status: 'SUCCESS', result: {} } });
    assert.equal(o.keldoError, 'Keldo report failed: 503');
    assert.equal(o.stderrTail, 'warn');
    assert.ok(o.stdoutTail.startsWith('…\nline 19'), o.stdoutTail);
    assert.ok(o.stdoutTail.endsWith('line 30'));
  });
});

describe('settings', () => {
  it('keeps the polling interval within what a timer can wait', () => {
    const cases = [[undefined, 5], [{}, 5], [{ pollInterval: 30 }, 30], [{ pollInterval: 7 }, 7], [{ pollInterval: 0 }, 1],
      [{ pollInterval: 1e15 }, 86400], [{ pollInterval: Number.NaN }, 5], [{ pollInterval: '10' }, 5]];
    for (const [settings, seconds] of cases) assert.equal(ui.pollSeconds(settings), seconds, JSON.stringify(settings));
  });

  it('offers exactly the allowed values, plus a stored value outside them marked as such', () => {
    assert.deepEqual(ui.selectOptions(ui.POLL_INTERVALS, 10, '秒').map((o) => o.value), [5, 10, 30, 60]);
    const odd = ui.selectOptions(ui.POLL_INTERVALS, 7, '秒');
    assert.deepEqual(odd.map((o) => o.value), [5, 7, 10, 30, 60]);
    assert.deepEqual(odd.find((o) => o.value === 7), { value: 7, label: '7 秒（不在允许范围）', allowed: false });
    assert.deepEqual(ui.selectOptions(ui.RETENTION_DAYS, 30, '天').map((o) => o.label), ['7 天', '30 天', '90 天']);
    assert.deepEqual(ui.TIMEOUT_MINUTES, [5, 10, 20, 30]);
  });

  it('saves the form as a Settings record with the agreement as stored', () => {
    const s = ui.settingsFromForm(
      { pollInterval: '10', logRetentionDays: '90', autoOpenWindow: false, humanReminder: true, timeoutMinutes: '20',
        browserProfileDir: ' D:/profiles ', artifactsDir: 'artifacts', agreementAccepted: false },
      { agreementAccepted: true, pollInterval: 5 },
    );
    assert.deepEqual(Object.keys(s), ['pollInterval', 'logRetentionDays', 'autoOpenWindow', 'humanReminder',
      'timeoutMinutes', 'agreementAccepted', 'browserProfileDir', 'artifactsDir']);
    assert.deepEqual(s, { pollInterval: 10, logRetentionDays: 90, autoOpenWindow: false, humanReminder: true,
      timeoutMinutes: 20, agreementAccepted: true, browserProfileDir: ' D:/profiles ', artifactsDir: 'artifacts' });
  });
});

describe('shops', () => {
  const items = [
    { bindingId: 1, appId: 'taobao', sellerNick: '演示淘宝店', shopName: '演示淘宝店（开发）', status: 'ACTIVE' },
    { bindingId: 2, appId: 'pinduoduo', sellerNick: 'pdd-shop', shopName: '拼多多旗舰店', status: 'DISABLED' },
    { bindingId: 3, appId: 'doudian', sellerNick: '抖店小号', status: 'ACTIVE' },
    { bindingId: 4, appId: 'jd', sellerNick: 'jd1', platform: 'jd', status: 'ACTIVE' },
  ];

  it('names the platforms the client opens windows for, and no others', () => {
    const cases = [['taobao', 'taobao', '淘宝'], ['pdd', 'pdd', '拼多多'], ['pinduoduo', 'pdd', '拼多多'],
      ['douyin', 'douyin', '抖店'], ['doudian', 'douyin', '抖店'], ['Taobao', 'other', 'Taobao'], ['', 'other', '其他'],
      [undefined, 'other', '其他'], ['jd', 'other', 'jd']];
    for (const [value, key, name] of cases) {
      const v = ui.platformView(value);
      assert.deepEqual([v.key, v.name], [key, name], String(value));
    }
    assert.equal(ui.platformView('jd').mark, 'J');
    assert.equal(ui.logoClass(ui.platformView('taobao'), 'large'), 'platform-logo large');
    assert.equal(ui.logoClass(ui.platformView('pdd')), 'platform-logo pdd');
  });

  it('searches names, nicks and app ids and filters by platform', () => {
    const ids = (list) => list.map((b) => b.bindingId);
    assert.deepEqual(ids(ui.filterShops(items, {})), [1, 2, 3, 4]);
    assert.deepEqual(ids(ui.filterShops(items, { query: '  旗舰 ' })), [2]);
    assert.deepEqual(ids(ui.filterShops(items, { query: 'PDD' })), [2]);
    assert.deepEqual(ids(ui.filterShops(items, { platform: 'douyin' })), [3]);
    assert.deepEqual(ids(ui.filterShops(items, { platform: 'other' })), [4]);
    assert.deepEqual(ids(ui.filterShops(items, { query: '演示', platform: 'pdd' })), []);
  });

  it('sums up the shops: the first active one is current, counts per platform', () => {
    const s = ui.shopSummary(items);
    assert.equal(s.current.bindingId, 1);
    assert.equal(s.active, 3);
    assert.deepEqual(s.counts, { taobao: 1, pdd: 1, douyin: 1, other: 1 });
    assert.equal(ui.shopSummary([items[1]]).current, null);
    assert.equal(ui.shopName({ sellerNick: '  ', appId: 'taobao' }), 'taobao');
  });
});

describe('task table', () => {
  it('labels statuses and offers stop and delete where they apply', () => {
    const cases = [
      ['QUEUED', '待执行', 'tone-gray', true, true],
      ['RUNNING', '执行中', 'tone-blue', true, false],
      ['running', '执行中', 'tone-blue', true, false],
      ['SUCCESS', '成功', 'tone-green', false, true],
      ['FAILED', '失败', 'tone-red', false, true],
      ['CANCELLED', '已停止', 'tone-orange', false, true],
      ['REVIEWING', 'REVIEWING', 'tone-gray', false, true],
      [null, '未知', 'tone-gray', false, true],
    ];
    for (const [status, label, tone, stop, del] of cases) {
      assert.deepEqual(ui.taskStatusView(status), { label, tone }, String(status));
      assert.deepEqual(ui.taskActions(status), { stop, delete: del }, String(status));
    }
  });

  it('reads the list answer and a task row defensively', () => {
    const list = ui.taskList({ items: [{ taskId: 't1' }, null, 'x'], total: 31, activeTasks: [{ taskId: 't1' }] });
    assert.equal(list.items.length, 1);
    assert.equal(list.total, 31);
    assert.equal(list.active.length, 1);
    assert.deepEqual(ui.taskList(null), { items: [], total: null, active: [] });
    const row = ui.taskRow({ taskId: 't1', product: { title: '演示商品 1', images: ['javascript:alert(1)', 'https://img/x.png'] }, attemptNo: 2 });
    assert.equal(row.title, '演示商品 1');
    assert.equal(row.image, 'https://img/x.png');
    assert.equal(row.attemptNo, 2);
    assert.equal(ui.taskRow({ taskId: 't2', productId: 'p9' }).title, 'p9');
  });

  it('pages by the total, or by a full page when there is none', () => {
    assert.deepEqual(ui.pageInfo({ total: 31, page: 1, pageSize: 10, count: 10 }), { total: 31, page: 1, pages: 4, hasPrev: false, hasNext: true });
    assert.deepEqual(ui.pageInfo({ total: 0, page: 1, pageSize: 10, count: 0 }), { total: 0, page: 1, pages: 1, hasPrev: false, hasNext: false });
    assert.deepEqual(ui.pageInfo({ total: 30, page: 3, pageSize: 10, count: 10 }).hasNext, false);
    assert.deepEqual(ui.pageInfo({ total: null, page: 2, pageSize: 10, count: 10 }), { total: null, page: 2, pages: 3, hasPrev: true, hasNext: true });
    assert.deepEqual(ui.pageInfo({ total: null, page: 2, pageSize: 10, count: 4 }).hasNext, false);
    const cases = [
      [1, 1, [1]],
      [1, 3, [1, 2, 3]],
      [1, 10, [1, 2, '…', 10]],
      [5, 10, [1, '…', 4, 5, 6, '…', 10]],
      [3, 10, [1, 2, 3, 4, '…', 10]], // a gap of one page shows the page, not "…"
      [10, 10, [1, '…', 9, 10]],
    ];
    for (const [p, n, want] of cases) assert.deepEqual(ui.pageNumbers(p, n), want, `${p}/${n}`);
  });
});

describe('formatting', () => {
  it('formats elapsed times, platform times and output tails', () => {
    assert.equal(ui.formatElapsed(0), '00:00');
    assert.equal(ui.formatElapsed(-5000), '00:00');
    assert.equal(ui.formatElapsed(59_999), '00:59');
    assert.equal(ui.formatElapsed(3_600_000 + 61_000), '1:01:01');
    assert.equal(ui.formatDateTime('2026-12-19T07:52:57.000Z'), '2026-12-19 07:52:57');
    assert.equal(ui.formatDateTime(1766130777), '2025-12-19 07:52:57');
    assert.equal(ui.formatDateTime('昨天'), '昨天');
    assert.equal(ui.formatDateTime(null), '—');
    assert.equal(ui.tailText('a\nb\nc\n', 2), '…\nb\nc');
    assert.equal(ui.tailText('  \n'), '');
    assert.equal(ui.tailText('x'.repeat(5000), 12, 100).length, 100);
  });
});
