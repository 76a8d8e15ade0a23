// The operator panel: one page that routes by path and talks to /api/.
//
// Everything an agent reported (host names, event fields) reaches the DOM
// only as text: htm/Preact set text nodes and attributes, never HTML, and
// nothing here uses innerHTML. The Content-Security-Policy forbids inline
// script anyway.
import { h, render } from 'preact';
import { useState, useEffect, useRef, useCallback } from 'preact/hooks';
import htm from 'htm';
import uPlot from 'uplot';
import { t } from './texts.js';

const html = htm.bind(h);

// ---- the API ----

let csrf = '';
let onUnauthorized = () => {};

class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

async function api(method, path, body, raw) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') opts.headers['X-CSRF-Token'] = csrf;
  if (raw !== undefined) {
    opts.body = raw;
    opts.headers['Content-Type'] = 'application/octet-stream';
  } else if (body !== undefined) {
    opts.body = JSON.stringify(body);
    opts.headers['Content-Type'] = 'application/json';
  }
  const res = await fetch('/api' + path, opts);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    if (res.status === 401 && path !== '/login') onUnauthorized();
    // A 503 without Retry-After is the panel's store failing (a busy
    // server says when to come back): say so, not the store's own text.
    if (res.status === 503 && !res.headers.get('Retry-After')) {
      throw new ApiError(503, t('storeUnavailable'), data);
    }
    throw new ApiError(res.status, (data && data.error) || res.statusText, data);
  }
  return data;
}

// ---- navigation ----

function navigate(path, replace) {
  if (location.pathname + location.search === path) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  window.dispatchEvent(new Event('kc-navigate'));
}

function Link({ href, children, ...rest }) {
  const click = (e) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    navigate(href);
  };
  return html`<a href=${href} onClick=${click} ...${rest}>${children}</a>`;
}

function usePath() {
  const [path, setPath] = useState(location.pathname + location.search);
  useEffect(() => {
    const f = () => setPath(location.pathname + location.search);
    window.addEventListener('popstate', f);
    window.addEventListener('kc-navigate', f);
    return () => {
      window.removeEventListener('popstate', f);
      window.removeEventListener('kc-navigate', f);
    };
  }, []);
  return path;
}

// ---- live updates ----

// Each change the cabinet streams bumps a counter per agent and for the
// fleet; pages reload what they show when their counter moves.
const live = { fleet: 0, agents: {}, listeners: new Set(), connected: false };

function startStream() {
  const es = new EventSource('/api/stream');
  // A large fleet reports many times a second: changes are gathered for a
  // moment and the pages told once.
  let timer = 0;
  const bump = (agent) => {
    live.fleet++;
    if (agent) live.agents[agent] = (live.agents[agent] || 0) + 1;
    if (timer) return;
    timer = setTimeout(() => {
      timer = 0;
      live.listeners.forEach((f) => f());
    }, 250);
  };
  const onEvent = (e) => {
    let agent = '';
    try {
      agent = JSON.parse(e.data).agent || '';
    } catch {
      agent = '';
    }
    bump(agent);
  };
  es.addEventListener('agent', onEvent);
  es.addEventListener('fleet', onEvent);
  es.addEventListener('reset', () => {
    mark(true);
    bump('');
  });
  // Each answer of the stream ends its request and the browser asks again
  // at once, so an error with a reconnect pending is the normal rhythm;
  // only a stream the browser gave up (CLOSED) is shown as lost.
  const mark = (on) => {
    if (live.connected === on) return;
    live.connected = on;
    live.listeners.forEach((f) => f());
  };
  es.onopen = () => mark(true);
  es.onmessage = () => mark(true);
  es.onerror = () => {
    if (es.readyState === EventSource.CLOSED) mark(false);
  };
  return es;
}

function useLive(agent) {
  const [, setN] = useState(0);
  useEffect(() => {
    const f = () => setN((n) => n + 1);
    live.listeners.add(f);
    return () => live.listeners.delete(f);
  }, []);
  return agent ? live.agents[agent] || 0 : live.fleet;
}

// Loads `path` now and whenever `dep` changes.
function useData(path, dep) {
  const [state, setState] = useState({ data: null, error: '' });
  const [n, setN] = useState(0);
  useEffect(() => {
    let gone = false;
    api('GET', path).then(
      (data) => !gone && setState({ data, error: '' }),
      (e) => !gone && setState((s) => ({ data: s.data, error: e.message })),
    );
    return () => {
      gone = true;
    };
  }, [path, dep, n]);
  return [state.data, state.error, () => setN((x) => x + 1)];
}

// ---- small pieces ----

const fmtTime = (s) => (s ? new Date(s * 1000).toLocaleString() : t('never'));

function Message({ text, kind }) {
  if (!text) return null;
  return html`<p class=${'msg ' + (kind || 'error')} role=${kind === 'ok' ? 'status' : 'alert'}>${text}</p>`;
}

function StateBadge({ agent }) {
  const label =
    agent.state === 'paused' && agent.paused_until
      ? t('pausedUntil', fmtTime(agent.paused_until))
      : t('state_' + agent.state);
  return html`<span class=${'badge state-' + agent.state}>${label}</span>`;
}

// What the agent last said of its protection: "protected", or its most
// severe warning (all of them on the agent page), as the agent words it.
function Health({ agent, all }) {
  const p = agent.protection;
  if (!p || typeof p !== 'object') return html`<span class="health unknown">${t('healthUnknown')}</span>`;
  const warnings = Array.isArray(p.warnings) ? p.warnings.filter((w) => typeof w === 'string') : [];
  if (p.protected === true && warnings.length === 0) return html`<span class="health ok">${t('healthProtected')}</span>`;
  if (warnings.length === 0) return html`<span class="health bad">${t('healthNotProtected')}</span>`;
  if (!all) return html`<span class="health ${p.protected === true ? 'warn' : 'bad'}" title=${warnings.join('\n')}>${warnings[0]}</span>`;
  return html`<ul class="health-list">${warnings.map((w) => html`<li class=${'health ' + (p.protected === true ? 'warn' : 'bad')}>${w}</li>`)}</ul>`;
}

function Online({ agent }) {
  return html`<span class=${'dot ' + (agent.online ? 'on' : 'off')}>${agent.online ? t('online') : t('offline')}</span>`;
}

// Runs an action and shows its outcome.
function useAction() {
  const [msg, setMsg] = useState({ text: '', kind: '' });
  const run = useCallback(async (f, okText) => {
    setMsg({ text: '', kind: '' });
    try {
      const r = await f();
      if (okText) setMsg({ text: okText, kind: 'ok' });
      return r;
    } catch (e) {
      setMsg({ text: t('errorPrefix') + e.message, kind: 'error' });
      return null;
    }
  }, []);
  return [msg, run];
}

function CopyLine({ text, id }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setDone(true);
    } catch {
      setDone(false);
    }
  };
  return html`<div class="copyline"><code id=${id}>${text}</code>
    <button type="button" onClick=${copy}>${done ? t('copied') : t('copy')}</button></div>`;
}

// ---- the chart ----

function Chart({ data }) {
  const ref = useRef(null);
  useEffect(() => {
    if (!ref.current || !data) return undefined;
    const dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
    const axis = { stroke: dark ? '#c8ccd4' : '#30343c', grid: { stroke: dark ? '#333842' : '#e4e6ea' } };
    const width = Math.max(280, ref.current.clientWidth);
    const plot = new uPlot(
      {
        width,
        height: 220,
        series: [
          {},
          { label: t('attempts'), stroke: '#d9822b', fill: 'rgba(217,130,43,0.15)' },
          { label: t('bans'), stroke: '#c23030', width: 2 },
        ],
        axes: [axis, axis],
      },
      [data.t, data.attempts, data.bans],
      ref.current,
    );
    return () => plot.destroy();
  }, [data]);
  return html`<div class="chart" ref=${ref} aria-label=${t('chartTitle')} role="img"></div>`;
}

// ---- pages ----

function Login({ onLogin }) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [msg, run] = useAction();
  const submit = async (e) => {
    e.preventDefault();
    const me = await run(() => api('POST', '/login', { name, password }));
    if (me) onLogin(me);
  };
  return html`<main id="main" class="narrow">
    <h1>${t('loginTitle')}</h1>
    <form onSubmit=${submit} class="stack">
      <label>${t('name')}<input name="name" autocomplete="username" value=${name} onInput=${(e) => setName(e.target.value)} required /></label>
      <label>${t('password')}<input name="password" type="password" autocomplete="current-password" value=${password}
        onInput=${(e) => setPassword(e.target.value)} required /></label>
      <button type="submit" class="primary">${t('loginButton')}</button>
      <${Message} ...${msg} />
    </form>
  </main>`;
}

function Setup({ onLogin }) {
  const secret = location.hash.slice(1);
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [msg, run] = useAction();
  const submit = async (e) => {
    e.preventDefault();
    const me = await run(() => api('POST', '/setup', { secret, name, password }));
    if (me) {
      history.replaceState(null, '', '/fleet');
      onLogin(me);
    }
  };
  return html`<main id="main" class="narrow">
    <h1>${t('setupTitle')}</h1>
    ${secret ? html`<p>${t('setupIntro')}</p>` : html`<${Message} text=${t('setupNoSecret')} />`}
    <form onSubmit=${submit} class="stack">
      <label>${t('name')}<input name="name" autocomplete="username" value=${name} onInput=${(e) => setName(e.target.value)} required /></label>
      <label>${t('password')}<input name="password" type="password" autocomplete="new-password" minlength="10" value=${password}
        onInput=${(e) => setPassword(e.target.value)} required /></label>
      <button type="submit" class="primary" disabled=${!secret}>${t('setupButton')}</button>
      <${Message} ...${msg} />
    </form>
  </main>`;
}

function Fleet() {
  const tick = useLive('');
  const [fleet, error] = useData('/fleet', tick);
  const [span, setSpan] = useState('day');
  const [chart] = useData('/fleet/chart?span=' + span, tick);
  const [filter, setFilter] = useState('');
  const [stateFilter, setStateFilter] = useState('');
  const [sort, setSort] = useState({ key: 'hostname', dir: 1 });
  const agents = (fleet ? fleet.agents : [])
    .filter((a) => !stateFilter || a.state === stateFilter)
    .filter((a) => {
      const f = filter.trim().toLowerCase();
      if (!f) return true;
      return [a.hostname, a.id, a.version, a.last_addr].some((v) => String(v || '').toLowerCase().includes(f));
    })
    .sort((a, b) => {
      const x = a[sort.key];
      const y = b[sort.key];
      return (x < y ? -1 : x > y ? 1 : 0) * sort.dir;
    });
  const th = (key, label) => html`<th scope="col" aria-sort=${sort.key === key ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none'}>
    <button type="button" class="sort" onClick=${() => setSort({ key, dir: sort.key === key ? -sort.dir : 1 })}>${label}</button></th>`;
  return html`<main id="main">
    <h1>${t('fleetTitle')}</h1>
    <${Message} text=${error} />
    <div class="toolbar">
      <label>${t('filter')} <input type="search" placeholder=${t('filterHint')} value=${filter} onInput=${(e) => setFilter(e.target.value)} /></label>
      <label class="sr">${t('colState')}</label>
      <select aria-label=${t('colState')} value=${stateFilter} onChange=${(e) => setStateFilter(e.target.value)}>
        <option value="">${t('stateAll')}</option>
        ${['active', 'paused', 'suspended', 'revoked'].map((s) => html`<option value=${s}>${t('state_' + s)}</option>`)}
      </select>
    </div>
    ${fleet && fleet.agents.length === 0 ? html`<p>${t('noAgents')}</p>` : null}
    <div class="tablewrap"><table class="fleet">
      <thead><tr>${th('hostname', t('colHost'))}${th('version', t('colVersion'))}${th('online', t('colOnline'))}
        ${th('state', t('colState'))}${th('plan', t('colPlan'))}${th('bans_today', t('colBans'))}
        ${th('attempts_today', t('colAttempts'))}${th('last_seen', t('colLastSeen'))}<th scope="col">${t('colHealth')}</th></tr></thead>
      <tbody>${agents.map((a) => html`<tr key=${a.id} data-agent=${a.id}>
        <td><${Link} href=${'/agents/' + encodeURIComponent(a.id)}>${a.hostname || a.id}<//></td>
        <td>${a.version || t('none')}</td><td><${Online} agent=${a} /></td><td><${StateBadge} agent=${a} /></td>
        <td>${a.plan || t('none')}</td><td class="num">${a.bans_today}</td><td class="num">${a.attempts_today}</td>
        <td>${fmtTime(a.last_seen)}</td><td data-health><${Health} agent=${a} /></td></tr>`)}</tbody>
    </table></div>
    <section>
      <h2>${t('chartTitle')}</h2>
      <div role="group" class="segmented">
        ${['hour', 'day', 'week'].map((s) => html`<button type="button" aria-pressed=${span === s} onClick=${() => setSpan(s)}>
          ${t('span' + s[0].toUpperCase() + s.slice(1))}</button>`)}
      </div>
      <${Chart} data=${chart} />
      <h3>${t('topRanges')}</h3>
      ${chart && chart.top.length === 0 ? html`<p>${t('noRanges')}</p>` : html`<div class="tablewrap"><table>
        <thead><tr><th scope="col">${t('colRange')}</th><th scope="col">${t('attempts')}</th><th scope="col">${t('colAgents')}</th></tr></thead>
        <tbody>${(chart ? chart.top : []).map((r) => html`<tr><td><code>${r.cidr}</code></td><td class="num">${r.attempts}</td><td class="num">${r.agents}</td></tr>`)}</tbody>
      </table></div>`}
    </section>
  </main>`;
}

function AgentPage({ id, me }) {
  const tick = useLive(id);
  const [d, error, reload] = useData('/agents/' + encodeURIComponent(id), tick);
  const [chart] = useData('/fleet/chart?span=day&agent=' + encodeURIComponent(id), tick);
  const [msg, run] = useAction();
  const [minutes, setMinutes] = useState('30');
  const [range, setRange] = useState('');
  const [until, setUntil] = useState('');
  const admin = me.role === 'admin';
  const act = async (body, confirmText) => {
    if (confirmText && !window.confirm(confirmText)) return;
    const r = await run(() => api('POST', '/agents/' + encodeURIComponent(id) + '/actions', body), t('commandQueued'));
    if (r) reload();
  };
  if (!d) return html`<main id="main"><${Message} text=${error} />${error ? null : html`<p>${t('loading')}</p>`}</main>`;
  const a = d.agent;
  const ports = Object.entries(a.service_ports || {})
    .map(([k, v]) => k + ' ' + (Array.isArray(v) ? v.join(',') : String(v)))
    .join('; ');
  const inStep = a.reported_config_hash === a.config_hash;
  return html`<main id="main">
    <h1><span class="host">${a.hostname || a.id}</span> <${StateBadge} agent=${a} /> <${Online} agent=${a} /></h1>
    <${Message} text=${error} />
    <section><h2>${t('agentFacts')}</h2>
      <dl class="facts">
        <dt>${t('colHealth')}</dt><dd data-health><${Health} agent=${a} all=${true} /></dd>
        <dt>${t('factId')}</dt><dd><code>${a.id}</code></dd>
        <dt>${t('colVersion')}</dt><dd>${a.version || t('none')}</dd>
        <dt>${t('factOS')}</dt><dd>${a.os_version || t('none')}</dd>
        <dt>${t('factPorts')}</dt><dd>${ports || t('none')}</dd>
        <dt>${t('factFingerprint')}</dt><dd><code>${a.machine_fp || t('none')}</code></dd>
        <dt>${t('factEnrolled')}</dt><dd>${fmtTime(a.enrolled_at)}</dd>
        <dt>${t('factAddress')}</dt><dd>${a.last_addr || t('none')}</dd>
        <dt>${t('colLastSeen')}</dt><dd>${fmtTime(a.last_seen)}</dd>
        <dt>${t('factConfig')}</dt><dd>${inStep ? t('configInSync', a.policy_version) : t('configPending', a.reported_policy_version, a.policy_version)}</dd>
      </dl>
      <p><${Link} href=${'/policy?agent=' + encodeURIComponent(a.id)}>${t('agentPolicy')}<//></p>
    </section>
    ${admin ? html`<section><h2>${t('actions')}</h2>
      <${Message} ...${msg} />
      <form class="row" onSubmit=${(e) => { e.preventDefault(); act({ action: 'pause', minutes: Number(minutes) }); }}>
        <label>${t('pauseFor')}<input type="number" min="1" max="10080" value=${minutes} onInput=${(e) => setMinutes(e.target.value)} /></label>
        <button type="submit">${t('pause')}</button>
        <button type="button" onClick=${() => act({ action: 'resume' })}>${t('resume')}</button>
      </form>
      <form class="row" onSubmit=${(e) => { e.preventDefault(); act({ action: 'unban', cidr: range }); }}>
        <label>${t('rangeLabel')}<input name="range" value=${range} onInput=${(e) => setRange(e.target.value)} placeholder="203.0.113.0/24" /></label>
        <button type="submit">${t('unban')}</button>
        <label>${t('grantUntil')}<input type="datetime-local" value=${until} onInput=${(e) => setUntil(e.target.value)} /></label>
        <button type="button" onClick=${() => act({ action: 'grant', cidr: range, until: until ? Math.floor(new Date(until).getTime() / 1000) : 0 })}>${t('grant')}</button>
        <button type="button" onClick=${() => act({ action: 'revoke', cidr: range })}>${t('revokeAccess')}</button>
      </form>
      <div class="row">
        <button type="button" onClick=${() => act({ action: 'apply-policy' })}>${t('applyPolicy')}</button>
        <button type="button" onClick=${() => act({ action: 'update' })}>${t('updateNow')}</button>
        ${a.lifecycle === 'suspended'
          ? html`<button type="button" onClick=${() => act({ action: 'reactivate' })}>${t('reactivate')}</button>`
          : html`<button type="button" onClick=${() => act({ action: 'deactivate' })}>${t('deactivate')}</button>`}
        <button type="button" class="danger" onClick=${() => act({ action: 'forget' }, t('forgetConfirm'))}>${t('forget')}</button>
      </div>
    </section>` : html`<p class="note">${t('viewerNote')}</p>`}
    <section><h2>${t('commands')}</h2>
      ${d.commands.length === 0 ? html`<p>${t('noCommands')}</p>` : html`<div class="tablewrap"><table class="commands">
        <thead><tr><th scope="col">${t('colCommand')}</th><th scope="col">${t('colSent')}</th><th scope="col">${t('colAck')}</th></tr></thead>
        <tbody>${d.commands.map((c) => html`<tr data-command=${c.id}><td>${c.type}${c.payload && c.payload.cidr ? ' ' + c.payload.cidr : ''}</td>
          <td>${fmtTime(c.created_at)}</td>
          <td class=${c.acked_at ? 'acked' : 'pending'}>${c.acked_at ? fmtTime(c.acked_at) : t('waitingAck')}</td></tr>`)}</tbody>
      </table></div>`}
    </section>
    <section><h2>${t('agentChart')}</h2><${Chart} data=${chart} /></section>
    <section><h2>${t('events')}</h2>
      ${d.events.length === 0 ? html`<p>${t('noEvents')}</p>` : html`<div class="tablewrap"><table class="events">
        <thead><tr><th scope="col">${t('colTime')}</th><th scope="col">${t('colKind')}</th><th scope="col">${t('colIP')}</th>
          <th scope="col">${t('colRange')}</th><th scope="col">${t('colService')}</th><th scope="col">${t('attempts')}</th><th scope="col">${t('colReason')}</th></tr></thead>
        <tbody>${d.events.map((e) => html`<tr><td>${fmtTime(e.ts)}</td><td>${e.kind}</td><td>${e.ip}</td><td><code>${e.cidr}</code></td>
          <td>${e.service}</td><td class="num">${e.attempts}</td><td class="reason">${e.reason}</td></tr>`)}</tbody>
      </table></div>`}
    </section>
  </main>`;
}

const lines = (v) => (Array.isArray(v) ? v.join('\n') : '');
const unlines = (s) => s.split('\n').map((x) => x.trim()).filter(Boolean);

function PolicyForm({ policy, services, disabled, onSave }) {
  const [p, setP] = useState(policy);
  useEffect(() => setP(policy), [policy]);
  const set = (f) => setP((old) => f(structuredClone(old)));
  const num = (v) => (v === '' ? 0 : Number(v));
  const per = p.per_service || {};
  const submit = (e) => {
    e.preventDefault();
    onSave(p);
  };
  return html`<form class="stack policy" onSubmit=${submit}>
    <fieldset disabled=${disabled}>
    <label>${t('mode')}<select name="mode" value=${p.mode} onChange=${(e) => set((x) => ((x.mode = e.target.value), x))}>
      <option value="soft">${t('modeSoft')}</option><option value="strict">${t('modeStrict')}</option></select></label>
    <div class="row">
      <label>${t('thresholdAttempts')}<input name="attempts" type="number" min="0" max="1000" value=${p.threshold.attempts}
        onInput=${(e) => set((x) => ((x.threshold.attempts = num(e.target.value)), x))} /></label>
      <label>${t('thresholdWindow')}<input name="window" type="number" min="0" max="604800" value=${p.threshold.window_seconds}
        onInput=${(e) => set((x) => ((x.threshold.window_seconds = num(e.target.value)), x))} /></label>
    </div>
    <fieldset><legend>${t('services')}</legend>
      ${services.map((s) => html`<label class="check"><input type="checkbox" checked=${(p.services || []).includes(s)}
        onChange=${(e) => set((x) => { const l = new Set(x.services || []); if (e.target.checked) l.add(s); else l.delete(s); x.services = services.filter((n) => l.has(n)); return x; })} /> ${s}</label>`)}
    </fieldset>
    <fieldset><legend>${t('perService')}</legend>
      ${services.map((s) => html`<div class="row"><span class="svc">${s}</span>
        <label>${t('thresholdAttempts')}<input type="number" min="0" max="1000" aria-label=${s + ': ' + t('thresholdAttempts')} value=${per[s] ? per[s].attempts : ''}
          onInput=${(e) => set((x) => { x.per_service = x.per_service || {}; const v = e.target.value; if (v === '') delete x.per_service[s]; else x.per_service[s] = { attempts: num(v), window_seconds: (x.per_service[s] || {}).window_seconds || 0 }; return x; })} /></label>
        <label>${t('thresholdWindow')}<input type="number" min="0" max="604800" aria-label=${s + ': ' + t('thresholdWindow')} value=${per[s] ? per[s].window_seconds : ''}
          onInput=${(e) => set((x) => { x.per_service = x.per_service || {}; if (!x.per_service[s]) x.per_service[s] = { attempts: 0, window_seconds: 0 }; x.per_service[s].window_seconds = num(e.target.value); return x; })} /></label></div>`)}
    </fieldset>
    <label>${t('escalation')}<input name="escalation" value=${(p.escalation.durations_seconds || []).join(', ')}
      onChange=${(e) => set((x) => ((x.escalation.durations_seconds = e.target.value.split(',').map((v) => v.trim()).filter(Boolean).map(Number)), x))} /></label>
    <label>${t('whitelist')}<textarea name="whitelist" rows="3" value=${lines(p.whitelist)}
      onChange=${(e) => set((x) => ((x.whitelist = unlines(e.target.value)), x))}></textarea></label>
    <label class="check"><input type="checkbox" checked=${p.reputation.enabled} onChange=${(e) => set((x) => ((x.reputation.enabled = e.target.checked), x))} /> ${t('reputationOn')}</label>
    <label class="check"><input type="checkbox" checked=${p.reputation.preemptive_block} onChange=${(e) => set((x) => ((x.reputation.preemptive_block = e.target.checked), x))} /> ${t('preemptive')}</label>
    <label class="check"><input type="checkbox" checked=${p.global_blocklist.enabled} onChange=${(e) => set((x) => ((x.global_blocklist.enabled = e.target.checked), x))} /> ${t('blocklistOn')}</label>
    <label class="check"><input type="checkbox" checked=${!!p.single_ip_ban} onChange=${(e) => set((x) => ((x.single_ip_ban = e.target.checked), x))} /> ${t('singleIP')}</label>
    <label class="check"><input type="checkbox" checked=${p.always_on.enabled} onChange=${(e) => set((x) => ((x.always_on.enabled = e.target.checked), x))} /> ${t('alwaysOn')}</label>
    <label>${t('protectedAccounts')}<textarea rows="2" value=${lines(p.always_on.protected_accounts)}
      onChange=${(e) => set((x) => ((x.always_on.protected_accounts = unlines(e.target.value)), x))}></textarea></label>
    <label class="check"><input type="checkbox" checked=${!!p.ban_live_sessions} onChange=${(e) => set((x) => ((x.ban_live_sessions = e.target.checked), x))} /> ${t('banLive')}</label>
    <fieldset><legend>${t('blockSets')}</legend>
      ${[['bans', 'blockSetsBans'], ['blocklist', 'blockSetsBlocklist']].map(([kind, label]) => html`<label>${t(label)}<select name=${'block_sets_' + kind}
        value=${(p.block_sets || {})[kind] === 'filters' ? 'filters' : 'rules'}
        onChange=${(e) => set((x) => { x.block_sets = { ...(x.block_sets || {}) }; if (e.target.value === 'filters') x.block_sets[kind] = 'filters'; else delete x.block_sets[kind]; if (!Object.keys(x.block_sets).length) delete x.block_sets; return x; })}>
        <option value="rules">${t('targetRules')}</option><option value="filters">${t('targetFilters')}</option></select></label>`)}
    </fieldset>
    <button type="submit" class="primary">${t('save')}</button>
    </fieldset>
  </form>`;
}

function PolicyPage({ me }) {
  const agent = new URLSearchParams(location.search).get('agent') || '';
  const q = agent ? '?agent=' + encodeURIComponent(agent) : '';
  const [d, error, reload] = useData('/policy' + q, 0);
  const [msg, run] = useAction();
  const [conflict, setConflict] = useState(null);
  const [shown, setShown] = useState(null);
  useEffect(() => {
    if (d) setShown(d);
  }, [d]);
  const save = async (policy) => {
    setConflict(null);
    try {
      const r = await api('PUT', '/policy' + q, { base_version: shown.version, policy });
      setShown({ ...shown, ...r });
      await run(async () => r, t('saved'));
    } catch (e) {
      if (e.status === 409 && e.body) {
        setConflict(e.body);
        setShown({ ...shown, policy: e.body.current, version: e.body.version, config_hash: e.body.config_hash });
      } else {
        await run(() => Promise.reject(e));
      }
    }
  };
  const clear = async () => {
    const r = await run(() => api('DELETE', '/policy' + q, { base_version: shown.version }));
    if (r) reload();
  };
  if (!shown) return html`<main id="main"><${Message} text=${error} /><p>${t('loading')}</p></main>`;
  return html`<main id="main">
    <h1>${t('policyTitle')}</h1>
    <h2>${agent ? t('policyFor', agent) : t('policyDefault')}</h2>
    ${agent ? html`<p>${shown.override ? t('policyOverride') : t('policyInherits')}
      ${shown.override && me.role === 'admin' ? html` <button type="button" onClick=${clear}>${t('policyClear')}</button>` : null}</p>` : null}
    <dl class="facts"><dt>${t('version')}</dt><dd class="policy-version">${shown.version}</dd>
      <dt>${t('configHash')}</dt><dd><code class="hash">${shown.config_hash}</code></dd></dl>
    ${conflict ? html`<p class="msg error conflict" role="alert">${t('conflict')}<br /><small>${conflict.error}</small></p>` : null}
    <${Message} ...${msg} />
    <${PolicyForm} policy=${shown.policy} services=${shown.services || d.services} disabled=${me.role !== 'admin'} onSave=${save} />
  </main>`;
}

function BlocklistPage({ me }) {
  const tick = useLive('');
  const [bl, error, reloadBl] = useData('/blocklist', tick);
  const [rep, , reloadRep] = useData('/reputation', tick);
  const [cons, , reloadCons] = useData('/consensus', tick);
  const [cidr, setCidr] = useState('');
  const [note, setNote] = useState('');
  const [n, setN] = useState('');
  const [days, setDays] = useState('');
  const [msg, run] = useAction();
  const admin = me.role === 'admin';
  useEffect(() => {
    if (rep) {
      setN(String(rep.min_agents));
      setDays(String(rep.days));
    }
  }, [rep && rep.min_agents, rep && rep.days]);
  const add = async (e) => {
    e.preventDefault();
    if (await run(() => api('POST', '/blocklist', { cidr, note }), t('saved'))) {
      setCidr('');
      setNote('');
      reloadBl();
    }
  };
  const remove = async (c) => {
    if (await run(() => api('DELETE', '/blocklist', { cidr: c }))) reloadBl();
  };
  const saveRep = async (e) => {
    e.preventDefault();
    if (await run(() => api('PUT', '/reputation', { min_agents: Number(n), days: Number(days) }), t('saved'))) {
      reloadRep();
      reloadCons();
    }
  };
  // The feed's ranges: dropped (until agents report them again), blocked
  // for good, or unblocked.
  const consensus = async (method, where, c, done) => {
    if (await run(() => api(method, where, { cidr: c }), done)) reloadCons();
  };
  return html`<main id="main">
    <h1>${t('blocklistTitle')}</h1>
    <${Message} text=${error} />
    <${Message} ...${msg} />
    ${admin ? html`<form class="row" onSubmit=${add}>
      <label>${t('rangeLabel')}<input name="cidr" value=${cidr} onInput=${(e) => setCidr(e.target.value)} placeholder="203.0.113.0/24" required /></label>
      <label>${t('note')}<input name="note" maxlength="200" value=${note} onInput=${(e) => setNote(e.target.value)} /></label>
      <button type="submit">${t('add')}</button></form>` : null}
    ${bl && bl.ranges.length === 0 ? html`<p>${t('noBlocks')}</p>` : html`<div class="tablewrap"><table class="blocklist">
      <thead><tr><th scope="col">${t('colRange')}</th><th scope="col">${t('colNote')}</th><th scope="col">${t('colAdded')}</th><th></th></tr></thead>
      <tbody>${(bl ? bl.ranges : []).map((r) => html`<tr><td><code>${r.cidr}</code></td><td>${r.note}</td><td>${fmtTime(r.added_at)}</td>
        <td>${admin ? html`<button type="button" onClick=${() => remove(r.cidr)} aria-label=${t('remove') + ' ' + r.cidr}>${t('remove')}</button>` : null}</td></tr>`)}</tbody>
    </table></div>`}
    <section><h2>${t('reputationTitle')}</h2>
      <p>${t('reputationRule')}</p>
      <form class="row" onSubmit=${saveRep}><fieldset disabled=${!admin} class="row">
        <label>${t('minAgents')}<input name="min_agents" type="number" min="1" max="10000" value=${n} onInput=${(e) => setN(e.target.value)} /></label>
        <label>${t('days')}<input name="days" type="number" min="1" max="365" value=${days} onInput=${(e) => setDays(e.target.value)} /></label>
        <button type="submit">${t('save')}</button></fieldset></form>
      ${cons && cons.ranges.length === 0 ? html`<p>${t('noReputation')}</p>` : html`<div class="tablewrap"><table class="consensus">
        <thead><tr><th scope="col">${t('colRange')}</th><th scope="col">${t('colAgents')}</th><th></th></tr></thead>
        <tbody>${(cons ? cons.ranges : []).map((r) => html`<tr><td><code>${r.cidr}</code></td><td class="num">${r.agents}</td>
          <td>${admin ? html`<button type="button" onClick=${() => consensus('DELETE', '/consensus', r.cidr, t('dropped'))} aria-label=${t('drop') + ' ' + r.cidr}>${t('drop')}</button>
            <button type="button" onClick=${() => consensus('POST', '/consensus/blocks', r.cidr, t('blocked'))} aria-label=${t('block') + ' ' + r.cidr}>${t('block')}</button>` : null}</td></tr>`)}</tbody>
      </table></div>`}
      ${cons && cons.blocked.length > 0 ? html`<h3>${t('consensusBlocksTitle')}</h3><div class="tablewrap"><table class="consensus-blocks">
        <thead><tr><th scope="col">${t('colRange')}</th><th scope="col">${t('colAdded')}</th><th></th></tr></thead>
        <tbody>${cons.blocked.map((b) => html`<tr><td><code>${b.cidr}</code></td><td>${fmtTime(b.added_at)}</td>
          <td>${admin ? html`<button type="button" onClick=${() => consensus('DELETE', '/consensus/blocks', b.cidr, t('saved'))} aria-label=${t('unblock') + ' ' + b.cidr}>${t('unblock')}</button>` : null}</td></tr>`)}</tbody>
      </table></div>` : null}
    </section>
  </main>`;
}

function EnrollmentPage({ me }) {
  const [info] = useData('/enrollment', 0);
  const [tokens, , reloadTokens] = useData('/enrollment/tokens', 0);
  const [kind, setKind] = useState('token');
  const [uses, setUses] = useState('1');
  const [hours, setHours] = useState('168');
  const [label, setLabel] = useState('');
  const [made, setMade] = useState(null);
  const [msg, run] = useAction();
  const create = async (e) => {
    e.preventDefault();
    const r = await run(() => api('POST', '/enrollment', { kind, uses: Number(uses), expires_hours: Number(hours), label }));
    if (r) {
      setMade(r);
      reloadTokens();
    }
  };
  const revoke = async (id) => {
    if (await run(() => api('DELETE', '/enrollment/tokens/' + encodeURIComponent(id)), t('done'))) reloadTokens();
  };
  const list = tokens ? tokens.tokens : [];
  return html`<main id="main">
    <h1>${t('enrollTitle')}</h1>
    ${info ? html`<p>${t('serverAddress', info.server)}</p>` : null}
    <form class="stack" onSubmit=${create}><fieldset disabled=${me.role !== 'admin'}>
      <label>${t('enrollKind')}<select name="kind" value=${kind} onChange=${(e) => setKind(e.target.value)}>
        <option value="token">${t('kindToken')}</option><option value="claim">${t('kindClaim')}</option></select></label>
      <div class="row">
        <label>${t('uses')}<input name="uses" type="number" min="0" max="100000" value=${uses} onInput=${(e) => setUses(e.target.value)} /></label>
        <label>${t('expiresHours')}<input name="hours" type="number" min="0" max="8784" value=${hours} onInput=${(e) => setHours(e.target.value)} /></label>
      </div>
      <label>${t('label')}<input name="label" maxlength="100" value=${label} onInput=${(e) => setLabel(e.target.value)} /></label>
      <button type="submit" class="primary">${t('create')}</button>
    </fieldset></form>
    <${Message} ...${msg} />
    ${made ? html`<section class="made" aria-live="polite">
      <p><strong>${t('secretOnce')}</strong></p>
      <${CopyLine} text=${made.secret} id="secret" />
      <h3>${t('installLine')}</h3><${CopyLine} text=${made.commands.install} id="install-line" />
      ${made.commands.msi ? html`<h3>${t('msiLine')}</h3><${CopyLine} text=${made.commands.msi} id="msi-line" />` : null}
    </section>` : null}
    <section><h2>${t('enrollTokens')}</h2>
      <div class="tablewrap"><table class="enroll-tokens">
        <thead><tr><th scope="col">ID</th><th scope="col">${t('colKind')}</th><th scope="col">${t('label')}</th><th scope="col">${t('colUsesLeft')}</th>
          <th scope="col">${t('colExpires')}</th><th scope="col">${t('colState')}</th><th scope="col">${t('colActions')}</th></tr></thead>
        <tbody>${list.map((k) => html`<tr data-token=${k.id}><td><code>${k.id}</code></td><td>${k.kind === 'claim' ? t('kindClaim') : t('kindToken')}</td>
          <td>${k.label}</td><td class="num">${k.uses_left < 0 ? t('unlimited') : k.uses_left}</td><td>${fmtTime(k.expires_at)}</td>
          <td>${k.usable ? t('usable') : t('notUsable')}</td>
          <td>${me.role === 'admin' ? html`<button type="button" onClick=${() => revoke(k.id)}>${t('revoke')}</button>` : null}</td></tr>`)}</tbody>
      </table></div>
    </section>
  </main>`;
}

function ReleasesPage({ me }) {
  const tick = useLive('');
  const [d, error, reload] = useData('/releases', tick);
  const [fleet] = useData('/fleet', tick);
  const [version, setVersion] = useState('');
  const [file, setFile] = useState(null);
  const [chosen, setChosen] = useState({});
  const [target, setTarget] = useState('');
  const [msg, run] = useAction();
  const admin = me.role === 'admin';
  const publish = async (e) => {
    e.preventDefault();
    if (!file) return;
    const bytes = await file.arrayBuffer();
    if (await run(() => api('POST', '/releases?version=' + encodeURIComponent(version), undefined, bytes), t('saved'))) {
      setVersion('');
      reload();
    }
  };
  const rollout = async (all) => {
    const agents = Object.keys(chosen).filter((k) => chosen[k]);
    const r = await run(() => api('POST', '/releases/rollout', all ? { version: target, all: true } : { version: target, agents }));
    if (r) await run(async () => r, t('rolloutDone', r.agents));
  };
  const withdraw = async (v) => {
    if (await run(() => api('DELETE', '/releases/' + encodeURIComponent(v)), t('done'))) reload();
  };
  const releases = d ? d.releases : [];
  return html`<main id="main">
    <h1>${t('releasesTitle')}</h1>
    <${Message} text=${error} />
    <${Message} ...${msg} />
    ${admin ? html`<form class="row" onSubmit=${publish}><h2 class="inline">${t('publish')}</h2>
      <label>${t('version')}<input name="version" value=${version} onInput=${(e) => setVersion(e.target.value)} placeholder="1.2.4" required /></label>
      <label>${t('file')}<input name="file" type="file" onChange=${(e) => setFile(e.target.files[0] || null)} required /></label>
      <button type="submit">${t('publish')}</button></form>` : null}
    ${releases.length === 0 ? html`<p>${t('noReleases')}</p>` : html`<div class="tablewrap"><table class="releases">
      <thead><tr><th scope="col">${t('version')}</th><th scope="col">${t('colDigest')}</th><th scope="col">${t('colSize')}</th><th scope="col">${t('colPublished')}</th>${admin ? html`<th scope="col">${t('colActions')}</th>` : null}</tr></thead>
      <tbody>${releases.map((r) => html`<tr><td>${r.version}</td><td><code class="hash">${r.sha256}</code></td><td class="num">${r.size}</td><td>${fmtTime(r.created_at)}</td>
        ${admin ? html`<td><button type="button" onClick=${() => withdraw(r.version)}>${t('withdraw')}</button></td>` : null}</tr>`)}</tbody>
    </table></div>`}
    <section><h2>${t('running')}</h2>
      <ul>${Object.entries(d ? d.running : {}).map(([v, n]) => html`<li>${v}: ${n}</li>`)}</ul>
    </section>
    ${admin && releases.length > 0 ? html`<section><h2>${t('rollout')}</h2>
      <label>${t('version')}<select name="target" value=${target} onChange=${(e) => setTarget(e.target.value)}>
        <option value="">—</option>${releases.map((r) => html`<option value=${r.version}>${r.version}</option>`)}</select></label>
      <fieldset><legend>${t('rolloutPick')}</legend>
        ${(fleet ? fleet.agents : []).filter((a) => a.state !== 'revoked').map((a) => html`<label class="check"><input type="checkbox" checked=${!!chosen[a.id]}
          onChange=${(e) => setChosen({ ...chosen, [a.id]: e.target.checked })} /> ${a.hostname || a.id} (${a.version || '?'})</label>`)}
      </fieldset>
      <div class="row"><button type="button" disabled=${!target} onClick=${() => rollout(false)}>${t('rolloutSome')}</button>
        <button type="button" disabled=${!target} onClick=${() => rollout(true)}>${t('rolloutAll')}</button></div>
    </section>` : null}
  </main>`;
}

function AuditPage() {
  const tick = useLive('');
  const [d, error] = useData('/audit?limit=500', tick);
  return html`<main id="main">
    <h1>${t('auditTitle')}</h1>
    <${Message} text=${error} />
    <div class="tablewrap"><table class="audit">
      <thead><tr><th scope="col">${t('colTime')}</th><th scope="col">${t('colWho')}</th><th scope="col">${t('colWhat')}</th><th scope="col">${t('colDetail')}</th></tr></thead>
      <tbody>${(d ? d.entries : []).map((e) => html`<tr><td>${fmtTime(e.at)}</td><td>${e.operator}</td><td>${e.action}</td><td>${e.detail}</td></tr>`)}</tbody>
    </table></div>
  </main>`;
}

function AccountPage({ me, onLogout }) {
  const [tokens, , reloadTokens] = useData('/tokens', 0);
  const admin = me.role === 'admin';
  const [everyToken, , reloadEvery] = useData(admin ? '/tokens?all=1' : '/me', 0);
  const [ops, , reloadOps] = useData('/operators', 0);
  const [label, setLabel] = useState('');
  const [days, setDays] = useState('0');
  const [made, setMade] = useState(null);
  const [op, setOp] = useState({ name: '', role: 'viewer', password: '' });
  const [pw, setPw] = useState({ current: '', password: '' });
  const [reset, setReset] = useState({ name: '', password: '' });
  const [msg, run] = useAction();
  const reloadAll = () => { reloadTokens(); reloadOps(); if (admin) reloadEvery(); };
  const newToken = async (e) => {
    e.preventDefault();
    const r = await run(() => api('POST', '/tokens', { label, expires_days: Number(days) }));
    if (r) {
      setMade(r);
      reloadAll();
    }
  };
  const addOp = async (e) => {
    e.preventDefault();
    if (await run(() => api('POST', '/operators', op), t('saved'))) {
      setOp({ name: '', role: 'viewer', password: '' });
      reloadOps();
    }
  };
  const changePw = async (e) => {
    e.preventDefault();
    if (await run(() => api('POST', '/password', pw), t('passwordChanged'))) setPw({ current: '', password: '' });
  };
  const opAction = async (name, body) => {
    if (await run(() => api('POST', '/operators/' + encodeURIComponent(name), body), t('done'))) reloadAll();
  };
  const resetPw = async (e) => {
    e.preventDefault();
    await opAction(reset.name, { action: 'password', password: reset.password });
    setReset({ name: '', password: '' });
  };
  const remove = async (name) => {
    if (!window.confirm(t('confirmDelete', name))) return;
    if (await run(() => api('DELETE', '/operators/' + encodeURIComponent(name)), t('done'))) reloadAll();
  };
  const revokeToken = async (id) => {
    if (await run(() => api('DELETE', '/tokens/' + encodeURIComponent(id)), t('done'))) reloadAll();
  };
  const everywhere = async () => {
    if (await run(() => api('POST', '/logout-everywhere'))) onLogout();
  };
  const tokenRows = (list, withOperator) => html`<div class="tablewrap"><table class="tokens">
    <thead><tr><th scope="col">ID</th>${withOperator ? html`<th scope="col">${t('colOperator')}</th>` : null}<th scope="col">${t('label')}</th>
      <th scope="col">${t('colCreated')}</th><th scope="col">${t('colExpires')}</th><th scope="col">${t('colActions')}</th></tr></thead>
    <tbody>${list.map((k) => html`<tr><td><code>${k.id}</code></td>${withOperator ? html`<td>${k.operator}</td>` : null}<td>${k.label}</td>
      <td>${fmtTime(k.created_at)}</td><td>${k.expires_at ? fmtTime(k.expires_at) + (k.expired ? ' (' + t('expired') + ')' : '') : t('never')}</td>
      <td><button type="button" onClick=${() => revokeToken(k.id)}>${t('revoke')}</button></td></tr>`)}</tbody></table></div>`;
  return html`<main id="main">
    <h1>${t('accountTitle')}</h1>
    <p>${t('signedInAs', me.name, me.role === 'admin' ? t('roleAdmin') : t('roleViewer'))}</p>
    <${Message} ...${msg} />
    <button type="button" onClick=${everywhere}>${t('logoutEverywhere')}</button>
    <section><h2>${t('ownPassword')}</h2>
      <form class="row" onSubmit=${changePw}>
        <label>${t('currentPassword')}<input type="password" name="current" autocomplete="current-password" value=${pw.current} onInput=${(e) => setPw({ ...pw, current: e.target.value })} required /></label>
        <label>${t('newPassword')}<input type="password" name="new-password" autocomplete="new-password" minlength="10" value=${pw.password} onInput=${(e) => setPw({ ...pw, password: e.target.value })} required /></label>
        <button type="submit">${t('changePassword')}</button></form>
    </section>
    ${admin ? html`<section><h2>${t('apiTokens')}</h2>
      <form class="row" onSubmit=${newToken}><label>${t('label')}<input name="token-label" value=${label} maxlength="100" onInput=${(e) => setLabel(e.target.value)} /></label>
        <label>${t('expiresDays')}<input name="token-days" type="number" min="0" max="3660" value=${days} onInput=${(e) => setDays(e.target.value)} /></label>
        <button type="submit">${t('newToken')}</button></form>
      ${made ? html`<p>${t('tokenOnce')}</p><${CopyLine} text=${made.token} id="api-token" />` : null}
      ${tokenRows(tokens ? tokens.tokens : [], false)}
      <h3>${t('allTokens')}</h3>
      ${tokenRows(everyToken && everyToken.tokens ? everyToken.tokens : [], true)}
    </section>
    <section><h2>${t('operators')}</h2>
      <div class="tablewrap"><table class="operators">
        <thead><tr><th scope="col">${t('name')}</th><th scope="col">${t('role')}</th><th scope="col">${t('colState')}</th><th scope="col">${t('colActions')}</th></tr></thead>
        <tbody>${(ops ? ops.operators : []).map((o) => html`<tr data-operator=${o.name}><td>${o.name} ${o.name === me.name ? t('you') : ''}</td>
          <td>${o.role === 'admin' ? t('roleAdmin') : t('roleViewer')}</td><td>${o.disabled ? t('stateDisabled') : t('stateEnabled')}</td>
          <td class="actions">
            <button type="button" onClick=${() => opAction(o.name, { action: 'role', role: o.role === 'admin' ? 'viewer' : 'admin' })}>${o.role === 'admin' ? t('makeViewer') : t('makeAdmin')}</button>
            <button type="button" onClick=${() => opAction(o.name, { action: o.disabled ? 'enable' : 'disable' })}>${o.disabled ? t('enable') : t('disable')}</button>
            <button type="button" onClick=${() => opAction(o.name, { action: 'end-sessions', tokens: false })}>${t('endSessions')}</button>
            <button type="button" onClick=${() => setReset({ name: o.name, password: '' })}>${t('resetPassword')}</button>
            <button type="button" class="danger" onClick=${() => remove(o.name)}>${t('deleteOperator')}</button>
          </td></tr>`)}</tbody></table></div>
      ${reset.name ? html`<form class="row" onSubmit=${resetPw}>
        <label>${t('resetFor', reset.name)}<input type="password" name="reset-password" autocomplete="new-password" minlength="10" value=${reset.password} onInput=${(e) => setReset({ ...reset, password: e.target.value })} required /></label>
        <button type="submit">${t('resetPassword')}</button></form>` : null}
      <form class="row" onSubmit=${addOp}>
        <label>${t('name')}<input value=${op.name} onInput=${(e) => setOp({ ...op, name: e.target.value })} required /></label>
        <label>${t('role')}<select value=${op.role} onChange=${(e) => setOp({ ...op, role: e.target.value })}>
          <option value="viewer">${t('roleViewer')}</option><option value="admin">${t('roleAdmin')}</option></select></label>
        <label>${t('password')}<input type="password" autocomplete="new-password" minlength="10" value=${op.password} onInput=${(e) => setOp({ ...op, password: e.target.value })} required /></label>
        <button type="submit">${t('addOperator')}</button></form>
    </section>` : null}
  </main>`;
}

// The cabinet's root (and "/upgrade"), as the agent's app window opens
// them on a protected server: the page of the agent heard from this very
// address when there is exactly one, else the fleet (or the releases).
function Landing({ upgrade }) {
  useEffect(() => {
    api('GET', '/here').then(
      (h) => {
        if (h.agents.length === 1) navigate('/agents/' + encodeURIComponent(h.agents[0]), true);
        else navigate(upgrade ? '/releases' : '/fleet', true);
      },
      () => navigate('/fleet', true),
    );
  }, []);
  return html`<p class="loading">${t('loading')}</p>`;
}

// ---- the frame ----

function Nav({ me, path, onLogout }) {
  const items = [
    ['/fleet', 'navFleet'], ['/policy', 'navPolicy'], ['/blocklist', 'navBlocklist'],
    ['/enrollment', 'navEnrollment'], ['/releases', 'navReleases'], ['/audit', 'navAudit'], ['/account', 'navAccount'],
  ];
  const current = (href) => path === href || path.startsWith(href + '?') || (href === '/fleet' && path.startsWith('/agents/'));
  useLive('');
  return html`<header class="top">
    <a class="skip" href="#main">${t('skip')}</a>
    <span class="brand">${t('appName')}</span>
    <nav aria-label="main"><ul>${items.map(([href, key]) => html`<li><${Link} href=${href} aria-current=${current(href) ? 'page' : undefined}>${t(key)}<//></li>`)}</ul></nav>
    <span class=${'live ' + (live.connected ? 'on' : 'off')} title=${live.connected ? t('live') : t('offlineStream')}>${live.connected ? t('live') : t('offlineStream')}</span>
    <span class="who">${me.name}</span>
    <button type="button" onClick=${onLogout}>${t('logout')}</button>
  </header>`;
}

function App() {
  const path = usePath();
  const [me, setMe] = useState(undefined);
  const [setupNeeded, setSetupNeeded] = useState(false);
  useEffect(() => {
    onUnauthorized = () => {
      csrf = '';
      setMe(null);
    };
    api('GET', '/me').then(
      (m) => {
        csrf = m.csrf;
        setMe(m);
      },
      // Only a refused session means logging in again; a store outage
      // leaves the operator where they are, told what is wrong.
      (e) => setMe(e && e.status >= 500 ? 'unavailable' : null),
    );
    api('GET', '/state').then((s) => setSetupNeeded(s.setup_needed), () => {});
  }, []);
  useEffect(() => {
    if (!me || me === 'unavailable') return undefined;
    const es = startStream();
    return () => es.close();
  }, [me && me.name]);
  const login = (m) => {
    csrf = m.csrf;
    setMe(m);
    if (location.pathname === '/login' || location.pathname === '/setup') navigate('/fleet');
  };
  const logout = async () => {
    try {
      await api('POST', '/logout');
    } catch {
      // Gone already.
    }
    csrf = '';
    setMe(null);
    navigate('/login');
  };
  if (me === undefined) return html`<p class="loading">${t('loading')}</p>`;
  if (me === 'unavailable') return html`<p class="error" role="alert">${t('storeUnavailable')}</p>`;
  if (!me) {
    if (location.pathname === '/setup' || (setupNeeded && location.hash.length > 1)) return html`<${Setup} onLogin=${login} />`;
    return html`<${Login} onLogin=${login} />`;
  }
  const pathname = path.split('?')[0];
  if (pathname === '/' || pathname === '/upgrade') return html`<${Landing} upgrade=${pathname === '/upgrade'} />`;
  let page;
  if (pathname.startsWith('/agents/')) page = html`<${AgentPage} id=${decodeURIComponent(pathname.slice(8))} me=${me} key=${pathname} />`;
  else if (pathname === '/policy') page = html`<${PolicyPage} me=${me} key=${path} />`;
  else if (pathname === '/blocklist') page = html`<${BlocklistPage} me=${me} />`;
  else if (pathname === '/enrollment') page = html`<${EnrollmentPage} me=${me} />`;
  else if (pathname === '/releases') page = html`<${ReleasesPage} me=${me} />`;
  else if (pathname === '/audit') page = html`<${AuditPage} />`;
  else if (pathname === '/account') page = html`<${AccountPage} me=${me} onLogout=${() => { csrf = ''; setMe(null); navigate('/login'); }} />`;
  else page = html`<${Fleet} />`;
  return html`<${Nav} me=${me} path=${path} onLogout=${logout} />${page}`;
}

render(html`<${App} />`, document.getElementById('app'));
