// The app window page in headless Chromium against the scripted fake host.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { RGB, T0s, buildPage, openPage, policy, startBrowser, status, stopBrowser } from './harness.mjs';

let html = '';
before(async () => {
  html = buildPage();
  await startBrowser();
});
after(stopBrowser);

async function withPage(options, fn) {
  const p = await openPage(options);
  try {
    await fn(p);
    assert.deepEqual(p.errors, [], 'uncaught errors in the page');
  } finally {
    await p.close();
  }
}

describe('document', () => {
  test('is one self-contained text with a policy that allows no remote origin', () => {
    const csp = html.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1];
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/=]+';/);
    assert.doesNotMatch(csp, /unsafe|https?:|\*/);
    assert.doesNotMatch(html, /<script[^>]+src=|<link|src="https?:|url\(https?:/);
    // The four font subsets travel as data URLs.
    assert.equal((html.match(/src:url\(data:font\/woff2;base64,/g) || []).length, 4);
    assert.match(html, /SIL Open Font License/);
  });

  test('the inlined script runs under its own policy and reaches the host', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.text('#pill-text'), 'Protected');
      assert.equal(await p.page.title(), 'Brakmor');
      assert.equal(await p.page.getAttribute('#tb-logo', 'alt'), 'Brakmor');
    });
  });

  test('the policy is in force: injected inline script and handlers do not run', async () => {
    await withPage({}, async (p) => {
      await p.page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__ran = "script"';
        document.body.appendChild(s);
        const img = document.createElement('img');
        img.setAttribute('onerror', 'window.__ran = "handler"');
        img.addEventListener('error', () => { window.__errorSeen = true; });
        img.src = 'data:image/png;base64,AAAA';
        document.body.appendChild(img);
      });
      await p.until(() => window.__errorSeen === true);
      assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    });
  });

  test('the binding script ignores stray and repeated answers', async () => {
    await withPage({}, async (p) => {
      await p.set('goStatus', { hold: true });
      await p.advance(4000);
      const [id] = await p.page.evaluate(() => window.__host.heldIds('goStatus'));
      for (const stray of [null, 'garbage', 42, [], { id }, { kestrom: 2, id, result: { reachable: false } },
        { kestrom: 1, id: id + 1000, result: { reachable: false } }, { kestrom: 1, id: String(id), error: 'x' }]) {
        await p.page.evaluate((m) => window.__host.emit(m), stray);
      }
      await p.advance(1000);
      assert.equal(await p.text('#pill-text'), 'Protected', 'no stray message settled the call');
      await p.release('goStatus', { result: status({ state: 'paused', paused: true }) });
      await p.until(() => document.getElementById('pill-text').textContent === 'Paused');
      // A second answer to the same call changes nothing.
      await p.page.evaluate((i) => window.__host.emit({ kestrom: 1, id: i, result: { reachable: false } }), id);
      await p.advance(1000);
      assert.equal(await p.text('#pill-text'), 'Paused');
    });
  });

  test('the context menu opens only in the text fields (paste a token with the mouse)', async () => {
    await withPage({}, async (p) => {
      const prevented = (selector) => p.page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        return !el.dispatchEvent(ev);
      }, selector);
      assert.equal(await prevented('#token'), false, 'the token field keeps its edit menu');
      assert.equal(await prevented('#f-attempts'), false, 'a number field keeps its edit menu');
      assert.equal(await prevented('#sw-protect'), true, 'a switch has none');
      assert.equal(await prevented('#titlebar'), true, 'the title bar has none');
      assert.equal(await prevented('body'), true, 'the page has none');
    });
  });

  test('the maximise button shows the restore glyph and tooltip while maximised', async () => {
    await withPage({}, async (p) => {
      const button = () => p.page.evaluate(() => {
        const b = document.getElementById('tb-max');
        return { title: b.title, label: b.getAttribute('aria-label'), shapes: b.querySelectorAll('svg > *').length };
      });
      assert.deepEqual(await button(), { title: 'Maximize', label: 'Maximize', shapes: 1 });
      await p.page.evaluate(() => window.__host.emit({ kestrom: 1, event: 'window', maximized: true }));
      assert.deepEqual(await button(), { title: 'Restore', label: 'Restore', shapes: 2 });
      // Malformed events change nothing.
      await p.page.evaluate(() => window.__host.emit({ kestrom: 1, event: 'window', maximized: 'yes' }));
      await p.page.evaluate(() => window.__host.emit({ kestrom: 2, event: 'window', maximized: false }));
      assert.deepEqual(await button(), { title: 'Restore', label: 'Restore', shapes: 2 });
      await p.page.evaluate(() => window.__host.emit({ kestrom: 1, event: 'window', maximized: false }));
      assert.deepEqual(await button(), { title: 'Maximize', label: 'Maximize', shapes: 1 });
    });
  });

  test('the title bar font is the embedded Onest', async () => {
    await withPage({}, async (p) => {
      const loaded = await p.page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check('600 12.5px "Onest Variable"', 'Brakmor') &&
          [...document.fonts].some((f) => f.family.includes('Onest') && f.status === 'loaded');
      });
      assert.equal(loaded, true);
    });
  });
});

describe('status', () => {
  test('service stopped while the dashboard is open: red pill, dimmed dashboard, back-off 8, 16, 30, 30 s', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.visible('#dash'), true);
      await p.advance(4000); // a regular poll, still reachable
      assert.equal(await p.count('goStatus'), 2);

      await p.set('goStatus', { error: 'pipe: connect: The system cannot find the file specified.' });
      await p.advance(4000);
      assert.equal(await p.count('goStatus'), 3);
      assert.equal(await p.text('#pill-text'), 'Service unreachable');
      assert.equal(await p.color('#pill'), RGB.danger);
      assert.equal(await p.text('#fresh'), 'service unreachable');
      assert.equal(await p.color('#fresh'), RGB.warn);
      const look = await p.page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('dash'));
        return { opacity: cs.opacity, filter: cs.filter };
      });
      assert.deepEqual(look, { opacity: '0.55', filter: 'grayscale(1)' });
      assert.equal(await p.visible('#dash'), true);
      assert.equal(await p.visible('#enroll'), false);

      // Each wait is exactly the next step of the back-off.
      let calls = 3;
      for (const gap of [8000, 16000, 30000, 30000]) {
        await p.advance(gap - 1);
        assert.equal(await p.count('goStatus'), calls, 'no poll before ' + gap + ' ms');
        await p.advance(1);
        assert.equal(await p.count('goStatus'), ++calls, 'a poll after ' + gap + ' ms');
      }

      // The service answers again: undimmed, and polls return to 4 s.
      await p.set('goStatus', { result: status() });
      await p.advance(30000);
      assert.equal(await p.text('#pill-text'), 'Protected');
      assert.equal(await p.page.evaluate(() => document.getElementById('dash').classList.contains('dim')), false);
      const before = await p.count('goStatus');
      await p.advance(4000);
      assert.equal(await p.count('goStatus'), before + 1);
    });
  });

  test('a status that never answers counts as unreachable and polling goes on', async () => {
    await withPage({}, async (p) => {
      await p.set('goStatus', { hang: true });
      await p.advance(4000);
      assert.equal(await p.text('#pill-text'), 'Protected', 'still waiting for the answer');
      await p.advance(15000);
      assert.equal(await p.text('#pill-text'), 'Service unreachable');
      const n = await p.count('goStatus');
      await p.advance(8000);
      assert.equal(await p.count('goStatus'), n + 1);
    });
  });

  test('the first status failing shows the unreachable state, never the enrollment screen', async () => {
    await withPage({ answers: { goStatus: { error: 'access denied' } } }, async (p) => {
      assert.equal(await p.text('#pill-text'), 'Service unreachable');
      assert.equal(await p.visible('#enroll'), false);
      assert.equal(await p.visible('#dash'), false);
    });
  });

  test('enrollment not known keeps the dashboard up', async () => {
    await withPage({}, async (p) => {
      await p.set('goStatus', { result: status({ enrolled: false, enrollment_known: false }) });
      await p.advance(4000);
      assert.equal(await p.visible('#dash'), true);
      assert.equal(await p.visible('#enroll'), false);
    });
  });

  for (const c of [
    { name: 'never enrolled', ever: false, help: true },
    { name: 'enrolled before (after Change token)', ever: true, help: false },
  ]) {
    test('enrollment screen, ' + c.name + ': first-run help ' + (c.help ? 'shown' : 'hidden'), async () => {
      await withPage({ answers: { goStatus: { result: status({ enrolled: false, ever_enrolled: c.ever }) } } }, async (p) => {
        assert.equal(await p.visible('#enroll'), true);
        assert.equal(await p.visible('#dash'), false);
        assert.equal(await p.visible('#firstrun'), c.help);
        assert.equal(await p.text('#pill-text'), 'Not connected');
        assert.equal(await p.color('#pill'), RGB.muted);
        if (c.help) {
          assert.equal(await p.text('#btn-site'), 'Open brakmor.com');
          await p.page.click('#btn-site');
          assert.equal(await p.count('goOpenSite'), 1);
        }
      });
    });
  }

  for (const c of [
    { state: 'protected', word: 'Protected', color: RGB.ok },
    { state: 'paused', word: 'Paused', color: RGB.warn, paused: true },
    { state: 'offline', word: 'Offline', color: RGB.danger },
    { state: 'drift', word: 'Drift', color: RGB.danger },
    { state: 'not_enforced', word: 'Not enforced', color: RGB.danger },
    { state: 'not_detecting', word: 'Not detecting', color: RGB.danger },
    { state: 'starting', word: 'Protected', color: RGB.danger },
  ]) {
    test('state ' + c.state + ' reads ' + c.word, async () => {
      await withPage({ answers: { goStatus: { result: status({ state: c.state, paused: !!c.paused }) } } }, async (p) => {
        assert.equal(await p.text('#pill-text'), c.word);
        assert.equal(await p.color('#pill'), c.color);
        assert.equal(await p.text('#state-word'), c.word);
        assert.equal(await p.page.isChecked('#sw-protect'), !c.paused);
      });
    });
  }

  test('the protection health: each warning on a line of its own under the state word, gone when healthy', async () => {
    const sick = status({
      state: 'not_enforced',
      protection: {
        protected: false,
        state: 'not_enforced',
        warnings: ["not enforced: the Public profile's firewall is off", 'detection stopped: Security log'],
      },
    });
    const healthy = status({ protection: { protected: true, state: 'protected', warnings: [] } });
    await withPage({ answers: { goStatus: { result: sick } } }, async (p) => {
      assert.equal(await p.text('#pill-text'), 'Not enforced');
      assert.equal(await p.visible('#health'), true);
      const lines = await p.page.$$eval('#health .health-line', (els) => els.map((e) => e.textContent));
      assert.deepEqual(lines, ["not enforced: the Public profile's firewall is off", 'detection stopped: Security log']);
      assert.equal(await p.color('#health .health-line'), RGB.danger);
      await p.screenshot('health-not-enforced');
      await p.set('goStatus', { result: healthy });
      await p.advance(4000);
      await p.until(() => document.getElementById('health').hidden === true);
      assert.equal(await p.text('#pill-text'), 'Protected');
      await p.screenshot('health-protected');
    });
  });

  test('hostile health answers: markup stays text, the lines are bounded, odd shapes show nothing', async () => {
    const many = Array.from({ length: 500 }, (_, i) => '<img src=x onerror="window.__pwned=1">' + i);
    for (const protection of [{ warnings: many }, { warnings: 'x' }, 'broken', [1, 2], { warnings: [null, 7, {}] }]) {
      await withPage({ answers: { goStatus: { result: status({ state: 'not_detecting', protection }) } } }, async (p) => {
        assert.equal(await p.text('#pill-text'), 'Not detecting');
        const n = await p.page.$$eval('#health .health-line', (els) => els.length);
        assert.ok(n <= 4, 'at most four lines, got ' + n);
        assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
        assert.equal(await p.page.$$eval('#health img', (els) => els.length), 0);
      });
    }
  });

  const planCases = [
    { plan: 'Free', shown: 'Free', color: RGB.muted, upgrade: true },
    { plan: 'free', shown: 'Free', color: RGB.muted, upgrade: true },
    { plan: 'pro', shown: 'Pro', color: RGB.ok, upgrade: false },
    { plan: 'enterprise', shown: 'Enterprise', color: RGB.ok, upgrade: false },
    { plan: 'solo', shown: 'Solo', color: RGB.accent, upgrade: false },
    { plan: 'freemium', shown: 'Freemium', color: RGB.ink, upgrade: false },
    { plan: '', shown: '—', color: RGB.ink, upgrade: false },
  ];
  test('plan tile: label, colour and the Upgrade button', async () => {
    await withPage({}, async (p) => {
      for (const c of planCases) {
        await p.set('goStatus', { result: status({ plan: c.plan }) });
        await p.advance(4000);
        assert.equal(await p.text('#v-plan'), c.shown, c.plan);
        assert.equal(await p.color('#v-plan'), c.color, c.plan);
        assert.equal(await p.visible('#btn-upgrade'), c.upgrade, c.plan);
      }
      await p.set('goStatus', { result: status({ plan: 'free' }) });
      await p.advance(4000);
      await p.page.click('#btn-upgrade');
      assert.equal(await p.count('goOpenUpgrade'), 1);
    });
  });

  test('tiles: ports, counters with their 24 h lines, panel state', async () => {
    await withPage({ answers: { goStatus: { result: status({ rdp_port: [3389, 50001], server_online: false, banned_last_24h: 0, attempts_last_24h: 0 }) } } }, async (p) => {
      assert.equal(await p.text('#v-rdp'), '3389, 50001');
      assert.equal(await p.text('#v-banned'), '12,345');
      assert.equal(await p.text('#v-banned-24'), '(Last 24h: 0)');
      assert.equal(await p.text('#v-attempts'), '987,654');
      assert.equal(await p.text('#v-attempts-24'), '(Last 24h: 0)');
      assert.equal(await p.text('#v-online'), 'Offline');
      assert.equal(await p.color('#v-online'), RGB.muted);
      assert.equal(await p.text('#version'), 'v1.2.3');
    });
  });

  test('recent blocks: chips, services, relative times 30 s, 59 s, 90 s and their ageing', async () => {
    const recent = [
      { cidr: '203.0.113.0/24', country: 'nl', service: 'rdp', banned_at: T0s - 30 },
      { cidr: '198.51.100.0/24', country: '', service: 'mssql', banned_at: T0s - 59 },
      { cidr: '192.0.2.0/24', country: 'us', service: '', banned_at: T0s - 90 },
      { cidr: '192.0.2.128/25', country: 'us', service: 'ftp', banned_at: T0s - 3 * 3600 - 1 },
      { cidr: '192.0.2.64/26', country: 'us', service: 'ftp', banned_at: T0s - 2 * 86400 },
      { cidr: '192.0.2.32/27', country: 'us', service: 'ftp', banned_at: T0s + 500 },
    ];
    await withPage({ answers: { goStatus: { result: status({ recent }) } } }, async (p) => {
      const rows = () => p.page.$$eval('#recent .recent-row', (els) => els.map((r) => [...r.children].map((c) => c.textContent)));
      assert.deepEqual(await rows(), [
        ['NL', '203.0.113.0/24', 'RDP', 'just now'],
        ['?', '198.51.100.0/24', 'MSSQL', '1m ago'],
        ['US', '192.0.2.0/24', 'RDP', '2m ago'],
        ['US', '192.0.2.128/25', 'FTP', '3h ago'],
        ['US', '192.0.2.64/26', 'FTP', '2d ago'],
        ['US', '192.0.2.32/27', 'FTP', 'just now'],
      ]);
      // The once-a-second timer ages the times without a new status.
      await p.set('goStatus', { hang: true });
      await p.advance(14000); // 44 s
      assert.equal((await rows())[0][3], 'just now');
      await p.advance(1000); // 45 s
      assert.equal((await rows())[0][3], '1m ago');
    });
  });

  test('recent blocks: none reads "No blocks yet."', async () => {
    await withPage({ answers: { goStatus: { result: status({ recent: [] }) } } }, async (p) => {
      assert.equal(await p.visible('#recent-empty'), true);
      assert.equal(await p.text('#recent-empty'), 'No blocks yet.');
    });
  });

  test('freshness line follows the last answer', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.text('#fresh'), 'updated just now');
      assert.equal(await p.color('#fresh'), RGB.muted);
      // A poll at 4 s that never answers is given up 15 s later.
      await p.set('goStatus', { hang: true });
      await p.advance(4000 + 15000 - 1);
      assert.equal(await p.text('#fresh'), 'updated just now');
      await p.advance(1);
      assert.equal(await p.text('#fresh'), 'service unreachable');
      assert.equal(await p.color('#fresh'), RGB.warn);
    });
  });
});

describe('chart', () => {
  const bars = (p) => p.page.$$eval('#chart-bars .chart-bar', (els) => {
    const strip = document.getElementById('chart-bars').getBoundingClientRect();
    return els.map((b) => {
      const r = b.getBoundingClientRect();
      return { h: Math.round((r.height / strip.height) * 100), now: b.classList.contains('now'), title: b.title, inside: r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5 };
    });
  });

  for (const hourly of [[], null, new Array(24).fill(0), 'many']) {
    test('hidden for hourly ' + JSON.stringify(hourly).slice(0, 20), async () => {
      await withPage({ answers: { goStatus: { result: status({ hourly }) } } }, async (p) => {
        assert.equal(await p.visible('#chart'), false);
      });
    });
  }

  test('one busy hour: its bar at 100 %, the others at the 6 % floor', async () => {
    const hourly = new Array(24).fill(0);
    hourly[10] = 7;
    await withPage({ answers: { goStatus: { result: status({ hourly }) } } }, async (p) => {
      const got = await bars(p);
      assert.equal(got.length, 24);
      assert.deepEqual(got.map((b) => b.h), hourly.map((c) => (c ? 100 : 6)));
      assert.deepEqual(got.map((b) => b.now), hourly.map((_, i) => i === 23));
      assert.equal(got[10].title, '7');
      assert.equal(await p.text('#chart-peak'), 'peak 7/h');
      assert.equal(await p.text('.chart-foot span:first-child'), '24h ago');
      assert.equal(await p.text('.chart-foot span:last-child'), 'now');
    });
  });

  test('proportional heights', async () => {
    await withPage({ answers: { goStatus: { result: status({ hourly: [1, 50, 100, 3, 200] }) } } }, async (p) => {
      assert.deepEqual((await bars(p)).map((b) => b.h), [6, 25, 50, 6, 100]);
    });
  });

  for (const n of [1, 500]) {
    test(n + ' hourly entries stay inside the strip', async () => {
      const hourly = Array.from({ length: n }, (_, i) => (i % 7) + 1);
      await withPage({ answers: { goStatus: { result: status({ hourly }) } } }, async (p) => {
        const got = await bars(p);
        assert.ok(got.length >= 1 && got.length <= n);
        assert.ok(got.every((b) => b.inside));
        assert.equal(got[got.length - 1].now, true);
        if (n === 1) assert.equal(got[0].h, 100);
      });
    });
  }
});

describe('actions', () => {
  test('protection switch pauses and resumes, then refreshes', async () => {
    await withPage({}, async (p) => {
      await p.set('goStatus', { result: status({ paused: true, state: 'paused' }) });
      await p.page.click('.prot-head .switch');
      await p.until(() => window.__host.count('goPause') === 1 && document.getElementById('pill-text').textContent === 'Paused');
      assert.equal(await p.page.isChecked('#sw-protect'), false);
      assert.equal(await p.count('goResume'), 0);
      await p.set('goStatus', { result: status() });
      await p.page.click('.prot-head .switch');
      await p.until(() => window.__host.count('goResume') === 1 && document.getElementById('pill-text').textContent === 'Protected');
      assert.equal(await p.page.isChecked('#sw-protect'), true);
      assert.deepEqual((await p.calls('goPause'))[0].params, []);
    });
  });

  test('policy fields are filled once; polls never overwrite typing', async () => {
    await withPage({ answers: { goGetPolicy: { result: policy({ mode: 'strict', attempts: 0, window_seconds: 900 }) } } }, async (p) => {
      assert.equal(await p.text('#mode-text'), 'Strict');
      assert.equal(await p.page.inputValue('#f-attempts'), '');
      assert.equal(await p.page.inputValue('#f-window'), '900');
      await p.page.fill('#f-window', '1234');
      await p.set('goGetPolicy', { result: policy({ window_seconds: 60 }) });
      await p.advance(4000);
      await p.page.click('#lang-de, .lang[data-lang="de"]');
      await p.until(() => window.__host.count('goGetPolicy') >= 2);
      assert.equal(await p.page.inputValue('#f-window'), '1234');
    });
  });

  test('policy load retried on each poll until it first succeeds', async () => {
    await withPage({ answers: { goGetPolicy: { error: 'pipe busy' } } }, async (p) => {
      assert.equal(await p.page.inputValue('#f-attempts'), '');
      await p.advance(4000);
      assert.equal(await p.count('goGetPolicy'), 2);
      await p.set('goGetPolicy', { result: policy({ attempts: 7 }) });
      await p.advance(4000);
      assert.equal(await p.page.inputValue('#f-attempts'), '7');
      await p.advance(4000);
      assert.equal(await p.count('goGetPolicy'), 3, 'no more loads once filled');
    });
  });

  test('Save sends the fields as whole numbers, an empty field as 0', async () => {
    await withPage({ answers: { goSetPolicy: { result: { ok: true } } } }, async (p) => {
      const cases = [
        { attempts: '', window: '600', want: ['soft', 0, 600] },
        { attempts: '12', window: '', want: ['soft', 12, 0] },
        { attempts: '7.9', window: '45', want: ['soft', 7, 45] },
        { attempts: '5000', window: '999999', want: ['soft', 5000, 999999] },
      ];
      for (const c of cases) {
        await p.page.fill('#f-attempts', c.attempts);
        await p.page.fill('#f-window', c.window);
        await p.page.click('#btn-save');
        await p.until((n) => window.__host.count('goSetPolicy') === n, cases.indexOf(c) + 1);
        assert.deepEqual((await p.calls('goSetPolicy')).at(-1).params, c.want);
      }
      await p.until(() => document.querySelector('.toast.is-ok')?.textContent === 'Saved.');
    });
  });

  test('Save refused shows the service\'s reason under the button', async () => {
    await withPage({ answers: { goSetPolicy: { result: { ok: false, error: 'attempts must be at most 1000' } } } }, async (p) => {
      await p.page.click('#btn-save');
      await p.until(() => document.getElementById('policy-msg').textContent !== '');
      assert.equal(await p.text('#policy-msg'), 'attempts must be at most 1000');
      assert.equal(await p.color('#policy-msg'), RGB.danger);
      await p.set('goSetPolicy', { result: { ok: false, error: '' } });
      await p.page.click('#btn-save');
      await p.until(() => window.__host.count('goSetPolicy') === 2);
      assert.equal(await p.text('#policy-msg'), 'error');
      await p.set('goSetPolicy', { error: 'pipe: broken' });
      await p.page.click('#btn-save');
      await p.until(() => document.getElementById('policy-msg').textContent === 'pipe: broken');
    });
  });

  test('step buttons: attempts by 1, window by 10, never below 1', async () => {
    await withPage({ answers: { goGetPolicy: { result: policy({ attempts: 0, window_seconds: 5 }) } } }, async (p) => {
      await p.page.click('.num-up[data-for="f-attempts"]');
      assert.equal(await p.page.inputValue('#f-attempts'), '1');
      await p.page.click('.num-down[data-for="f-attempts"]');
      assert.equal(await p.page.inputValue('#f-attempts'), '1');
      await p.page.click('.num-up[data-for="f-attempts"]');
      assert.equal(await p.page.inputValue('#f-attempts'), '2');
      await p.page.click('.num-down[data-for="f-window"]');
      assert.equal(await p.page.inputValue('#f-window'), '1');
      await p.page.click('.num-up[data-for="f-window"]');
      assert.equal(await p.page.inputValue('#f-window'), '11');
    });
  });

  test('mode drop-down by keyboard and mouse', async () => {
    await withPage({ answers: { goSetPolicy: { result: { ok: true } } } }, async (p) => {
      const mode = () => p.text('#mode-text');
      const open = () => p.visible('#mode-list');
      await p.page.focus('#mode-btn');
      for (const key of ['Enter', ' ', 'ArrowDown']) {
        await p.page.keyboard.press(key);
        assert.equal(await open(), true, key + ' opens');
        await p.page.keyboard.press('Escape');
        assert.equal(await open(), false, 'Escape closes');
      }
      assert.equal(await mode(), 'Soft');
      // Down moves and wraps; Enter chooses.
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Enter');
      assert.equal(await mode(), 'Strict');
      // Down wraps from the last option to the first; Space chooses.
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press(' ');
      assert.equal(await mode(), 'Soft');
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.press('ArrowUp');
      await p.page.keyboard.press('Enter');
      assert.equal(await mode(), 'Strict');
      // Escape leaves the choice as it was.
      await p.page.keyboard.press('Enter');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Escape');
      assert.equal(await mode(), 'Strict');
      // Mouse: click opens, a click elsewhere closes, a click on an option chooses.
      await p.page.click('#mode-btn');
      assert.equal(await open(), true);
      await p.page.mouse.click(700, 40);
      assert.equal(await open(), false);
      await p.page.click('#mode-btn');
      await p.page.click('#mode-opt-soft');
      assert.equal(await mode(), 'Soft');
      assert.equal(await open(), false);
      await p.page.click('#mode-btn');
      await p.page.click('#mode-opt-strict');
      await p.page.click('#btn-save');
      await p.until(() => window.__host.count('goSetPolicy') === 1);
      assert.equal((await p.calls('goSetPolicy'))[0].params[0], 'strict');
    });
  });

  for (const c of [
    { name: 'refused', answer: { result: { ok: false, error: 'access denied' } }, reason: 'access denied' },
    { name: 'failed call', answer: { error: 'pipe: connect: no such file' }, reason: 'pipe: connect: no such file' },
    { name: 'refused without reason', answer: { result: { ok: false } }, reason: 'error' },
  ]) {
    test('Always-On ' + c.name + ': red toast with the reason, switch flips back', async () => {
      await withPage({ answers: { goSetAlwaysOn: c.answer } }, async (p) => {
        assert.equal(await p.page.isChecked('#sw-always'), true);
        await p.page.click('.always .switch');
        await p.until(() => !!document.querySelector('.toast.is-err'));
        assert.equal(await p.text('.toast.is-err'), c.reason);
        assert.equal(await p.page.isChecked('#sw-always'), true);
        assert.deepEqual((await p.calls('goSetAlwaysOn'))[0].params, [false]);
        // The toast fades out after 2.6 s.
        await p.advance(2600);
        assert.equal(await p.page.evaluate(() => document.querySelector('.toast').classList.contains('out')), true);
        await p.advance(300);
        assert.equal(await p.page.evaluate(() => document.querySelectorAll('.toast').length), 0);
      });
    });
  }

  test('Always-On accepted: green toast, policy reloaded, detail line', async () => {
    await withPage({ answers: { goSetAlwaysOn: { result: { ok: true } } } }, async (p) => {
      assert.equal(await p.text('#always-detail'), 'Windows lockout threshold: 10 · Protected: Administrator, ops');
      await p.set('goGetPolicy', { result: policy({ always_on: false, always_on_lockout_threshold: 0, always_on_accounts: null }) });
      await p.page.click('.always .switch');
      await p.until(() => window.__host.count('goGetPolicy') === 2);
      assert.equal(await p.text('.toast.is-ok'), 'Saved.');
      assert.equal(await p.page.isChecked('#sw-always'), false);
      assert.equal(await p.text('#always-detail'), '');
    });
  });

  test('Connect: trims the token, ignores an empty one, reports progress and success', async () => {
    await withPage({ answers: { goStatus: { result: status({ enrolled: false, ever_enrolled: false }) }, goEnroll: { hold: true } } }, async (p) => {
      await p.page.fill('#token', '   \n ');
      await p.page.click('#btn-connect');
      assert.equal(await p.count('goEnroll'), 0);
      await p.page.fill('#token', '  tok-123\n');
      await p.page.click('#btn-connect');
      await p.until(() => window.__host.heldCount('goEnroll') === 1);
      assert.deepEqual((await p.calls('goEnroll'))[0].params, ['tok-123', '']);
      assert.equal(await p.text('#connect-msg'), 'Connecting…');
      assert.equal(await p.page.isDisabled('#btn-connect'), true);

      await p.set('goStatus', { result: status() });
      await p.set('goGetPolicy', { result: policy({ attempts: 9 }) });
      await p.release('goEnroll', { result: { ok: true, agent_id: 'a1', hostname: 'srv' } });
      await p.until(() => document.getElementById('connect-msg').textContent !== 'Connecting…');
      assert.equal(await p.text('#connect-msg'), 'Connected. This server now appears in your panel.');
      assert.equal(await p.color('#connect-msg'), RGB.ok);
      assert.equal(await p.page.inputValue('#token'), '');
      assert.equal(await p.page.isDisabled('#btn-connect'), false);
      const polls = await p.count('goStatus');
      await p.advance(599);
      assert.equal(await p.count('goStatus'), polls);
      await p.advance(1);
      await p.until(() => !document.getElementById('dash').hidden);
      assert.equal(await p.page.inputValue('#f-attempts'), '9', 'policy reloaded into the form');
    });
  });

  for (const c of [
    { name: 'refused', answer: { result: { ok: false, error: 'enroll: server status 401' } }, msg: 'enroll: server status 401' },
    { name: 'refused without text', answer: { result: { ok: false, error: '' } }, msg: 'error' },
    { name: 'failed call', answer: { error: 'pipe: write: broken pipe' }, msg: 'pipe: write: broken pipe' },
  ]) {
    test('Connect ' + c.name + ' shows the reason in red and re-enables the button', async () => {
      await withPage({ answers: { goStatus: { result: status({ enrolled: false }) }, goEnroll: c.answer } }, async (p) => {
        await p.page.fill('#token', 'tok');
        await p.page.click('#btn-connect');
        await p.until((m) => document.getElementById('connect-msg').textContent === m, c.msg);
        assert.equal(await p.color('#connect-msg'), RGB.danger);
        assert.equal(await p.page.isDisabled('#btn-connect'), false);
        assert.equal(await p.page.inputValue('#token'), 'tok');
      });
    });
  }

  test('Connect that never answers gives up and re-enables the button', async () => {
    await withPage({ answers: { goStatus: { result: status({ enrolled: false }) }, goEnroll: { hang: true } } }, async (p) => {
      await p.page.fill('#token', 'tok');
      await p.page.click('#btn-connect');
      await p.until(() => window.__host.count('goEnroll') === 1);
      await p.set('goStatus', { result: status({ enrolled: false }) });
      await p.advance(180000);
      assert.equal(await p.color('#connect-msg'), RGB.danger);
      assert.equal(await p.page.isDisabled('#btn-connect'), false);
    });
  });

  test('Change token: confirmation first; scrim and Cancel close without disconnecting', async () => {
    await withPage({ answers: { goDisconnect: { result: { ok: true } } } }, async (p) => {
      await p.page.click('#btn-change');
      assert.equal(await p.visible('#dialog'), true);
      assert.equal(await p.text('#dlg-title'), 'Change token');
      assert.equal(await p.text('#dlg-text'), 'Disconnect this server and connect a new token?');
      assert.equal(await p.text('#dlg-cancel'), 'Cancel');
      assert.equal(await p.text('#dlg-yes'), 'Disconnect');
      await p.page.mouse.click(20, 300); // the scrim
      assert.equal(await p.visible('#dialog'), false);
      await p.page.click('#btn-change');
      await p.page.click('#dlg-cancel');
      assert.equal(await p.visible('#dialog'), false);
      assert.equal(await p.count('goDisconnect'), 0);

      await p.set('goStatus', { result: status({ enrolled: false, ever_enrolled: true }) });
      await p.page.click('#btn-change');
      await p.page.click('#dlg-yes');
      await p.until(() => window.__host.count('goDisconnect') === 1);
      assert.equal(await p.visible('#dialog'), false);
      assert.equal(await p.text('#change-msg'), 'Disconnected. Paste a new token to reconnect.');
      await p.advance(500);
      await p.until(() => !document.getElementById('enroll').hidden);
      assert.equal(await p.visible('#firstrun'), false);
    });
  });

  test('Change token refused shows the reason', async () => {
    await withPage({ answers: { goDisconnect: { result: { ok: false, error: 'access denied' } } } }, async (p) => {
      await p.page.click('#btn-change');
      await p.page.click('#dlg-yes');
      await p.until(() => document.getElementById('change-msg').textContent === 'access denied');
      assert.equal(await p.color('#change-msg'), RGB.danger);
    });
  });

  test('rejection banner: text, and Reconnect opens the confirmation', async () => {
    await withPage({ answers: { goStatus: { result: status({ server_rejected: true }) } } }, async (p) => {
      assert.equal(await p.visible('#banner-rejected'), true);
      assert.match(await p.text('#banner-rejected .banner-text'), /^The panel no longer recognises this server/);
      await p.page.click('#btn-reconnect');
      assert.equal(await p.visible('#dialog'), true);
      await p.set('goStatus', { error: 'gone' });
      await p.page.click('#dlg-cancel');
      await p.advance(4000);
      assert.equal(await p.visible('#banner-rejected'), false, 'hidden while unreachable');
    });
  });

  test('update: banner, Update now, "Updating…" during the restart, 5 s polls until the service is back', async () => {
    await withPage({ answers: { goStatus: { result: status({ update_available: '1.3.0' }) }, goApplyUpdate: { result: { ok: true } } } }, async (p) => {
      assert.equal(await p.text('#banner-update-text'), 'New version v1.3.0 is available.');
      assert.equal(await p.text('#btn-update'), 'Update now');
      await p.set('goStatus', { error: 'pipe: connect: file not found' });
      await p.page.click('#btn-update');
      await p.until(() => window.__host.count('goApplyUpdate') === 1);
      assert.equal(await p.page.isDisabled('#btn-update'), true);
      assert.equal(await p.text('#btn-update'), 'Updating…');

      const polls = await p.count('goStatus');
      await p.advance(4000); // the regular poll at 4 s
      assert.equal(await p.count('goStatus'), polls + 1);
      assert.equal(await p.text('#pill-text'), 'Updating…');
      assert.equal(await p.color('#pill'), RGB.danger);
      assert.equal(await p.text('#banner-update-text'), 'Installing the update — the service restarts, this window reconnects on its own.');
      await p.advance(1000); // the first update poll, 5 s after the click
      assert.equal(await p.count('goStatus'), polls + 2);
      await p.advance(5000); // 10 s: update poll (the back-off poll is due at 12 s)
      assert.equal(await p.count('goStatus'), polls + 3);
      assert.equal(await p.page.isDisabled('#btn-update'), true);

      await p.set('goStatus', { result: status({ agent_version: '1.3.0', update_available: '' }) });
      await p.advance(2000); // the back-off poll at 12 s reaches the service
      await p.advance(3000); // the update poll at 15 s: reachable, so polling stops
      assert.equal(await p.page.isDisabled('#btn-update'), false);
      assert.equal(await p.text('#btn-update'), 'Update now');
      assert.equal(await p.visible('#banner-update'), false);
      assert.equal(await p.text('#pill-text'), 'Protected');
      assert.equal(await p.text('#version'), 'v1.3.0');
    });
  });

  test('update: 24 polls at most, then the button is free again and the pill reads unreachable', async () => {
    await withPage({ answers: { goStatus: { result: status({ update_available: '1.3.0' }) }, goApplyUpdate: { error: 'pipe: broken' } } }, async (p) => {
      await p.set('goStatus', { error: 'gone' });
      await p.page.click('#btn-update');
      await p.until(() => window.__host.count('goApplyUpdate') === 1);
      await p.advance(23 * 5000);
      assert.equal(await p.page.isDisabled('#btn-update'), true);
      assert.equal(await p.text('#pill-text'), 'Updating…');
      await p.advance(5000);
      assert.equal(await p.page.isDisabled('#btn-update'), false);
      assert.equal(await p.text('#pill-text'), 'Service unreachable');
    });
  });

  test('title bar and resize grips call the window bindings', async () => {
    await withPage({}, async (p) => {
      await p.page.mouse.move(400, 20);
      await p.page.mouse.down();
      await p.page.mouse.up();
      assert.equal(await p.count('goWinDrag'), 1);
      await p.page.mouse.dblclick(400, 20);
      assert.equal(await p.count('goWinMaxRestore'), 1);
      await p.page.click('#tb-min');
      await p.page.click('#tb-max');
      await p.page.click('#tb-close');
      assert.equal(await p.count('goWinMinimize'), 1);
      assert.equal(await p.count('goWinMaxRestore'), 2);
      assert.equal(await p.count('goWinClose'), 1);
      assert.equal(await p.count('goWinDrag'), 2, 'buttons do not start a drag');
      assert.deepEqual(await p.page.$$eval('.tb-btn', (b) => b.map((x) => x.title)), ['Minimize', 'Maximize', 'Close']);

      const grips = [
        [460, 2, 12], [460, 887, 15], [2, 400, 10], [917, 400, 11],
        [2, 2, 13], [917, 2, 14], [2, 887, 16], [917, 887, 17],
      ];
      for (const [x, y] of grips) {
        await p.page.mouse.move(x, y);
        await p.page.mouse.down();
        await p.page.mouse.up();
      }
      assert.deepEqual((await p.calls('goWinResize')).map((c) => c.params), grips.map((g) => [g[2]]));
      // A right press does nothing.
      await p.page.mouse.click(460, 2, { button: 'right' });
      assert.equal(await p.count('goWinResize'), grips.length);
      assert.equal(await p.count('goWinDrag'), 2);
    });
  });
});

describe('bad answers', () => {
  const cases = [
    { name: 'not an object', answer: { result: 'garbage' }, pill: 'Service unreachable' },
    { name: 'a list', answer: { result: [1, 2] }, pill: 'Service unreachable' },
    { name: 'reachable but nothing else', answer: { result: { reachable: true } }, pill: 'Not connected' },
    {
      name: 'enrolled with every other key missing',
      answer: { result: { reachable: true, enrolled: true } },
      pill: 'Protected',
      check: async (p) => {
        assert.equal(await p.text('#v-rdp'), '—');
        assert.equal(await p.text('#v-banned'), '—');
        assert.equal(await p.text('#v-banned-24'), '(Last 24h: —)');
        assert.equal(await p.text('#v-plan'), '—');
        assert.equal(await p.visible('#recent-empty'), true);
        assert.equal(await p.visible('#chart'), false);
        assert.equal(await p.text('#version'), '');
      },
    },
    {
      name: 'nulls where lists belong',
      answer: { result: status({ recent: null, hourly: null, rdp_port: null }) },
      pill: 'Protected',
      check: async (p) => {
        assert.equal(await p.text('#v-rdp'), '—');
        assert.equal(await p.visible('#recent-empty'), true);
      },
    },
    {
      name: 'wrong types everywhere',
      answer: { result: status({ recent: [null, 5, 'x', { cidr: { a: 1 }, banned_at: 'soon' }], rdp_port: [null, { p: 1 }, 3389], banned_total: '12', plan: 7, state: null, update_available: 42, agent_version: {} }) },
      pill: 'Protected',
      check: async (p) => {
        assert.equal(await p.text('#v-rdp'), '3389');
        assert.equal(await p.text('#v-banned'), '—');
        assert.equal(await p.page.$$eval('#recent .recent-row', (r) => r.length), 4);
      },
    },
    {
      name: 'negative and huge counters',
      answer: { result: status({ banned_total: -5, attempts_total: 1e21, banned_last_24h: Number.MAX_SAFE_INTEGER, attempts_last_24h: -1 }) },
      pill: 'Protected',
      check: async (p) => {
        assert.equal(await p.text('#v-banned'), '-5');
        assert.equal(await p.text('#v-attempts'), '1,000,000,000,000,000,000,000');
        assert.equal(await p.text('#v-attempts-24'), '(Last 24h: -1)');
        // Long values are cut inside their tile, never pushed out of it.
        const inside = await p.page.$$eval('.tile', (tiles) => tiles.every((t) => {
          const r = t.getBoundingClientRect();
          return [...t.querySelectorAll('*')].every((c) => {
            const q = c.getBoundingClientRect();
            return q.width === 0 || (q.left >= r.left - 1 && q.right <= r.right + 1);
          });
        }));
        assert.equal(inside, true);
      },
    },
    {
      name: '10,000 recent entries',
      answer: { result: status({ recent: Array.from({ length: 10000 }, (_, i) => ({ cidr: '10.0.' + (i % 256) + '.0/24', country: 'xx', service: 'rdp', banned_at: T0s - i })) }) },
      pill: 'Protected',
      check: async (p) => {
        const rows = await p.page.$$eval('#recent .recent-row', (r) => r.length);
        assert.ok(rows >= 15 && rows <= 100, String(rows));
        await p.advance(4000);
        assert.equal(await p.text('#pill-text'), 'Protected');
      },
    },
  ];
  for (const c of cases) {
    test('status ' + c.name, async () => {
      await withPage({ answers: { goStatus: c.answer } }, async (p) => {
        assert.equal(await p.text('#pill-text'), c.pill);
        if (c.check) await c.check(p);
        // Still usable: the language buttons work and polling goes on.
        const n = await p.count('goStatus');
        await p.page.click('.lang[data-lang="de"]');
        await p.until((k) => window.__host.count('goStatus') > k, n);
        assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'de');
      });
    });
  }

  for (const answer of [{ hang: true }, { error: 'set setting: access denied' }]) {
    test('a language store that ' + (answer.hang ? 'never answers' : 'fails') + ' does not hold the page', async () => {
      await withPage({ answers: { goSetLang: answer } }, async (p) => {
        const polls = await p.count('goStatus');
        await p.page.click('.lang[data-lang="fr"]');
        await p.until((n) => window.__host.count('goStatus') > n && window.__host.count('goGetPolicy') >= 2, polls);
        assert.equal(await p.text('#pill-text'), 'Protégé');
        await p.advance(60000);
        assert.equal(await p.text('#pill-text'), 'Protégé');
      });
    });
  }

  test('a language read that never answers starts the page in English', async () => {
    await withPage({ answers: { goGetLang: { hang: true } }, waitStart: false }, async (p) => {
      assert.equal(await p.count('goStatus'), 0);
      await p.advance(15000);
      await p.until(() => window.__host.count('goGetPolicy') === 1);
      assert.equal(await p.text('#pill-text'), 'Protected');
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en');
    });
  });

  for (const answer of [{ error: 'pipe: broken' }, { result: 'xx' }, { result: null }]) {
    test('language answer ' + JSON.stringify(answer) + ' falls back to English', async () => {
      await withPage({ answers: { goGetLang: answer } }, async (p) => {
        assert.equal(await p.text('[data-i18n="protection"]'), 'Protection');
      });
    });
  }

  test('hostile texts are shown literally, never as markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    const answers = {
      goStatus: {
        result: status({
          plan: evil,
          agent_version: '<b>1</b>',
          update_available: '$& $` $\' "q" ' + evil,
          rdp_port: [evil],
          recent: [{ cidr: evil, country: '"><i>', service: "' onmouseover='x", banned_at: T0s }],
        }),
      },
      goGetPolicy: { result: policy({ always_on_accounts: [evil, '{n} {list} $&'] }) },
      goSetAlwaysOn: { result: { ok: false, error: evil } },
      goEnroll: { result: { ok: false, error: 'enroll: ' + evil } },
    };
    await withPage({ answers }, async (p) => {
      const staticCount = await p.page.evaluate(() => document.querySelectorAll('img, script, b, i').length);
      assert.equal(await p.text('#v-plan'), '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>');
      assert.equal(await p.text('#v-rdp'), evil);
      assert.equal(await p.text('#version'), 'v<b>1</b>');
      assert.equal(await p.text('#banner-update-text'), 'New version v$& $` $\' "q" ' + evil + ' is available.');
      assert.equal(await p.text('#recent .addr'), evil);
      assert.equal(await p.text('#recent .chip'), '"><I>');
      assert.equal(await p.text('#always-detail'), 'Windows lockout threshold: 10 · Protected: ' + evil + ', {n} {list} $&');
      await p.page.click('.always .switch');
      await p.until(() => !!document.querySelector('.toast.is-err'));
      assert.equal(await p.text('.toast.is-err'), evil);
      await p.page.evaluate(() => document.getElementById('enroll').removeAttribute('hidden'));
      await p.page.fill('#token', 'tok');
      await p.page.click('#btn-connect');
      await p.until(() => document.getElementById('connect-msg').textContent.startsWith('enroll: '));
      assert.equal(await p.text('#connect-msg'), 'enroll: ' + evil);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('img, script, b, i').length), staticCount);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    });
  });
});
