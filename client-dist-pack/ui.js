// The page's helpers and logic: the icon set, an element builder, toasts, the dialog, busy
// buttons and the shell bridge; the text formatting; and the page's logic as plain
// functions and two small controllers that take their command caller as an argument.
// Nothing here runs on import, so all but the drawing can be tested outside the window.

const SVG = 'http://www.w3.org/2000/svg';

// Each icon is drawn on a 24-unit grid with strokes only (see svg.icon in styles.css).
const ICONS = {
  play: '<circle cx="12" cy="12" r="9"/><path d="M10 8.5v7l5.5-3.5z"/>',
  bag: '<path d="M5 8h14l-1 12H6z"/><path d="M9 8V6.5a3 3 0 0 1 6 0V8"/>',
  settings:
    '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  minus: '<path d="M6 12h12"/>',
  square: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>',
  close: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.3-4.9L4 8"/><path d="M4 4v4h4"/><path d="M4 13a8 8 0 0 0 14.3 4.9L20 16"/><path d="M20 20v-4h-4"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  stop: '<rect x="7" y="7" width="10" height="10" rx="1.5"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>',
  chevron: '<path d="M6 9l6 6 6-6"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  file: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  window: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 9h18"/>',
  download: '<path d="M12 4v11M7.5 10.5L12 15l4.5-4.5"/><path d="M5 19h14"/>',
  upload: '<path d="M12 15V4M7.5 8.5L12 4l4.5 4.5"/><path d="M5 19h14"/>',
  eye: '<path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z"/><circle cx="12" cy="12" r="2.8"/>',
  shield: '<path d="M12 3l7.5 3v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z"/><path d="M8.8 12l2.2 2.2 4.2-4.4"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>',
  alert: '<path d="M12 3.5l9.5 16.5h-19z"/><path d="M12 10v4.5M12 17.5h.01"/>',
  store: '<path d="M4 9.5V20h16V9.5"/><path d="M3 9.5L5 4h14l2 5.5a3 3 0 0 1-6 0 3 3 0 0 1-6 0 3 3 0 0 1-6 0z"/><path d="M10 20v-5h4v5"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11"/><path d="M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
};

/** An `svg.icon` element of the named icon (an empty one for an unknown name). */
export function icon(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.innerHTML = ICONS[name] || '';
  return svg;
}

/** Draws the icon of every element that names one in `data-icon` and has none yet. */
export function drawIcons(root = document) {
  for (const el of root.querySelectorAll('[data-icon]')) {
    if (!el.querySelector('svg.icon')) el.append(icon(el.dataset.icon));
  }
}

/**
 * An element: `h('button', { class: 'primary', onclick }, h('span', { 'data-icon': 'play' }), '执行')`.
 * Properties: `class`, `text`, `on…` handlers, `hidden`/`disabled`/`checked`/`value`, and any
 * other name as an attribute (null and false leave it out). Children may be nodes, texts,
 * arrays or null.
 */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'hidden' || key === 'disabled' || key === 'checked' || key === 'value') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  drawIcons(el);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

/** A button with an icon in front of its label. */
export function iconButton(iconName, label, props = {}) {
  return h('button', { type: 'button', ...props }, h('span', { 'data-icon': iconName }), label);
}

/** A short notice at the top of the window; errors stay a little longer. */
export function toast(text, { error = false } = {}) {
  const box = document.getElementById('toasts');
  const el = h('div', { class: error ? 'toast error' : 'toast', role: error ? 'alert' : null, text });
  box.append(el);
  setTimeout(() => el.remove(), error ? 8000 : 4000);
  return el;
}

/** The text of a rejected call: the shell rejects with the command's own text. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

/** Calls a command of the client (or of the shell); rejects with its error text. */
export function invoke(cmd, args = {}) {
  const shell = globalThis.window && window.__AMBREL_SHELL__;
  if (!shell) return Promise.reject('桌面客户端未就绪');
  return shell.core.invoke(cmd, args);
}

/**
 * Runs `fn` with `button` disabled (a second press cannot start a second call) and
 * enables it again when the call has ended, whichever way.
 */
export async function busy(button, fn) {
  button.disabled = true;
  try {
    return await fn();
  } finally {
    button.disabled = false;
  }
}

// The page's one dialog (#modal): each opening replaces what the last one showed.
let modalSerial = 0;

/**
 * Shows the dialog with a title, body nodes and footer buttons. The handle's `error(text)`
 * shows a command's error inside the dialog, `isOpen()` tells whether this opening is still
 * the one shown (an answer that arrives later must not write into another dialog).
 */
export function openModal({ title, body = [], footer = [], wide = false }) {
  const dialog = document.getElementById('modal');
  const serial = ++modalSerial;
  dialog.classList.toggle('wide', wide);
  document.getElementById('modalTitle').textContent = title;
  const errorLine = h('p', { class: 'inline-error', role: 'alert', hidden: true });
  const bodyBox = document.getElementById('modalBody');
  bodyBox.replaceChildren();
  append(bodyBox, [body, errorLine]);
  drawIcons(bodyBox);
  const footerBox = document.getElementById('modalFooter');
  footerBox.replaceChildren();
  append(footerBox, [footer]);
  drawIcons(footerBox);
  if (!dialog.open) dialog.showModal();
  return {
    isOpen: () => serial === modalSerial && dialog.open,
    close() {
      if (serial === modalSerial && dialog.open) dialog.close();
    },
    error(text) {
      errorLine.textContent = text || '';
      errorLine.hidden = !text;
    },
  };
}

/** Wires the dialog's close button once. */
export function wireModal() {
  const dialog = document.getElementById('modal');
  document.getElementById('closeModal').addEventListener('click', () => dialog.close());
}

// ---- Text formatting ------------------------------------------------------------------

const two = (n) => String(n).padStart(2, '0');

/** Elapsed time as "mm:ss", or "h:mm:ss" from one hour on; negative counts as 0. */
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${two(minutes)}:${two(seconds)}`;
}

/** A platform time (ISO text or Unix seconds/milliseconds) as local "YYYY-MM-DD HH:mm:ss"; other values as they are. */
export function formatDateTime(value) {
  if (value === null || value === undefined || value === '') return '—';
  let date;
  if (typeof value === 'number') date = new Date(value < 1e12 ? value * 1000 : value);
  else if (typeof value === 'string' && /^\d{4}-\d{2}-\d{2}/.test(value)) date = new Date(value);
  else return String(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

/** The last `maxLines` lines of a text, at most `maxChars` characters, without trailing blank lines. */
export function tailText(text, maxLines = 12, maxChars = 2000) {
  if (typeof text !== 'string' || text.trim() === '') return '';
  const lines = text.replace(/\s+$/u, '').split(/\r?\n/);
  let tail = lines.slice(-maxLines).join('\n');
  if (tail.length > maxChars) tail = '…' + tail.slice(tail.length - maxChars + 1);
  return lines.length > maxLines && !tail.startsWith('…') ? '…\n' + tail : tail;
}

// ---- Settings ---------------------------------------------------------------------------

/** The values that saving accepts for the three numeric settings. */
export const POLL_INTERVALS = [5, 10, 30, 60];
export const RETENTION_DAYS = [7, 30, 90];
export const TIMEOUT_MINUTES = [5, 10, 20, 30];

/**
 * The options of a settings select: the allowed values, and a stored value outside them
 * (a configuration file may hold any number) marked as such, so that the select shows what
 * is stored instead of silently picking another value.
 */
export function selectOptions(allowed, current, unit) {
  const options = allowed.map((value) => ({ value, label: `${value} ${unit}`, allowed: true }));
  if (Number.isInteger(current) && !allowed.includes(current)) {
    options.push({ value: current, label: `${current} ${unit}（不在允许范围）`, allowed: false });
    options.sort((a, b) => a.value - b.value);
  }
  return options;
}

/** The `Settings` record to save, keys in declaration order, from the form's values. */
export function settingsFromForm(values, stored) {
  return {
    pollInterval: Number(values.pollInterval),
    logRetentionDays: Number(values.logRetentionDays),
    autoOpenWindow: Boolean(values.autoOpenWindow),
    humanReminder: Boolean(values.humanReminder),
    timeoutMinutes: Number(values.timeoutMinutes),
    agreementAccepted: Boolean(stored && stored.agreementAccepted),
    browserProfileDir: String(values.browserProfileDir ?? ''),
    artifactsDir: String(values.artifactsDir ?? ''),
  };
}

/**
 * The polling interval in seconds. The stored number is not range-checked by the client, so
 * it is held between one second and a day here: 0 would poll without pause, and a delay past
 * what a timer can hold would fire at once.
 */
export function pollSeconds(settings) {
  const n = settings && settings.pollInterval;
  if (typeof n !== 'number' || !Number.isFinite(n)) return 5;
  return Math.min(86400, Math.max(1, Math.floor(n)));
}

// ---- Connection indicator ---------------------------------------------------------------

/** What the title bar shows for a connection check: the dot's colour class, text and tooltip. */
export function connectionView(check) {
  switch (check && check.phase) {
    case 'connected':
      return { tone: '', text: '已连接', title: '已连接克尔多平台' };
    case 'unbound':
      return { tone: 'orange', text: '未绑定', title: '本机尚未绑定店铺，请在店铺管理中绑定' };
    case 'failed':
      return { tone: 'red', text: '连接失败', title: check.error || '连接失败' };
    default:
      return { tone: 'muted', text: '连接中', title: '正在检查与克尔多平台的连接' };
  }
}

/** The binding list of a `list_device_bindings` answer. */
export function bindingItems(data) {
  if (Array.isArray(data)) return data.filter(isObject);
  if (data && Array.isArray(data.items)) return data.items.filter(isObject);
  return [];
}

/** A binding counts as active unless its status is a text other than "active" (any case), as the client counts it. */
export function isActiveBinding(binding) {
  return typeof binding.status !== 'string' || binding.status.toLowerCase() === 'active';
}

/** The check's outcome once the platform has answered (or the device is not bound). */
export function connectionOutcome(status, bindingsData) {
  if (!status || status.keldoBound !== true) return { phase: 'unbound' };
  return bindingItems(bindingsData).some(isActiveBinding) ? { phase: 'connected' } : { phase: 'unbound' };
}

/**
 * The connection check: `client_status`, then, for a bound device, `list_device_bindings`.
 * Checks never overlap; one asked for while another runs follows it. `refreshSoon` folds
 * the requests of several commands that end together into one check.
 */
export function createConnection({ call, onChange = () => {}, delay = 300, setTimer = setTimeout }) {
  const state = { check: { phase: 'checking' }, status: null, bindings: null, bindingsError: '' };
  let running = null;
  let again = false;
  let timer = null;

  async function once() {
    let status;
    try {
      status = await call('client_status');
    } catch (e) {
      state.check = { phase: 'failed', error: errorText(e) };
      state.bindings = null;
      state.bindingsError = errorText(e);
      return;
    }
    state.status = status;
    if (!status || status.keldoBound !== true) {
      state.check = { phase: 'unbound' };
      state.bindings = [];
      state.bindingsError = '';
      return;
    }
    try {
      const data = await call('list_device_bindings');
      state.bindings = bindingItems(data);
      state.bindingsError = '';
      state.check = connectionOutcome(status, data);
    } catch (e) {
      state.check = { phase: 'failed', error: errorText(e) };
      state.bindings = null;
      state.bindingsError = errorText(e);
    }
  }

  function check() {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await once();
        onChange(state);
      } while (again);
    })().finally(() => {
      running = null;
    });
    return running;
  }

  function refreshSoon() {
    if (timer !== null) return;
    timer = setTimer(() => {
      timer = null;
      check();
    }, delay);
  }

  return { state, check, refreshSoon };
}

// ---- Shops ------------------------------------------------------------------------------

export const PLATFORMS = {
  taobao: { key: 'taobao', name: '淘宝', mark: '淘' },
  pdd: { key: 'pdd', name: '拼多多', mark: '拼' },
  douyin: { key: 'douyin', name: '抖店', mark: '抖' },
};
// The platform values the client opens a back-office window for (exact, as it matches them).
const PLATFORM_KEYS = { taobao: 'taobao', pdd: 'pdd', pinduoduo: 'pdd', douyin: 'douyin', doudian: 'douyin' };

/** The marketplace's name, logo letter and logo class for a platform value. */
export function platformView(value) {
  const key = typeof value === 'string' ? PLATFORM_KEYS[value] : undefined;
  if (key) return PLATFORMS[key];
  const text = typeof value === 'string' && value.trim() !== '' ? value.trim() : '其他';
  return { key: 'other', name: text, mark: Array.from(text)[0].toUpperCase() };
}

/** The platform value of a binding or task: its `platform` when given, else its `appId`. */
export function platformOf(item) {
  if (item && typeof item.platform === 'string' && item.platform !== '') return item.platform;
  return item && typeof item.appId === 'string' ? item.appId : '';
}

/** The class of a platform's logo tile (Taobao's colour is the default one). */
export function logoClass(view, extra = '') {
  return ['platform-logo', extra, view.key === 'taobao' ? '' : view.key].filter(Boolean).join(' ');
}

/** A binding's display name. */
export function shopName(binding) {
  for (const key of ['shopName', 'sellerNick', 'appId']) {
    if (typeof binding[key] === 'string' && binding[key].trim() !== '') return binding[key];
  }
  return '未命名店铺';
}

/** The shop table's rows for a search text (name, seller nick or app id) and a platform key ('' for all). */
export function filterShops(items, { query = '', platform = '' } = {}) {
  const q = query.trim().toLowerCase();
  return items.filter((b) => {
    if (platform && platformView(platformOf(b)).key !== platform) return false;
    if (!q) return true;
    return ['shopName', 'sellerNick', 'appId'].some(
      (key) => typeof b[key] === 'string' && b[key].toLowerCase().includes(q),
    );
  });
}

/** The summary: the current shop (first active binding), the number of active bindings and counts per platform. */
export function shopSummary(items) {
  const counts = { taobao: 0, pdd: 0, douyin: 0, other: 0 };
  let current = null;
  let active = 0;
  for (const b of items) {
    counts[platformView(platformOf(b)).key]++;
    if (isActiveBinding(b)) {
      active++;
      if (!current) current = b;
    }
  }
  return { total: items.length, active, counts, current };
}

// ---- Tasks ------------------------------------------------------------------------------

export const PAGE_SIZE = 10;

/** The status filter of the task table: platform status values and their labels. */
export const STATUS_FILTERS = [
  ['', '全部状态'],
  ['QUEUED', '待执行'],
  ['RUNNING', '执行中'],
  ['SUCCESS', '成功'],
  ['FAILED', '失败'],
  ['CANCELLED', '已停止'],
];

const STATUS_VIEWS = {
  QUEUED: ['待执行', 'tone-gray'],
  PENDING: ['待执行', 'tone-gray'],
  CLAIMED: ['已领取', 'tone-purple'],
  RUNNING: ['执行中', 'tone-blue'],
  PUBLISHING: ['发布中', 'tone-blue'],
  SUCCESS: ['成功', 'tone-green'],
  SUCCEEDED: ['成功', 'tone-green'],
  PUBLISHED: ['已发布', 'tone-green'],
  FINISHED: ['已完成', 'tone-green'],
  FAILED: ['失败', 'tone-red'],
  ERROR: ['失败', 'tone-red'],
  WORKER_CRASH: ['执行器崩溃', 'tone-red'],
  CANCELLED: ['已停止', 'tone-orange'],
  CANCELED: ['已停止', 'tone-orange'],
};
const ACTIVE_STATUSES = new Set(['CLAIMED', 'RUNNING', 'PUBLISHING']);
const WAITING_STATUSES = new Set(['QUEUED', 'PENDING']);

const statusKey = (status) => (typeof status === 'string' ? status.toUpperCase() : '');

/** A task status's label and colour class. */
export function taskStatusView(status) {
  const view = STATUS_VIEWS[statusKey(status)];
  if (view) return { label: view[0], tone: view[1] };
  return { label: typeof status === 'string' && status !== '' ? status : '未知', tone: 'tone-gray' };
}

/** Whether a row offers stop (a task that runs or waits) and delete (any task not running). */
export function taskActions(status) {
  const key = statusKey(status);
  return { stop: ACTIVE_STATUSES.has(key) || WAITING_STATUSES.has(key), delete: !ACTIVE_STATUSES.has(key) };
}

/** The rows, total and active tasks of a `list_keldo_tasks` answer. */
export function taskList(data) {
  const items = Array.isArray(data) ? data : data && Array.isArray(data.items) ? data.items : [];
  const total = data && Number.isInteger(data.total) && data.total >= 0 ? data.total : null;
  const active = data && Array.isArray(data.activeTasks) ? data.activeTasks.filter(isObject) : [];
  return { items: items.filter(isObject), total, active };
}

/** The fields a task row shows. */
export function taskRow(task) {
  const product = isObject(task.product) ? task.product : {};
  const images = Array.isArray(product.images) ? product.images : [];
  const image = images.find((src) => typeof src === 'string' && /^(https?:|data:image\/)/.test(src)) || '';
  return {
    id: textOf(task.taskId),
    title: textOf(product.title) || textOf(task.title) || textOf(task.productId) || '未命名商品',
    productId: textOf(task.productId) || textOf(product.productId),
    image,
    sellerNick: textOf(task.sellerNick),
    appId: textOf(task.appId),
    platform: platformOf(task),
    status: task.status,
    attemptNo: Number.isInteger(task.attemptNo) ? task.attemptNo : null,
    createdAt: task.createdAt,
    error: textOf(task.errorMessage) || textOf(task.lastError),
  };
}

/** Page count and whether there are earlier and later pages; a list without a total pages by its length. */
export function pageInfo({ total, page, pageSize, count }) {
  if (Number.isInteger(total) && total >= 0) {
    const pages = Math.max(1, Math.ceil(total / pageSize));
    return { total, page, pages, hasPrev: page > 1, hasNext: page < pages };
  }
  const hasNext = count >= pageSize;
  return { total: null, page, pages: page + (hasNext ? 1 : 0), hasPrev: page > 1, hasNext };
}

/** The page buttons: the first, the last and the neighbours of the current page, "…" for gaps. */
export function pageNumbers(page, pages) {
  const shown = new Set([1, pages, page - 1, page, page + 1].filter((n) => n >= 1 && n <= pages));
  const sorted = [...shown].sort((a, b) => a - b);
  const out = [];
  for (const n of sorted) {
    const last = out[out.length - 1];
    if (typeof last === 'number' && n - last === 2) out.push(last + 1);
    else if (typeof last === 'number' && n - last > 2) out.push('…');
    out.push(n);
  }
  return out;
}

/**
 * What a run's answer (`WorkerRunResult`) means to the operator: success, failed, stopped or
 * crashed (no result line), with the message, item id, reporting error and output tails.
 */
export function runOutcome(run) {
  if (!isObject(run)) return null;
  const w = isObject(run.workerResult) ? run.workerResult : null;
  const r = w && isObject(w.result) ? w.result : {};
  const statusCode = Number.isInteger(run.statusCode) ? run.statusCode : null;
  let kind;
  let message;
  if (w && w.status === 'CANCELLED') {
    kind = 'stopped';
    message = textOf(r.message) || '任务已停止';
  } else if (!w) {
    kind = 'crashed';
    message = crashLine(run.stderr) || `执行器没有返回结果（退出码 ${statusCode === null ? '未知' : statusCode}）`;
  } else if (w.ok === true && run.success === true) {
    kind = 'success';
    message = textOf(r.message) || '执行完成';
  } else {
    kind = 'failed';
    message =
      textOf(r.message) ||
      (w.ok === true
        ? `执行器退出码 ${statusCode === null ? '未知' : statusCode}`
        : `执行停在 ${textOf(r.step) || '未知步骤'}，状态 ${textOf(w.status) || '未知'}`);
  }
  const labels = { success: '成功', failed: '失败', stopped: '已停止', crashed: '执行器异常退出' };
  const tones = { success: 'tone-green', failed: 'tone-red', stopped: 'tone-orange', crashed: 'tone-red' };
  return {
    kind,
    label: labels[kind],
    tone: tones[kind],
    message,
    status: w ? textOf(w.status) : '',
    itemId: textOf(r.itemId) || textOf(r.taobaoItemId),
    statusCode,
    keldoError: textOf(run.keldoError),
    stdoutTail: tailText(run.stdout),
    stderrTail: tailText(run.stderr),
  };
}

/** Runs that ask for the operator's attention when reminders are on. */
export function needsAttention(outcome) {
  return Boolean(outcome) && outcome.kind !== 'success';
}

/**
 * The task centre: one claim-and-run now, claim only and run later, stop, and the automatic
 * mode, which claims and runs on every tick while no task runs. `call` is the command caller;
 * the hooks tell the page what happened. At most one run is started by the page at a time
 * (the client refuses a second one anyway).
 */
export function createTaskCentre({
  call,
  now = () => Date.now(),
  onChange = () => {},
  onRunEnd = () => {},
  onError = () => {},
  onNotice = () => {},
  onRunStart = () => {},
}) {
  const state = {
    auto: false,
    running: null, // {taskId, sellerNick, appId, startedAt, via, known}
    claimed: [], // [{task, taskPath}], oldest first
    pending: new Set(),
    lastRuns: new Map(), // taskId -> {outcome, run}
    lastOutcome: null, // {taskId, outcome}
    activeIds: new Set(), // the platform's active tasks at the last list
    notice: '',
    autoError: '', // the last failure of the automatic mode, until it succeeds again
  };
  const changed = () => onChange(state);

  function finishRun(task, run) {
    const outcome = runOutcome(run) || runOutcome({ success: false, workerResult: null });
    const taskId = textOf(task && task.taskId) || textOf(run && run.workerResult && run.workerResult.taskId);
    state.lastRuns.set(taskId, { outcome, run });
    state.lastOutcome = { taskId, outcome };
    onRunEnd({ taskId, task, outcome, run });
  }

  async function claimAndRun({ auto = false } = {}) {
    if (state.running || state.pending.has('claimRun')) return null;
    state.pending.add('claimRun');
    state.running = {
      taskId: '',
      sellerNick: '',
      appId: '',
      startedAt: now(),
      via: 'claim-run',
      known: new Set(state.activeIds),
    };
    state.notice = '';
    changed();
    onRunStart(state.running);
    let answer = null;
    let failure = null;
    try {
      answer = await call('claim_and_run_keldo_task');
    } catch (e) {
      failure = errorText(e);
    }
    state.pending.delete('claimRun');
    state.running = null;
    if (auto) {
      // The automatic mode tries again on every tick: the same failure is told once.
      const repeated = failure !== null && failure === state.autoError;
      state.autoError = failure || '';
      if (failure !== null) onError(failure, { auto, repeated });
    } else if (failure !== null) {
      onError(failure, { auto, repeated: false });
    }
    if (failure !== null) {
      // told above
    } else if (!answer || answer.claimed !== true) {
      state.notice = '暂无待执行任务';
      if (!auto) onNotice('暂无待执行任务');
    } else {
      finishRun(answer.task, answer.worker);
    }
    changed();
    return answer;
  }

  async function claimOnly() {
    if (state.pending.has('claim')) return null;
    state.pending.add('claim');
    changed();
    let answer = null;
    try {
      answer = await call('claim_keldo_task');
      if (!answer || !isObject(answer.task) || typeof answer.taskPath !== 'string') {
        state.notice = '暂无待领取任务';
        onNotice('暂无待领取任务');
      } else {
        state.claimed.push({ task: answer.task, taskPath: answer.taskPath });
        state.notice = `已领取任务 ${textOf(answer.task.taskId)}，可稍后执行`;
        onNotice(state.notice);
      }
    } catch (e) {
      onError(errorText(e), { auto: false, repeated: false });
    }
    state.pending.delete('claim');
    changed();
    return answer;
  }

  async function runClaimed(taskId) {
    if (state.running) return null;
    const entry = taskId ? state.claimed.find((c) => c.task.taskId === taskId) : state.claimed[0];
    if (!entry) return null;
    const id = textOf(entry.task.taskId);
    state.pending.add('runClaimed');
    state.running = {
      taskId: id,
      sellerNick: textOf(entry.task.sellerNick),
      appId: textOf(entry.task.appId),
      startedAt: now(),
      via: 'run',
      known: new Set(),
    };
    state.notice = '';
    changed();
    onRunStart(state.running);
    let run = null;
    let failure = null;
    try {
      run = await call('run_rpa_worker', { taskPath: entry.taskPath });
    } catch (e) {
      failure = errorText(e);
    }
    state.pending.delete('runClaimed');
    state.running = null;
    // A refused run stays claimed so that it can be tried again, unless it was stopped
    // before it started (the client then refuses it once and would run it the next time).
    if (failure === null || failure === '任务启动前已取消') state.claimed = state.claimed.filter((c) => c !== entry);
    if (failure !== null) onError(failure, { auto: false, repeated: false });
    else finishRun(entry.task, run);
    changed();
    return run;
  }

  async function stop(taskId) {
    const key = `stop:${taskId}`;
    if (state.pending.has(key)) return false;
    state.pending.add(key);
    changed();
    let ok = false;
    try {
      await call('stop_keldo_task', { taskId });
      ok = true;
      // A claimed task that is stopped before it runs would be refused by the client.
      state.claimed = state.claimed.filter((c) => c.task.taskId !== taskId);
      onNotice(`已停止任务 ${taskId}`);
    } catch (e) {
      onError(errorText(e), { auto: false, repeated: false });
    }
    state.pending.delete(key);
    changed();
    return ok;
  }

  function setAuto(on) {
    state.auto = Boolean(on);
    state.autoError = '';
    changed();
    if (state.auto) tick();
  }

  /** One step of the automatic mode: claim and run when no task runs. */
  function tick() {
    if (!state.auto || state.running || state.pending.has('claimRun') || state.pending.has('runClaimed')) return null;
    return claimAndRun({ auto: true });
  }

  /**
   * The platform's active tasks from the last list: a claim-and-run learns its task from them
   * (the answer comes only when the run is over), taking one that was not active before it
   * started and is not a task claimed for a later run.
   */
  function noteActive(activeTasks) {
    state.activeIds = new Set(activeTasks.map((t) => textOf(t.taskId)).filter(Boolean));
    const run = state.running;
    if (!run || run.taskId) return;
    const claimedIds = new Set(state.claimed.map((c) => c.task.taskId));
    const found = activeTasks.find((t) => {
      const id = textOf(t.taskId);
      return id && !run.known.has(id) && !claimedIds.has(id) && !state.lastRuns.has(id);
    });
    if (found) {
      run.taskId = textOf(found.taskId);
      run.sellerNick = textOf(found.sellerNick);
      run.appId = textOf(found.appId);
      changed();
    }
  }

  return { state, claimAndRun, claimOnly, runClaimed, stop, setAuto, tick, noteActive };
}

/** The current-task line: what runs, for which shop, for how long. */
export function currentTaskText(running, nowMs) {
  if (!running) return '';
  const elapsed = formatElapsed(nowMs - running.startedAt);
  if (!running.taskId) return `正在领取并执行任务 · 已用时 ${elapsed}`;
  const shop = running.sellerNick ? ` · ${running.sellerNick}` : '';
  return `正在执行 ${running.taskId}${shop} · 已用时 ${elapsed}`;
}

// ---- Small helpers ------------------------------------------------------------------------

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function textOf(v) {
  return typeof v === 'string' ? v : '';
}

// The line of a crashed worker's error output that says what went wrong: the last one that
// is not a stack frame or the runtime's version line.
function crashLine(text) {
  if (typeof text !== 'string') return '';
  const lines = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !/^at\s/.test(l) && !/^Node\.js v\d/.test(l));
  return lines.length ? lines[lines.length - 1] : '';
}

// Commands that reach the platform: the indicator is checked again after each of them.
export const PLATFORM_COMMANDS = new Set([
  'claim_and_run_keldo_task',
  'claim_keldo_task',
  'run_rpa_worker',
  'report_keldo_result',
  'flush_pending_reports',
  'list_keldo_tasks',
  'delete_keldo_tasks',
  'stop_keldo_task',
  'preview_binding_code',
  'confirm_binding',
  'list_device_bindings',
  'unbind_shop',
]);
