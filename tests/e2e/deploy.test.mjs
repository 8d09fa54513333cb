// The relay behind nginx with TLS, as deployed: a private CA made here, the
// repository's nginx configuration, a real agent over wss and the official
// MCP client over https.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { BINARY, Proc, freePort, sleep, startAgent, startRelay, text, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => {
  try {
    execFileSync(p, ['-v'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});

function makeCertificates(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=tarvo test CA');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.ext');
}

// The repository's configuration, pointed at this test's ports and files. The
// public URL has a non-default port, so Host is sent as $host:$server_port, as
// the README says for that case.
function nginxConfig(dir, listenPort, relayPort) {
  let site = readFileSync(path.join(repo, 'deploy/nginx/tarvo.conf'), 'utf8');
  const replace = (from, to) => {
    assert.ok(site.includes(from), `deploy/nginx/tarvo.conf lost "${from}"`);
    site = site.replaceAll(from, to);
  };
  replace('server 127.0.0.1:8080;', `server 127.0.0.1:${relayPort};`);
  replace('listen 443 ssl;', `listen 127.0.0.1:${listenPort} ssl;`);
  replace('listen [::]:443 ssl;', '');
  replace('server_name relay.example.com;', 'server_name localhost;');
  replace('/etc/ssl/tarvo/fullchain.pem', path.join(dir, 'server.pem'));
  replace('/etc/ssl/tarvo/privkey.pem', path.join(dir, 'server.key'));
  replace('proxy_set_header Host $host;', 'proxy_set_header Host $host:$server_port;');
  writeFileSync(path.join(dir, 'site.conf'), site);
  writeFileSync(
    path.join(dir, 'nginx.conf'),
    `daemon off;
master_process on;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`,
  );
}

// fetch over node's https with our CA, from a chosen local address, so the
// source the relay reports can be told apart from the proxy's address.
function httpsFetch(ca, localAddress) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
      const req = https.request(new URL(url), { method: init.method ?? 'GET', headers, ca, localAddress }, (res) => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const body = [204, 304].includes(res.statusCode) ? null : Readable.toWeb(res);
        resolve(new Response(body, { status: res.statusCode, statusText: res.statusMessage, headers: h }));
      });
      req.on('error', reject);
      init.signal?.addEventListener('abort', () => req.destroy(new Error('aborted')));
      if (init.body) req.write(init.body);
      req.end();
    });
}

describe('relay behind nginx with TLS', { skip: NGINX ? false : 'nginx is not installed' }, () => {
  let dir, relay, nginx, base;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarvo-deploy-'));
    chmodSync(dir, 0o755); // nginx workers may run as another user
    makeCertificates(dir);
    const port = await freePort();
    base = `https://localhost:${port}`;
    relay = await startRelay(['--public-url', base]);
    nginxConfig(dir, port, relay.port);
    nginx = spawn(NGINX, ['-c', path.join(dir, 'nginx.conf'), '-p', dir, '-e', path.join(dir, 'error.log')], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let nginxErr = '';
    nginx.stderr.on('data', (d) => (nginxErr += d));
    const ca = readFileSync(path.join(dir, 'ca.pem'));
    await waitFor(async () => (await httpsFetch(ca)(`${base}/healthz`)).status === 200, {
      what: `nginx in front of the relay (${nginxErr})`,
    });
  });
  after(async () => {
    if (nginx && nginx.exitCode === null) {
      nginx.kill('SIGQUIT');
      await new Promise((r) => nginx.once('exit', r));
    }
    await relay?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('an agent over wss and an MCP client over https reach each other', async () => {
    const ca = readFileSync(path.join(dir, 'ca.pem'));
    const trusted = await startAgentWithCA(base, path.join(dir, 'ca.pem'));
    const client = new Client({ name: 'tarvo-deploy', version: '1.0.0' });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { fetch: httpsFetch(ca, '127.0.0.2') }),
    );
    try {
      const res = await client.callTool({ name: 'sysinfo', arguments: { machine: trusted.code } });
      assert.equal(res.isError ?? false, false, text(res));
      assert.equal(JSON.parse(text(res)).os, 'linux');
      // The source is the client's address (127.0.0.2), not nginx's (127.0.0.1).
      await waitFor(() => trusted.err.includes('AI 已通过会话码接入，来源地址：127.0.0.2'), {
        what: `the source notice naming the client (${trusted.err})`,
      });
    } finally {
      await client.close();
      await trusted.stop();
    }
  });

  test('an agent that does not trust the certificate never connects', async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'tarvo-e2e-'));
    const env = { HOME: home, XDG_CACHE_HOME: path.join(home, 'cache'), SSL_CERT_FILE: path.join(home, 'none.pem') };
    const agent = new Proc(['--relay', base], env);
    try {
      await waitFor(() => agent.err.includes('连接中断，正在尝试续接'), { what: 'a failed dial' });
      await sleep(1500);
      assert.ok(!agent.err.includes('machine 参数为'), agent.err);
      assert.match(agent.err, /证书|certificate/i);
    } finally {
      await agent.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('healthcheck works through the proxy with the same trust rules', async () => {
    const ok = spawnSyncTarvo(['healthcheck', '--url', `${base}/healthz`], { SSL_CERT_FILE: path.join(dir, 'ca.pem') });
    assert.equal(ok.status, 0, ok.stderr);
    const untrusted = spawnSyncTarvo(['healthcheck', '--url', `${base}/healthz`], { SSL_CERT_FILE: '/nonexistent' });
    assert.equal(untrusted.status, 1);
    assert.match(untrusted.stderr, /^tarvo： /);
  });

  test('a wrong Host through the proxy is refused with the relay text', async () => {
    const ca = readFileSync(path.join(dir, 'ca.pem'));
    const res = await httpsFetch(ca)(`https://127.0.0.1:${new URL(base).port}/mcp`, { method: 'POST', body: '{}' });
    assert.equal(res.status, 403);
    assert.equal(await res.text(), '请求主机名不匹配\n');
  });
});

async function startAgentWithCA(base, caFile) {
  const prev = process.env.SSL_CERT_FILE;
  process.env.SSL_CERT_FILE = caFile;
  try {
    return await startAgent(base);
  } finally {
    if (prev === undefined) delete process.env.SSL_CERT_FILE;
    else process.env.SSL_CERT_FILE = prev;
  }
}

function spawnSyncTarvo(args, env) {
  const r = spawnSync(BINARY, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 10000 });
  return { status: r.status, stderr: r.stderr };
}
