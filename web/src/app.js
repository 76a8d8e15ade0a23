// The app window page: dashboard, enrollment screen, ban policy, Always-On,
// banners, language choice and the window's own title bar. Everything the
// service sends is shown through textContent only; nothing from it is ever
// parsed as markup.

const PLAN_COLORS = { free: 'c-muted', solo: 'c-accent', pro: 'c-ok', business: 'c-ok', enterprise: 'c-ok' };

// The recent list and the chart draw at most this many entries; the service
// sends 15 and 24, so the caps only matter for a broken answer.
const MAX_RECENT_ROWS = 100;
const MAX_CHART_BARS = 96;

const POLL_MS = 4000;
const POLL_MAX_MS = 30000;
const UPDATE_POLL_MS = 5000;
const UPDATE_POLL_TRIES = 24;
const UPDATE_DOWNTIME_MS = 120000;
const TOAST_MS = 2600;

const page = {
  lang: 'en',
  policyLoaded: false,
  lastUpdated: 0,
  lastReachable: false,
  updatingUntil: 0,
  pollDelay: POLL_MS,
  status: null, // last status that reached the service
  screen: null, // 'enroll' | 'dash' | null before the first answer
  updating: false, // the Update now button is busy
  mode: 'soft',
  policy: null, // last successful policy answer
  gotStatus: false, // a status read has finished (reached the service or not)
};

const $ = (id) => document.getElementById(id);

// ---- texts ---------------------------------------------------------------

function lookup(table, key) {
  const own = table[page.lang];
  if (own && typeof own[key] === 'string') return own[key];
  if (typeof table.en[key] === 'string') return table.en[key];
  return key;
}
const t = (key) => lookup(I18N, key);
const tu = (key) => lookup(UPD, key);
const tc = (key) => lookup(CM, key);

// Replaces placeholders without String.replace's "$" patterns, so a service
// text containing "$&" stays as it is.
function fill(template, values) {
  let out = template;
  for (const [name, value] of Object.entries(values)) {
    out = out.split(name).join(String(value));
  }
  return out;
}

const numberFormats = new Map();
function fmtNum(n) {
  const locale = BCP47[page.lang] || 'en';
  let f = numberFormats.get(locale);
  if (!f) {
    f = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
    numberFormats.set(locale, f);
  }
  return f.format(n);
}

function upperFirst(s) {
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : s;
}

// ---- values from the service --------------------------------------------

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v) => (typeof v === 'string' ? v : (typeof v === 'number' && Number.isFinite(v) ? String(v) : ''));
const list = (v) => (Array.isArray(v) ? v : []);

function fmtCount(v) {
  const n = num(v);
  return n === null ? '—' : fmtNum(n);
}

function errorText(e) {
  const s = e instanceof Error ? e.message : (typeof e === 'string' ? e : '');
  return s || 'error';
}

function outcomeError(r) {
  return isObj(r) && typeof r.error === 'string' && r.error !== '' ? r.error : 'error';
}

// Round to the nearest whole number, halves upward.
const roundHalfUp = (x) => Math.floor(x + 0.5);

function relTime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 45) return t('justNow');
  if (s < 3600) return fill(t('agoMin'), { '{n}': fmtNum(Math.max(1, roundHalfUp(s / 60))) });
  if (s < 86400) return fill(t('agoHour'), { '{n}': fmtNum(roundHalfUp(s / 3600)) });
  return fill(t('agoDay'), { '{n}': fmtNum(roundHalfUp(s / 86400)) });
}

// ---- small view helpers --------------------------------------------------

function setText(el, s) {
  el.textContent = s;
}

function setMsg(el, s, kind) {
  el.textContent = s;
  el.className = 'msg' + (kind ? ' is-' + kind : '');
}

function toast(message, kind) {
  const el = document.createElement('div');
  el.className = 'toast' + (kind ? ' is-' + kind : '');
  el.textContent = message;
  $('toasts').appendChild(el);
  setTimeout(() => {
    el.classList.add('out');
    setTimeout(() => el.remove(), 300);
  }, TOAST_MS);
}

// ---- language ------------------------------------------------------------

function buildLangButtons() {
  const box = $('langs');
  for (const code of LANGS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'lang';
    b.dataset.lang = code;
    b.title = code.toUpperCase();
    b.setAttribute('aria-label', code.toUpperCase());
    const tpl = document.getElementById('flag-' + code);
    const svg = tpl && tpl.content.querySelector('svg');
    if (svg) {
      const flag = svg.cloneNode(true);
      flag.setAttribute('aria-hidden', 'true');
      flag.setAttribute('preserveAspectRatio', 'none');
      b.appendChild(flag);
    } else {
      b.textContent = code.toUpperCase();
    }
    b.addEventListener('click', () => chooseLang(code));
    box.appendChild(b);
  }
}

function applyLang() {
  document.documentElement.lang = BCP47[page.lang] || 'en';
  for (const el of document.querySelectorAll('[data-i18n]')) setText(el, t(el.dataset.i18n));
  for (const el of document.querySelectorAll('[data-upd]')) setText(el, tu(el.dataset.upd));
  for (const el of document.querySelectorAll('[data-cm]')) setText(el, tc(el.dataset.cm));
  $('sw-protect').setAttribute('aria-label', t('protection'));
  $('sw-always').setAttribute('aria-label', t('alwaysOnTitle'));
  $('mode-btn').setAttribute('aria-label', t('mode'));
  for (const b of document.querySelectorAll('.lang')) {
    const on = b.dataset.lang === page.lang;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  setMode(page.mode);
  redraw();
  drawAlwaysOnDetail();
}

async function chooseLang(code) {
  page.lang = code;
  Bridge.fire('goSetLang', code);
  applyLang();
  await refreshSafe();
  await loadPolicy();
}

// ---- status --------------------------------------------------------------

async function refresh() {
  let st;
  try {
    st = await Bridge.call('goStatus');
  } catch (e) {
    st = null;
  }
  page.gotStatus = true;
  if (!isObj(st) || st.reachable !== true) {
    page.lastReachable = false;
    redraw();
    return;
  }
  page.lastReachable = true;
  page.lastUpdated = Date.now();
  page.updatingUntil = 0;
  page.status = st;
  if (st.enrollment_known !== false) {
    page.screen = st.enrolled === true ? 'dash' : 'enroll';
  }
  redraw();
}

async function refreshSafe() {
  try {
    await refresh();
  } catch (e) {
    console.error('refresh', e);
  }
}

// Draws everything that depends on the last status, in the current language.
function redraw() {
  const st = page.status;
  if (!page.gotStatus) return;
  if (!page.lastReachable) {
    $('banner-rejected').hidden = true;
    if (Date.now() < page.updatingUntil) {
      setPill(tu('updating'), 'bad');
      $('banner-update').hidden = false;
      setText($('banner-update-text'), tu('restarting'));
    } else {
      setPill(t('unreachable'), 'bad');
    }
    drawUpdateButton();
    $('dash').classList.add('dim');
    drawFreshness();
    return;
  }
  $('dash').classList.remove('dim');

  const version = text(st.update_available);
  $('banner-update').hidden = version === '';
  if (version !== '') setText($('banner-update-text'), fill(tu('avail'), { '%s': 'v' + version }));
  drawUpdateButton();
  $('banner-rejected').hidden = st.server_rejected !== true;

  setText($('version'), text(st.agent_version) ? 'v' + text(st.agent_version) : '');

  $('enroll').hidden = page.screen !== 'enroll';
  $('dash').hidden = page.screen !== 'dash';

  if (st.enrollment_known === false) {
    if (page.screen === 'dash') drawDashboard(st);
    drawFreshness();
    return;
  }
  if (st.enrolled !== true) {
    $('firstrun').hidden = st.ever_enrolled === true;
    setPill(t('notEnrolled'), 'neutral');
    drawFreshness();
    return;
  }
  const word = stateWord(text(st.state));
  setPill(t(word.key), word.tone);
  drawDashboard(st);
  drawFreshness();
}

function stateWord(state) {
  switch (state) {
    case 'protected': return { key: 'connected', tone: 'ok' };
    case 'paused': return { key: 'paused', tone: 'warn' };
    case 'offline': return { key: 'offline', tone: 'bad' };
    case 'drift': return { key: 'drift', tone: 'bad' };
    case 'not_enforced': return { key: 'notEnforced', tone: 'bad' };
    case 'not_detecting': return { key: 'notDetecting', tone: 'bad' };
    default: return { key: 'connected', tone: 'bad' };
  }
}

function setPill(label, tone) {
  const pill = $('pill');
  pill.hidden = false;
  pill.className = 'pill' + (tone === 'neutral' ? '' : ' is-' + tone);
  setText($('pill-text'), label);
  pill.title = label;
}

function drawUpdateButton() {
  const b = $('btn-update');
  b.disabled = page.updating;
  setText(b, page.updating ? tu('updating') : tu('now'));
}

function drawDashboard(st) {
  const word = stateWord(text(st.state));
  const sw = $('state-word');
  sw.className = 'state-word is-' + word.tone;
  setText(sw, t(word.key));
  if (!protectBusy) $('sw-protect').checked = st.paused !== true;
  drawHealth(st.protection);

  const ports = list(st.rdp_port).map(text).filter((p) => p !== '');
  tileValue('v-rdp', ports.length ? ports.join(', ') : '—');
  tileValue('v-banned', fmtCount(st.banned_total));
  setText($('v-banned-24'), fill(t('last24h'), { '{n}': fmtCount(st.banned_last_24h) }));
  tileValue('v-attempts', fmtCount(st.attempts_total));
  setText($('v-attempts-24'), fill(t('last24h'), { '{n}': fmtCount(st.attempts_last_24h) }));

  const plan = text(st.plan);
  const planKey = plan.toLowerCase();
  const planEl = tileValue('v-plan', plan ? upperFirst(plan) : '—');
  planEl.className = 'tile-value ' + (PLAN_COLORS[planKey] || 'c-ink');
  $('btn-upgrade').hidden = planKey !== 'free';

  const online = st.server_online === true;
  const onlineEl = tileValue('v-online', upperFirst(t(online ? 'onlineYes' : 'onlineNo')));
  onlineEl.className = 'tile-value ' + (online ? 'c-ok' : 'c-muted');

  drawRecent(list(st.recent));
  drawChart(list(st.hourly));
}

// The protection health's warnings under the state word, each as the
// service words it (the most severe first); nothing while there are none.
const MAX_HEALTH_LINES = 4;
function drawHealth(protection) {
  const box = $('health');
  const warnings = isObj(protection) ? list(protection.warnings).map(text).filter((w) => w !== '') : [];
  box.replaceChildren();
  for (const w of warnings.slice(0, MAX_HEALTH_LINES)) {
    const line = document.createElement('div');
    line.className = 'health-line';
    setText(line, w);
    line.title = w;
    box.appendChild(line);
  }
  box.hidden = warnings.length === 0;
}

function tileValue(id, value) {
  const el = $(id);
  setText(el, value);
  el.title = value;
  return el;
}

function drawRecent(entries) {
  const box = $('recent');
  box.replaceChildren();
  const shown = entries.slice(0, MAX_RECENT_ROWS);
  for (const entry of shown) {
    const e = isObj(entry) ? entry : {};
    const row = document.createElement('div');
    row.className = 'recent-row';

    const chip = document.createElement('span');
    chip.className = 'chip';
    chip.textContent = text(e.country) ? text(e.country).toUpperCase() : '?';

    const addr = document.createElement('span');
    addr.className = 'addr mono';
    addr.textContent = text(e.cidr);
    addr.title = text(e.cidr);

    const svc = document.createElement('span');
    svc.className = 'svc';
    svc.textContent = (text(e.service) || 'rdp').toUpperCase();

    const when = document.createElement('span');
    when.className = 'when';
    const at = num(e.banned_at);
    if (at !== null) when.dataset.at = String(at);

    row.append(chip, addr, svc, when);
    box.appendChild(row);
  }
  $('recent-empty').hidden = shown.length > 0;
  drawRelativeTimes();
}

function drawRelativeTimes() {
  const now = Date.now() / 1000;
  for (const el of document.querySelectorAll('#recent .when')) {
    el.textContent = el.dataset.at === undefined ? '' : relTime(now - Number(el.dataset.at));
  }
}

function drawChart(hourly) {
  const chart = $('chart');
  const counts = hourly.slice(-MAX_CHART_BARS).map((v) => {
    const n = num(v);
    return n !== null && n > 0 ? n : 0;
  });
  const largest = counts.reduce((a, b) => Math.max(a, b), 0);
  if (counts.length === 0 || largest === 0) {
    chart.hidden = true;
    $('chart-bars').replaceChildren();
    return;
  }
  chart.hidden = false;
  const bars = counts.map((c, i) => {
    const bar = document.createElement('div');
    bar.className = 'chart-bar' + (i === counts.length - 1 ? ' now' : '');
    bar.style.height = Math.max(6, Math.round((c / largest) * 100)) + '%';
    bar.title = fmtNum(c);
    return bar;
  });
  $('chart-bars').replaceChildren(...bars);
  setText($('chart-peak'), fill(t('peak'), { '{n}': fmtNum(largest) }));
}

function drawFreshness() {
  const el = $('fresh');
  if (!page.gotStatus) return;
  if (!page.lastReachable) {
    el.className = 'fresh stale';
    setText(el, t('staleData'));
  } else {
    el.className = 'fresh';
    setText(el, page.lastUpdated ? fill(t('updatedAgo'), { '{t}': relTime((Date.now() - page.lastUpdated) / 1000) }) : '');
  }
}

function tick() {
  drawFreshness();
  drawRelativeTimes();
}

// ---- policy --------------------------------------------------------------

async function loadPolicy() {
  let p;
  try {
    p = await Bridge.call('goGetPolicy');
  } catch (e) {
    return;
  }
  if (!isObj(p) || p.ok !== true) return;
  if (!page.policyLoaded) {
    setMode(p.mode === 'strict' ? 'strict' : 'soft');
    const a = num(p.attempts);
    const w = num(p.window_seconds);
    $('f-attempts').value = a ? String(a) : '';
    $('f-window').value = w ? String(w) : '';
    page.policyLoaded = true;
  }
  page.policy = p;
  $('sw-always').checked = p.always_on === true;
  drawAlwaysOnDetail();
}

function drawAlwaysOnDetail() {
  const p = page.policy;
  const parts = [];
  if (p) {
    const threshold = num(p.always_on_lockout_threshold);
    if (threshold !== null && threshold > 0) parts.push(fill(t('alwaysOnThreshold'), { '{n}': fmtNum(threshold) }));
    const accounts = list(p.always_on_accounts).map(text).filter((a) => a !== '');
    if (accounts.length) parts.push(fill(t('alwaysOnProtected'), { '{list}': accounts.join(', ') }));
  }
  setText($('always-detail'), parts.join(' · '));
}

// Reads a number field as a whole number; 0 when empty or unreadable.
function readWhole(input) {
  const raw = input.value.trim();
  if (raw === '') return 0;
  const n = Math.trunc(Number(raw));
  if (!Number.isFinite(n)) return 0;
  return Math.max(-Number.MAX_SAFE_INTEGER, Math.min(Number.MAX_SAFE_INTEGER, n));
}

async function savePolicy() {
  const btn = $('btn-save');
  const msg = $('policy-msg');
  btn.disabled = true;
  setMsg(msg, '', '');
  try {
    const r = await Bridge.call('goSetPolicy', page.mode, readWhole($('f-attempts')), readWhole($('f-window')));
    if (isObj(r) && r.ok === true) toast(t('saved'), 'ok');
    else setMsg(msg, outcomeError(r), 'err');
  } catch (e) {
    setMsg(msg, errorText(e), 'err');
  }
  btn.disabled = false;
}

function stepField(id, step) {
  const input = $(id);
  const cur = readWhole(input);
  input.value = String(Math.max(1, cur + step));
}

// ---- mode drop-down --------------------------------------------------------

const MODES = ['soft', 'strict'];
let activeOption = 0;

function setMode(mode) {
  page.mode = mode === 'strict' ? 'strict' : 'soft';
  setText($('mode-text'), t(page.mode));
  $('mode').dataset.value = page.mode;
  for (const li of $('mode-list').children) {
    li.setAttribute('aria-selected', li.dataset.value === page.mode ? 'true' : 'false');
  }
}

function isOpen() {
  return !$('mode-list').hidden;
}

function highlight(i) {
  activeOption = (i + MODES.length) % MODES.length;
  const items = $('mode-list').children;
  for (let k = 0; k < items.length; k++) items[k].classList.toggle('active', k === activeOption);
  $('mode-btn').setAttribute('aria-activedescendant', items[activeOption].id);
}

function openList() {
  $('mode-list').hidden = false;
  $('mode').classList.add('open');
  $('mode-btn').setAttribute('aria-expanded', 'true');
  highlight(MODES.indexOf(page.mode));
}

function closeList() {
  $('mode-list').hidden = true;
  $('mode').classList.remove('open');
  $('mode-btn').setAttribute('aria-expanded', 'false');
  $('mode-btn').removeAttribute('aria-activedescendant');
}

function setupModeSelect() {
  const btn = $('mode-btn');
  btn.addEventListener('click', () => (isOpen() ? closeList() : openList()));
  btn.addEventListener('keydown', (e) => {
    if (!isOpen()) {
      if (e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowDown') {
        e.preventDefault();
        openList();
      }
      return;
    }
    switch (e.key) {
      case 'ArrowDown': e.preventDefault(); highlight(activeOption + 1); break;
      case 'ArrowUp': e.preventDefault(); highlight(activeOption - 1); break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        setMode(MODES[activeOption]);
        closeList();
        break;
      case 'Escape': e.preventDefault(); closeList(); break;
      case 'Tab': closeList(); break;
      default: break;
    }
  });
  for (const li of $('mode-list').children) {
    li.addEventListener('mousedown', (e) => e.preventDefault()); // keep focus on the button
    li.addEventListener('click', () => {
      setMode(li.dataset.value);
      closeList();
      btn.focus();
    });
  }
  document.addEventListener('mousedown', (e) => {
    if (isOpen() && !$('mode').contains(e.target)) closeList();
  });
}

// ---- actions -----------------------------------------------------------------

let protectBusy = false;

async function onProtectSwitch() {
  const sw = $('sw-protect');
  protectBusy = true;
  sw.disabled = true;
  try {
    await Bridge.call(sw.checked ? 'goResume' : 'goPause');
  } catch (e) {
    // The result is not shown; the refresh below shows the real state.
  }
  protectBusy = false;
  await refreshSafe();
  sw.disabled = false;
}

async function onAlwaysOnSwitch() {
  const sw = $('sw-always');
  const on = sw.checked;
  sw.disabled = true;
  let error = null;
  try {
    const r = await Bridge.call('goSetAlwaysOn', on);
    if (!(isObj(r) && r.ok === true)) error = outcomeError(r);
  } catch (e) {
    error = errorText(e);
  }
  if (error === null) {
    toast(t('saved'), 'ok');
  } else {
    toast(error, 'err');
    sw.checked = !on;
  }
  sw.disabled = false;
  await loadPolicy();
}

async function onConnect() {
  const field = $('token');
  const token = field.value.trim();
  if (!token) return;
  const btn = $('btn-connect');
  const msg = $('connect-msg');
  btn.disabled = true;
  setMsg(msg, t('connecting'), 'muted');
  try {
    const r = await Bridge.call('goEnroll', token, '');
    if (isObj(r) && r.ok === true) {
      setMsg(msg, t('connectOk'), 'ok');
      field.value = '';
      setMsg($('change-msg'), '', '');
      page.policyLoaded = false;
      setTimeout(async () => {
        await refreshSafe();
        await loadPolicy();
      }, 600);
    } else {
      setMsg(msg, outcomeError(r), 'err');
    }
  } catch (e) {
    setMsg(msg, errorText(e), 'err');
  }
  btn.disabled = false;
}

function openDialog() {
  $('dialog').hidden = false;
  $('dlg-cancel').focus();
}

function closeDialog() {
  $('dialog').hidden = true;
}

async function onDisconnect() {
  closeDialog();
  const msg = $('change-msg');
  try {
    const r = await Bridge.call('goDisconnect');
    if (isObj(r) && r.ok === true) {
      setMsg(msg, t('changeDone'), 'ok');
      setTimeout(refreshSafe, 500);
    } else {
      setMsg(msg, outcomeError(r), 'err');
    }
  } catch (e) {
    setMsg(msg, errorText(e), 'err');
  }
}

async function onUpdateNow() {
  if (page.updating) return;
  page.updating = true;
  drawUpdateButton();
  page.updatingUntil = Date.now() + UPDATE_DOWNTIME_MS;
  try {
    await Bridge.call('goApplyUpdate');
  } catch (e) {
    // On success the service restarts and the pipe goes away; the polls
    // below tell what happened.
  }
  let tries = 0;
  const poll = async () => {
    await refreshSafe();
    tries++;
    if (tries >= UPDATE_POLL_TRIES || (page.lastReachable && Date.now() >= page.updatingUntil)) {
      page.updating = false;
      drawUpdateButton();
      return;
    }
    setTimeout(poll, UPDATE_POLL_MS);
  };
  setTimeout(poll, UPDATE_POLL_MS);
}

// ---- window frame ----------------------------------------------------------

// The maximise button shows what it will do: restore while maximised.
function showMaximized(on) {
  const b = $('tb-max');
  const label = on ? 'Restore' : 'Maximize';
  b.title = label;
  b.setAttribute('aria-label', label);
  b.classList.toggle('is-max', on);
  b.querySelector('svg').innerHTML = on
    ? '<path d="M3.5 3V1.5H8.5V6.5H7" /><rect x="1.5" y="3.5" width="5" height="5" rx="0.5" />'
    : '<rect x="1.5" y="1.5" width="7" height="7" rx="0.5" />';
}

function setupFrame() {
  globalThis.addEventListener('kestrom-window', (e) => showMaximized(Boolean(e.detail && e.detail.maximized)));
  // The host leaves the browser's context menu on for the text fields (cut,
  // copy, paste, select all with the mouse); everywhere else it is cancelled.
  document.addEventListener('contextmenu', (e) => {
    const field = e.target instanceof Element && e.target.closest('input, textarea');
    if (!field || field.disabled || field.type === 'checkbox' || field.type === 'radio') e.preventDefault();
  });
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('.tb-btn')) return;
    if (e.detail === 2) Bridge.fire('goWinMaxRestore');
    else Bridge.fire('goWinDrag');
  });
  $('tb-min').addEventListener('click', () => Bridge.fire('goWinMinimize'));
  $('tb-max').addEventListener('click', () => Bridge.fire('goWinMaxRestore'));
  $('tb-close').addEventListener('click', () => Bridge.fire('goWinClose'));
  for (const grip of document.querySelectorAll('.grip')) {
    grip.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      Bridge.fire('goWinResize', Number(grip.dataset.edge));
    });
  }
}

// ---- start-up ----------------------------------------------------------------

function wire() {
  setupFrame();
  setupModeSelect();
  $('sw-protect').addEventListener('change', onProtectSwitch);
  $('sw-always').addEventListener('change', onAlwaysOnSwitch);
  $('btn-save').addEventListener('click', savePolicy);
  for (const b of document.querySelectorAll('.num-btns button')) {
    b.addEventListener('click', () => stepField(b.dataset.for, Number(b.dataset.step)));
  }
  $('btn-connect').addEventListener('click', onConnect);
  $('btn-site').addEventListener('click', () => Bridge.fire('goOpenSite'));
  $('btn-upgrade').addEventListener('click', () => Bridge.fire('goOpenUpgrade'));
  $('btn-change').addEventListener('click', openDialog);
  $('btn-reconnect').addEventListener('click', openDialog);
  $('dlg-cancel').addEventListener('click', closeDialog);
  $('dlg-yes').addEventListener('click', onDisconnect);
  $('dialog').addEventListener('click', (e) => {
    if (e.target === $('dialog')) closeDialog();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('dialog').hidden) closeDialog();
  });
  $('btn-update').addEventListener('click', onUpdateNow);
}

function schedulePoll() {
  setTimeout(async () => {
    await refreshSafe();
    if (!page.policyLoaded) loadPolicy();
    page.pollDelay = page.lastReachable ? POLL_MS : Math.min(POLL_MAX_MS, page.pollDelay * 2);
    schedulePoll();
  }, page.pollDelay);
}

async function start() {
  buildLangButtons();
  wire();
  let lang = 'en';
  try {
    const got = await Bridge.call('goGetLang');
    if (typeof got === 'string' && LANGS.includes(got)) lang = got;
  } catch (e) {
    lang = 'en';
  }
  page.lang = lang;
  applyLang();
  await refreshSafe();
  await loadPolicy();
  schedulePoll();
  setInterval(tick, 1000);
}

// Read-only view of the text tables, for tools that check translations.
globalThis.KestromTexts = Object.freeze({ LANGS, BCP47, I18N, UPD, CM });

start();
