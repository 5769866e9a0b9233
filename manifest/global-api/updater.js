(function () {
  'use strict';
  var shell = window.__AMBREL_SHELL__;
  if (!shell) return;
  var invoke = shell.core.invoke;

  function Update(meta) {
    this.available = true;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
    this.rid = meta.rid;
  }
  function progressChannel(onEvent) {
    return shell.core.transformCallback(function (e) { if (onEvent) onEvent(e); });
  }
  Update.prototype.download = function (onEvent, options) {
    return invoke('plugin:updater|download', { rid: this.rid, onEvent: progressChannel(onEvent), options: options || {} });
  };
  Update.prototype.install = function () {
    return invoke('plugin:updater|install', { rid: this.rid });
  };
  Update.prototype.downloadAndInstall = function (onEvent, options) {
    return invoke('plugin:updater|download_and_install',
      { rid: this.rid, onEvent: progressChannel(onEvent), options: options || {} });
  };

  shell.updater = {
    check: function (options) {
      return invoke('plugin:updater|check', options || {}).then(function (meta) {
        return meta ? new Update(meta) : null;
      });
    }
  };
})();
