// Commands through the relay with the real MCP client: exec, a background
// job from start to kill, and what read-only mode lets through.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectClient, startAgent, startRelay, text } from './harness.mjs';

async function call(client, name, args) {
  const res = await client.callTool({ name, arguments: args });
  return { isError: res.isError ?? false, text: text(res) };
}

describe('commands', () => {
  let relay;
  let client;
  before(async () => {
    relay = await startRelay();
    client = await connectClient(relay.base);
  });
  after(async () => {
    await client.close();
    await relay.stop();
  });

  test('exec and a background job in auto mode', async () => {
    const agent = await startAgent(relay.base);
    const machine = agent.code;
    try {
      const ran = await call(client, 'exec', { machine, command: 'echo out; echo err >&2; exit 3' });
      assert.equal(ran.isError, false, ran.text);
      assert.deepEqual(JSON.parse(ran.text), {
        cancelled: false,
        error: 'exit status 3',
        exit_code: 3,
        output: 'out\nerr\n',
      });

      const started = await call(client, 'start', { machine, command: 'echo go; sleep 300' });
      assert.equal(started.isError, false, started.text);
      const job = JSON.parse(started.text);
      const id = job.job_id;
      // The start answer already carries what the job printed before it.
      let seen = job.output;
      while (!seen.includes('go')) {
        const polled = JSON.parse((await call(client, 'poll', { machine, job_id: id, wait: 10 })).text);
        assert.equal(polled.running, true);
        seen += polled.output;
      }
      const killed = await call(client, 'kill', { machine, job_id: id });
      assert.equal(killed.isError, false, killed.text);
      const rec = JSON.parse(killed.text);
      assert.equal(rec.running, false);
      assert.equal(rec.error, 'signal: Killed');
      const gone = await call(client, 'poll', { machine, job_id: 'nope' });
      assert.deepEqual(gone, { isError: true, text: '未找到本会话任务：nope' });
      // The agent's console shows the command and its output.
      assert.match(agent.err, /命令：echo go; sleep 300/);
    } finally {
      await agent.stop();
    }
  });

  test('when the agent ends, what its commands left behind ends too', async () => {
    const agent = await startAgent(relay.base);
    const machine = agent.code;
    const alive = (pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    let pids = [];
    try {
      const daemons =
        "setsid sh -c 'sleep 300' >/dev/null 2>&1 & echo $!; (sleep 300 >/dev/null 2>&1 & echo $!)";
      const ran = JSON.parse((await call(client, 'exec', { machine, command: `${daemons}; sleep 300 & echo $!` })).text);
      // Within the session only what dropped the marker would live on; here nothing does.
      for (const pid of ran.output.trim().split('\n').map(Number)) assert.equal(alive(pid), false, `${pid}`);

      const started = JSON.parse((await call(client, 'start', { machine, command: `${daemons}; sleep 300` })).text);
      let out = '';
      for (let at = 0; out.trim().split('\n').length < 2; ) {
        const polled = JSON.parse(
          (await call(client, 'poll', { machine, job_id: started.job_id, offset: at, wait: 10 })).text,
        );
        out += polled.output;
        at = polled.next_offset;
      }
      pids = out.trim().split('\n').map(Number);
      for (const pid of pids) assert.equal(alive(pid), true, `${pid}`);
      const { code } = await agent.signal('SIGINT');
      assert.equal(code, 0);
      for (const pid of pids) assert.equal(alive(pid), false, `${pid}`);
    } finally {
      await agent.stop();
    }
  });

  test('read-only mode runs ls and refuses anything else', async () => {
    const agent = await startAgent(relay.base, ['--read-only']);
    const machine = agent.code;
    try {
      const marker = path.join(agent.home, 'touched');
      const refused = await call(client, 'exec', { machine, command: `touch ${marker}` });
      assert.deepEqual(refused, { isError: true, text: '只读模式拒绝此操作' });
      const job = await call(client, 'start', { machine, command: `touch ${marker}` });
      assert.deepEqual(job, { isError: true, text: '只读模式拒绝此操作' });
      assert.equal(existsSync(marker), false);

      const listed = await call(client, 'exec', { machine, command: `ls -a ${agent.home}` });
      assert.equal(listed.isError, false, listed.text);
      assert.match(JSON.parse(listed.text).output, /^\.\n\.\.\n/);
    } finally {
      await agent.stop();
    }
  });
});
