// The page's frame: icons, the three sections, the window buttons and the version.
import { drawIcons, invoke, toast } from './ui.js';

const pages = ['tasks', 'shops', 'settings'];

function showPage(name) {
  if (!pages.includes(name)) name = 'tasks';
  for (const page of pages) {
    document.getElementById(`${page}Page`).hidden = page !== name;
  }
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === name);
  }
}

function wireNavigation() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showPage(item.dataset.page));
  }
  window.addEventListener('hashchange', () => showPage(location.hash.slice(1)));
}

// The window has no system frame; its buttons ask the client, which refuses to close
// while a task runs.
function wireWindowButtons() {
  for (const button of document.querySelectorAll('[data-window]')) {
    button.addEventListener('click', () => {
      invoke('control_window', { action: button.dataset.window }).catch((e) => toast(String(e), { error: true }));
    });
  }
}

async function showVersion() {
  try {
    const version = await invoke('plugin:app|version');
    document.getElementById('versionLabel').textContent = `桌面执行客户端 v${version}`;
  } catch {
    // Outside the desktop client the label keeps its text.
  }
}

function start() {
  drawIcons();
  wireNavigation();
  wireWindowButtons();
  showPage(location.hash.slice(1) || 'tasks');
  showVersion();
  document.body.classList.remove('startup-locked');
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
