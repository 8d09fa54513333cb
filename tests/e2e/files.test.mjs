// The file tools through a real relay and agent, driven by the MCP client.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectClient, startAgent, startRelay, text } from './harness.mjs';

describe('file tools', () => {
  let relay;
  before(async () => {
    relay = await startRelay();
  });
  after(async () => {
    await relay.stop();
  });

  test('write_file, read_file and edit_file in auto mode', async () => {
    const agent = await startAgent(relay.base);
    const client = await connectClient(relay.base);
    const call = (name, args) => client.callTool({ name, arguments: { machine: agent.code, ...args } });
    try {
      const file = path.join(agent.home, 'notes', 'a.txt');
      const wrote = await call('write_file', { path: file, content: 'one\ntwo\nthree\n' });
      assert.equal(wrote.isError ?? false, false, text(wrote));
      assert.equal(text(wrote), JSON.stringify({ added_lines: 3, bytes: 14, path: file, removed_lines: 0 }));
      assert.equal(readFileSync(file, 'utf8'), 'one\ntwo\nthree\n');

      // "~" is the agent's home folder.
      const read = await call('read_file', { path: '~/notes/a.txt', offset: 2, limit: 1 });
      assert.equal(read.isError ?? false, false, text(read));
      assert.equal(text(read), '2\ttwo\n\n后续内容从第 3 行继续读取。\n');

      const edited = await call('edit_file', { path: file, old_string: 'two', new_string: '二' });
      assert.equal(edited.isError ?? false, false, text(edited));
      assert.equal(text(edited), JSON.stringify({ added_lines: 1, bytes: 14, path: file, removed_lines: 1 }));
      assert.equal(readFileSync(file, 'utf8'), 'one\n二\nthree\n');

      const twice = await call('edit_file', { path: file, old_string: 'e', new_string: 'E' });
      assert.equal(twice.isError, true);
      assert.equal(text(twice), '原文匹配 3 处，默认必须恰好匹配一次');
      assert.deepEqual(readdirSync(path.dirname(file)), ['a.txt']);
    } finally {
      await client.close();
      await agent.stop();
    }
  });

  test('read-only mode reads but refuses changes', async () => {
    const agent = await startAgent(relay.base, ['--read-only']);
    const client = await connectClient(relay.base);
    const call = (name, args) => client.callTool({ name, arguments: { machine: agent.code, ...args } });
    try {
      const file = path.join(agent.home, 'kept.txt');
      writeFileSync(file, 'kept\n');
      const read = await call('read_file', { path: file });
      assert.equal(text(read), '1\tkept\n');
      for (const [name, args] of [
        ['write_file', { path: file, content: 'x' }],
        ['edit_file', { path: file, old_string: 'kept', new_string: 'x' }],
        ['write_file', { path: path.join(agent.home, 'new.txt'), content: 'x' }],
      ]) {
        const res = await call(name, args);
        assert.equal(res.isError, true);
        assert.equal(text(res), '只读模式不允许修改文件');
      }
      assert.equal(readFileSync(file, 'utf8'), 'kept\n');
      assert.equal(existsSync(path.join(agent.home, 'new.txt')), false);
    } finally {
      await client.close();
      await agent.stop();
    }
  });
});
