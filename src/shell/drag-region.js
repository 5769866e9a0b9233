(function () {
  'use strict';
  var shell = window.__AMBREL_SHELL__;
  if (!shell) return;
  var attribute = 'data-ambrel-drag-region';
  var invoke = shell.core.invoke;

  // Only presses on the region itself (or on its plain text), not on the buttons and
  // other controls it holds.
  function onRegion(target) {
    for (var el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute(attribute)) return true;
      if (/^(BUTTON|A|INPUT|SELECT|TEXTAREA|LABEL)$/.test(el.tagName)) return false;
    }
    return false;
  }

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !onRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) {
      invoke('plugin:window|internal_toggle_maximize').catch(function () {});
    } else {
      invoke('plugin:window|start_dragging').catch(function () {});
    }
  }, true);
})();
