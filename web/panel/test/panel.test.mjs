// The operator panel in headless Chromium against a real `cabinet serve
// --insecure-loopback` on loopback, its store seeded only through the
// agents' API by scripted agents. Screenshots of every page go to
// $PANEL_ARTIFACTS (default: a folder under the system temp folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { ScriptedAgent, banEvent } from './agent.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
const cabinetBin = process.env.CABINET_BIN || path.join(repo, 'build', 'linux', 'bin', 'cabinet');
const artifacts = path.resolve(process.env.PANEL_ARTIFACTS || path.join(os.tmpdir(), 'cabinet-panel-artifacts'));
const PASSWORD = 'correct horse battery';

let scratch;
let server;
let base;
let setupLink;
let browser;
let context;
let page;

// Starts the cabinet and reads its address and setup link from its output.
async function startCabinet() {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'cabinet-panel-'));
  server = spawn(cabinetBin, ['--data', path.join(scratch, 'data'), 'serve', '--insecure-loopback', '--listen', '127.0.0.1:0'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  server.stderr.on('data', (d) => process.stderr.write(d));
  await new Promise((resolve, reject) => {
    server.on('exit', (code) => reject(new Error('cabinet exited with ' + code + ':\n' + out)));
    server.stdout.on('data', (d) => {
      out += d;
      const served = /cabinet serving on (http:\/\/[^\s]+)/.exec(out);
      const setup = /open (http:\/\/\S+\/setup#\S+)/.exec(out);
      if (served && setup) {
        base = served[1];
        setupLink = setup[1];
        resolve();
      }
    });
  });
}

// The smallest file the cabinet publishes: a PE32+ x64 executable header
// with an Authenticode (PKCS#7) signature block, as the release check
// reads them.
function signedBuild() {
  const b = Buffer.alloc(0x200 + 72);
  b.write('MZ', 0, 'latin1');
  b.writeUInt32LE(0x80, 0x3c);
  b.write('PE\0\0', 0x80, 'latin1');
  b.writeUInt16LE(0x8664, 0x84);
  b.writeUInt16LE(0xf0, 0x94);
  b.writeUInt16LE(0x22, 0x96);
  b.writeUInt16LE(0x20b, 0x98);
  b.writeUInt32LE(16, 0x98 + 108);
  b.writeUInt32LE(0x200, 0x98 + 144);
  b.writeUInt32LE(72, 0x98 + 148);
  b.writeUInt32LE(72, 0x200);
  b.writeUInt16LE(0x200, 0x204);
  b.writeUInt16LE(2, 0x206);
  b[0x208] = 0x30;
  return b;
}

async function shot(name, p = page) {
  await p.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  await startCabinet();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: 'light' });
  page = await context.newPage();
  page.on('pageerror', (e) => {
    throw e;
  });
  page.on('console', (m) => {
    if (m.type() === 'error') process.stderr.write('page console: ' + m.text() + '\n');
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await gone;
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const agents = {};

test('the setup link creates the first administrator and logs in', async () => {
  await page.goto(setupLink);
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill(PASSWORD);
  await shot('setup');
  await page.getByRole('button', { name: 'Create and log in' }).click();
  await page.getByRole('heading', { name: 'Fleet', level: 1 }).waitFor();
  await page.getByText('No agents yet').waitFor();
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'kestrom_panel');
  assert.ok(session.httpOnly && session.secure && session.sameSite === 'Strict');
});

test('a token made on the enrollment page enrolls agents', async () => {
  await page.getByRole('link', { name: 'Enrollment', exact: true }).click();
  await page.getByLabel('Uses (0: unlimited)').fill('3');
  await page.getByLabel('Label').fill('first servers');
  await page.getByRole('button', { name: 'Create' }).click();
  const line = await page.locator('#install-line').textContent();
  const token = await page.locator('#secret').textContent();
  assert.match(line, new RegExp(`^kestrom\\.exe install --token ${token} --server http://127\\.0\\.0\\.1:\\d+$`));
  assert.match(await page.locator('#msi-line').textContent(), new RegExp(`TOKEN=${token} SERVER=http://`));
  await shot('enrollment');

  agents.web = new ScriptedAgent(base, 'web-01');
  agents.db = new ScriptedAgent(base, 'db-02');
  // A host name from an attacker-influenced machine.
  agents.evil = new ScriptedAgent(base, '<img src=x onerror="window.__owned=1">evil');
  for (const a of Object.values(agents)) {
    await a.enroll(token);
    await a.beat();
  }
  await agents.web.upload([
    banEvent('203.0.113.7', '203.0.113.0/24', 6),
    banEvent('198.51.100.9', '198.51.100.0/24', 9, '<b>bold</b> reason'),
  ]);
  await agents.db.upload([banEvent('203.0.113.8', '203.0.113.0/24', 5)]);
});

test('the fleet shows every agent, live, with agent text as text only', async () => {
  await page.getByRole('link', { name: 'Fleet', exact: true }).click();
  const rows = page.locator('table.fleet tbody tr');
  await rows.nth(2).waitFor();
  assert.equal(await rows.count(), 3);
  const web = page.locator(`tr[data-agent="${agents.web.id}"]`);
  assert.equal(await web.locator('td').nth(5).textContent(), '2');
  assert.equal(await web.locator('td').nth(6).textContent(), '15');
  const evil = page.locator(`tr[data-agent="${agents.evil.id}"] a`);
  assert.equal(await evil.textContent(), '<img src=x onerror="window.__owned=1">evil');
  assert.equal(await page.locator('table.fleet img').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await page.getByText('203.0.113.0/24').first().waitFor();
  // A new upload shows without reloading.
  await agents.db.upload([banEvent('192.0.2.50', '192.0.2.0/24', 7)]);
  await page.locator(`tr[data-agent="${agents.db.id}"] td:nth-child(7)`).filter({ hasText: '12' }).waitFor();
  await page.locator('.live.on').waitFor();
  await shot('fleet');
});

test('the fleet and the agent page show what each agent says of its protection', async () => {
  agents.web.protection = {
    protected: false, state: 'not_enforced', changed_at: 1700000000,
    warnings: ["not enforced: the Public profile's firewall is off", 'detection stopped: Security log'],
  };
  agents.evil.protection = { protected: false, state: 'not_detecting', warnings: ['<img src=x onerror="window.__owned=2">'] };
  await agents.web.beat();
  await agents.evil.beat();
  await agents.db.beat();
  await page.getByRole('link', { name: 'Fleet', exact: true }).click();
  const health = (a) => page.locator(`tr[data-agent="${a.id}"] td[data-health]`);
  await page.getByText("not enforced: the Public profile's firewall is off").first().waitFor();
  assert.equal(await health(agents.web).textContent(), "not enforced: the Public profile's firewall is off");
  assert.equal(await health(agents.evil).textContent(), '<img src=x onerror="window.__owned=2">');
  assert.equal(await page.locator('table.fleet img').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await shot('fleet-health');
  await page.locator(`tr[data-agent="${agents.web.id}"] a`).click();
  const facts = page.locator('dd[data-health] li');
  await facts.nth(1).waitFor();
  assert.deepEqual(await facts.allTextContents(),
    ["not enforced: the Public profile's firewall is off", 'detection stopped: Security log']);
  await shot('agent-health');
  // Healthy again: said so, and the warnings are gone.
  agents.web.protection = { protected: true, state: 'protected', warnings: [], changed_at: 1700000100 };
  await agents.web.beat();
  await page.locator('dd[data-health]').getByText('protected', { exact: true }).waitFor();
  await page.getByRole('link', { name: 'Fleet', exact: true }).click();
  await health(agents.web).getByText('protected', { exact: true }).waitFor();
  assert.equal(await health(agents.db).textContent(), 'not reported');
});

test('pausing an agent shows its acknowledgement arrive live', async () => {
  await page.locator(`tr[data-agent="${agents.web.id}"] a`).click();
  await page.getByRole('heading', { name: /web-01/ }).waitFor();
  await page.getByLabel('Pause for (minutes)').fill('15');
  await page.getByRole('button', { name: 'Pause', exact: true }).click();
  await page.getByText('Command queued.').waitFor();
  const row = page.locator('table.commands tbody tr').first();
  await row.locator('td.pending').waitFor();
  assert.match(await row.locator('td').first().textContent(), /^pause/);
  // The agent beats: it receives the command, then acknowledges it.
  const got = await agents.web.beat();
  assert.equal(got.commands[0].type, 'pause');
  await agents.web.beat();
  await row.locator('td.acked').waitFor();
  await page.locator('h1 .badge.state-paused').waitFor();
  // Unban a range: queued for the agent as given, canonical.
  await page.getByLabel('Address or range').fill('203.0.113.7');
  await page.getByRole('button', { name: 'Unban' }).click();
  await page.locator('table.commands tbody tr').first().filter({ hasText: 'unban 203.0.113.7/32' }).waitFor();
  const beat = await agents.web.beat();
  assert.deepEqual(beat.commands.map((c) => c.type), ['unban']);
  // The hostile event text is shown as text.
  await page.getByText('<b>bold</b> reason').waitFor();
  await shot('agent');
});

test('the policy is edited, and the later of two concurrent edits is refused', async () => {
  await page.getByRole('link', { name: 'Policy', exact: true }).click();
  await page.getByRole('heading', { name: /Default policy/ }).waitFor();
  const other = await context.newPage();
  await other.goto(base + '/policy');
  await other.getByRole('heading', { name: /Default policy/ }).waitFor();
  const before = Number(await page.locator('.policy-version').textContent());

  await page.getByLabel('Failed attempts before a ban', { exact: true }).fill('3');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved.').waitFor();
  assert.equal(Number(await page.locator('.policy-version').textContent()), before + 1);

  await other.getByLabel('Mode').selectOption('strict');
  await other.getByRole('button', { name: 'Save' }).click();
  await other.locator('.conflict').waitFor();
  // The other's change is what the form shows now.
  assert.equal(await other.getByLabel('Failed attempts before a ban', { exact: true }).inputValue(), '3');
  assert.equal(await other.getByLabel('Mode').inputValue(), 'soft');
  await shot('policy-conflict', other);
  await other.close();
  // The agent hears of the new configuration.
  const beat = await agents.db.beat();
  assert.equal(beat.policy_version, before + 1);
  await shot('policy');

  // The global blocklist moved into filters; the bans stay rules.
  const blocklistTarget = page.getByRole('combobox', { name: /^Global blocklist/ });
  assert.equal(await blocklistTarget.inputValue(), 'rules');
  await blocklistTarget.selectOption('filters');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.policy-version').filter({ hasText: String(before + 2) }).waitFor();
  const moved = await agents.db.beat();
  assert.equal(moved.policy_version, before + 2);
  const saved = await (await page.request.get(base + '/api/policy')).json();
  assert.deepEqual(saved.policy.block_sets, { blocklist: 'filters' });
  await page.reload();
  await page.getByRole('heading', { name: /Default policy/ }).waitFor();
  assert.equal(await page.getByRole('combobox', { name: /^Global blocklist/ }).inputValue(), 'filters');
  assert.equal(await page.getByRole('combobox', { name: /^Service bans/ }).inputValue(), 'rules');
  await shot('policy-block-sets');
});

test('the blocklist takes canonical ranges and the reputation settings', async () => {
  await page.getByRole('link', { name: 'Blocklist & reputation', exact: true }).click();
  await page.getByLabel('Address or range').fill('10.1.2.3/8');
  await page.getByRole('button', { name: 'Add' }).click();
  await page.getByText('did you mean 10.0.0.0/8').waitFor();
  await page.getByLabel('Address or range').fill('10.0.0.0/8');
  await page.getByLabel('Note').fill('<script>alert(1)</script> lab');
  await page.getByRole('button', { name: 'Add' }).click();
  await page.locator('table.blocklist').getByText('10.0.0.0/8').waitFor();
  await page.getByText('<script>alert(1)</script> lab').waitFor();
  await page.getByLabel('N (agents)').fill('2');
  await page.getByLabel('D (days)').fill('3');
  await page.locator('form').filter({ has: page.getByLabel('N (agents)') }).getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved.').waitFor();
  // Two active agents banned 203.0.113.0/24: with N = 2 it is in the feed.
  const row = page.locator('table.consensus tr').filter({ hasText: '203.0.113.0/24' });
  await row.waitFor();
  await shot('blocklist');
  await page.getByRole('button', { name: 'Block 203.0.113.0/24' }).click();
  await page.getByText('Blocked: never in the feed').waitFor();
  await page.locator('table.consensus-blocks').getByText('203.0.113.0/24').waitFor();
  assert.equal(await row.count(), 0);
  await shot('consensus-blocked');
  await page.getByRole('button', { name: 'Unblock 203.0.113.0/24' }).click();
  await page.locator('table.consensus-blocks').waitFor({ state: 'detached' });
  // Its reports went with the block: the feed has it again only when
  // agents report it again.
  const feed = await page.request.get(base + '/api/consensus');
  assert.deepEqual((await feed.json()).ranges.map((r) => r.cidr).includes('203.0.113.0/24'), false);
});

test('a build is published and rolled out to a chosen agent first', async () => {
  await page.getByRole('link', { name: 'Releases', exact: true }).click();
  // Larger than the server's usual body cap, which only an administrator's
  // upload may pass.
  const build = Buffer.concat([signedBuild(), crypto.randomBytes(9 << 20)]);
  // Refused from the header alone, before the body is sent.
  const anonymous = await new Promise((resolve, reject) => {
    const req = http.request(base + '/api/releases?version=1.5.0',
      { method: 'POST', headers: { 'Content-Length': String(build.length) } }, resolve);
    req.on('error', reject);
    req.flushHeaders();
  });
  assert.equal(anonymous.statusCode, 413);
  anonymous.resume();
  const sha = crypto.createHash('sha256').update(build).digest('hex');
  await page.getByLabel('Version').first().fill('1.5.0');
  await page.getByLabel('kestrom.exe').setInputFiles({ name: 'kestrom.exe', mimeType: 'application/octet-stream', buffer: build });
  await page.getByRole('button', { name: 'Publish a build' }).click();
  await page.locator('table.releases').getByText(sha).waitFor();
  await page.locator('select[name="target"]').selectOption('1.5.0');
  await page.locator('label.check', { hasText: 'db-02' }).locator('input').check();
  await page.getByRole('button', { name: 'Update the chosen agents' }).click();
  await page.getByText('Update sent to 1 agent(s).').waitFor();
  const beat = await agents.db.beat();
  const update = beat.commands.find((c) => c.type === 'update_agent');
  assert.ok(update, JSON.stringify(beat.commands));
  assert.equal(JSON.stringify(update.payload).includes(sha), true);
  const other = await agents.evil.beat();
  assert.equal(other.commands.length, 0, 'agents not chosen get nothing');
  await shot('releases');
});

test('the audit log names who did what', async () => {
  await page.getByRole('link', { name: 'Audit', exact: true }).click();
  await page.locator('table.audit').getByText('release-rollout').waitFor();
  for (const what of ['policy-set', 'blocklist-add', 'command', 'token-create', 'login']) {
    assert.ok(await page.locator('table.audit').getByText(what, { exact: true }).count() > 0, what);
  }
  await shot('audit');
  await page.getByRole('link', { name: 'Account', exact: true }).click();
  await page.getByText('Logged in as admin').waitFor();
  await shot('account');
});

test('operators and tokens have a lifecycle on the account page', async () => {
  await page.getByRole('link', { name: 'Account', exact: true }).click();
  await page.getByText('Logged in as admin').waitFor();
  // A new viewer, made an administrator, disabled and enabled again.
  await page.locator('form').filter({ hasText: 'Add operator' }).getByLabel('Name').fill('carol');
  await page.locator('form').filter({ hasText: 'Add operator' }).getByLabel('Password').fill('carol password 1');
  await page.getByRole('button', { name: 'Add operator' }).click();
  const carol = page.locator('tr[data-operator="carol"]');
  await carol.getByRole('cell', { name: 'viewer', exact: true }).waitFor();
  // Outside the browser's cookie jar, so the page's session stays the admin's.
  const login = async (name, password) => (await fetch(base + '/api/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, password }),
  })).status;
  assert.equal((await login('carol', 'carol password 1')), 200);
  await carol.getByRole('button', { name: 'Make administrator' }).click();
  await carol.getByRole('cell', { name: 'administrator', exact: true }).waitFor();
  await carol.getByRole('button', { name: 'Disable' }).click();
  await carol.getByRole('cell', { name: 'disabled', exact: true }).waitFor();
  assert.equal(await login('carol', 'carol password 1'), 401, 'a disabled operator cannot log in');
  await carol.getByRole('button', { name: 'Enable' }).click();
  await carol.getByRole('cell', { name: 'enabled', exact: true }).waitFor();
  // An administrator's reset.
  await carol.getByRole('button', { name: 'Reset password' }).click();
  await page.getByLabel('New password for carol').fill('carol password 2');
  await page.getByRole('button', { name: 'Reset password' }).last().click();
  await page.getByLabel('New password for carol').waitFor({ state: 'detached' });
  assert.equal(await login('carol', 'carol password 1'), 401);
  assert.equal(await login('carol', 'carol password 2'), 200);
  // An API token that ends after a day, listed with its end, then revoked.
  await page.getByLabel('Label').fill('nightly export');
  await page.getByLabel('Ends after (days, 0: never)').fill('1');
  await page.getByRole('button', { name: 'New token' }).click();
  const token = await page.locator('#api-token').textContent();
  const me = async () => (await fetch(base + '/api/me', { headers: { Authorization: 'Bearer ' + token } })).status;
  assert.equal(await me(), 200);
  const row = page.locator('table.tokens').first().locator('tr', { hasText: 'nightly export' });
  await row.waitFor();
  await shot('account-lifecycle');
  await row.getByRole('button', { name: 'Revoke' }).click();
  await row.waitFor({ state: 'detached' });
  assert.equal(await me(), 401);
  // The own password, changed and changed back (this session stays).
  const own = page.locator('form').filter({ hasText: 'Change password' });
  await own.getByLabel('Current password').fill(PASSWORD);
  await own.getByLabel('New password').fill('another horse battery');
  await own.getByRole('button', { name: 'Change password' }).click();
  await page.waitForFunction(() => document.querySelector('input[name="current"]').value === '');
  await page.getByText('Password changed.').waitFor();
  await own.getByLabel('Current password').fill('another horse battery');
  await own.getByLabel('New password').fill(PASSWORD);
  await own.getByRole('button', { name: 'Change password' }).click();
  await page.waitForFunction(() => document.querySelector('input[name="current"]').value === '');
  await page.getByText('Password changed.').waitFor();
  // Deleted.
  page.once('dialog', (d) => d.accept());
  await carol.getByRole('button', { name: 'Delete' }).click();
  await carol.waitFor({ state: 'detached' });
  assert.equal(await login('carol', 'carol password 2'), 401);
});

test('enrollment tokens are listed and revoked; a release in use stays', async () => {
  await page.getByRole('link', { name: 'Enrollment', exact: true }).click();
  await page.getByLabel('Label').fill('spare rack');
  await page.getByRole('button', { name: 'Create' }).click();
  const secret = await page.locator('#secret').textContent();
  const row = page.locator('table.enroll-tokens tr', { hasText: 'spare rack' });
  await row.getByRole('cell', { name: 'usable', exact: true }).waitFor();
  assert.equal((await page.locator('table.enroll-tokens').textContent()).includes(secret), false, 'the secret is never listed');
  await shot('enrollment-tokens');
  await row.getByRole('button', { name: 'Revoke' }).click();
  await row.waitFor({ state: 'detached' });
  const spare = new ScriptedAgent(base, 'spare-01');
  await assert.rejects(spare.enroll(secret), /401|403/, 'a revoked token enrolls nobody');
  // The build rolled out is still being fetched: it cannot be withdrawn.
  await page.getByRole('link', { name: 'Releases', exact: true }).click();
  await page.getByRole('button', { name: 'Withdraw' }).first().click();
  await page.getByText('cannot be withdrawn: agents are being moved to it').waitFor();
  await shot('releases-withdraw-refused');
});

test('phone width and dark theme stay readable', async () => {
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: 'dark', storageState: await context.storageState() });
  const p = await phone.newPage();
  await p.goto(base + '/fleet');
  await p.locator('table.fleet tbody tr').nth(2).waitFor();
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, 'no sideways scrolling of the page: ' + width);
  await shot('fleet-phone-dark', p);
  await p.goto(base + '/agents/' + agents.web.id);
  await p.getByRole('heading', { name: /web-01/ }).waitFor();
  await shot('agent-phone-dark', p);
  await phone.close();
});

test('logging out ends the session; a wrong password is told plainly', async () => {
  await page.getByRole('button', { name: 'Log out', exact: true }).click();
  await page.getByRole('heading', { name: 'Log in to the cabinet' }).waitFor();
  const res = await page.request.get(base + '/api/fleet');
  assert.equal(res.status(), 401);
  await page.getByLabel('Name').fill('admin');
  await page.getByLabel('Password').fill('wrong password!');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('wrong name or password').waitFor();
  await shot('login');
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Fleet', level: 1 }).waitFor();
});

test('a change without the CSRF token is refused even with the session cookie', async () => {
  const res = await page.request.post(base + '/api/blocklist', { data: { cidr: '192.0.2.0/24' } });
  assert.equal(res.status(), 403);
});

test('what the agent window opens lands on the page of the agent on this address', async () => {
  // Every scripted agent beats from loopback, like this browser: with three
  // there, the root shows the fleet.
  await page.goto(base + '/');
  await page.waitForURL(base + '/fleet');
  // Forget two of them; the one left is this address's agent.
  await page.goto(base + '/agents/' + agents.evil.id);
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Forget this agent' }).click();
  await page.getByText('Command queued.').waitFor();
  await page.goto(base + '/agents/' + agents.db.id);
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Forget this agent' }).click();
  await page.getByText('Command queued.').waitFor();
  await assert.rejects(agents.db.beat(), /401/, 'a forgotten agent is revoked');
  await page.goto(base + '/');
  await page.waitForURL(base + '/agents/' + agents.web.id);
  await page.getByRole('heading', { name: /web-01/ }).waitFor();
});
