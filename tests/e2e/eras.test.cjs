// Both eras of MCP on one kov-mcp process: the stateless 2026-07-28 revision
// (server/discover, each request carrying its version in _meta) beside the
// initialize handshake, driven by the official v2 and v1 clients and by raw
// JSON-RPC lines.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  KOV, makeRepo, write, connect, connectV2, replyOf, RawServer, STATELESS_META, journalRows, lockJournal,
} = require('./lib.cjs');

const SERVER_INFO = { name: 'kov-mcp', version: 'v0.2.0' };
const META_SERVER_INFO = { 'io.modelcontextprotocol/serverInfo': SERVER_INFO };

// What each tool may do to the world, for the host's approval policy:
// kov_check asks the gate model about the task diff once consent is given.
const ANNOTATIONS = {
  kov_delegate: { destructiveHint: true, openWorldHint: true },
  kov_check: { destructiveHint: false, openWorldHint: true },
  kov_undo: { destructiveHint: true, openWorldHint: false },
  kov_task: { destructiveHint: false, openWorldHint: false },
};

function stateless(extra = {}) {
  return { _meta: { ...STATELESS_META }, ...extra };
}

test('every client settles on its era and sees the same instructions, tools and annotations', async (t) => {
  const clients = [
    ['v2 pinned to 2026-07-28', (repo) => connectV2(t, repo, { pin: '2026-07-28' }), 'modern', '2026-07-28'],
    ['v2 auto', (repo) => connectV2(t, repo, 'auto'), 'modern', '2026-07-28'],
    ['v2 legacy', (repo) => connectV2(t, repo, 'legacy'), 'legacy', '2025-11-25'],
    ['v1', (repo) => connect(t, repo), undefined, undefined],
  ];
  let seen;
  for (const [name, open, era, version] of clients) {
    await t.test(name, async () => {
      const repo = makeRepo();
      const { client } = await open(repo);
      if (era) {
        assert.equal(client.getProtocolEra(), era);
        assert.equal(client.getNegotiatedProtocolVersion(), version);
      }
      assert.deepEqual(client.getServerVersion(), SERVER_INFO);
      if (era === 'modern') {
        const d = client.getDiscoverResult();
        assert.deepEqual(d.supportedVersions, ['2026-07-28']);
        assert.deepEqual(d.capabilities, { tools: {} });
        assert.equal(d.ttlMs, 300000);
        assert.equal(d.cacheScope, 'private');
      }
      const instructions = client.getInstructions();
      for (const tool of Object.keys(ANNOTATIONS)) assert.match(instructions, new RegExp(tool));

      const { tools } = await client.listTools();
      const names = tools.map((tool) => tool.name);
      assert.ok(names.includes('kov_task') && names.includes('kov_undo'), names.join(', '));
      for (const tool of tools) {
        assert.ok(ANNOTATIONS[tool.name], `unexpected tool ${tool.name}`);
        assert.ok(tool.annotations, `${tool.name} carries annotations`);
        // A hint left out means its default.
        const hints = { readOnlyHint: false, destructiveHint: true, openWorldHint: true, ...tool.annotations };
        assert.deepEqual({ readOnly: hints.readOnlyHint, destructive: hints.destructiveHint, openWorld: hints.openWorldHint },
          { readOnly: false, destructive: ANNOTATIONS[tool.name].destructiveHint, openWorld: ANNOTATIONS[tool.name].openWorldHint }, tool.name);
      }
      if (seen) assert.deepEqual({ instructions, tools }, seen, 'every client sees the same');
      seen = { instructions, tools };

      const started = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: name } }));
      assert.equal(started.status, 'started');
      const stopped = replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'stop' } }));
      assert.equal(stopped.task_id, started.task_id);
      assert.deepEqual(journalRows(repo, 'SELECT title, stopped_at IS NOT NULL FROM tasks'), [[name, 1]]);
      assert.deepEqual(journalRows(repo, 'SELECT tool FROM tool_calls'), [['kov_task'], ['kov_task']]);
    });
  }
});

test('stateless answers carry resultType, cache fields and the server identity; legacy answers stay as they were', async (t) => {
  const repo = makeRepo();
  const raw = new RawServer(t, repo);
  const discovered = await raw.request('server-discover-probe-1', 'server/discover', stateless());
  assert.deepEqual(Object.keys(discovered.result),
    ['resultType', 'supportedVersions', 'capabilities', 'instructions', 'ttlMs', 'cacheScope', '_meta']);
  const { instructions } = discovered.result;
  assert.deepEqual(discovered.result, {
    resultType: 'complete', supportedVersions: ['2026-07-28'], capabilities: { tools: {} }, instructions,
    ttlMs: 300000, cacheScope: 'private', _meta: META_SERVER_INFO,
  });

  const listed = (await raw.request(1, 'tools/list', stateless())).result;
  assert.deepEqual(Object.keys(listed), ['resultType', 'tools', 'ttlMs', 'cacheScope', '_meta']);
  assert.equal(listed.resultType, 'complete');
  assert.deepEqual(listed._meta, META_SERVER_INFO);
  const called = await raw.request(2, 'tools/call', stateless({ name: 'kov_task', arguments: { action: 'stop' } }));
  assert.deepEqual(called.result, {
    resultType: 'complete',
    content: [{ type: 'text', text: JSON.stringify({ repo, task_id: '', status: 'no open task' }) }],
    isError: false,
    _meta: META_SERVER_INFO,
  });
  const failed = await raw.request(3, 'tools/call', stateless({ name: 'kov_task', arguments: { action: 'pause' } }));
  assert.equal(failed.result.resultType, 'complete');
  assert.equal(failed.result.isError, true);

  // The handshake on the same process, and its answers without any of that.
  for (const [asked, answered] of [['2025-06-18', '2025-06-18'], ['2026-07-28', '2025-11-25']]) {
    const init = await raw.request(`init-${asked}`, 'initialize', { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '1' } });
    assert.deepEqual(init.result, {
      protocolVersion: answered, capabilities: { tools: { listChanged: false } }, serverInfo: SERVER_INFO, instructions,
    });
  }
  const legacyList = (await raw.request(4, 'tools/list')).result;
  assert.deepEqual(legacyList, { tools: listed.tools });
  const legacyCall = (await raw.request(5, 'tools/call', { name: 'kov_task', arguments: { action: 'stop' } })).result;
  assert.deepEqual(legacyCall, { content: called.result.content, isError: false });
  assert.deepEqual((await raw.request(6, 'ping')).result, {});
  assert.deepEqual(await raw.close(), { code: 0, signal: null });
});

test('raw lines: each malformed or unsupported stateless request gets its exact error, and serving goes on', async (t) => {
  const raw = new RawServer(t, makeRepo());
  const meta = (changes) => {
    const m = { ...STATELESS_META, ...changes };
    for (const [k, v] of Object.entries(m)) if (v === undefined) delete m[k];
    return { _meta: m };
  };
  const V = 'io.modelcontextprotocol/protocolVersion';
  const CAPS = 'io.modelcontextprotocol/clientCapabilities';
  const INFO = 'io.modelcontextprotocol/clientInfo';
  const unsupported = (requested) => ({ code: -32022, message: 'Unsupported protocol version', data: { supported: ['2026-07-28'], requested } });
  const cases = [
    ['version not a string', 'server/discover', meta({ [V]: 20260728 }), { code: -32602 }],
    ['version null', 'tools/list', meta({ [V]: null }), { code: -32602 }],
    ['capabilities missing', 'server/discover', meta({ [CAPS]: undefined }), { code: -32602 }],
    ['capabilities not an object', 'tools/list', meta({ [CAPS]: 'all' }), { code: -32602 }],
    ['client info not an object', 'tools/list', meta({ [INFO]: 'me' }), { code: -32602 }],
    ['a future version', 'server/discover', meta({ [V]: '2027-01-01' }), unsupported('2027-01-01')],
    ['a legacy version through _meta', 'tools/list', meta({ [V]: '2025-11-25' }), unsupported('2025-11-25')],
    ['ping, removed', 'ping', meta({}), { code: -32601 }],
    ['initialize, removed', 'initialize', meta({}), { code: -32601 }],
    ['logging/setLevel, removed', 'logging/setLevel', { level: 'info', ...meta({}) }, { code: -32601 }],
    ['an unknown method', 'resources/list', meta({}), { code: -32601 }],
    ['subscriptions/listen, no list changes to send', 'subscriptions/listen', meta({}), { code: -32601 }],
    ['an unknown tool', 'tools/call', { name: 'kov_nothing', ...meta({}) }, { code: -32602 }],
    ['tools/call without a name', 'tools/call', meta({}), { code: -32602 }],
    ['a cursor the list never gave', 'tools/list', { cursor: 'page-2', ...meta({}) }, { code: -32602 }],
    ['discover without _meta: the older era has no such method', 'server/discover', {}, { code: -32601 }],
  ];
  let id = 100;
  for (const [what, method, params, want] of cases) {
    const { error, result } = await raw.request(++id, method, params);
    assert.ok(error, `${what}: answered ${JSON.stringify(result)}`);
    if (want.message) assert.deepEqual(error, want, what);
    else assert.equal(error.code, want.code, `${what}: ${JSON.stringify(error)}`);
  }
  // clientInfo is optional.
  const bare = await raw.request('no-info', 'server/discover', meta({ [INFO]: undefined }));
  assert.equal(bare.result.resultType, 'complete');
  assert.deepEqual(await raw.close(), { code: 0, signal: null });
});

test('a legacy-only probe on the same process: -32601, then the handshake', async (t) => {
  // What a client that probes in place sees, whether or not it sends _meta.
  for (const params of [{}, stateless()]) {
    const raw = new RawServer(t, makeRepo());
    const probe = await raw.request('probe', 'server/discover', params);
    const init = await raw.initialize('2025-11-25');
    assert.equal(init.result.protocolVersion, '2025-11-25');
    assert.equal(probe.error ? probe.error.code : probe.result.resultType, params._meta ? 'complete' : -32601);
    const list = await raw.request('list', 'tools/list');
    assert.ok(list.result.tools.length >= 2);
    assert.deepEqual(await raw.close(), { code: 0, signal: null });
  }
});

test('a cancelled stateless call gets no answer, not even progress, and serving goes on', async (t) => {
  const repo = makeRepo();
  const raw = new RawServer(t, repo);
  await raw.request(1, 'tools/list', stateless());  // opens the journal
  const lock = lockJournal(repo);
  await lock.locked;
  raw.send({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: stateless({ name: 'kov_task', arguments: { action: 'start', title: 'cancelled' }, _meta: { ...STATELESS_META, progressToken: 'p7' } }) });
  await new Promise((r) => setTimeout(r, 300));
  raw.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 7, reason: 'user', _meta: STATELESS_META } });
  await new Promise((r) => setTimeout(r, 300));
  await lock.release();
  assert.equal((await raw.request(8, 'server/discover', stateless())).result.resultType, 'complete');
  assert.deepEqual(await raw.close(), { code: 0, signal: null });
  assert.deepEqual(raw.messages.filter((m) => m.id === 7 || (m.params && m.params.progressToken === 'p7')), []);
  assert.deepEqual(journalRows(repo, 'SELECT count(*) FROM tasks'), [[0]]);
});

// A git on the search path that logs each call and then runs the real one.
function loggingGit(t) {
  const dir = makeRepo();
  const log = path.join(dir, 'git-calls.log');
  const realGit = require('node:child_process').execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
  write(dir, 'bin/git', `#!/bin/sh\necho "$*" >> '${log}'\nexec '${realGit}' "$@"\n`);
  fs.chmodSync(path.join(dir, 'bin/git'), 0o755);
  return { env: { ...process.env, KOV_OFFLINE: '1', PATH: `${path.join(dir, 'bin')}:${process.env.PATH}` }, calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '') };
}

test('the probe process runs no git and writes nothing into the repository', async (t) => {
  const repo = makeRepo();
  const git = loggingGit(t);
  const probe = new RawServer(t, repo, git.env);
  const answer = await probe.request('server-discover-probe-1', 'server/discover', stateless());
  assert.equal(answer.result.resultType, 'complete');
  assert.deepEqual(await probe.close(), { code: 0, signal: null });
  assert.equal(git.calls(), '');
  assert.equal(fs.existsSync(path.join(repo, '.kov')), false);

  // The session that follows finds the repository through that same git.
  const session = new RawServer(t, repo, git.env);
  await session.request(1, 'tools/list', stateless());
  assert.match(git.calls(), /rev-parse --show-toplevel/);
  assert.equal(fs.existsSync(path.join(repo, '.kov', 'agent.db')), true);
  assert.deepEqual(await session.close(), { code: 0, signal: null });
});

test('a configuration that cannot be read: the probe answers, the session reports it and ends', async (t) => {
  const repo = makeRepo({ '.kov/agent.yaml': 'checks: [not, a, map\n' });
  const probe = new RawServer(t, repo);
  assert.equal((await probe.request('p', 'server/discover', stateless())).result.resultType, 'complete');
  assert.deepEqual(await probe.close(), { code: 0, signal: null });

  for (const [method, params] of [['tools/list', stateless()], ['initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } }]]) {
    const session = new RawServer(t, repo);
    session.proc.stdin.on('error', () => {});  // it may have gone by the time the ping is written
    session.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) + '\n' + JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }));
    const [{ error }] = await session.waitFor((m) => m.id === 1);
    assert.equal(error.code, -32603);
    assert.match(error.message, /^Internal error: .*agent\.yaml/);
    const { code } = await session.exited;
    assert.equal(code, 1);
    assert.equal(session.stderr, `kov-mcp: ${error.message.slice('Internal error: '.length)}\n`);
    assert.equal(session.messages.length, 1, 'nothing after the error');
  }
});

test('twenty probe-and-session pairs started at once on a fresh repository all answer', async (t) => {
  for (let round = 0; round < 3; round++) {
    const repo = makeRepo();
    const replies = await Promise.all(Array.from({ length: 20 }, async (_, i) => {
      const { client } = await connectV2(t, repo);
      const { tools } = await client.listTools();
      assert.ok(tools.length >= 2);
      return replyOf(await client.callTool({ name: 'kov_task', arguments: { action: 'start', title: `r${round}p${i}` } }));
    }));
    assert.equal(new Set(replies.map((r) => r.task_id)).size, 20);
    assert.deepEqual(journalRows(repo, 'SELECT count(*) FROM tasks'), [[20]]);
    // Each start closed the task open just before it: one is left open, and
    // no task was closed by two of them.
    assert.deepEqual(journalRows(repo, 'SELECT count(*) FROM tasks WHERE stopped_at IS NULL'), [[1]]);
    const closed = replies.map((r) => r.closed_previous).filter(Boolean);
    assert.equal(closed.length, 19);
    assert.equal(new Set(closed).size, 19);
  }
});
