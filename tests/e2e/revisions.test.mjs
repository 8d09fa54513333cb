// Both protocol eras on one /mcp: the second-generation official client in
// each of its negotiation modes, and raw requests for the envelope rules.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { startAgent, startRelay, text } from './harness.mjs';

const MODERN = '2026-07-28';
const TOOLS = ['exec', 'start', 'poll', 'kill', 'read_file', 'write_file', 'edit_file', 'sysinfo'];

let relay, agent;
before(async () => {
  relay = await startRelay();
  agent = await startAgent(relay.base);
});
after(async () => {
  await agent?.stop();
  await relay?.stop();
});

// Every request the client sends, as the relay sees it on the wire.
function recordingFetch(log) {
  return async (url, init = {}) => {
    const headers = new Headers(init.headers);
    let body;
    try {
      body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    } catch {}
    log.push({ method: init.method ?? 'GET', headers, body });
    return fetch(url, init);
  };
}

async function connect(mode) {
  const sent = [];
  const client = new Client(
    { name: 'tarvo-e2e-v2', version: '2.0.0' },
    mode === undefined ? {} : { versionNegotiation: { mode } },
  );
  const transport = new StreamableHTTPClientTransport(new URL(`${relay.base}/mcp`), {
    fetch: recordingFetch(sent),
  });
  await client.connect(transport);
  return { client, sent };
}

describe('the second-generation client', () => {
  for (const [name, mode, era, version] of [
    ['legacy', 'legacy', 'legacy', '2025-11-25'],
    ['auto', 'auto', 'modern', MODERN],
    ['pinned', { pin: MODERN }, 'modern', MODERN],
  ]) {
    test(`${name}: lists the tools and calls sysinfo through the agent`, async () => {
      const { client, sent } = await connect(mode);
      try {
        assert.equal(client.getProtocolEra(), era);
        assert.equal(client.getNegotiatedProtocolVersion(), version);
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), TOOLS);
        const res = await client.callTool({ name: 'sysinfo', arguments: { machine: agent.code } });
        assert.equal(res.isError, false);
        assert.equal(JSON.parse(text(res)).mode, 'auto');

        const methods = sent.filter((r) => r.body?.method).map((r) => r.body.method);
        if (era === 'modern') {
          // One probe, no handshake, and every request in its own envelope.
          assert.deepEqual(methods, ['server/discover', 'tools/list', 'tools/call']);
          assert.equal(client.getServerVersion()?.name, 'tarvo');
          assert.match(client.getInstructions() ?? '', /machine/);
          for (const r of sent) {
            assert.equal(r.body.params._meta['io.modelcontextprotocol/protocolVersion'], MODERN);
            assert.equal(r.headers.get('mcp-protocol-version'), MODERN);
            assert.equal(r.headers.get('mcp-method'), r.body.method);
          }
        } else {
          assert.equal(methods[0], 'initialize');
          assert.ok(!methods.includes('server/discover'));
        }
      } finally {
        await client.close();
      }
    });
  }

  test('a call the relay cannot forward is a tool error in the modern era too', async () => {
    const { client } = await connect({ pin: MODERN });
    try {
      const res = await client.callTool({ name: 'sysinfo', arguments: { machine: 'AAAA-BBBB-CCCC-DDDD' } });
      assert.equal(res.isError, true);
      assert.ok(text(res).length > 0);
    } finally {
      await client.close();
    }
  });
});

describe('envelope requests on the wire', () => {
  const envelope = (extra = {}) => ({
    'io.modelcontextprotocol/protocolVersion': MODERN,
    'io.modelcontextprotocol/clientCapabilities': {},
    ...extra,
  });
  async function post(body, headers = {}) {
    const res = await fetch(`${relay.base}/mcp`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const raw = await res.text();
    return { status: res.status, raw, json: raw ? JSON.parse(raw) : undefined };
  }
  const modernHeaders = (method, name) => ({
    'mcp-protocol-version': MODERN,
    'mcp-method': method,
    ...(name === undefined ? {} : { 'mcp-name': name }),
  });

  test('server/discover names every revision, the tools capability and who answers', async () => {
    const { status, json } = await post(
      { jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: envelope() } },
      modernHeaders('server/discover'),
    );
    assert.equal(status, 200);
    const r = json.result;
    assert.deepEqual(r.supportedVersions, [MODERN, '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']);
    assert.deepEqual(r.capabilities, { tools: { listChanged: false } });
    assert.equal(r.resultType, 'complete');
    assert.equal(r._meta['io.modelcontextprotocol/serverInfo'].name, 'tarvo');
    assert.equal(typeof r.instructions, 'string');
  });

  test('refusals: a clean JSON-RPC error with HTTP 400', async () => {
    const call = (meta) => ({
      jsonrpc: '2.0',
      id: 9,
      method: 'tools/call',
      params: { name: 'sysinfo', arguments: { machine: agent.code }, _meta: meta },
    });
    for (const [what, body, headers, code] of [
      ['version unknown', call(envelope({ 'io.modelcontextprotocol/protocolVersion': '2027-01-01' })),
        { ...modernHeaders('tools/call', 'sysinfo'), 'mcp-protocol-version': '2027-01-01' }, -32022],
      ['header names another version', call(envelope()),
        { ...modernHeaders('tools/call', 'sysinfo'), 'mcp-protocol-version': '2025-11-25' }, -32020],
      ['method header disagrees', call(envelope()), modernHeaders('tools/list', 'sysinfo'), -32020],
      ['name header disagrees', call(envelope()), modernHeaders('tools/call', 'exec'), -32020],
      ['no version header', call(envelope()), { 'mcp-method': 'tools/call', 'mcp-name': 'sysinfo' }, -32020],
      ['capabilities missing', call({ 'io.modelcontextprotocol/protocolVersion': MODERN }),
        modernHeaders('tools/call', 'sysinfo'), -32602],
    ]) {
      const { status, json } = await post(body, headers);
      assert.equal(status, 400, what);
      assert.equal(json.error.code, code, what);
      assert.equal(json.id, 9, what);
    }
    const { json } = await post(
      call(envelope({ 'io.modelcontextprotocol/protocolVersion': '2027-01-01' })),
      { ...modernHeaders('tools/call', 'sysinfo'), 'mcp-protocol-version': '2027-01-01' },
    );
    assert.deepEqual(json.error.data, {
      supported: [MODERN, '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'],
      requested: '2027-01-01',
    });
  });

  test('ping and initialize do not exist in the envelope revision', async () => {
    for (const method of ['ping', 'initialize']) {
      const { status, json } = await post(
        { jsonrpc: '2.0', id: 2, method, params: { _meta: envelope() } },
        modernHeaders(method),
      );
      assert.equal(status, 200, method);
      assert.equal(json.error.code, -32601, method);
    }
  });
});
