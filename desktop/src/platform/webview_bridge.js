/*
 * zelvo-desktop page bridge: the script that the desktop window injects into the top frame of its
 * page before any page script runs. It is the page's only way to the desktop program.
 *
 * API (window.__ZELVO__; absent in an ordinary browser, so test for it):
 *
 *   invoke(name, args = {}) -> Promise
 *       Runs the desktop command `name`. Resolves with its JSON answer, rejects with an error text.
 *       invoke('get_backend_port') resolves to 8145 at any time; an unknown name rejects with
 *       "command <name> not found".
 *   listen(event, handler) -> unlisten()
 *       Calls handler({event, windowLabel, payload}) for every event of that name. Events that
 *       arrived while no listener was registered for their name are kept (up to 32 per name) and
 *       handed, in order and asynchronously, to the next listener registered for that name: the
 *       desktop sends "backend-ready" before the page has loaded, and a listener registered at
 *       page start still receives it.
 *   unlisten(event, handler)   removes a listener (the function returned by listen does the same).
 *   once(event, handler) -> unlisten()   like listen, for one delivery.
 *   emit(event, payload)       sends an event with a JSON payload to the listeners of every window.
 *   open(url) -> Promise       opens a mailto:, tel: or http(s) address that matches
 *       ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with the system's default handler; rejects
 *       with an error text otherwise.
 *   app.name, app.version      the application's name and version.
 *   window.label               the label of this window ("main").
 *
 * Event names: letters, digits, '-', '/', ':' and '_'. Events from the desktop: "backend-ready"
 * {port}, "backend-error" text, "backend-restarting" text, "backend-restarted" {pid, port},
 * "backend-restart-failed" text, "backend-crash" text.
 *
 * Messages go to the desktop through the script-message handler "zelvo" as JSON text carrying a
 * per-window secret, so frames other than this top frame cannot speak for the page.
 */
(function () {
  'use strict';
  if (window.__ZELVO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvo;
  if (!channel) return;

  const SECRET = __ZELVO_SECRET__;
  const APP = Object.freeze({ name: __ZELVO_APP_NAME__, version: __ZELVO_APP_VERSION__ });
  const WINDOW = Object.freeze({ label: __ZELVO_WINDOW_LABEL__ });
  const EVENT_NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const HOLD_LIMIT = 32;

  const listeners = new Map();  // event name -> handlers
  const held = new Map();       // event name -> payloads that found no listener
  const calls = new Map();      // call id -> {resolve, reject}
  let nextCall = 1;

  function post(message) {
    message.secret = SECRET;
    channel.postMessage(JSON.stringify(message));
  }

  function checkName(name) {
    if (typeof name !== 'string' || !EVENT_NAME.test(name)) throw new TypeError('invalid event name: ' + name);
  }

  function call(kind, fields) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      calls.set(id, { resolve: resolve, reject: reject });
      try {
        post(Object.assign({ kind: kind, id: id }, fields));
      } catch (e) {
        calls.delete(id);
        reject(String(e));
      }
    });
  }

  function run(handler, name, payload) {
    try {
      handler({ event: name, windowLabel: WINDOW.label, payload: payload });
    } catch (e) {
      console.error(e);
    }
  }

  function deliver(name, payload) {
    const list = listeners.get(name);
    if (!list || list.length === 0) {
      let queue = held.get(name);
      if (!queue) held.set(name, (queue = []));
      queue.push(payload);
      if (queue.length > HOLD_LIMIT) queue.shift();
      return;
    }
    for (const handler of list.slice()) run(handler, name, payload);
  }

  function unlisten(name, handler) {
    const list = listeners.get(name);
    if (!list) return;
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  }

  function listen(name, handler) {
    checkName(name);
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    let list = listeners.get(name);
    if (!list) listeners.set(name, (list = []));
    list.push(handler);
    const queue = held.get(name);
    if (queue) {
      held.delete(name);
      Promise.resolve().then(function () {
        for (const payload of queue) {
          if (listeners.get(name).indexOf(handler) < 0) break;
          run(handler, name, payload);
        }
      });
    }
    return function () { unlisten(name, handler); };
  }

  function once(name, handler) {
    let done = false;
    const wrapper = function (event) {
      if (done) return;
      done = true;
      unlisten(name, wrapper);
      handler(event);
    };
    return listen(name, wrapper);
  }

  const api = {
    invoke: function (name, args) {
      if (typeof name !== 'string') return Promise.reject('command name must be a string');
      return call('invoke', { cmd: name, args: args === undefined ? {} : args });
    },
    listen: listen,
    unlisten: unlisten,
    once: once,
    emit: function (name, payload) {
      checkName(name);
      post({ kind: 'emit', event: name, payload: payload === undefined ? null : payload });
    },
    open: function (url) { return call('open', { url: String(url) }); },
    app: APP,
    window: WINDOW,
    // Called by the desktop.
    __deliver: deliver,
    __settle: function (id, ok, value) {
      const pending = calls.get(id);
      if (!pending) return;
      calls.delete(id);
      (ok ? pending.resolve : pending.reject)(value);
    },
  };
  Object.defineProperty(window, '__ZELVO__', { value: Object.freeze(api), writable: false, configurable: false });
  post({ kind: 'ready' });
})();
