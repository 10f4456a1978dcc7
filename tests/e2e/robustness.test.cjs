// Hostile input: huge lines, invalid UTF-8, deep nesting, a flood of calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeRepo, RawServer, peakRssKb } = require('./lib.cjs');

const MB = 1024 * 1024;

test('a 10 MB request line is served and memory stays bounded', async (t) => {
  const raw = new RawServer(t, makeRepo());
  await raw.initialize();
  const title = 'x'.repeat(10 * MB);
  const reply = await raw.request(2, 'tools/call', { name: 'kov_task', arguments: { action: 'start', title } });
  assert.equal(reply.result.isError, false);
  assert.equal(JSON.parse(reply.result.content[0].text).status, 'started');
  assert.ok(peakRssKb(raw.proc.pid) < 400 * 1024, `peak RSS ${peakRssKb(raw.proc.pid)} kB`);
  assert.equal((await raw.close()).code, 0);
});

test('invalid UTF-8 and deeply nested JSON are parse errors, not crashes', async (t) => {
  const raw = new RawServer(t, makeRepo());
  await raw.initialize();
  raw.proc.stdin.write(Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":"'), Buffer.from([0xff, 0xfe, 0x80]), Buffer.from('"}}\n')]));
  raw.send('['.repeat(200000) + ']'.repeat(200000));
  raw.send('{"a":'.repeat(100000));
  const errors = await raw.waitFor((m) => m.error && m.error.code === -32700, 3);
  assert.equal(errors.length, 3);
  assert.deepEqual((await raw.request(3, 'ping')).result, {});
  assert.equal((await raw.close()).code, 0);
});

test('1,000 concurrent calls are each answered exactly once', async (t) => {
  const raw = new RawServer(t, makeRepo());
  await raw.initialize();
  const lines = [];
  for (let i = 0; i < 1000; i++) {
    lines.push(JSON.stringify({ jsonrpc: '2.0', id: 1000 + i, method: 'tools/call', params: { name: 'kov_task', arguments: { action: 'stop' } } }));
  }
  raw.proc.stdin.write(lines.join('\n') + '\n');
  const answers = await raw.waitFor((m) => typeof m.id === 'number' && m.id >= 1000, 1000, 300000);
  await raw.request('last', 'ping');
  const ids = raw.messages.filter((m) => typeof m.id === 'number' && m.id >= 1000).map((m) => m.id);
  assert.equal(ids.length, 1000);
  assert.equal(new Set(ids).size, 1000);
  assert.ok(answers.every((m) => m.result && !m.result.isError));
  assert.ok(peakRssKb(raw.proc.pid) < 256 * 1024, `peak RSS ${peakRssKb(raw.proc.pid)} kB`);
  assert.equal((await raw.close()).code, 0);
});
