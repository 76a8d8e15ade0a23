// Opens the built page in headless Chromium (Debian's, through playwright-core)
// against the scripted fake host, with the page's clock under the test's
// control: no timer of the page fires unless a test moves the clock.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '..');
export const repoDir = path.resolve(webDir, '..');
export const artifactDir = path.resolve(process.env.PAGE_ARTIFACTS || path.join(repoDir, 'build', 'page-artifacts'));
const pageFile = path.join(artifactDir, 'page.html');

const fakeHost = fs.readFileSync(path.join(here, 'fake-host.js'), 'utf8');
const hostBindings = fs.readFileSync(path.join(webDir, 'src', 'host-bindings.js'), 'utf8');

// The page's clock starts here (Unix ms) in every test.
export const T0 = Date.UTC(2026, 4, 20, 9, 30, 0);
export const T0s = T0 / 1000;

export function buildPage() {
  fs.mkdirSync(artifactDir, { recursive: true });
  execFileSync('python3', [path.join(webDir, 'build.py'), '--html', pageFile], { stdio: 'inherit' });
  return fs.readFileSync(pageFile, 'utf8');
}

let browser = null;

export async function startBrowser() {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  return browser;
}

export async function stopBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// A dashboard-ready status: enrolled, protected, everything filled.
export function status(over = {}) {
  return {
    reachable: true,
    enrolled: true,
    ever_enrolled: true,
    enrollment_known: true,
    server_rejected: false,
    state: 'protected',
    plan: 'pro',
    server_online: true,
    rdp_port: [3389],
    banned_total: 12345,
    banned_last_24h: 17,
    banned_today: 5,
    attempts_total: 987654,
    attempts_last_24h: 4321,
    recent: [
      { cidr: '203.0.113.0/24', country: 'nl', service: 'rdp', reason: 'threshold', banned_at: T0s - 30 },
      { cidr: '2001:db8:1234:5678::/64', country: 'de', service: 'mssql', reason: 'threshold', banned_at: T0s - 4000 },
      { cidr: '198.51.100.7/32', country: '', service: '', reason: 'feed', banned_at: T0s - 200000 },
    ],
    hourly: [0, 1, 2, 3, 5, 8, 13, 21, 34, 2, 0, 0, 4, 6, 9, 12, 30, 41, 12, 7, 3, 1, 0, 5],
    paused: false,
    agent_version: '1.2.3',
    update_available: '',
    ...over,
  };
}

export function policy(over = {}) {
  return {
    ok: true,
    mode: 'soft',
    attempts: 5,
    window_seconds: 600,
    enrolled: true,
    server_managed: false,
    always_on: true,
    always_on_lockout_threshold: 10,
    always_on_accounts: ['Administrator', 'ops'],
    ...over,
  };
}

// Opens the page. answers maps a binding to a fake-host answer canned
// ({result}, {error}, {hang}, {hold}); lang is what goGetLang answers.
// Resolves once start-up has made its calls (unless waitStart is false).
export async function openPage({ lang = 'en', answers = {}, waitStart = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 920, height: 890 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript({ content: fakeHost });
  await page.addInitScript({ content: hostBindings });
  const all = {
    goGetLang: { result: lang },
    goStatus: { result: status() },
    goGetPolicy: { result: policy() },
    ...answers,
  };
  await page.addInitScript((canned_answers) => {
    for (const [name, canned] of Object.entries(canned_answers)) window.__host.set(name, canned);
  }, all);
  await page.clock.install({ time: T0 - 60000 });
  await page.clock.pauseAt(T0);
  await page.goto(pathToFileURL(pageFile).href);
  const p = new PageUnderTest(page, context, errors);
  if (waitStart) await p.until(() => window.__host.count('goGetPolicy') >= 1 && document.getElementById('pill').hidden === false);
  return p;
}

export class PageUnderTest {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  async close() {
    await this.context.close();
  }

  // Waits for a condition in the page. The bound is only a safety net for a
  // broken page; the condition is what the test waits for.
  async until(fn, arg) {
    const deadline = Date.now() + 15000;
    for (;;) {
      const v = await this.page.evaluate(fn, arg);
      if (v) return v;
      if (Date.now() > deadline) throw new Error('condition never held: ' + fn.toString());
      await new Promise((r) => setImmediate(r));
    }
  }

  // Moves the page's clock, firing its timers in order.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    // Let the promise chains started by those timers finish.
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  set(method, canned) {
    return this.page.evaluate(([m, s]) => window.__host.set(m, s), [method, canned]);
  }

  push(method, canned) {
    return this.page.evaluate(([m, s]) => window.__host.push(m, s), [method, canned]);
  }

  release(method, canned) {
    return this.page.evaluate(([m, s]) => window.__host.release(m, s), [method, canned]);
  }

  calls(method) {
    return this.page.evaluate((m) => window.__host.calls.filter((c) => !m || c.method === m), method);
  }

  count(method) {
    return this.page.evaluate((m) => window.__host.count(m), method);
  }

  text(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return el ? el.textContent : null;
    }, selector);
  }

  visible(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      if (!el) return false;
      for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, selector);
  }

  color(selector) {
    return this.page.evaluate((s) => getComputedStyle(document.querySelector(s)).color, selector);
  }

  async screenshot(name) {
    await this.page.evaluate(() => document.fonts.ready);
    await this.page.screenshot({ path: path.join(artifactDir, name + '.png') });
  }
}

// Colours of the palette as getComputedStyle reports them.
export const RGB = {
  ink: 'rgb(20, 27, 43)',
  muted: 'rgb(102, 115, 140)',
  accent: 'rgb(44, 71, 215)',
  ok: 'rgb(15, 157, 107)',
  warn: 'rgb(183, 121, 31)',
  danger: 'rgb(229, 72, 77)',
};
