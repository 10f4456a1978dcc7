// kov-mcp serve driven by the official MCP SDK client and by raw JSON-RPC.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeRepo, write, commitAll, connect, replyOf, RawServer, journalRows, lockJournal } = require('./lib.cjs');

test('the SDK client initialises, lists the tools and reads their schemas', async (t) => {
  const repo = makeRepo();
  const { client } = await connect(t, repo);
  assert.deepEqual(client.getServerVersion(), { name: 'kov-mcp', version: 'v0.2.0' });
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names.filter((n) => n === 'kov_undo' || n === 'kov_task'), ['kov_undo', 'kov_task']);
  const task = tools.find((t) => t.name === 'kov_task');
  assert.deepEqual(task.inputSchema.required, ['action']);
  assert.deepEqual(task.inputSchema.properties.type.enum, ['tests', 'bugfix', 'refactor', 'feature', 'other']);
  assert.match(task.description, /^Mark task boundaries for accounting/);
});

test('initialize answers the client version when supported, else the newest', async (t) => {
  const repo = makeRepo();
  for (const [asked, want] of [['2024-11-05', '2024-11-05'], ['2025-03-26', '2025-03-26'], ['1999-01-01', '2025-11-25']]) {
    const raw = new RawServer(t, repo);
    const msg = await raw.initialize(asked);
    assert.equal(msg.result.protocolVersion, want);
    assert.deepEqual(msg.result.serverInfo, { name: 'kov-mcp', version: 'v0.2.0' });
    assert.equal((await raw.close()).code, 0);
  }
});

test('kov_task counts the lines of tracked, staged and untracked files, never ignored ones', async (t) => {
  const repo = makeRepo({
    'a.txt': 'one\ntwo\nthree\n',
    '.gitignore': 'ignored.txt\n',
    'package-lock.json': '{}\n',
  });
  commitAll(repo);
  write(repo, 'a.txt', 'one\ntwo\nthree\nbefore the task\n');  // not part of the task
  const { client } = await connect(t, repo);

  const started = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: 'fix <it>', type: 'bugfix', size: 'S' } }));
  assert.equal(started.status, 'started');
  assert.equal(started.repo, repo);
  assert.match(started.task_id, /^t_[0-9a-f]{12}$/);

  write(repo, 'a.txt', 'one\nTWO\nthree\nbefore the task\nfour\n');  // +2 -1
  write(repo, 'b.txt', '1\n2\n3\n4\n');                                // staged, +4
  require('./lib.cjs').git(repo, 'add', 'b.txt');
  write(repo, 'c.txt', '1\n2\n3\n4\n5\n');                             // untracked, +5
  write(repo, 'ignored.txt', 'x\n'.repeat(100));                       // ignored
  write(repo, 'package-lock.json', '{\n"a": 1\n}\n');                  // a lock file
  write(repo, 'vendor/lib.go', 'package lib\n');                       // vendored
  write(repo, '.kov/notes.txt', 'never counted\n');

  const stopped = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'stop' } }));
  assert.deepEqual(stopped, {
    repo, task_id: started.task_id, status: 'stopped', lines_added: 11, lines_removed: 1, delegations: 0, applied: 0,
  });
  const [row] = journalRows(repo, `SELECT title, type, size, lines_added, lines_removed, stopped_at IS NOT NULL, cwd FROM tasks WHERE id = '${started.task_id}'`);
  assert.deepEqual(row, ['fix <it>', 'bugfix', 'S', 11, 1, 1, repo]);

  const none = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'stop' } }));
  assert.deepEqual(none, { repo, task_id: '', status: 'no open task' });
});

test('starting a task closes the open one; the test key marks a test task', async (t) => {
  const repo = makeRepo({ 'a.txt': 'a\n' });
  commitAll(repo);
  const { client } = await connect(t, repo);
  const first = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: 'first', test: true, expect_fail: ['TestX'] } }));
  write(repo, 'new.txt', 'x\ny\n');
  const second = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: 'second' } }));
  assert.equal(second.closed_previous, first.task_id);
  const rows = journalRows(repo, 'SELECT id, type, exclude, expect_fail, lines_added, stopped_at IS NULL FROM tasks ORDER BY started_at');
  assert.deepEqual(rows, [
    [first.task_id, 'other', 'test', '["TestX"]', 2, 0],
    [second.task_id, 'other', '', '[]', 0, 1],
  ]);
});

test('errors are tool results that begin "error: " and are journaled', async (t) => {
  const repo = makeRepo();
  const { client } = await connect(t, repo);
  const bad = await client.callTool({ name: 'kov_task', arguments: { action: 'pause' } });
  assert.equal(bad.isError, true);
  assert.equal(bad.content[0].text, 'error: action must be start or stop, got "pause"');
  const wrongType = await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: 42 } });
  assert.equal(wrongType.isError, true);
  assert.equal(wrongType.content[0].text, 'error: json: cannot unmarshal number into field title of type string');
  const unknown = replyOf(await client.callTool({ name: 'kov_undo', arguments: { change_id: 'c_000000000000' } }));
  assert.deepEqual(unknown, { repo, status: 'refused', reason: 'unknown change_id' });
  const noArgs = await client.callTool({ name: 'kov_task' });
  assert.equal(noArgs.content[0].text, 'error: action must be start or stop, got ""');
  const calls = journalRows(repo, 'SELECT ref, tool, call_tokens > 0, result_tokens > 0 FROM tool_calls ORDER BY id');
  assert.deepEqual(calls, [
    ['', 'kov_task', 1, 1], ['', 'kov_task', 1, 1], ['undo:', 'kov_undo', 1, 1], ['', 'kov_task', 1, 1],
  ]);
});

test('bad lines and unknown methods get JSON-RPC errors and the server keeps serving', async (t) => {
  const repo = makeRepo();
  const raw = new RawServer(t, repo);
  await raw.initialize();
  raw.send('this is not json');
  const [parse] = await raw.waitFor((m) => m.error && m.error.code === -32700);
  assert.equal(parse.id, null);
  assert.equal((await raw.request(2, 'no/such/method')).error.code, -32601);
  raw.send({ jsonrpc: '2.0', id: 3 });
  assert.equal((await raw.waitFor((m) => m.id === 3))[0].error.code, -32600);
  assert.equal((await raw.request(4, 'tools/call', { name: 'kov_nothing' })).error.code, -32602);
  assert.deepEqual((await raw.request(5, 'ping')).result, {});
  assert.equal((await raw.close()).code, 0);
});

test('a cancelled call gets no answer; the server goes on', async (t) => {
  const repo = makeRepo();
  const raw = new RawServer(t, repo);
  await raw.initialize();
  // While another process holds the journal's lock, the call waits for it.
  const lock = lockJournal(repo);
  await lock.locked;
  raw.send({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'kov_task', arguments: { action: 'start', title: 'cancelled' } } });
  await new Promise((r) => setTimeout(r, 300));
  raw.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 7, reason: 'user' } });
  await new Promise((r) => setTimeout(r, 300));
  await lock.release();
  assert.deepEqual((await raw.request(8, 'ping')).result, {});
  assert.equal(raw.messages.some((m) => m.id === 7), false);
  assert.equal((await raw.close()).code, 0);
  assert.deepEqual(journalRows(repo, 'SELECT count(*) FROM tasks'), [[0]]);
  assert.deepEqual(journalRows(repo, "SELECT tool FROM tool_calls"), [['kov_task']]);
});

test('concurrent calls are all answered', async (t) => {
  const repo = makeRepo();
  const { client } = await connect(t, repo);
  const replies = await Promise.all(Array.from({ length: 20 }, (_, i) =>
    client.callTool({ name: 'kov_task', arguments: { action: 'start', title: `t${i}` } }).then(replyOf)));
  assert.equal(new Set(replies.map((r) => r.task_id)).size, 20);
  assert.deepEqual(journalRows(repo, 'SELECT count(*), sum(stopped_at IS NULL) FROM tasks'), [[20, 1]]);
});

test('end of input and SIGTERM both end serve cleanly with the journal closed', async (t) => {
  const repo = makeRepo();
  const wal = path.join(repo, '.kov', 'agent.db-wal');
  const eof = new RawServer(t, repo);
  await eof.initialize();
  assert.deepEqual(await eof.close(), { code: 0, signal: null });
  assert.equal(fs.existsSync(wal), false, 'the last connection checkpoints and removes the log');

  const term = new RawServer(t, repo);
  await term.initialize();
  await term.request(2, 'tools/call', { name: 'kov_task', arguments: { action: 'start' } });
  term.proc.kill('SIGTERM');
  assert.deepEqual(await term.exited, { code: 0, signal: null });
  assert.equal(fs.existsSync(wal), false);
  assert.deepEqual(journalRows(repo, 'SELECT count(*) FROM tasks'), [[1]]);
});

test('serve reports a repository that does not exist before any traffic', async (t) => {
  const repo = makeRepo();
  const raw = new RawServer(t, path.join(repo, 'missing'));
  const { code } = await raw.exited;
  assert.equal(code, 1);
  assert.equal(raw.stderr, `kov-mcp: lstat ${path.join(repo, 'missing')}: no such file or directory\n`);
});
