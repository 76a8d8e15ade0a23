// The seven languages: complete texts, numbers in each language's format, no
// text overflowing its box in the 920 x 890 window, and the screenshots kept
// as artifacts (build/page-artifacts/).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { buildPage, openPage, policy, startBrowser, status, stopBrowser } from './harness.mjs';

before(async () => {
  buildPage();
  await startBrowser();
});
after(stopBrowser);

const LANGS = ['en', 'ru', 'de', 'zh', 'fr', 'es', 'ja'];

const I18N_KEYS = [
  'unreachable', 'connected', 'paused', 'offline', 'drift', 'notEnforced', 'notDetecting', 'notEnrolled', 'staleData', 'updatedAgo',
  'connectTitle', 'connectDesc', 'tokenLabel', 'connect', 'connecting', 'connectOk', 'noTokenTitle',
  'noTokenStep1', 'noTokenStep2', 'noTokenStep3', 'openSite',
  'protection', 'rdpPort', 'blocked', 'blockedAttempts', 'last24h', 'recentTitle', 'recentEmpty',
  'activity24h', 'ago24h', 'nowLbl', 'peak', 'justNow', 'agoMin', 'agoHour', 'agoDay', 'plan', 'online',
  'onlineYes', 'onlineNo', 'upgrade',
  'policyTitle', 'policyHelp', 'mode', 'soft', 'strict', 'attempts', 'window', 'save', 'saved', 'modeHelp',
  'attemptsHelp', 'windowHelp',
  'alwaysOnTitle', 'alwaysOnHelp', 'alwaysOnThreshold', 'alwaysOnProtected',
  'tokenSection', 'tokenSectionHelp', 'changeToken', 'changeConfirm', 'changeDone',
];
const UPD_KEYS = ['rejected', 'reconnect', 'avail', 'now', 'updating', 'restarting'];
const CM_KEYS = ['cancel', 'yes'];
// Texts that must carry a placeholder in every language.
const PLACEHOLDERS = {
  updatedAgo: '{t}', last24h: '{n}', peak: '{n}', agoMin: '{n}', agoHour: '{n}', agoDay: '{n}',
  alwaysOnThreshold: '{n}', alwaysOnProtected: '{list}',
};

// 12345 as each language writes it.
const GROUPED = {
  en: '12,345', ru: '12\u00a0345', de: '12.345', zh: '12,345', fr: '12\u202f345', es: '12.345', ja: '12,345',
};

async function withPage(options, fn) {
  const p = await openPage(options);
  try {
    await fn(p);
    assert.deepEqual(p.errors, [], 'uncaught errors in the page');
  } finally {
    await p.close();
  }
}

// Every visible text must lie inside its box (tile, card, button, pill, ...)
// and inside the window's width, and no element may cut its text short.
function overflowReport() {
  const boxes = '.tile, .card, .btn, .pill, .banner, .dlg, .titlebar, .foot, .toast, .select-btn, .select-list li, '
    + '.callout, .firstrun, .chip, .svc, .lang, .num, .label, .hint, .msg, .tile-sub, .tile-value, .tile-label, '
    + '.state-word, .card-title, .head-text, .chart-head, .chart-foot, .recent-row';
  const problems = [];
  const describe = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : '');
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const el = n.parentElement;
    if (el.closest('[hidden], template, script, style')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    if (!rects.length) continue;
    let box = el.closest(boxes);
    if (box === el) box = el.parentElement.closest(boxes) || el;
    const b = (box || document.body).getBoundingClientRect();
    for (const r of rects) {
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
        problems.push(describe(el) + ' outside ' + describe(box) + ': "' + n.textContent.slice(0, 40) + '"');
        break;
      }
      if (r.right > window.innerWidth || r.left < 0) {
        problems.push(describe(el) + ' outside the window: "' + n.textContent.slice(0, 40) + '"');
        break;
      }
    }
    const cs = getComputedStyle(el);
    if (cs.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) {
      problems.push(describe(el) + ' cut short: "' + n.textContent.slice(0, 40) + '"');
    }
    if (cs.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1) {
      problems.push(describe(el) + ' cut short vertically: "' + n.textContent.slice(0, 40) + '"');
    }
  }
  const scroll = document.getElementById('scroll');
  if (scroll.scrollWidth > scroll.clientWidth) problems.push('the page scrolls sideways');
  return problems;
}

describe('texts', () => {
  test('every key present and non-empty in every language; "Always-On" stays English', async () => {
    await withPage({}, async (p) => {
      const texts = await p.page.evaluate(() => JSON.parse(JSON.stringify(window.KestromTexts)));
      assert.deepEqual(texts.LANGS, LANGS);
      assert.deepEqual(Object.keys(texts.I18N.en).sort(), [...I18N_KEYS].sort(), 'English has exactly the 62 keys');
      for (const lang of LANGS) {
        for (const [table, keys] of [['I18N', I18N_KEYS], ['UPD', UPD_KEYS], ['CM', CM_KEYS]]) {
          const own = texts[table][lang];
          assert.ok(own, table + ' has ' + lang);
          assert.deepEqual(Object.keys(own).sort(), [...keys].sort(), table + '.' + lang + ' keys');
          for (const k of keys) {
            assert.equal(typeof own[k], 'string', table + '.' + lang + '.' + k);
            assert.notEqual(own[k].trim(), '', table + '.' + lang + '.' + k + ' is empty');
          }
        }
        assert.equal(texts.I18N[lang].alwaysOnTitle, 'Always-On', lang);
        for (const [k, ph] of Object.entries(PLACEHOLDERS)) assert.ok(texts.I18N[lang][k].includes(ph), lang + '.' + k + ' keeps ' + ph);
        assert.ok(texts.UPD[lang].avail.includes('%s'), lang + ' avail keeps %s');
        if (lang !== 'en') {
          const same = I18N_KEYS.filter((k) => !['alwaysOnTitle', 'offline', 'online', 'onlineYes', 'onlineNo', 'upgrade', 'plan', 'mode', 'protection', 'attempts', 'strict'].includes(k) && texts.I18N[lang][k] === texts.I18N.en[k]);
          assert.deepEqual(same, [], lang + ': texts left in English');
        }
      }
    });
  });

  for (const lang of LANGS) {
    test(lang + ': page texts, numbers per locale, language button', async () => {
      await withPage({ lang }, async (p) => {
        const texts = await p.page.evaluate(() => JSON.parse(JSON.stringify(window.KestromTexts)));
        const t = texts.I18N[lang];
        assert.equal(await p.page.evaluate(() => document.documentElement.lang), texts.BCP47[lang]);
        assert.equal(await p.text('[data-i18n="policyTitle"]'), t.policyTitle);
        assert.equal(await p.text('#pill-text'), t.connected);
        assert.equal(await p.text('#v-banned'), GROUPED[lang]);
        assert.equal(await p.text('#v-banned-24'), t.last24h.replace('{n}', '17'));
        assert.equal(await p.text('#recent .when'), t.justNow);
        assert.equal(await p.page.getAttribute('#sw-protect', 'aria-label'), t.protection);
        assert.equal(await p.page.getAttribute('#sw-always', 'aria-label'), 'Always-On');
        assert.equal(await p.text('#mode-text'), t.soft);
        const active = await p.page.$$eval('.lang', (b) => b.map((x) => [x.dataset.lang, x.classList.contains('active'), x.title]));
        assert.deepEqual(active, LANGS.map((l) => [l, l === lang, l.toUpperCase()]));

        // Switching language: stored through the host, texts redrawn, status and policy read again.
        const other = lang === 'en' ? 'ja' : 'en';
        const polls = await p.count('goStatus');
        await p.page.click(`.lang[data-lang="${other}"]`);
        await p.until((n) => window.__host.count('goStatus') > n && window.__host.count('goGetPolicy') >= 2, polls);
        assert.deepEqual((await p.calls('goSetLang')).map((c) => c.params), [[other]]);
        assert.equal(await p.text('[data-i18n="policyTitle"]'), texts.I18N[other].policyTitle);
        assert.equal(await p.text('#v-banned'), GROUPED[other]);
      });
    });
  }
});

describe('layout at 920 x 890', () => {
  test('the overflow check sees text pushed out of its box or cut short', async () => {
    await withPage({}, async (p) => {
      const report = await p.page.evaluate((fn) => {
        const check = new Function('return (' + fn + ')()');
        const label = document.querySelector('.tile-label');
        label.style.whiteSpace = 'nowrap';
        label.textContent = 'A label far too long for its tile in any language at all';
        const pushed = check();
        label.style.overflow = 'hidden';
        const cut = check();
        return { pushed, cut };
      }, overflowReport.toString());
      assert.ok(report.pushed.some((r) => r.includes('outside')), JSON.stringify(report.pushed));
      assert.ok(report.cut.some((r) => r.includes('cut short')), JSON.stringify(report.cut));
    });
  });

  for (const lang of LANGS) {
    test(lang + ': no text overflows its box', async () => {
      const answers = {
        goStatus: { result: status({ update_available: '1.10.0', server_rejected: true, state: 'drift', plan: 'free', rdp_port: [3389, 50001] }) },
        goEnroll: { hold: true },
      };
      await withPage({ lang, answers }, async (p) => {
        assert.deepEqual(await p.page.evaluate(overflowReport), [], 'dashboard');
        await p.screenshot(`layout-${lang}`);

        await p.page.click('#btn-save');
        await p.page.click('#mode-btn');
        assert.deepEqual(await p.page.evaluate(overflowReport), [], 'drop-down and toast');
        await p.page.keyboard.press('Escape');

        await p.page.click('#btn-change');
        assert.deepEqual(await p.page.evaluate(overflowReport), [], 'dialog');
        await p.page.click('#dlg-cancel');

        await p.set('goStatus', { result: status({ enrolled: false, ever_enrolled: false }) });
        await p.advance(4000);
        await p.page.fill('#token', 'tok');
        await p.page.click('#btn-connect');
        assert.equal(await p.visible('#firstrun'), true);
        assert.deepEqual(await p.page.evaluate(overflowReport), [], 'enrollment');

        await p.set('goStatus', { error: 'pipe: connect: file not found' });
        await p.advance(4000);
        assert.deepEqual(await p.page.evaluate(overflowReport), [], 'unreachable');
      });
    });
  }
});

describe('screenshots', () => {
  for (const lang of ['en', 'ru', 'ja']) {
    test(lang + ': dashboard, enrollment and unreachable state', async () => {
      const answers = { goStatus: { result: status({ update_available: '1.3.0', plan: 'free' }) }, goGetPolicy: { result: policy() } };
      await withPage({ lang, answers }, async (p) => {
        await p.screenshot(`dashboard-${lang}`);
        await p.page.evaluate(() => document.getElementById('scroll').scrollTo(0, 10000));
        await p.screenshot(`dashboard-${lang}-end`);
        await p.page.evaluate(() => document.getElementById('scroll').scrollTo(0, 0));

        await p.set('goStatus', { error: 'pipe: connect: file not found' });
        await p.advance(4000);
        await p.screenshot(`unreachable-${lang}`);

        await p.set('goStatus', { result: status({ enrolled: false, ever_enrolled: false }) });
        await p.advance(8000);
        assert.equal(await p.visible('#enroll'), true);
        await p.screenshot(`enrollment-${lang}`);
      });
    });
  }
});
