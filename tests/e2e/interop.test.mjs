// What real MCP clients and hostile peers send to /mcp, over raw HTTP.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { startRelay } from './harness.mjs';

const init = (version) => ({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});

describe('MCP over raw HTTP', () => {
  let relay;
  const post = (body, headers = {}) =>
    fetch(`${relay.base}/mcp`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  before(async () => {
    relay = await startRelay();
  });
  after(async () => {
    await relay.stop();
  });

  test('any Accept header gets a JSON answer, never 406', async () => {
    for (const accept of [undefined, '*/*', 'application/json', 'text/event-stream', 'application/json, text/event-stream']) {
      const res = await post(init('2025-06-18'), accept ? { accept } : {});
      assert.equal(res.status, 200, `accept ${accept}`);
      assert.match(res.headers.get('content-type'), /^application\/json/);
      assert.equal(res.headers.get('mcp-session-id'), null);
      const body = await res.json();
      assert.equal(body.result.protocolVersion, '2025-06-18');
      assert.equal(body.result.serverInfo.title, 'tarvo · 远程机器');
      assert.deepEqual(Object.keys(body.result.capabilities), ['tools']);
    }
  });

  test('protocol versions are negotiated', async () => {
    for (const [asked, answered] of [
      ['2024-11-05', '2024-11-05'],
      ['2025-03-26', '2025-03-26'],
      ['2025-11-25', '2025-11-25'],
      ['1999-01-01', '2025-11-25'],
    ]) {
      const body = await (await post(init(asked))).json();
      assert.equal(body.result.protocolVersion, answered, asked);
    }
  });

  test('MCP-Protocol-Version header: absent or supported passes, unknown is a 400', async () => {
    const list = { jsonrpc: '2.0', id: 2, method: 'tools/list' };
    assert.equal((await post(list)).status, 200);
    assert.equal((await post(list, { 'mcp-protocol-version': '2025-06-18' })).status, 200);
    const bad = await post(list, { 'mcp-protocol-version': '2026-07-28' });
    assert.equal(bad.status, 400);
    const err = await bad.json();
    assert.ok(err.error.code < -32022 || err.error.code > -32020, `code ${err.error.code}`);
  });

  test('notifications and client responses get 202 with no body', async () => {
    for (const msg of [
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 7 } },
      { jsonrpc: '2.0', id: 9, result: {} },
    ]) {
      const res = await post(msg);
      assert.equal(res.status, 202, JSON.stringify(msg));
      assert.equal(res.headers.get('content-type'), null);
      assert.equal(await res.text(), '');
    }
  });

  test('batches are answered with an array', async () => {
    const res = await post([
      { jsonrpc: '2.0', id: 1, method: 'ping' },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/list' },
    ]);
    assert.equal(res.status, 200);
    const body = await res.json();
    assert.ok(Array.isArray(body));
    assert.deepEqual(body.map((r) => r.id).sort(), [1, 2]);
  });

  test('errors: bad JSON, bad shape, unknown method, unknown tool', async () => {
    const parse = await post('{"jsonrpc":');
    assert.equal((await parse.json()).error.code, -32700);
    const shape = await (await post({ jsonrpc: '1.0', id: 1, method: 'ping' })).json();
    assert.equal(shape.error.code, -32600);
    const unknown = await (await post({ jsonrpc: '2.0', id: 1, method: 'nope' })).json();
    assert.equal(unknown.error.code, -32601);
    const tool = await (
      await post({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'nope', arguments: {} } })
    ).json();
    assert.equal(tool.error.code, -32602);
  });

  test('GET and DELETE on /mcp are 405; discovery paths are 404', async () => {
    for (const method of ['GET', 'DELETE']) {
      assert.equal((await fetch(`${relay.base}/mcp`, { method })).status, 405, method);
    }
    for (const p of ['/.well-known/oauth-authorization-server', '/.well-known/oauth-protected-resource/mcp', '/nope']) {
      const res = await fetch(relay.base + p);
      assert.equal(res.status, 404, p);
      assert.equal(await res.text(), '404 page not found\n');
    }
  });

  test('foreign Origin and wrong Host are refused; /healthz is not', async () => {
    const foreign = await post(init('2025-06-18'), { origin: 'https://evil.example' });
    assert.equal(foreign.status, 403);
    assert.equal(await foreign.text(), '请求来源不匹配\n');
    const health = await fetch(`${relay.base}/healthz`, { headers: { origin: 'https://evil.example' } });
    assert.equal(health.status, 200);
    assert.equal(await health.text(), 'ok\n');
    // fetch cannot change Host; speak HTTP by hand.
    const reply = await rawHTTP(relay.port, 'GET /mcp HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n');
    assert.match(reply, /^HTTP\/1\.1 403/);
    assert.ok(reply.includes('请求主机名不匹配'));
  });

  test('a huge header and a garbage request do not bring the relay down', async () => {
    const huge = await rawHTTP(
      relay.port,
      `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${'a'.repeat(40000)}\r\nConnection: close\r\n\r\n`,
    );
    assert.match(huge, /^HTTP\/1\.1 431/);
    const garbage = await rawHTTP(relay.port, '\x00\x01 nonsense\r\n\r\n');
    assert.match(garbage, /^(HTTP\/1\.1 400|$)/);
    assert.equal((await fetch(`${relay.base}/healthz`)).status, 200);
  });
});

function rawHTTP(port, request) {
  return new Promise((resolve) => {
    let data = '';
    const s = net.connect(port, '127.0.0.1', () => s.write(request));
    s.on('data', (d) => (data += d.toString('utf8')));
    s.on('error', () => resolve(data));
    s.on('close', () => resolve(data));
  });
}
