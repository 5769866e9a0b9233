// The page: start-up agreement, connection indicator, task centre, shop management and
// settings, built into the skeleton of index.html. It talks to the client only through
// the client's own commands and the shell commands granted to the page; its logic lives in
// ui.js, this module draws the sections and wires them to it.
import {
  busy,
  connectionView,
  createConnection,
  createTaskCentre,
  currentTaskText,
  drawIcons,
  errorText,
  filterShops,
  formatDateTime,
  h,
  iconButton,
  invoke,
  isActiveBinding,
  isObject,
  logoClass,
  openModal,
  PAGE_SIZE,
  pageInfo,
  pageNumbers,
  PLATFORM_COMMANDS,
  platformOf,
  PLATFORMS,
  platformView,
  POLL_INTERVALS,
  pollSeconds,
  RETENTION_DAYS,
  selectOptions,
  settingsFromForm,
  shopName,
  shopSummary,
  STATUS_FILTERS,
  taskActions,
  taskList,
  taskRow,
  taskStatusView,
  textOf,
  TIMEOUT_MINUTES,
  toast,
  wireModal,
} from './ui.js';

const TERMS = [
  '本客户端在这台电脑上代您执行克尔多平台派发给所绑定店铺的任务（如商品发布），任务内容以平台下发为准。',
  '执行任务时，客户端会用店铺专属的浏览器配置目录打开电商后台；请确认您有权操作所绑定的店铺。',
  '设备凭据保存在系统的凭据管理中；任务文件、运行日志和截图保存在本机的应用数据目录。',
  '每次运行的结果和执行报告会回传给克尔多平台，用于展示进度和排查问题。',
  '请遵守各电商平台的规则；违规操作产生的后果由店铺经营者自行承担。',
  '您可以随时在“店铺管理”中解绑店铺。不同意本协议将退出客户端。',
];

const pages = ['tasks', 'shops', 'settings'];

const page = {
  settings: null,
  currentPage: 'tasks',
  tasks: { items: [], total: null, page: 1, filter: '', loading: false, error: '', again: false, stats: null, statsAt: 0 },
  expanded: new Set(),
  shopQuery: '',
  shopPlatform: '',
  lastQuietError: new Map(),
  pollTimer: null,
};
const refs = {};

// Every command of the page goes through here, so that the indicator follows the platform.
function call(cmd, args = {}) {
  const answer = invoke(cmd, args);
  if (PLATFORM_COMMANDS.has(cmd)) {
    const refresh = () => connection.refreshSoon();
    answer.then(refresh, refresh);
  }
  return answer;
}

// Errors of calls the page makes by itself (polling) are shown once per text, not on every poll.
function reportError(text, quietKey = null) {
  if (quietKey !== null) {
    if (page.lastQuietError.get(quietKey) === text) return;
    page.lastQuietError.set(quietKey, text);
  }
  toast(text, { error: true });
}

function clearQuietError(quietKey) {
  page.lastQuietError.delete(quietKey);
}

// Polling reads the lists again every few seconds: a part is drawn anew only when what it
// shows has changed, so that a press on one of its buttons is never lost to a redraw.
const drawn = new Map();
function hasChanged(part, ...shown) {
  const signature = JSON.stringify(shown);
  if (drawn.get(part) === signature) return false;
  drawn.set(part, signature);
  return true;
}

const connection = createConnection({ call: invoke, onChange: () => renderConnection() });

const centre = createTaskCentre({
  call,
  onChange: () => renderTaskControls(),
  onRunEnd: ({ taskId, outcome }) => {
    if (outcome.kind === 'success') {
      toast(`任务 ${taskId} 执行成功`);
    } else if (page.settings && page.settings.humanReminder) {
      toast(`任务 ${taskId} ${outcome.label}：${outcome.message}`, { error: true });
      invoke('request_attention').catch((e) => reportError(errorText(e)));
    }
    page.tasks.statsAt = 0;
    refreshTasks({ quiet: true });
  },
  onError: (text, { repeated }) => {
    if (!repeated) toast(text, { error: true });
  },
  onNotice: (text) => toast(text),
  // A claim-and-run answers only when the run is over: the task list tells which task it took.
  onRunStart: () => {
    page.tasks.statsAt = 0;
    setTimeout(() => refreshTasks({ quiet: true }), 1500);
  },
});

// ---- Frame --------------------------------------------------------------------------------

function showPage(name) {
  if (!pages.includes(name)) name = 'tasks';
  page.currentPage = name;
  for (const p of pages) document.getElementById(`${p}Page`).hidden = p !== name;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === name);
  }
  if (!document.body.classList.contains('startup-locked')) {
    if (name === 'tasks') refreshTasks({ quiet: true });
    if (name === 'shops') connection.check();
  }
}

function wireNavigation() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => {
      if (location.hash !== `#${item.dataset.page}`) location.hash = item.dataset.page;
      else showPage(item.dataset.page);
    });
  }
  window.addEventListener('hashchange', () => showPage(location.hash.slice(1)));
}

// The window has no system frame; its buttons ask the client, which refuses to close
// while a task runs.
function wireWindowButtons() {
  for (const button of document.querySelectorAll('[data-window]')) {
    button.addEventListener('click', () => {
      invoke('control_window', { action: button.dataset.window }).catch((e) => toast(errorText(e), { error: true }));
    });
  }
}

function renderConnection() {
  const view = connectionView(connection.state.check);
  const dot = document.getElementById('connectionDot');
  dot.className = view.tone ? `dot ${view.tone}` : 'dot';
  const text = document.getElementById('connectionText');
  text.textContent = view.text;
  dot.parentElement.title = view.title;
  renderGlobalNotice();
  renderShops();
  renderAbout();
  if (connection.state.status && connection.state.status.keldoBound !== true) renderTaskTable();
}

function renderGlobalNotice() {
  const box = document.getElementById('globalNotice');
  const unbound = connection.state.check.phase === 'unbound';
  box.hidden = !unbound;
  if (!unbound) return;
  box.className = 'notice warn';
  box.replaceChildren(
    h('span', { class: 'info-icon', 'data-icon': 'info' }),
    h(
      'span',
      {},
      '本机还没有绑定店铺，绑定后才能领取任务。',
      h(
        'button',
        {
          type: 'button',
          class: 'link',
          onclick: () => {
            location.hash = 'shops';
            openBindDialog();
          },
        },
        '去绑定店铺',
      ),
    ),
  );
  drawIcons(box);
}

// ---- Start-up agreement ---------------------------------------------------------------------

// Resolves with the settings once the agreement is accepted (at once when it was before).
async function startupSettings() {
  let loadError = '';
  try {
    const settings = await invoke('get_client_settings');
    if (settings && settings.agreementAccepted === true) return settings;
  } catch (e) {
    loadError = `读取设置失败：${errorText(e)}`;
  }
  return showStartupAgreement(loadError);
}

function showStartupAgreement(loadError) {
  const errorLine = h('p', { class: 'inline-error', role: 'alert', hidden: !loadError, text: loadError });
  const accept = iconButton('check', '同意', { class: 'primary', id: 'acceptAgreement' });
  const decline = h('button', { type: 'button', id: 'declineAgreement' }, '不同意');
  const view = h(
    'div',
    { class: 'startup-agreement', id: 'startupAgreement', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'startupTitle' },
    h(
      'div',
      {},
      h('h2', { class: 'card-title', id: 'startupTitle' }, h('span', { 'data-icon': 'shield' }), '使用协议'),
      h('p', { class: 'subtitle' }, '开始使用前，请阅读并同意以下条款：'),
      h('ol', { class: 'startup-terms' }, TERMS.map((t) => h('li', { text: t }))),
      errorLine,
      h('div', { class: 'modal-footer' }, decline, accept),
    ),
  );
  document.body.append(view);
  const showError = (text) => {
    errorLine.textContent = text;
    errorLine.hidden = !text;
  };
  return new Promise((resolve) => {
    accept.addEventListener('click', () =>
      busy(accept, async () => {
        showError('');
        try {
          const settings = await invoke('accept_usage_agreement');
          view.remove();
          resolve(settings);
        } catch (e) {
          showError(errorText(e));
        }
      }),
    );
    decline.addEventListener('click', () =>
      busy(decline, async () => {
        showError('');
        try {
          await invoke('decline_usage_agreement');
          accept.disabled = true;
          showError('');
          errorLine.hidden = true;
          view.querySelector('.subtitle').textContent = '您未同意使用协议，客户端正在退出…';
        } catch (e) {
          showError(errorText(e));
        }
      }),
    );
  });
}

// ---- Task centre ----------------------------------------------------------------------------

function buildTasksPage() {
  const section = document.getElementById('tasksPage');
  refs.flush = iconButton('upload', '补传报告', { id: 'flushReports', onclick: flushReports });
  refs.refreshTasks = iconButton('refresh', '刷新', { id: 'refreshTasks', onclick: () => refreshTasks() });
  refs.autoSwitch = h('input', {
    type: 'checkbox',
    class: 'switch',
    id: 'autoMode',
    'aria-label': '自动接单',
    onchange: (e) => centre.setAuto(e.target.checked),
  });
  refs.autoHelp = h('span', { class: 'help', id: 'autoHelp' });
  refs.claimRun = iconButton('play', '领取并执行', {
    class: 'primary',
    id: 'claimRun',
    onclick: () => centre.claimAndRun(),
  });
  refs.claimOnly = iconButton('download', '仅领取', { id: 'claimOnly', onclick: () => centre.claimOnly() });
  refs.runClaimed = iconButton('play', '执行已领取任务', {
    class: 'outline',
    id: 'runClaimed',
    hidden: true,
    onclick: () => centre.runClaimed(),
  });
  refs.currentDot = h('i', { class: 'dot muted' });
  refs.currentText = h('span', { id: 'currentText' });
  refs.currentStatus = h('span', { class: 'current-status', id: 'currentStatus' }, refs.currentDot, refs.currentText);
  refs.stopCurrent = iconButton('stop', '停止任务', {
    class: 'danger',
    id: 'stopCurrent',
    hidden: true,
    onclick: () => centre.state.running && centre.stop(centre.state.running.taskId),
  });
  refs.lastRun = h('p', { class: 'help', id: 'lastRun', hidden: true });

  const stat = (key, cls, label) => {
    refs[`stat_${key}`] = h('strong', { text: '—' });
    return h('div', { class: cls ? `stat ${cls}` : 'stat', 'data-stat': key }, refs[`stat_${key}`], h('span', { text: label }));
  };

  refs.statusFilter = h(
    'select',
    {
      id: 'taskStatusFilter',
      'aria-label': '按状态筛选',
      onchange: (e) => {
        page.tasks.filter = e.target.value;
        page.tasks.page = 1;
        refreshTasks();
      },
    },
    STATUS_FILTERS.map(([value, label]) => h('option', { value, text: label })),
  );
  refs.taskCount = h('span', { class: 'help', id: 'taskCount' });
  refs.taskBody = h('tbody', { id: 'taskRows' });
  refs.taskPagination = h('div', { class: 'pagination', id: 'taskPagination' });

  section.replaceChildren(
    h(
      'div',
      { class: 'page-head' },
      h(
        'div',
        {},
        h('h1', { text: '任务中心' }),
        h('p', { class: 'subtitle', text: '领取克尔多平台派发给已绑定店铺的任务，在本机执行并回传结果' }),
      ),
      h('div', { class: 'actions' }, refs.flush, refs.refreshTasks),
    ),
    h(
      'div',
      { class: 'task-controls' },
      h(
        'div',
        { class: 'control-line' },
        h('label', { class: 'control-line' }, refs.autoSwitch, h('strong', { text: '自动接单' })),
        refs.autoHelp,
      ),
      h('div', { class: 'control-line' }, refs.claimRun, refs.claimOnly, refs.runClaimed),
      h('div', {}, h('div', { class: 'control-line' }, refs.currentStatus, refs.stopCurrent), refs.lastRun),
    ),
    h(
      'div',
      { class: 'stats' },
      stat('running', 'active', '执行中'),
      stat('queued', '', '待执行'),
      stat('success', 'success', '成功'),
      stat('failed', 'failed', '失败'),
      stat('stopped', '', '已停止'),
      stat('all', '', '全部任务'),
    ),
    h('div', { class: 'toolbar' }, refs.statusFilter, h('span', { class: 'spacer' }), refs.taskCount),
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'task-table', id: 'taskTable' },
        h(
          'thead',
          {},
          h(
            'tr',
            {},
            ['商品', '店铺', '状态', '尝试', '创建时间', '操作'].map((t) => h('th', { text: t })),
          ),
        ),
        refs.taskBody,
      ),
    ),
    refs.taskPagination,
  );
  renderTaskControls();
  renderTaskTable();
}

function renderTaskControls() {
  if (!refs.claimRun) return;
  const s = centre.state;
  const running = s.running;
  refs.autoSwitch.checked = s.auto;
  const seconds = pollSeconds(page.settings);
  const autoError = s.auto ? s.autoError : '';
  refs.autoHelp.textContent = s.auto
    ? `已开启：每 ${seconds} 秒检查一次，空闲时自动领取并执行任务`
    : `开启后每 ${seconds} 秒检查一次，空闲时自动领取并执行任务`;
  if (autoError) refs.autoHelp.textContent += `（上次失败：${autoError}）`;
  refs.claimRun.disabled = Boolean(running) || s.pending.has('claimRun');
  refs.claimOnly.disabled = Boolean(running) || s.pending.has('claim');
  const next = s.claimed[0];
  refs.runClaimed.hidden = !next;
  refs.runClaimed.disabled = Boolean(running);
  if (next) {
    const more = s.claimed.length > 1 ? ` 等 ${s.claimed.length} 个` : '';
    refs.runClaimed.lastChild.textContent = `执行已领取任务 ${textOf(next.task.taskId)}${more}`;
  }
  if (running) {
    refs.currentDot.className = 'dot blue';
    refs.currentText.textContent = currentTaskText(running, Date.now());
  } else {
    refs.currentDot.className = 'dot muted';
    refs.currentText.textContent = s.notice ? `空闲 · ${s.notice}` : '空闲，等待任务';
  }
  refs.stopCurrent.hidden = !(running && running.taskId);
  refs.stopCurrent.disabled = Boolean(running && s.pending.has(`stop:${running.taskId}`));
  const last = s.lastOutcome;
  refs.lastRun.hidden = !last;
  if (last) {
    refs.lastRun.className = `help ${last.outcome.tone}`;
    refs.lastRun.textContent = `上次运行 ${last.taskId || '（未知任务）'}：${last.outcome.label} · ${last.outcome.message}`;
  }
  // Row buttons follow the pending calls too.
  for (const button of refs.taskBody.querySelectorAll('button[data-pending]')) {
    button.disabled = s.pending.has(button.dataset.pending);
  }
}

const STATS_MAX_AGE_MS = 30000;

async function loadStats(mainData) {
  const totalOf = (data) => {
    const list = taskList(data);
    return list.total !== null ? list.total : list.items.length;
  };
  const count = async (status) => {
    if (status === page.tasks.filter && page.tasks.page === 1 && mainData) return totalOf(mainData);
    try {
      return totalOf(await call('list_keldo_tasks', { page: 1, pageSize: 1, status, appId: '', sellerNick: '' }));
    } catch (e) {
      reportError(errorText(e), 'stats');
      return null;
    }
  };
  const [all, queued, success, failed, stopped] = await Promise.all(
    ['', 'QUEUED', 'SUCCESS', 'FAILED', 'CANCELLED'].map(count),
  );
  if ([all, queued, success, failed, stopped].every((n) => n !== null)) clearQuietError('stats');
  return { running: taskList(mainData).active.length, queued, success, failed, stopped, all };
}

async function refreshTasks({ quiet = false } = {}) {
  const t = page.tasks;
  const status = connection.state.status;
  if (!status || status.keldoBound !== true) {
    // Unbound, or the client's status could not be read: nothing to list.
    t.items = [];
    t.total = null;
    t.error = status ? '' : connection.state.check.error || '';
    renderTaskTable();
    return;
  }
  if (t.loading) {
    t.again = true;
    return;
  }
  t.loading = true;
  refs.refreshTasks.disabled = true;
  renderTaskTable();
  try {
    do {
      t.again = false;
      const requested = t.page;
      try {
        const data = await call('list_keldo_tasks', {
          page: requested,
          pageSize: PAGE_SIZE,
          status: t.filter,
          appId: '',
          sellerNick: '',
        });
        const list = taskList(data);
        t.items = list.items;
        t.total = list.total;
        t.error = '';
        clearQuietError('tasks');
        centre.noteActive(list.active);
        // The counts take a list call each: polling renews them only now and then, every
        // other refresh (a run, a stop, the operator's own) at once.
        if (!quiet || Date.now() - t.statsAt > STATS_MAX_AGE_MS) {
          t.stats = await loadStats(data);
          t.statsAt = Date.now();
        } else if (t.stats) {
          t.stats = { ...t.stats, running: list.active.length };
        }
        // Deleting the last rows of the last page leaves a page past the end.
        const info = pageInfo({ total: list.total, page: requested, pageSize: PAGE_SIZE, count: list.items.length });
        if (list.items.length === 0 && requested > info.pages) {
          t.page = info.pages;
          t.again = true;
        }
      } catch (e) {
        t.error = errorText(e);
        t.items = [];
        reportError(t.error, quiet ? 'tasks' : null);
      }
    } while (t.again);
  } finally {
    t.loading = false;
    refs.refreshTasks.disabled = false;
    renderTaskTable();
  }
}

function renderStats() {
  const stats = page.tasks.stats;
  for (const key of ['running', 'queued', 'success', 'failed', 'stopped', 'all']) {
    const value = stats ? stats[key] : null;
    refs[`stat_${key}`].textContent = value === null || value === undefined ? '—' : String(value);
  }
}

function renderTaskTable() {
  if (!refs.taskBody) return;
  const t = page.tasks;
  renderStats();
  const bound = connection.state.status && connection.state.status.keldoBound === true;
  const info = pageInfo({ total: t.total, page: t.page, pageSize: PAGE_SIZE, count: t.items.length });
  refs.taskCount.textContent = info.total === null ? '' : `共 ${info.total} 条`;
  if (hasChanged('pagination', info, t.loading)) renderPagination(info);
  const runs = [...centre.state.lastRuns].map(([id, r]) => [id, r.outcome]);
  const loadingEmpty = t.loading && t.items.length === 0;
  if (!hasChanged('tasks', bound, Boolean(connection.state.status), t.error, loadingEmpty, t.filter, t.items, [...page.expanded], runs)) {
    renderTaskControls();
    return;
  }
  const emptyRow = (content, cls = 'empty') => h('tr', {}, h('td', { colspan: 6, class: cls }, content));
  let rows;
  if (!bound && connection.state.status) {
    rows = [emptyRow('本机还没有绑定店铺，请先在“店铺管理”中绑定')];
  } else if (t.error) {
    rows = [emptyRow(h('p', { class: 'inline-error', text: `任务列表加载失败：${t.error}` }))];
  } else if (t.loading && t.items.length === 0) {
    rows = [emptyRow('正在加载任务…', 'loading')];
  } else if (t.items.length === 0) {
    rows = [emptyRow(t.filter ? '没有该状态的任务' : '暂无任务')];
  } else {
    rows = t.items.flatMap((task) => taskRows(task));
  }
  refs.taskBody.replaceChildren(...rows);
  renderTaskControls();
}

function taskRows(task) {
  const row = taskRow(task);
  const s = centre.state;
  const status = taskStatusView(row.status);
  const actions = taskActions(row.status);
  const local = s.lastRuns.get(row.id);
  const open = page.expanded.has(row.id);
  const platform = platformView(row.platform);
  const desc = local ? `本机：${local.outcome.label}` : '';
  const actionButton = (label, iconName, key, onclick, extra = {}) =>
    h(
      'button',
      { type: 'button', class: 'link', 'data-pending': key, disabled: s.pending.has(key), onclick, ...extra },
      h('span', { 'data-icon': iconName }),
      label,
    );
  const tr = h(
    'tr',
    { 'data-task': row.id },
    h(
      'td',
      {},
      h(
        'div',
        { class: 'product' },
        row.image ? h('img', { class: 'thumb', src: row.image, alt: '' }) : h('span', { class: 'thumb' }),
        h(
          'div',
          {},
          h('div', { class: 'product-title', title: row.title, text: row.title }),
          h('span', { class: 'state-desc', text: row.id }),
        ),
      ),
    ),
    h(
      'td',
      {},
      h(
        'span',
        { class: 'platform' },
        h('span', { class: logoClass(platform), text: platform.mark }),
        row.sellerNick || '—',
      ),
    ),
    h(
      'td',
      {},
      h(
        'div',
        { class: `status-cell ${status.tone}` },
        h('span', { class: 'state-dot' }),
        h('div', {}, h('span', { class: 'state-label', text: status.label }), desc ? h('span', { class: 'state-desc', text: desc }) : null),
      ),
    ),
    h('td', { text: row.attemptNo === null ? '—' : String(row.attemptNo) }),
    h('td', { text: formatDateTime(row.createdAt) }),
    h(
      'td',
      {},
      h(
        'div',
        { class: 'row-actions' },
        actionButton('打开窗口', 'window', `open:${row.id}`, () => openTaskWindow(row.id)),
        actions.stop ? actionButton('停止', 'stop', `stop:${row.id}`, () => centre.stop(row.id)) : null,
        actions.delete ? actionButton('删除', 'trash', `delete:${row.id}`, () => confirmDeleteTask(task)) : null,
        h(
          'button',
          {
            type: 'button',
            class: open ? 'icon-button expand open' : 'icon-button expand',
            'aria-label': open ? '收起详情' : '展开详情',
            'aria-expanded': open ? 'true' : 'false',
            onclick: () => {
              if (page.expanded.has(row.id)) page.expanded.delete(row.id);
              else page.expanded.add(row.id);
              renderTaskTable();
            },
          },
          h('span', { 'data-icon': 'chevron' }),
        ),
      ),
    ),
  );
  if (!open) return [tr];
  return [tr, h('tr', { class: 'details', 'data-details': row.id }, h('td', { colspan: 6 }, taskDetails(row, local)))];
}

function taskDetails(row, local) {
  const item = (label, value, cls) => h('div', {}, h('dt', { text: label }), h('dd', { class: cls || null, text: value || '—' }));
  if (!local) {
    return [
      h(
        'dl',
        { class: 'detail-grid' },
        item('任务编号', row.id),
        item('商品编号', row.productId),
        item('平台状态', taskStatusView(row.status).label),
        row.error ? item('平台记录的错误', row.error, 'tone-red') : null,
      ),
      h('p', { class: 'help', text: '本机这次启动后没有运行过该任务，暂无运行结果。' }),
    ];
  }
  const o = local.outcome;
  return [
    h(
      'dl',
      { class: 'detail-grid' },
      item('运行结果', o.label, o.tone),
      item('结果状态', o.status),
      item('退出码', o.statusCode === null ? '' : String(o.statusCode)),
      item('消息', o.message, o.kind === 'success' ? null : 'tone-red'),
      item('商品 ID', o.itemId),
      item('回传异常', o.keldoError, o.keldoError ? 'tone-red' : null),
    ),
    o.stdoutTail ? [h('p', { class: 'help', text: '标准输出（末尾）' }), h('pre', { class: 'log-view', text: o.stdoutTail })] : null,
    o.stderrTail ? [h('p', { class: 'help', text: '错误输出（末尾）' }), h('pre', { class: 'log-view', text: o.stderrTail })] : null,
  ];
}

function renderPagination(info) {
  const box = refs.taskPagination;
  const go = (n) => {
    page.tasks.page = n;
    refreshTasks();
  };
  const disabled = page.tasks.loading;
  const numbers = pageNumbers(info.page, info.pages).map((n) =>
    n === '…'
      ? h('span', { class: 'help', text: '…' })
      : h('button', {
          type: 'button',
          class: n === info.page ? 'selected' : null,
          'aria-current': n === info.page ? 'page' : null,
          disabled,
          text: String(n),
          onclick: () => n !== info.page && go(n),
        }),
  );
  box.replaceChildren(
    h('span', { class: 'total', text: info.total === null ? `第 ${info.page} 页` : `共 ${info.total} 条 · 每页 ${PAGE_SIZE} 条` }),
    h('button', { type: 'button', disabled: disabled || !info.hasPrev, text: '上一页', onclick: () => go(info.page - 1) }),
    ...numbers,
    h('button', { type: 'button', disabled: disabled || !info.hasNext, text: '下一页', onclick: () => go(info.page + 1) }),
  );
}

async function withPending(key, fn) {
  const s = centre.state;
  if (s.pending.has(key)) return;
  s.pending.add(key);
  renderTaskControls();
  try {
    await fn();
  } finally {
    s.pending.delete(key);
    renderTaskControls();
  }
}

function openTaskWindow(taskId) {
  return withPending(`open:${taskId}`, async () => {
    try {
      await call('open_task_window', { taskId });
      toast(`已打开任务 ${taskId} 的浏览器窗口`);
    } catch (e) {
      toast(errorText(e), { error: true });
    }
  });
}

function confirmDeleteTask(task) {
  const row = taskRow(task);
  const remove = iconButton('trash', '删除', { class: 'danger', id: 'confirmDelete' });
  const modal = openModal({
    title: '删除任务',
    body: h('p', {}, `确定删除任务 ${row.id}（${row.title}）？删除后平台上不再保留该任务。`),
    footer: [h('button', { type: 'button', text: '取消', onclick: () => modal.close() }), remove],
  });
  remove.addEventListener('click', () =>
    busy(remove, () =>
      withPending(`delete:${row.id}`, async () => {
        modal.error('');
        try {
          const data = await call('delete_keldo_tasks', { taskIds: [row.id], appId: row.appId, sellerNick: row.sellerNick });
          modal.close();
          const deleted = data && Number.isInteger(data.deleted) ? data.deleted : null;
          toast(deleted === null ? `已删除任务 ${row.id}` : `已删除 ${deleted} 个任务`);
          page.expanded.delete(row.id);
          refreshTasks();
        } catch (e) {
          if (modal.isOpen()) modal.error(errorText(e));
          else toast(errorText(e), { error: true });
        }
      }),
    ),
  );
}

function flushReports() {
  return busy(refs.flush, async () => {
    try {
      const count = await call('flush_pending_reports');
      toast(Number(count) > 0 ? `已补传 ${count} 份报告` : '没有待补传的报告');
      refreshTasks({ quiet: true });
    } catch (e) {
      toast(errorText(e), { error: true });
    }
  });
}

// ---- Shop management -----------------------------------------------------------------------

function buildShopsPage() {
  const section = document.getElementById('shopsPage');
  refs.currentShop = h('div', { class: 'summary-card', id: 'currentShop' });
  refs.shopCounts = h('div', { class: 'summary-card', id: 'shopCounts' });
  refs.shopSearch = h('input', {
    type: 'search',
    class: 'search',
    id: 'shopSearch',
    placeholder: '搜索店铺名称、账号或应用',
    'aria-label': '搜索店铺',
    oninput: (e) => {
      page.shopQuery = e.target.value;
      renderShops();
    },
  });
  refs.shopPlatform = h(
    'select',
    {
      id: 'shopPlatformFilter',
      'aria-label': '按平台筛选',
      onchange: (e) => {
        page.shopPlatform = e.target.value;
        renderShops();
      },
    },
    [
      ['', '全部平台'],
      ['taobao', '淘宝'],
      ['pdd', '拼多多'],
      ['douyin', '抖店'],
      ['other', '其他'],
    ].map(([value, label]) => h('option', { value, text: label })),
  );
  refs.shopCount = h('span', { class: 'help', id: 'shopCount' });
  refs.shopBody = h('tbody', { id: 'shopRows' });
  refs.refreshShops = iconButton('refresh', '刷新', {
    id: 'refreshShops',
    onclick: () => busy(refs.refreshShops, () => connection.check()),
  });
  section.replaceChildren(
    h(
      'div',
      { class: 'page-head' },
      h(
        'div',
        {},
        h('h1', { text: '店铺管理' }),
        h('p', { class: 'subtitle', text: '用克尔多平台提供的绑定码绑定店铺，本机即可领取这些店铺的任务' }),
      ),
      h(
        'div',
        { class: 'actions' },
        iconButton('plus', '绑定店铺', { class: 'primary', id: 'bindShop', onclick: () => openBindDialog() }),
        refs.refreshShops,
      ),
    ),
    h('div', { class: 'summary-grid' }, refs.currentShop, refs.shopCounts),
    h(
      'div',
      { class: 'toolbar' },
      h('div', { class: 'shop-filters' }, refs.shopSearch, refs.shopPlatform),
      h('span', { class: 'spacer' }),
      refs.shopCount,
    ),
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'shop-table', id: 'shopTable' },
        h('thead', {}, h('tr', {}, ['店铺', '平台', '绑定编号', '状态', '绑定时间', '操作'].map((t) => h('th', { text: t })))),
        refs.shopBody,
      ),
    ),
  );
  renderShops();
}

function renderShops() {
  if (!refs.shopBody) return;
  const st = connection.state;
  const items = st.bindings || [];
  const summary = shopSummary(items);
  const deviceId = st.status && st.status.keldoBound === true ? st.status.keldoDeviceId : '';
  if (!hasChanged('shops', st.bindings, st.bindingsError, st.check, deviceId, page.shopQuery, page.shopPlatform)) return;

  const current = summary.current;
  if (current) {
    const p = platformView(platformOf(current));
    refs.currentShop.replaceChildren(
      h(
        'div',
        { class: 'current-shop' },
        h('span', { class: logoClass(p, 'large'), text: p.mark }),
        h(
          'div',
          {},
          h('p', { class: 'source', text: '当前店铺' }),
          h('h2', { text: shopName(current) }),
          h('p', { class: 'source', text: `${p.name} · ${textOf(current.sellerNick) || '—'}${deviceId ? ` · 设备 ${deviceId}` : ''}` }),
        ),
        h('span', { class: 'spacer' }),
        h('span', { class: 'badge', text: '已绑定' }),
      ),
    );
  } else {
    const failed = st.check.phase === 'failed';
    refs.currentShop.replaceChildren(
      h(
        'div',
        { class: 'current-shop' },
        h('span', { class: 'platform-logo large other' }, h('span', { 'data-icon': 'store' })),
        h(
          'div',
          {},
          h('p', { class: 'source', text: '当前店铺' }),
          h('h2', { text: failed ? '无法读取店铺' : st.check.phase === 'checking' ? '正在读取…' : '尚未绑定店铺' }),
          h('p', { class: 'source', text: failed ? st.check.error : '点击“绑定店铺”，输入平台提供的绑定码' }),
        ),
        h('span', { class: 'spacer' }),
        h('span', { class: failed ? 'badge error' : 'badge neutral', text: failed ? '连接失败' : '未绑定' }),
      ),
    );
  }

  const countLine = ['taobao', 'pdd', 'douyin', 'other'].map((key) => {
    const p = key === 'other' ? { key: 'other', name: '其他', mark: '其' } : PLATFORMS[key];
    return h(
      'span',
      { class: 'platform', 'data-platform': key },
      h('span', { class: logoClass(p), text: p.mark }),
      `${p.name} ${summary.counts[key]}`,
    );
  });
  refs.shopCounts.replaceChildren(
    h(
      'div',
      { class: 'count-card' },
      h('span', { class: 'round-icon' }, h('span', { 'data-icon': 'store' })),
      h('div', {}, h('strong', { id: 'activeShopCount', text: String(summary.active) }), h('p', { class: 'source', text: '已绑定店铺' })),
    ),
    h('div', { class: 'shop-filters' }, countLine),
  );
  drawIcons(refs.currentShop);
  drawIcons(refs.shopCounts);

  const shown = filterShops(items, { query: page.shopQuery, platform: page.shopPlatform });
  refs.shopCount.textContent = `共 ${shown.length} 家`;
  const emptyRow = (content, cls = 'empty') => h('tr', {}, h('td', { colspan: 6, class: cls }, content));
  let rows;
  if (st.bindings === null && st.bindingsError) {
    rows = [emptyRow(h('p', { class: 'inline-error', text: `店铺列表加载失败：${st.bindingsError}` }))];
  } else if (st.bindings === null) {
    rows = [emptyRow('正在读取店铺…', 'loading')];
  } else if (items.length === 0) {
    rows = [emptyRow('还没有绑定店铺')];
  } else if (shown.length === 0) {
    rows = [emptyRow('没有符合条件的店铺')];
  } else {
    rows = shown.map(shopRow);
  }
  refs.shopBody.replaceChildren(...rows);
}

function shopRow(binding) {
  const p = platformView(platformOf(binding));
  const active = isActiveBinding(binding);
  const name = shopName(binding);
  const openBtn = iconButton('window', '打开后台', { class: 'link', 'data-action': 'open-shop' });
  openBtn.addEventListener('click', () =>
    busy(openBtn, async () => {
      try {
        await call('open_shop_window', {
          appId: textOf(binding.appId),
          sellerNick: textOf(binding.sellerNick),
          platform: platformOf(binding),
        });
        toast(`已打开 ${name} 的后台窗口`);
      } catch (e) {
        toast(errorText(e), { error: true });
      }
    }),
  );
  return h(
    'tr',
    { 'data-binding': String(binding.bindingId ?? '') },
    h(
      'td',
      {},
      h(
        'span',
        { class: 'platform' },
        h('span', { class: logoClass(p), text: p.mark }),
        h('div', {}, h('strong', { class: 'shop-name', text: name }), h('span', { class: 'state-desc', text: textOf(binding.sellerNick) })),
      ),
    ),
    h('td', { text: p.name }),
    h('td', { text: binding.bindingId === undefined ? '—' : String(binding.bindingId) }),
    h('td', {}, h('span', { class: active ? 'badge' : 'badge warning', text: active ? '已绑定' : textOf(binding.status) || '未知' })),
    h('td', { text: formatDateTime(binding.boundAt) }),
    h(
      'td',
      {},
      h(
        'div',
        { class: 'row-actions' },
        openBtn,
        iconButton('trash', '解绑', { class: 'link', 'data-action': 'unbind', onclick: () => confirmUnbind(binding) }),
      ),
    ),
  );
}

function openBindDialog() {
  const codeInput = h('input', { type: 'text', id: 'bindingCode', placeholder: '例如 DEMO-TAOBAO', autocomplete: 'off' });
  const nameInput = h('input', { type: 'text', id: 'deviceName', value: '安布瑞尔桌面端' });
  const previewCard = h('div', { class: 'preview-card', id: 'bindingPreview', hidden: true });
  const previewBtn = iconButton('eye', '预览', { id: 'previewBinding' });
  const confirmBtn = iconButton('check', '确认绑定', { class: 'primary', id: 'confirmBinding', disabled: true });
  let previewed = null; // {code, data}
  const modal = openModal({
    title: '绑定店铺',
    body: [
      h(
        'label',
        { class: 'form-field' },
        h('span', { text: '绑定码' }),
        codeInput,
        h('small', { class: 'form-hint', text: '绑定码由克尔多平台生成，每个绑定码对应一家店铺' }),
      ),
      h(
        'label',
        { class: 'form-field' },
        h('span', { text: '设备名称' }),
        nameInput,
        h('small', { class: 'form-hint', text: '首次绑定时，平台用这个名称识别这台电脑' }),
      ),
      previewCard,
    ],
    footer: [h('button', { type: 'button', text: '取消', onclick: () => modal.close() }), previewBtn, confirmBtn],
  });
  codeInput.focus();
  codeInput.addEventListener('input', () => {
    previewed = null;
    previewCard.hidden = true;
    confirmBtn.disabled = true;
    modal.error('');
  });
  codeInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') previewBtn.click();
  });

  previewBtn.addEventListener('click', () =>
    busy(previewBtn, async () => {
      modal.error('');
      const code = codeInput.value;
      if (code.trim() === '') {
        modal.error('请输入绑定码');
        return;
      }
      try {
        const data = await call('preview_binding_code', { bindingCode: code });
        if (!modal.isOpen() || codeInput.value !== code) return;
        previewed = { code, data };
        const info = isObject(data) ? data : {};
        const p = platformView(platformOf(info));
        previewCard.replaceChildren(
          h(
            'div',
            { class: 'current-shop' },
            h('span', { class: logoClass(p), text: p.mark }),
            h(
              'div',
              {},
              h('strong', { id: 'previewShopName', text: shopName(info) }),
              h('p', { class: 'source', text: `${p.name} · ${textOf(info.sellerNick) || '—'}` }),
              info.expiresAt ? h('p', { class: 'source', text: `绑定码有效期至 ${formatDateTime(info.expiresAt)}` }) : null,
            ),
          ),
        );
        previewCard.hidden = false;
        confirmBtn.disabled = false;
      } catch (e) {
        if (modal.isOpen()) modal.error(errorText(e));
      }
    }),
  );

  confirmBtn.addEventListener('click', () => {
    if (!previewed) return;
    const { code, data } = previewed;
    return busy(confirmBtn, async () => {
      modal.error('');
      previewBtn.disabled = true;
      try {
        await call('confirm_binding', { bindingCode: code, deviceName: nameInput.value });
        modal.close();
        toast(`已绑定店铺 ${shopName(isObject(data) ? data : {})}`);
        await connection.check();
        refreshTasks({ quiet: true });
      } catch (e) {
        if (modal.isOpen()) modal.error(errorText(e));
        else toast(errorText(e), { error: true });
      } finally {
        previewBtn.disabled = false;
      }
    });
  });
}

function confirmUnbind(binding) {
  const name = shopName(binding);
  const unbind = iconButton('trash', '解绑', { class: 'danger', id: 'confirmUnbind' });
  const modal = openModal({
    title: '解绑店铺',
    body: h('p', {}, `确定解绑店铺“${name}”？解绑后本机不再领取该店铺的任务。`),
    footer: [h('button', { type: 'button', text: '取消', onclick: () => modal.close() }), unbind],
  });
  unbind.addEventListener('click', () =>
    busy(unbind, async () => {
      modal.error('');
      try {
        await call('unbind_shop', { bindingId: binding.bindingId });
        modal.close();
        toast(`已解绑店铺 ${name}`);
        await connection.check();
        refreshTasks({ quiet: true });
      } catch (e) {
        if (modal.isOpen()) modal.error(errorText(e));
        else toast(errorText(e), { error: true });
      }
    }),
  );
}

// ---- Settings -------------------------------------------------------------------------------

function settingRow(label, help, control, cls = 'setting-row') {
  return h('div', { class: cls }, h('div', {}, h('div', { text: label }), help ? h('span', { class: 'help', text: help }) : null), control);
}

function buildSettingsPage() {
  const section = document.getElementById('settingsPage');
  refs.pollInterval = h('select', { id: 'pollInterval', 'aria-label': '轮询间隔' });
  refs.timeoutMinutes = h('select', { id: 'timeoutMinutes', 'aria-label': '人工准备超时' });
  refs.logRetentionDays = h('select', { id: 'logRetentionDays', 'aria-label': '日志保留' });
  refs.autoOpenWindow = h('input', { type: 'checkbox', class: 'switch', id: 'autoOpenWindow', 'aria-label': '执行时打开浏览器窗口' });
  refs.humanReminder = h('input', { type: 'checkbox', class: 'switch', id: 'humanReminder', 'aria-label': '人工提醒' });
  refs.browserProfileDir = h('input', { type: 'text', id: 'browserProfileDir', 'aria-label': '浏览器配置目录', spellcheck: 'false' });
  refs.artifactsDir = h('input', { type: 'text', id: 'artifactsDir', 'aria-label': '运行产物目录', spellcheck: 'false' });
  refs.settingsError = h('p', { class: 'inline-error', id: 'settingsError', role: 'alert', hidden: true });
  refs.settingsNote = h('span', { class: 'sync-note', id: 'settingsNote' });
  refs.saveSettings = iconButton('check', '保存设置', { class: 'primary', id: 'saveSettings', onclick: saveSettings });
  refs.viewLogs = iconButton('eye', '查看', { id: 'viewLogs', onclick: viewLogs });
  refs.exportLogs = iconButton('download', '导出', { id: 'exportLogs', onclick: exportLogs });
  refs.clearCache = iconButton('trash', '清理', { id: 'clearCache', onclick: clearCache });
  refs.checkUpdate = iconButton('refresh', '检查更新', { id: 'checkUpdate', onclick: checkUpdate });
  refs.logHelp = h('span', { class: 'help', id: 'logHelp' });
  refs.about = h('div', { id: 'aboutRows' });
  const onEdit = () => {
    refs.settingsNote.textContent = '有未保存的修改';
  };
  for (const el of ['pollInterval', 'timeoutMinutes', 'logRetentionDays', 'autoOpenWindow', 'humanReminder']) {
    refs[el].addEventListener('change', onEdit);
  }
  refs.browserProfileDir.addEventListener('input', onEdit);
  refs.artifactsDir.addEventListener('input', onEdit);

  const logAction = (iconName, tone, title, help, button) =>
    h(
      'div',
      { class: 'log-action' },
      h('span', { class: tone ? `tile-icon ${tone}` : 'tile-icon' }, h('span', { 'data-icon': iconName })),
      h('div', {}, h('strong', { text: title }), h('div', {}, help)),
      h('span', { class: 'spacer' }),
      button,
    );

  section.replaceChildren(
    h(
      'div',
      { class: 'page-head' },
      h('div', {}, h('h1', { text: '设置' }), h('p', { class: 'subtitle', text: '任务执行、目录、日志与客户端信息' })),
    ),
    h(
      'div',
      { class: 'settings-grid' },
      h(
        'section',
        { class: 'settings-card', id: 'runSettings' },
        h('h2', { class: 'card-title' }, h('span', { 'data-icon': 'settings' }), '运行设置'),
        settingRow('轮询间隔', '自动接单和刷新状态的间隔', refs.pollInterval),
        settingRow('人工准备超时', '需要人工处理（如登录）时最多等待的时间', refs.timeoutMinutes),
        settingRow('日志保留', '查看和导出日志时包含的天数', refs.logRetentionDays),
        settingRow('执行时打开浏览器窗口', '运行任务时显示店铺的浏览器窗口', refs.autoOpenWindow),
        settingRow('人工提醒', '任务失败或停止时提醒我', refs.humanReminder),
        settingRow('浏览器配置目录', '各店铺的浏览器配置所在目录，相对路径以数据目录为起点', refs.browserProfileDir, 'setting-row path'),
        settingRow('运行产物目录', '截图、事件和追踪文件所在目录', refs.artifactsDir, 'setting-row path'),
        refs.settingsError,
        h('div', { class: 'actions' }, refs.saveSettings, refs.settingsNote),
      ),
      h(
        'div',
        {},
        h(
          'section',
          { class: 'settings-card', id: 'logCard' },
          h('h2', { class: 'card-title' }, h('span', { 'data-icon': 'file' }), '日志与缓存'),
          logAction('eye', '', '查看日志', refs.logHelp, refs.viewLogs),
          logAction('download', 'green', '导出日志', h('span', { class: 'help', text: '保存为文本文件并在文件管理器中显示' }), refs.exportLogs),
          logAction('trash', 'red', '清理缓存', h('span', { class: 'help', text: '清空客户端缓存目录，任务执行中不能清理' }), refs.clearCache),
        ),
        h(
          'section',
          { class: 'settings-card', id: 'aboutCard' },
          h('h2', { class: 'card-title' }, h('span', { 'data-icon': 'info' }), '关于'),
          refs.about,
        ),
        h(
          'section',
          { class: 'settings-card', id: 'agreementCard' },
          h('h2', { class: 'card-title' }, h('span', { 'data-icon': 'shield' }), '使用协议'),
          h(
            'div',
            { class: 'agreement' },
            h('div', { class: 'agreement-body' }, h('ol', {}, TERMS.map((t) => h('li', { text: t })))),
            h('p', { class: 'sync-note', id: 'agreementNote', text: '您已在启动时同意本协议，同意记录保存在本机的客户端配置中。' }),
          ),
        ),
      ),
    ),
  );
  renderSettings();
  renderAbout();
}

function fillSelect(select, allowed, current, unit) {
  select.replaceChildren(
    ...selectOptions(allowed, current, unit).map((o) => h('option', { value: String(o.value), text: o.label })),
  );
  if (Number.isInteger(current)) select.value = String(current);
}

function renderSettings() {
  const s = page.settings;
  if (!s || !refs.pollInterval) return;
  fillSelect(refs.pollInterval, POLL_INTERVALS, s.pollInterval, '秒');
  fillSelect(refs.timeoutMinutes, TIMEOUT_MINUTES, s.timeoutMinutes, '分钟');
  fillSelect(refs.logRetentionDays, RETENTION_DAYS, s.logRetentionDays, '天');
  refs.autoOpenWindow.checked = s.autoOpenWindow === true;
  refs.humanReminder.checked = s.humanReminder === true;
  refs.browserProfileDir.value = textOf(s.browserProfileDir);
  refs.artifactsDir.value = textOf(s.artifactsDir);
  refs.logHelp.textContent = `最近 ${s.logRetentionDays} 天的客户端日志`;
}

function renderAbout() {
  if (!refs.about) return;
  const st = connection.state.status;
  const value = (text, id) => h('span', { class: 'value', id, text: text || '—' });
  refs.about.replaceChildren(
    settingRow('客户端版本', null, value(st ? `v${st.version}` : '', 'aboutVersion')),
    settingRow('平台地址', null, value(st && st.keldoApiBase), 'setting-row path'),
    settingRow('设备编号', null, value(st && st.keldoBound ? st.keldoDeviceId : '未绑定'), 'setting-row path'),
    settingRow('数据目录', null, value(st && st.projectRoot), 'setting-row path'),
    settingRow('客户端更新', '检查是否有新版本', refs.checkUpdate),
  );
  if (st) document.getElementById('versionLabel').textContent = `桌面执行客户端 v${st.version}`;
}

function saveSettings() {
  return busy(refs.saveSettings, async () => {
    refs.settingsError.hidden = true;
    const settings = settingsFromForm(
      {
        pollInterval: refs.pollInterval.value,
        logRetentionDays: refs.logRetentionDays.value,
        autoOpenWindow: refs.autoOpenWindow.checked,
        humanReminder: refs.humanReminder.checked,
        timeoutMinutes: refs.timeoutMinutes.value,
        browserProfileDir: refs.browserProfileDir.value,
        artifactsDir: refs.artifactsDir.value,
      },
      page.settings,
    );
    try {
      page.settings = await call('save_client_settings', { settings });
      renderSettings();
      renderTaskControls();
      schedulePoll();
      refs.settingsNote.textContent = '设置已保存';
      toast('设置已保存');
    } catch (e) {
      refs.settingsError.textContent = errorText(e);
      refs.settingsError.hidden = false;
      refs.settingsNote.textContent = '';
    }
  });
}

function viewLogs() {
  return busy(refs.viewLogs, async () => {
    const view = h('pre', { class: 'log-view', id: 'logView', text: '正在读取日志…' });
    const exportBtn = iconButton('download', '导出日志', { id: 'exportFromView', onclick: () => exportLogs(exportBtn) });
    const modal = openModal({
      title: '客户端日志',
      wide: true,
      body: view,
      footer: [exportBtn, h('button', { type: 'button', text: '关闭', onclick: () => modal.close() })],
    });
    try {
      const text = await call('read_client_logs');
      if (!modal.isOpen()) return;
      view.textContent = typeof text === 'string' && text !== '' ? text : '暂无日志';
      view.scrollTop = view.scrollHeight;
    } catch (e) {
      view.hidden = true;
      if (modal.isOpen()) modal.error(errorText(e));
    }
  });
}

function exportLogs(button = refs.exportLogs) {
  const target = button instanceof Node ? button : refs.exportLogs;
  return busy(target, async () => {
    try {
      const path = await call('export_client_logs');
      toast(`日志已导出：${path}`);
    } catch (e) {
      toast(errorText(e), { error: true });
    }
  });
}

function clearCache() {
  return busy(refs.clearCache, async () => {
    try {
      const count = await call('clear_client_cache');
      toast(Number(count) > 0 ? `已清理 ${count} 项缓存` : '缓存已是空的');
    } catch (e) {
      toast(errorText(e), { error: true });
    }
  });
}

function checkUpdate() {
  return busy(refs.checkUpdate, async () => {
    let info;
    try {
      info = await call('check_desktop_update');
    } catch (e) {
      toast(errorText(e), { error: true });
      return;
    }
    if (!info || info.available !== true) {
      const modal = openModal({
        title: '检查更新',
        body: h('p', { id: 'updateLatest', text: `当前版本 v${info ? info.currentVersion : ''} 已是最新版本。` }),
        footer: [h('button', { type: 'button', class: 'primary', text: '知道了', onclick: () => modal.close() })],
      });
      return;
    }
    showUpdateOffer(info);
  });
}

function showUpdateOffer(info) {
  const install = iconButton('download', '立即更新', { class: 'primary', id: 'installUpdate' });
  const later = h('button', { type: 'button', text: '稍后', onclick: () => modal.close() });
  const progress = h('p', { class: 'help', id: 'updateProgress', hidden: true });
  const notes = typeof info.notes === 'string' && info.notes.trim() !== '' ? info.notes : '（没有更新说明）';
  const modal = openModal({
    title: '发现新版本',
    body: [
      h(
        'div',
        { class: 'preview-card', id: 'updateOffer' },
        h(
          'div',
          { class: 'current-shop' },
          h('strong', { id: 'updateVersion', text: `v${info.version}` }),
          h('span', { class: info.mandatory ? 'badge error' : 'badge neutral', id: 'updateMandatory', text: info.mandatory ? '强制更新' : '可选更新' }),
        ),
        h('p', { class: 'source', text: `当前版本 v${info.currentVersion}` }),
        h('p', { class: 'form-hint', text: '更新说明' }),
        h('pre', { class: 'log-view', id: 'updateNotes', text: notes }),
      ),
      progress,
    ],
    footer: info.mandatory ? [install] : [later, install],
  });
  install.addEventListener('click', () =>
    busy(install, async () => {
      modal.error('');
      later.disabled = true;
      progress.hidden = false;
      progress.textContent = '正在下载并安装更新，完成后客户端会自动重启…';
      try {
        // Answered only on failure: after a successful install the client restarts.
        await call('install_desktop_update');
      } catch (e) {
        progress.hidden = true;
        if (modal.isOpen()) modal.error(errorText(e));
        else toast(errorText(e), { error: true });
      } finally {
        later.disabled = false;
      }
    }),
  );
}

// ---- Polling ---------------------------------------------------------------------------------

function schedulePoll() {
  clearTimeout(page.pollTimer);
  page.pollTimer = setTimeout(() => {
    connection.refreshSoon();
    if (page.currentPage === 'tasks' || centre.state.running) refreshTasks({ quiet: true });
    centre.tick();
    schedulePoll();
  }, pollSeconds(page.settings) * 1000);
}

// ---- Start ----------------------------------------------------------------------------------

async function start() {
  drawIcons();
  wireModal();
  wireNavigation();
  wireWindowButtons();
  buildTasksPage();
  buildShopsPage();
  buildSettingsPage();
  showPage(location.hash.slice(1) || 'tasks');

  page.settings = await startupSettings();
  renderSettings();
  document.body.classList.remove('startup-locked');
  renderTaskControls();

  // The elapsed time of a running task.
  setInterval(() => {
    if (centre.state.running) refs.currentText.textContent = currentTaskText(centre.state.running, Date.now());
  }, 1000);

  await connection.check();
  refreshTasks({ quiet: true });
  schedulePoll();
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
