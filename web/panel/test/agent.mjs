// A scripted agent that speaks the agents' API of a running cabinet, as the
// real agent does: enrollment with a token, heartbeats (quick or long
// poll) that acknowledge the commands they received, and gzip event
// uploads. The panel tests seed the cabinet's store only through it.
import crypto from 'node:crypto';
import zlib from 'node:zlib';

export class ScriptedAgent {
  constructor(base, hostname) {
    this.base = base;
    this.hostname = hostname;
    this.id = '';
    this.key = '';
    this.configHash = '';
    this.policyVersion = 0;
    this.paused = false;
    this.pending = [];  // command ids received, acknowledged by the next beat
    this.received = []; // every command received
    this.protection = null; // the protection health each beat reports, when set
  }

  async enroll(token) {
    const res = await fetch(this.base + '/enroll', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        token, hostname: this.hostname, os_version: 'Windows Server 2022', arch: 'amd64', agent_version: '1.4.0',
        machine_fingerprint: crypto.randomBytes(16).toString('hex'), service_ports: { rdp: [3389] },
      }),
    });
    const body = await res.json();
    if (!res.ok) throw new Error('enroll: ' + res.status + ' ' + JSON.stringify(body));
    this.id = body.agent_id;
    this.key = body.agent_key;
    return body;
  }

  headers(extra = {}) {
    return {
      'X-Agent-Id': this.id, 'X-Agent-Key': this.key, 'X-Protocol-Version': '1',
      'X-Timestamp': String(Math.floor(Date.now() / 1000)), 'X-Nonce': crypto.randomBytes(16).toString('hex'), ...extra,
    };
  }

  // One heartbeat; acknowledges what earlier beats brought and applies the
  // pause/resume commands of the answer.
  async beat(longPoll = false) {
    const acked = this.pending;
    this.pending = [];
    const res = await fetch(this.base + '/v1/heartbeat', {
      method: 'POST',
      headers: this.headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify({
        agent_id: this.id, agent_version: '1.4.0', health: 'ok', service_ports: { rdp: [3389] },
        config_hash: this.configHash, policy_version: this.policyVersion, acked, long_poll: longPoll, paused: this.paused,
        ...(this.protection ? { protection: this.protection } : {}),
      }),
    });
    const body = await res.json();
    if (!res.ok) throw new Error('heartbeat: ' + res.status + ' ' + JSON.stringify(body));
    for (const c of body.commands || []) {
      this.pending.push(c.command_id);
      this.received.push(c);
      if (c.type === 'pause') this.paused = true;
      if (c.type === 'resume') this.paused = false;
    }
    if (body.config_hash) this.configHash = body.config_hash;
    if (body.policy_version) this.policyVersion = body.policy_version;
    return body;
  }

  async upload(events) {
    const batch = { agent_id: this.id, events };
    const res = await fetch(this.base + '/v1/events', {
      method: 'POST',
      headers: this.headers({ 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' }),
      body: zlib.gzipSync(JSON.stringify(batch)),
    });
    const body = await res.json();
    if (!res.ok) throw new Error('events: ' + res.status + ' ' + JSON.stringify(body));
    return body;
  }
}

export function banEvent(ip, cidr, attempts, reason = 'logon failures', ts = Math.floor(Date.now() / 1000)) {
  return { uuid: crypto.randomBytes(16).toString('hex'), ip, cidr, service: 'rdp', reason, ts, attempts };
}
