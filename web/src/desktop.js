// The desktop window's channel to the page, when there is one.
//
// zelvo-desktop injects window.__ZELVO__ before any page script runs: listen(name, handler) with
// handler({event, payload}), and invoke(command) answering a Promise. It tells the page how its
// backend fares through six events (events sent before the page listened are kept for the first
// listener, so "backend-ready" still arrives) and answers one command, "get_backend_port". In a
// plain browser none of this exists and the page must work all the same, so every entry point here
// is optional and failures are ignored.
(function () {
  'use strict';

  const EVENTS = [
    'backend-ready',
    'backend-error',
    'backend-restarting',
    'backend-restarted',
    'backend-restart-failed',
    'backend-crash',
  ];

  function bridge() {
    return window.__ZELVO__ || null;
  }

  // Calls handler(name, payload) for each backend event.
  function listen(handler) {
    const b = bridge();
    if (!b || typeof b.listen !== 'function') return;
    for (const name of EVENTS) {
      try {
        b.listen(name, (e) => handler(name, unwrap(e)));
      } catch (_) { /* without this event the page still works; it only shows less */ }
    }
  }

  function unwrap(payload) {
    if (payload && typeof payload === 'object' && 'payload' in payload) return payload.payload;
    return payload;
  }

  function present() {
    return !!bridge();
  }

  async function backendPort() {
    const b = bridge();
    if (!b || typeof b.invoke !== 'function') return null;
    try {
      const port = await b.invoke('get_backend_port');
      return Number.isInteger(port) ? port : null;
    } catch (_) {
      return null;
    }
  }

  window.ZelvoDesktop = { listen, present, backendPort, EVENTS };
})();
