// The install script as the home page gives it, piped from curl into sh: it
// downloads the freshly built agent from the relay, checks it and runs it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BINARY, connectClient, startRelay, text, waitFor } from './harness.mjs';

const MISMATCH = '二进制文件校验失败。';

// `curl -fsSL BASE/install.sh | sh -s -- ARGS`, with the script's shell (and
// so the agent) in a process group of its own, as a terminal's foreground job.
function install(base, args, dir) {
  const tmp = path.join(dir, 'tmp');
  mkdirSync(tmp);
  const curl = spawn('curl', ['-fsSL', `${base}/install.sh`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const sh = spawn('sh', ['-s', '--', ...args], {
    stdio: [curl.stdout, 'pipe', 'pipe'],
    detached: true,
    env: { ...process.env, TMPDIR: tmp, HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache') },
  });
  const run = { sh, tmp, out: '', err: '' };
  sh.stdout.on('data', (d) => (run.out += d));
  sh.stderr.on('data', (d) => (run.err += d));
  run.exited = new Promise((resolve) => sh.on('exit', (code, signal) => resolve({ code, signal })));
  run.code = () => run.err.match(/machine 参数为 ([0-9A-Z]{4}(?:-[0-9A-Z]{4}){3})/)?.[1];
  return run;
}

describe('install script', () => {
  let root, assets, relay;
  const digest = createHash('sha256').update(readFileSync(BINARY)).digest('hex');
  const publish = (hex) => writeFileSync(path.join(assets, 'SHA256SUMS'), `${'0'.repeat(64)}  tarvo_linux_arm64\n${hex}  tarvo_linux_amd64\n`);
  let n = 0;
  const fresh = () => {
    const d = path.join(root, `run${n++}`);
    mkdirSync(d);
    return d;
  };

  before(async () => {
    root = mkdtempSync(path.join(os.tmpdir(), 'tarvo-install-'));
    assets = path.join(root, 'assets');
    mkdirSync(assets);
    copyFileSync(BINARY, path.join(assets, 'tarvo_linux_amd64'));
    relay = await startRelay(['--assets', assets]);
  });
  after(async () => {
    await relay.stop();
    rmSync(root, { recursive: true, force: true });
  });

  test('downloads, verifies and runs the agent, which serves a call and ends idle', async () => {
    publish(digest);
    const run = install(relay.base, ['--read-only', '--idle', '5s'], fresh());
    const code = await waitFor(run.code, { timeout: 30000, what: `the session code (stderr: ${run.err})` });
    assert.deepEqual(readdirSync(run.tmp).map((e) => e.replace(/\..*/, '')), ['tarvo']);
    const client = await connectClient(relay.base);
    try {
      const res = await client.callTool({ name: 'sysinfo', arguments: { machine: code } });
      assert.equal(res.isError ?? false, false, text(res));
      assert.equal(JSON.parse(text(res)).mode, 'read-only');
    } finally {
      await client.close();
    }
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.deepEqual(readdirSync(run.tmp), []);
  });

  test('a wrong digest is refused before anything runs', async () => {
    publish(digest.replace(/^./, (c) => (c === '0' ? '1' : '0')));
    const run = install(relay.base, ['--read-only'], fresh());
    assert.deepEqual(await run.exited, { code: 1, signal: null });
    assert.equal(run.err, `${MISMATCH}\n`);
    assert.deepEqual(readdirSync(run.tmp), []);
  });

  for (const [signal, status] of [
    ['SIGINT', 130],
    ['SIGTERM', 143],
  ]) {
    test(`${signal} to the running script ends it with ${status} and cleans up`, async () => {
      publish(digest);
      const run = install(relay.base, ['--read-only'], fresh());
      await waitFor(run.code, { timeout: 30000, what: `the session code (stderr: ${run.err})` });
      assert.equal(readdirSync(run.tmp).length, 1);
      process.kill(-run.sh.pid, signal);
      assert.deepEqual(await run.exited, { code: status, signal: null });
      assert.deepEqual(readdirSync(run.tmp), []);
    });
  }
});
