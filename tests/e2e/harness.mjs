// Starts the real tarvo binary as relay and agent on loopback for the
// end-to-end tests, and gives them an MCP client from the official SDK.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const BINARY = process.env.TARVO_BINARY ?? path.resolve('../../build/tarvo');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// A child process whose output is collected as it arrives.
export class Proc {
  constructor(args, env = {}) {
    this.out = '';
    this.err = '';
    this.child = spawn(BINARY, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => resolve({ code, signal })),
    );
  }
  signal(sig) {
    this.child.kill(sig);
    return this.exited;
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const t = setTimeout(() => this.child.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

// A relay on a free loopback port; its public URL is http://127.0.0.1:<publicPort>
// (its own port unless a proxy in front of it is meant).
export async function startRelay(extra = [], publicPort = undefined) {
  const port = await freePort();
  const base = `http://127.0.0.1:${publicPort ?? port}`;
  const relay = new Proc(['relay', '--listen', `127.0.0.1:${port}`, '--public-url', base, ...extra]);
  await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/healthz`)).status === 200, {
    what: 'relay /healthz',
  });
  relay.base = base;
  relay.port = port;
  return relay;
}

// An agent connected to `relay` (an address), with its audit log in a temp dir.
export async function startAgent(relayURL, extra = []) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tarvo-e2e-'));
  const agent = new Proc(['--relay', relayURL, ...extra], { HOME: home, XDG_CACHE_HOME: path.join(home, 'cache') });
  agent.home = home;
  agent.code = await waitFor(() => agent.err.match(/machine 参数为 ([0-9A-Z]{4}(?:-[0-9A-Z]{4}){3})/)?.[1], {
    what: 'the session code on the agent console',
  });
  const stop = agent.stop.bind(agent);
  agent.stop = async () => {
    await stop();
    rmSync(home, { recursive: true, force: true });
  };
  return agent;
}

export async function connectClient(base) {
  const client = new Client({ name: 'tarvo-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
  await client.connect(transport);
  return client;
}

export const text = (result) => result.content.map((c) => c.text).join('');
