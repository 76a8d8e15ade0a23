// Injected by the app window host before the page's own script runs. It
// defines every binding as a global async function over the WebView2 message
// channel: a call posts {"kestrom":1,"id":N,"method":name,"params":[...]} and
// the host answers with PostWebMessageAsJson of {"kestrom":1,"id":N,"result":R}
// or {"kestrom":1,"id":N,"error":"text"}; it also tells the page when the
// window is maximised or restored ({"kestrom":1,"event":"window",
// "maximized":B}, handed on as the "kestrom-window" event). The protocol is
// written down in docs/window-page.md.
(() => {
  'use strict';
  const webview = globalThis.chrome && globalThis.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const names = [
    'goStatus', 'goApplyUpdate', 'goOpenUpgrade', 'goOpenSite', 'goEnroll',
    'goPause', 'goResume', 'goGetPolicy', 'goSetPolicy', 'goSetAlwaysOn',
    'goDisconnect', 'goWinMinimize', 'goWinMaxRestore', 'goWinClose',
    'goWinDrag', 'goWinResize', 'goGetLang', 'goSetLang',
  ];
  const pending = new Map();
  let nextId = 1;

  webview.addEventListener('message', (event) => {
    const msg = event.data;
    if (!msg || typeof msg !== 'object' || msg.kestrom !== 1) return;
    // Not an answer: the host tells the page the window was maximised or
    // restored (also by the system, say with Win+Up).
    if (msg.event === 'window') {
      if (typeof msg.maximized === 'boolean') {
        globalThis.dispatchEvent(new CustomEvent('kestrom-window', { detail: { maximized: msg.maximized } }));
      }
      return;
    }
    const entry = pending.get(msg.id);
    if (!entry) return;
    pending.delete(msg.id);
    if (Object.prototype.hasOwnProperty.call(msg, 'error')) {
      entry.reject(new Error(typeof msg.error === 'string' ? msg.error : String(msg.error)));
    } else {
      entry.resolve(msg.result === undefined ? null : msg.result);
    }
  });

  for (const name of names) {
    const fn = (...params) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        webview.postMessage({ kestrom: 1, id, method: name, params });
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
    Object.defineProperty(globalThis, name, { value: fn, writable: false, configurable: false });
  }
})();
