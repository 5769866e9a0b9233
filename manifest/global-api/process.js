(function () {
  'use strict';
  var shell = window.__AMBREL_SHELL__;
  if (!shell) return;
  shell.process = {
    exit: function (code) { return shell.core.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
    relaunch: function () { return shell.core.invoke('plugin:process|restart'); }
  };
})();
