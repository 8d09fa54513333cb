// A real MCP client against a real relay and a real agent on loopback.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { connectClient, freePort, startAgent, startRelay, text, waitFor } from './harness.mjs';

const TOOLS = ['exec', 'start', 'poll', 'kill', 'read_file', 'write_file', 'edit_file', 'sysinfo'];
const INVALID = '会话码无效或会话已结束。请让用户在目标机器上重新运行 tarvo，并提供新的会话码';
const RECONNECTING = '目标机器正在续接，请稍后重试';

describe('relay and agent', () => {
  let relay;
  before(async () => {
    relay = await startRelay();
  });
  after(async () => {
    await relay.stop();
  });

  test('lists the eight tools with machine first', async () => {
    const client = await connectClient(relay.base);
    try {
      assert.equal(client.getServerVersion().name, 'tarvo');
      assert.equal(client.getServerVersion().version, 'v0.1.0');
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), TOOLS);
      for (const t of tools) {
        assert.equal(Object.keys(t.inputSchema.properties)[0], 'machine');
        assert.equal(t.inputSchema.required[0], 'machine');
        assert.equal(t.inputSchema.additionalProperties, false);
        assert.equal(t.annotations.readOnlyHint, ['poll', 'read_file', 'sysinfo'].includes(t.name));
        assert.equal(t.annotations.idempotentHint, false);
      }
      const sysinfo = tools.find((t) => t.name === 'sysinfo');
      assert.deepEqual(Object.keys(sysinfo.inputSchema.properties), ['machine']);
      const poll = tools.find((t) => t.name === 'poll');
      assert.deepEqual(poll.inputSchema.properties.offset.type, ['null', 'integer']);
    } finally {
      await client.close();
    }
  });

  test('sysinfo reaches the machine; a sloppy code still matches; a wrong code does not', async () => {
    const agent = await startAgent(relay.base, ['--read-only']);
    const client = await connectClient(relay.base);
    try {
      const res = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
      assert.equal(res.isError ?? false, false, text(res));
      const info = JSON.parse(text(res));
      assert.equal(info.mode, 'read-only');
      assert.equal(info.os, 'linux');
      assert.equal(info.ttl_seconds, -1);
      assert.deepEqual(Object.keys(info), ['arch', 'cwd', 'hostname', 'mode', 'os', 'shell', 'ttl_seconds', 'user']);
      // The agent's operator is told where the AI came from, once.
      await waitFor(() => agent.err.includes('AI 已通过会话码接入，来源地址：127.0.0.1'), { what: 'source notice' });

      const sloppy = agent.code.toLowerCase().replaceAll('-', ' ').replaceAll('0', 'o').replaceAll('1', 'l');
      const again = await client.callTool({ name: 'sysinfo', arguments: { machine: sloppy } });
      assert.equal(again.isError ?? false, false, text(again));

      const wrong = await client.callTool({ name: 'sysinfo', arguments: { machine: 'AAAA-AAAA-AAAA-AAAA' } });
      assert.equal(wrong.isError, true);
      assert.equal(text(wrong), INVALID);

      const extra = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code, x: 1 } });
      assert.equal(extra.isError, true);
      assert.match(text(extra), /^validating "arguments": /);
    } finally {
      await client.close();
      await agent.stop();
    }
  });

  test('Ctrl+C on the agent ends the session at once', async () => {
    const agent = await startAgent(relay.base);
    const client = await connectClient(relay.base);
    try {
      const ok = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
      assert.equal(ok.isError ?? false, false, text(ok));
      const { code } = await agent.signal('SIGINT');
      assert.equal(code, 0);
      const res = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
      assert.equal(res.isError, true);
      assert.equal(text(res), INVALID);
    } finally {
      await client.close();
      await agent.stop();
    }
  });

  test('a dropped agent connection is answered as reconnecting, then the session resumes', async () => {
    // Everything reaches a relay of its own through a TCP proxy that can cut
    // the agent's connections (those that start with "GET /agent").
    const port = await freePort();
    const own = await startRelay([], port);
    const agentSockets = new Set();
    const proxy = net.createServer((down) => {
      const up = net.connect(own.port, '127.0.0.1');
      const end = () => {
        down.destroy();
        up.destroy();
        agentSockets.delete(down);
      };
      down.once('data', (first) => {
        if (first.toString('latin1').startsWith('GET /agent')) agentSockets.add(down);
        up.write(first);
        down.pipe(up);
      });
      up.pipe(down);
      down.on('error', end).on('close', end);
      up.on('error', end).on('close', end);
    });
    await new Promise((r) => proxy.listen(port, '127.0.0.1', r));
    const base = `http://127.0.0.1:${port}`;
    const agent = await startAgent(base);
    const client = await connectClient(base);
    try {
      const first = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
      assert.equal(first.isError ?? false, false, text(first));
      assert.equal(agentSockets.size, 1);
      for (const s of agentSockets) s.destroy();
      await waitFor(async () => {
        const r = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
        if (!r.isError) return false; // the relay has not seen the drop yet
        assert.equal(text(r), RECONNECTING);
        return true;
      }, { what: 'the reconnecting answer', interval: 20 });
      const resumed = await waitFor(async () => {
        const r = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
        return r.isError ? null : r;
      }, { what: 'the resumed session', interval: 200 });
      assert.equal(JSON.parse(text(resumed)).mode, 'auto');
      await waitFor(() => agent.err.includes('连接已续接，原会话码继续有效'), { what: 'resumed notice' });
    } finally {
      await client.close();
      await agent.stop();
      proxy.close();
      await own.stop();
    }
  });

  test('a waiting call cancelled by the client sends "cancel" to the agent', async () => {
    // A raw WebSocket agent that never answers.
    const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/agent`);
    const messages = [];
    ws.on('message', (d) => messages.push(JSON.parse(d.toString())));
    await new Promise((r, j) => ws.once('open', r).once('error', j));
    ws.send(JSON.stringify({ type: 'hello', body: { version: 1 } }) + '\n');
    const welcome = await waitFor(() => messages.find((m) => m.type === 'welcome'), { what: 'welcome' });
    const client = await connectClient(relay.base);
    try {
      const pending = client.callTool({ name: 'sysinfo', arguments: { machine: welcome.body.code } }).catch((e) => e);
      const call = await waitFor(() => messages.find((m) => m.type === 'call'), { what: 'the call' });
      assert.equal(call.body.tool, 'sysinfo');
      assert.deepEqual(call.body.args, {});
      await client.close(); // the client's HTTP connection goes away
      const cancel = await waitFor(() => messages.find((m) => m.type === 'cancel'), { what: 'cancel' });
      assert.equal(cancel.id, call.id);
      assert.equal(cancel.body, null);
      await pending;
    } finally {
      ws.close(1000, 'done');
    }
  });
});
