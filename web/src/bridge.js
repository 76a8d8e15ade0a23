// The page's only way out: the app window host's bindings. Each binding is a
// global function that returns a promise (see docs/window-page.md); this
// module calls it, turns every failure into an Error with the host's text,
// and gives up on a call that never answers so the page never stalls on it.

const Bridge = (() => {
  // How long a call may stay unanswered before it counts as failed. The
  // status and the reads are quick pipe calls; enrollment talks to the
  // control plane and may take a while.
  const DEADLINE_MS = {
    goStatus: 15000,
    goGetPolicy: 15000,
    goGetLang: 15000,
    goEnroll: 180000,
    goApplyUpdate: 120000,
  };
  const DEFAULT_DEADLINE_MS = 60000;

  function errorOf(reason) {
    if (reason instanceof Error) return reason;
    if (typeof reason === 'string') return new Error(reason);
    if (reason && typeof reason.message === 'string') return new Error(reason.message);
    return new Error(reason == null ? '' : String(reason));
  }

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      const fn = globalThis[name];
      if (typeof fn !== 'function') {
        reject(new Error('binding ' + name + ' is not available'));
        return;
      }
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        reject(new Error('no answer from the app window host'));
      }, DEADLINE_MS[name] || DEFAULT_DEADLINE_MS);
      Promise.resolve()
        .then(() => fn(...args))
        .then(
          (value) => {
            if (settled) return;
            settled = true;
            clearTimeout(timer);
            resolve(value);
          },
          (reason) => {
            if (settled) return;
            settled = true;
            clearTimeout(timer);
            reject(errorOf(reason));
          });
    });
  }

  // For bindings whose answer the page does not need (window moves, links).
  function fire(name, ...args) {
    call(name, ...args).catch(() => {});
  }

  return Object.freeze({ call, fire });
})();
