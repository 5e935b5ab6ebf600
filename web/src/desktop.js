// The desktop window's channel to the page, when there is one.
//
// zelvo-desktop tells the page how its backend fares through six events and answers one command,
// "get_backend_port". In a plain browser none of this exists and the page must work all the same,
// so every entry point here is optional and failures are ignored.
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
    return window.zelvoDesktop || window.__ZELVO_DESKTOP__ || null;
  }

  // Calls handler(name, payload) for each backend event, whichever way the window delivers it.
  function listen(handler) {
    const seen = new Set();
    const deliver = (name, payload) => {
      if (!EVENTS.includes(name)) return;
      handler(name, payload);
    };
    const b = bridge();
    if (b && typeof b.listen === 'function') {
      for (const name of EVENTS) {
        try {
          b.listen(name, (payload) => deliver(name, unwrap(payload)));
          seen.add(name);
        } catch (_) { /* the bridge refused this event: the DOM road below still works */ }
      }
    }
    // The DOM road: the window may dispatch a CustomEvent named after the backend event.
    for (const name of EVENTS) {
      window.addEventListener(name, (e) => {
        if (seen.has(name) && b) return;
        deliver(name, unwrap(e.detail));
      });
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
