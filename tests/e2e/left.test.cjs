// Nothing lands behind the host's back: the real binary, the stand-in
// provider and real pytest runs, with a host that leaves mid-call (closes
// the server's input, or kills the server) and comes back with a new one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { RawServer, journalRows } = require('./lib.cjs');
const { startStandin, setUpRepo, connectServer, call, read, serverEnv } = require('./standin.cjs');

const calc = 'def add(a, b):\n    return a - b\n';
const files = {
  'calc.py': calc,
  'test_calc.py': 'from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n',
};
const fix = '```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n```\n';
const pytest = ['pytest', '-q', '-p', 'no:cacheprovider'];
const fixAdd = { task: 'add must return the sum of its arguments', files: ['calc.py'], check: 'test', type: 'bugfix', est_lines: 200 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once the stand-in has received n requests.
async function requestsArrived(standin, n) {
  for (;;) {
    if ((await standin.requests()).length >= n) return;
    await sleep(50);
  }
}

// Resolves with the exit, or with null when none comes within ms.
const exitWithin = (server, ms) => Promise.race([server.exited, sleep(ms).then(() => null)]);

async function delegateOnRawServer(t, repo, env) {
  const server = new RawServer(t, repo, env);
  await server.initialize();
  server.send({ jsonrpc: '2.0', id: 'd', method: 'tools/call', params: { name: 'kov_delegate', arguments: fixAdd } });
  return server;
}

test('a host that closes the input mid-delegation gets nothing applied; the diff waits for force_apply', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(files, standin.url, { checks: { test: pytest } });
  // The gate answers yes, but only long after the host has left.
  await standin.script({ coder: [{ content: fix }], gate: [{ raw: 9, delay_ms: 20000 }] });
  const server = await delegateOnRawServer(t, repo, serverEnv());
  await requestsArrived(standin, 2);  // the candidate passed: the gate question is out

  server.proc.stdin.end();
  const exit = await exitWithin(server, 15000);
  assert.ok(exit, 'serve kept running after its input closed');
  assert.equal(read(repo, 'calc.py'), calc);
  const [[status, reason]] = journalRows(repo, 'SELECT status, reason FROM changes');
  assert.equal(status, 'escalate');
  assert.match(reason, /^delegation interrupted: the server restarted; its diff is kept/);

  // The host, back with a new server, reviews and forces the kept diff.
  const client = await connectServer(t, repo);
  const [[id]] = journalRows(repo, 'SELECT id FROM changes');
  const forced = await call(client, 'kov_delegate', { change_id: id, force_apply: true });
  assert.equal(forced.status, 'applied', forced.reason);
  assert.match(read(repo, 'calc.py'), /return a \+ b/);
});

test('a check in flight ends with the input', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(files, standin.url, { checks: { slow: ['sh', '-c', 'echo started; sleep 120'] } });
  const server = new RawServer(t, repo, serverEnv());
  await server.initialize();
  server.send({ jsonrpc: '2.0', id: 'c', method: 'tools/call', params: { name: 'kov_check', arguments: { cmd: 'slow' } } });
  await sleep(1000);
  server.proc.stdin.end();
  assert.ok(await exitWithin(server, 30000), 'serve waited for the check after its input closed');
});

test('a killed server leaves no work copy and no pending change behind', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(files, standin.url, { checks: { test: pytest } });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kov-e2e-tmp-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const env = { ...serverEnv(), TMPDIR: tmp };
  await standin.script({ coder: [{ content: fix }], gate: [{ raw: 9, delay_ms: 20000 }] });
  const first = await delegateOnRawServer(t, repo, env);
  await requestsArrived(standin, 2);
  const copies = () => fs.readdirSync(tmp).filter((name) => name.startsWith('kov-copy-'));
  assert.equal(copies().length, 1);

  // While the first server runs the change, a second one polling it sees it pending.
  const [[id]] = journalRows(repo, 'SELECT id FROM changes');
  const second = new RawServer(t, repo, env);
  await second.initialize();
  const poll = (server, rid) => server.request(rid, 'tools/call', { name: 'kov_delegate', arguments: { change_id: id } });
  const pending = JSON.parse((await poll(second, 'p1')).result.content[0].text);
  assert.equal(pending.status, 'pending', pending.reason);
  assert.equal(copies().length, 1, 'the live server\'s copy was swept');

  first.proc.kill('SIGKILL');
  await first.exited;
  const interrupted = JSON.parse((await poll(second, 'p2')).result.content[0].text);
  assert.equal(interrupted.status, 'escalate');
  assert.match(interrupted.reason, /^delegation interrupted: the server restarted/);
  assert.equal(read(repo, 'calc.py'), calc);
  await second.close();

  // The next server to start removes the copy nobody owns.
  const third = new RawServer(t, repo, env);
  await third.initialize();
  assert.deepEqual(copies(), []);
  await third.close();
});
