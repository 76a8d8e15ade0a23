// A scripted stand-in for the app window host, injected into the test browser
// before the page. It offers a chrome.webview object that speaks the host's
// message protocol (docs/window-page.md), so the page's bindings run through
// the same injected binding script as in the real window. Tests steer it
// through window.__host:
//   __host.set(method, canned)      answer every later call with canned
//   __host.push(method, canned)     answer only the next call with canned
//   canned: {result: value} | {error: 'text'} | {hang: true} | {hold: true}
//   __host.release(method, canned)  answer the held calls of method
//   __host.calls                  every call: {method, params, at}
//   __host.emit(message)          deliver any message to the page
(() => {
  'use strict';
  const listeners = new Set();
  const held = [];
  const host = {
    calls: [],
    answers: {
      goGetLang: { result: 'en' },
      goStatus: { result: { reachable: false } },
      goGetPolicy: { result: { ok: false, error: 'not scripted' } },
    },
    queues: {},
    set(method, canned) { this.answers[method] = canned; },
    push(method, canned) { (this.queues[method] = this.queues[method] || []).push(canned); },
    count(method) { return this.calls.filter((c) => c.method === method).length; },
    last(method) {
      const all = this.calls.filter((c) => c.method === method);
      return all.length ? all[all.length - 1] : null;
    },
    heldCount(method) { return held.filter((h) => h.method === method).length; },
    heldIds(method) { return held.filter((h) => h.method === method).map((h) => h.id); },
    // Sends the page any message, as a host could.
    emit(message) { deliver(message); },
    release(method, canned) {
      for (let i = 0; i < held.length; ) {
        if (held[i].method === method) {
          reply(held[i].id, canned);
          held.splice(i, 1);
        } else {
          i++;
        }
      }
    },
  };

  function deliver(message) {
    // The host's PostWebMessageAsJson arrives as a parsed object.
    const data = JSON.parse(JSON.stringify(message));
    queueMicrotask(() => {
      for (const fn of listeners) fn({ data });
    });
  }

  function reply(id, canned) {
    if (canned && Object.prototype.hasOwnProperty.call(canned, 'error')) {
      deliver({ kestrom: 1, id, error: canned.error });
    } else {
      deliver({ kestrom: 1, id, result: canned && canned.result !== undefined ? canned.result : null });
    }
  }

  const webview = {
    postMessage(message) {
      // WebView2 hands the host the message as JSON text.
      const msg = JSON.parse(JSON.stringify(message));
      host.calls.push({ method: msg.method, params: msg.params, at: Date.now() });
      const q = host.queues[msg.method];
      const canned = q && q.length ? q.shift() : (host.answers[msg.method] || { result: null });
      if (canned.hang) return;
      if (canned.hold) {
        held.push({ id: msg.id, method: msg.method });
        return;
      }
      reply(msg.id, canned);
    },
    addEventListener(type, fn) { if (type === 'message') listeners.add(fn); },
    removeEventListener(type, fn) { if (type === 'message') listeners.delete(fn); },
  };

  Object.defineProperty(window, '__host', { value: host });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
})();
