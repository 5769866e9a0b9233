(function () {
  'use strict';
  if (window.__AMBREL_SHELL__) return;
  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ambrelIpc;
  if (!bridge) return;
  var post = bridge.postMessage.bind(bridge);

  // One call: resolves with the JSON answer, rejects with the error text.
  function invoke(cmd, args) {
    var message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = true;
    } else {
      message.args = JSON.stringify(args === undefined ? {} : args);
    }
    return post(message).then(function (reply) {
      var text = String(reply);
      if (text.charAt(0) === '1') return JSON.parse(text.slice(1));
      throw text.slice(1);
    }, function (e) {
      throw e && e.message !== undefined ? String(e.message) : String(e);
    });
  }

  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      if (fn) fn(value);
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, value) {
    var cb = callbacks.get(id);
    if (cb) cb(value);
  }

  function plugin(ns) {
    return function (cmd, args) { return invoke('plugin:' + ns + '|' + cmd, args || {}); };
  }
  var win = plugin('window');
  var web = plugin('webview');
  var ev = plugin('event');

  function listen(event, handler, options) {
    var target = options && options.target !== undefined ? options.target : { kind: 'Any' };
    var id = transformCallback(handler);
    return ev('listen', { event: event, target: target, handler: id }).then(function (eventId) {
      return function () {
        unregisterCallback(id);
        return ev('unlisten', { event: event, eventId: eventId });
      };
    });
  }
  function once(event, handler, options) {
    var unlisten;
    return listen(event, function (e) {
      if (unlisten) unlisten();
      handler(e);
    }, options).then(function (u) { unlisten = u; return u; });
  }

  function makeWindow(label) {
    var w = { label: label };
    var queries = ['scaleFactor', 'innerPosition', 'outerPosition', 'innerSize', 'outerSize', 'isFullscreen',
      'isMinimized', 'isMaximized', 'isFocused', 'isDecorated', 'isResizable', 'isMaximizable', 'isMinimizable',
      'isClosable', 'isVisible', 'isEnabled', 'title', 'theme', 'isAlwaysOnTop', 'currentMonitor',
      'primaryMonitor', 'availableMonitors', 'cursorPosition'];
    queries.forEach(function (name) {
      var cmd = name.replace(/[A-Z]/g, function (c) { return '_' + c.toLowerCase(); });
      w[name] = function () { return win(cmd, { label: label }); };
    });
    w.startDragging = function () { return win('start_dragging', { label: label }); };
    w.toggleMaximize = function () { return win('internal_toggle_maximize', { label: label }); };
    w.listen = function (event, handler) { return listen(event, handler, { target: { kind: 'Window', label: label } }); };
    w.emit = function (event, payload) { return ev('emit', { event: event, payload: payload }); };
    return w;
  }
  var currentLabel = 'main';

  window.__AMBREL_SHELL__ = {
    core: {
      invoke: invoke,
      transformCallback: transformCallback,
      convertFileSrc: function (path) { return 'ambrel-asset://localhost/' + encodeURIComponent(path); },
      __runCallback: runCallback
    },
    app: {
      getVersion: function () { return invoke('plugin:app|version'); },
      getName: function () { return invoke('plugin:app|name'); },
      getIdentifier: function () { return invoke('plugin:app|identifier'); },
      getShellVersion: function () { return invoke('plugin:app|shell_version'); },
      getBundleType: function () { return invoke('plugin:app|bundle_type'); },
      supportsMultipleWindows: function () { return invoke('plugin:app|supports_multiple_windows'); }
    },
    dpi: {
      LogicalSize: function (width, height) { this.type = 'Logical'; this.width = width; this.height = height; },
      PhysicalSize: function (width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    },
    event: {
      listen: listen,
      once: once,
      emit: function (event, payload) { return ev('emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) { return ev('emit_to', { target: target, event: event, payload: payload }); }
    },
    image: {
      fromBytes: function (bytes) { return invoke('plugin:image|from_bytes', { bytes: Array.from(bytes) }); },
      fromPath: function (path) { return invoke('plugin:image|from_path', { path: path }); }
    },
    menu: {
      create: function (options) { return invoke('plugin:menu|new', { kind: 'Menu', options: options || {} }); }
    },
    mocks: {
      clearMocks: function () {}
    },
    path: {
      join: function () { return invoke('plugin:path|join', { paths: Array.prototype.slice.call(arguments) }); },
      normalize: function (path) { return invoke('plugin:path|normalize', { path: path }); },
      resolve: function () { return invoke('plugin:path|resolve', { paths: Array.prototype.slice.call(arguments) }); },
      dirname: function (path) { return invoke('plugin:path|dirname', { path: path }); },
      extname: function (path) { return invoke('plugin:path|extname', { path: path }); },
      basename: function (path, ext) { return invoke('plugin:path|basename', { path: path, ext: ext }); },
      isAbsolute: function (path) { return invoke('plugin:path|is_absolute', { path: path }); },
      resolveDirectory: function (directory, path) {
        return invoke('plugin:path|resolve_directory', { directory: directory, path: path });
      },
      appDataDir: function () { return invoke('plugin:path|resolve_directory', { directory: 'AppData' }); }
    },
    tray: {
      create: function (options) { return invoke('plugin:tray|new', { options: options || {} }); }
    },
    webview: {
      getAllWebviews: function () { return web('get_all_webviews'); },
      size: function () { return web('webview_size', { label: currentLabel }); },
      position: function () { return web('webview_position', { label: currentLabel }); }
    },
    webviewWindow: {
      getCurrentWebviewWindow: function () { return makeWindow(currentLabel); }
    },
    window: {
      getCurrentWindow: function () { return makeWindow(currentLabel); },
      getAllWindows: function () {
        return win('get_all_windows').then(function (labels) { return labels.map(makeWindow); });
      }
    }
  };
})();
