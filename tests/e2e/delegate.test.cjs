// kov_delegate end to end: the real binary driven by the MCP SDK client on
// real repositories with real checks (go test, pytest), the scripted
// provider stand-in answering for the coder and the gate, and the journal
// read back with sqlite.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { encode } = require('gpt-tokenizer/encoding/cl100k_base');
const { write, journalRows } = require('./lib.cjs');
const { startStandin, setUpRepo, connectServer, call, callError, read } = require('./standin.cjs');

const goFiles = {
  'go.mod': 'module example.com/shop\n\ngo 1.19\n',
  'cart/cart.go': 'package cart\n\n// Total sums the prices.\nfunc Total(prices []int) int {\n\tsum := 0\n\tfor i := 1; i < len(prices); i++ {\n\t\tsum += prices[i]\n\t}\n\treturn sum\n}\n',
  'cart/cart_test.go': 'package cart\n\nimport "testing"\n\nfunc TestTotal(t *testing.T) {\n\tif got := Total([]int{2, 3}); got != 5 {\n\t\tt.Errorf("Total = %d, want 5", got)\n\t}\n}\n',
  '.env': 'STRIPE_KEY=sk-live-abcdefghijklmnopqrstuvwxyz012345\n',
  'docs/plan.md': 'internal plan: never sent to a model\n',
};
const goFix = [
  'The loop skips the first price.',
  '```diff',
  '--- a/cart/cart.go',
  '+++ b/cart/cart.go',
  '@@ -3,7 +3,7 @@',
  ' // Total sums the prices.',
  ' func Total(prices []int) int {',
  ' \tsum := 0',
  '-\tfor i := 1; i < len(prices); i++ {',
  '+\tfor i := 0; i < len(prices); i++ {',
  ' \t\tsum += prices[i]',
  ' \t}',
  ' \treturn sum',
  '```',
  '',
].join('\n');

const calc = 'def add(a, b):\n    return a - b\n\n\ndef sub(a, b):\n    return a - b\n';
const pyFiles = {
  'calc.py': calc,
  'test_calc.py': 'from calc import add, sub\n\n\ndef test_add():\n    assert add(2, 3) == 5\n\n\ndef test_sub():\n    assert sub(5, 3) == 2\n',
  'data.bin': Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0x01]),
  'big.txt': 'x'.repeat(201 * 1024),
};
const pyFix = '```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n```\n';
const pyBreaksSub = '```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,6 +1,6 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n \n \n def sub(a, b):\n-    return a - b\n+    return a * b\n```\n';
const pytest = ['pytest', '-q', '-p', 'no:cacheprovider'];

// Large enough that the router delegates without a routing question, even
// after earlier delegations of the class failed.
const fixAdd = { task: 'add must return the sum of its arguments', files: ['calc.py'], check: 'test', type: 'bugfix', est_lines: 200 };

async function pyRepo(t, delegate = {}) {
  const standin = await startStandin(t);
  const repo = setUpRepo(pyFiles, standin.url, { checks: { test: pytest }, delegate });
  const client = await connectServer(t, repo);
  return { standin, repo, client };
}

test('a bug fixed by the model is applied behind a snapshot, then undone from a new server', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(goFiles, standin.url, { checks: { test: ['go', 'test', './...'] } });
  const client = await connectServer(t, repo);
  await call(client, 'kov_task', { action: 'start', title: 'fix Total', type: 'bugfix' });
  await standin.script({ coder: [{ content: goFix }], gate: [{ raw: 9 }] });

  const steps = [];
  const reply = await call(client, 'kov_delegate', {
    task: 'Total must sum every price', files: ['cart/cart.go'], check: 'test', type: 'bugfix', est_lines: 40,
  }, (p) => steps.push(p.message));
  assert.equal(reply.status, 'applied', reply.reason);
  assert.ok(reply.belief >= 0.8, String(reply.belief));
  assert.deepEqual(reply.files_changed, ['cart/cart.go']);
  assert.deepEqual(reply.fixed, ['TestTotal']);
  assert.deepEqual(reply.new_failures, []);
  assert.equal(reply.diff_path, `.kov/changes/${reply.change_id}.diff`);
  assert.equal(typeof reply.est_saving_usd, 'number');
  assert.ok(reply.cost_gonka_usd > 0);
  assert.match(read(repo, 'cart/cart.go'), /for i := 0;/);
  assert.match(read(repo, reply.diff_path), /^diff --git a\/cart\/cart.go b\/cart\/cart.go/);
  assert.ok(fs.existsSync(path.join(repo, '.kov/snapshots', reply.change_id, 'manifest.json')));
  assert.ok(steps[0].startsWith('routed: '), JSON.stringify(steps));
  assert.ok(steps.some((s) => s.startsWith('attempt 1 of')), JSON.stringify(steps));
  assert.ok(steps.some((s) => s.startsWith('asking the gate')), JSON.stringify(steps));
  assert.ok(steps.includes('applying the change behind a snapshot'), JSON.stringify(steps));

  const [route] = journalRows(repo, 'SELECT decision, check_name, type FROM routes');
  assert.deepEqual(route, ['delegate', 'test', 'bugfix']);
  const [change] = journalRows(repo, 'SELECT status, attempts, check_passed, snapshot_dir != \'\', exec_raw, ds_ok FROM changes');
  assert.deepEqual(change, ['applied', 1, 1, 1, 1, 1]);

  // Only the task, the listed file and the questions left the machine.
  const sent = JSON.stringify(await standin.requests());
  assert.ok(!sent.includes('sk-live-'), 'a secret left');
  assert.ok(!sent.includes('internal plan'), 'an unlisted file left');
  assert.ok(!sent.includes('TestTotal(t *testing.T)'), 'the test file left');

  // A new server process undoes it.
  await client.close();
  const again = await connectServer(t, repo);
  const undone = await call(again, 'kov_undo', { change_id: reply.change_id });
  assert.equal(undone.status, 'undone');
  assert.equal(read(repo, 'cart/cart.go'), goFiles['cart/cart.go']);
  assert.deepEqual(journalRows(repo, 'SELECT status, outcome FROM changes'), [['undone', 0]]);
});

test('a candidate that breaks another test escalates untouched; a retry with feedback can fix it', async (t) => {
  const { standin, repo, client } = await pyRepo(t);
  await standin.script({ coder: [{ content: pyBreaksSub }], gate: [] });
  const broke = await call(client, 'kov_delegate', { ...fixAdd, max_attempts: 1 });
  assert.equal(broke.status, 'escalate');
  // The reply names the failure once, in new_failures.
  assert.equal(broke.reason, 'new failures that did not fail on the original tree: 1, in new_failures');
  assert.deepEqual(broke.new_failures, ['test_calc.py::test_sub']);
  assert.deepEqual(broke.fixed, ['test_calc.py::test_add']);
  assert.deepEqual(broke.base_failures, ['test_calc.py::test_add']);
  assert.match(broke.diff_preview, /\+    return a \* b/);
  assert.equal(read(repo, 'calc.py'), calc);

  await standin.reset();
  await standin.script({ coder: [{ content: pyBreaksSub }, { content: pyFix }], gate: [{ raw: 9 }] });
  const fixed = await call(client, 'kov_delegate', fixAdd);
  assert.equal(fixed.status, 'applied', fixed.reason);
  const coder = (await standin.requests()).filter((r) => r.kind === 'coder');
  assert.equal(coder.length, 2);
  assert.match(coder[1].body.messages[1].content, /The check `test` failed: new failures that did not fail on the original tree: test_calc.py::test_sub/);
  assert.equal(journalRows(repo, `SELECT attempts FROM changes WHERE id = '${fixed.change_id}'`)[0][0], 2);
});

test('unusable replies, refused patches and an empty balance escalate with the tree untouched', async (t) => {
  const { standin, repo, client } = await pyRepo(t);
  const touchesTests = '```diff\n--- a/test_calc.py\n+++ b/test_calc.py\n@@ -1 +1 @@\n-from calc import add, sub\n+from calc import sub\n```\n';
  const noApply = '```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def mul(a, b):\n-    return a / b\n+    return a * b\n```\n';
  const cases = [
    { name: 'no diff, twice', coder: [{ content: 'I would rewrite the module.' }, { content: 'Still thinking.' }], args: { max_attempts: 2 }, reason: /^no unified diff.* \(after 2 attempts\)$/ },
    { name: 'unlisted file', coder: [{ content: touchesTests }], args: {}, reason: /^refused: patch touches test_calc\.py$/ },
    { name: 'does not apply', coder: [{ content: noApply }], args: { max_attempts: 1 }, reason: /^the patch does not apply: / },
    { name: 'empty balance', coder: [{ status: 402, body: { error: { code: 'insufficient_balance', message: 'no funds' } } }], args: {}, reason: /^fuel unavailable: Laminarity balance is empty/ },
  ];
  for (const c of cases) {
    await standin.reset();
    await standin.script({ coder: c.coder });
    const reply = await call(client, 'kov_delegate', { ...fixAdd, ...c.args });
    assert.equal(reply.status, 'escalate', c.name);
    assert.match(reply.reason, c.reason, c.name);
    assert.match(reply.change_id, /^c_[0-9a-f]{12}$/, c.name);
    assert.equal(read(repo, 'calc.py'), calc, c.name);
  }
  assert.equal(journalRows(repo, "SELECT count(*) FROM changes WHERE status = 'escalate'")[0][0], cases.length);
});

test('requests that fail validation are refused before anything leaves', async (t) => {
  const { standin, repo, client } = await pyRepo(t);
  const outside = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kov-outside-'));
  t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
  fs.writeFileSync(path.join(outside, 'secret.py'), 'x = 1\n');
  fs.symlinkSync(path.join(outside, 'secret.py'), path.join(repo, 'escape.py'));
  const cases = [
    [{ task: '' }, 'escalate', 'task and files are required'],
    [{ files: ['../calc.py'] }, 'escalate', 'refused: ../calc.py is outside the repository'],
    [{ files: ['/etc/hostname'] }, 'escalate', 'refused: /etc/hostname is outside the repository'],
    [{ files: ['escape.py'] }, 'escalate', 'refused: escape.py points outside the repository'],
    [{ files: ['big.txt'] }, 'escalate', 'refused: big.txt is larger than 200 KB'],
    [{ files: ['data.bin'] }, 'escalate', 'refused: data.bin is binary'],
    [{ files: ['.kov'] }, 'escalate', 'refused: .kov is not editable'],
    [{ task: 'rotate ghp_abcdefghijklmnopqrstuvwxyz0123456789 first' }, 'escalate', 'secret detected: task text:1 (github token)'],
    [{ check: '' }, 'self', 'no check: delegating without a check does not pay off'],
  ];
  for (const [args, status, reason] of cases) {
    const reply = await call(client, 'kov_delegate', { ...fixAdd, ...args });
    assert.deepEqual({ status: reply.status, reason: reply.reason, change_id: reply.change_id }, { status, reason, change_id: undefined });
  }
  assert.equal(await callError(client, 'kov_delegate', { ...fixAdd, check: 'deploy' }),
    'error: check "deploy" is not in the whitelist; allowed: test');
  const empty = JSON.parse((await client.callTool({ name: 'kov_delegate' })).content[0].text);
  assert.equal(empty.reason, 'task and files are required');
  assert.equal((await standin.requests()).length, 0);
  assert.equal(journalRows(repo, 'SELECT count(*) FROM changes')[0][0], 0);
});

test('pending replies are polled; a restart interrupts a pending run', async (t) => {
  const { standin, repo, client } = await pyRepo(t, { wait_s: 0 });
  await standin.script({ coder: [{ content: pyFix, delay_ms: 1500 }], gate: [{ raw: 9 }] });
  const pending = await call(client, 'kov_delegate', fixAdd);
  assert.equal(pending.status, 'pending');
  assert.equal(pending.reason, 'still working; call kov_delegate again with change_id');
  let final = pending;
  for (let i = 0; i < 300 && final.status === 'pending'; i++) {
    await new Promise((r) => setTimeout(r, 200));
    final = await call(client, 'kov_delegate', { change_id: pending.change_id });
  }
  assert.equal(final.status, 'applied', final.reason);
  assert.deepEqual(await call(client, 'kov_delegate', { change_id: pending.change_id }), final);

  // The server goes away while the model is still writing.
  write(repo, 'calc.py', calc);
  await standin.script({ coder: [{ content: pyFix, delay_ms: 20000 }] });
  const cut = await call(client, 'kov_delegate', fixAdd);
  assert.equal(cut.status, 'pending');
  await client.close();
  const again = await connectServer(t, repo);
  const interrupted = await call(again, 'kov_delegate', { change_id: cut.change_id });
  assert.equal(interrupted.status, 'escalate');
  assert.equal(interrupted.reason, 'delegation interrupted: the server restarted');
  assert.equal(journalRows(repo, `SELECT status FROM changes WHERE id = '${cut.change_id}'`)[0][0], 'escalate');
  assert.equal(await callError(again, 'kov_delegate', { change_id: 'c_000000000000' }), 'error: unknown change_id "c_000000000000"');
});

test('a low belief escalates for review; force_apply applies it for the host', async (t) => {
  const { standin, repo, client } = await pyRepo(t);
  // A long diff: the reply still fits 800 tokens.
  const lines = Array.from({ length: 60 }, (_, i) => `+# note ${i}: ${'x'.repeat(120)}`);
  const longFix = pyFix.replace('+    return a + b\n', '+    return a + b\n' + lines.join('\n') + '\n').replace('@@ -1,2 +1,2 @@', '@@ -1,2 +1,62 @@');
  await standin.script({ coder: [{ content: longFix }], gate: [{ raw: -9 }] });
  const low = await call(client, 'kov_delegate', fixAdd);
  assert.equal(low.status, 'escalate');
  assert.match(low.reason, /^check passed, but belief 0\.\d\d is below 0\.8; review the diff, force_apply if it is right$/);
  assert.ok(encode(JSON.stringify(low)).length <= 800);
  assert.equal(read(repo, 'calc.py'), calc);

  const forced = await call(client, 'kov_delegate', { change_id: low.change_id, force_apply: true });
  assert.equal(forced.status, 'applied', forced.reason);
  assert.equal(forced.decided_by, 'host');
  assert.match(read(repo, 'calc.py'), /return a \+ b/);
  const refused = await call(client, 'kov_delegate', { change_id: low.change_id, force_apply: true });
  assert.equal(refused.reason, 'force_apply refused: the change is not escalated (status applied)');
});

test('a file edited while the model works is not overwritten', async (t) => {
  const { standin, repo, client } = await pyRepo(t);
  await standin.script({ coder: [{ content: pyFix, delay_ms: 2500 }], gate: [{ raw: 9 }] });
  const running = call(client, 'kov_delegate', fixAdd);
  await new Promise((r) => setTimeout(r, 1000));
  write(repo, 'calc.py', calc + '# edited by the user\n');
  const reply = await running;
  assert.equal(reply.status, 'escalate');
  assert.equal(reply.reason, 'changed during delegation: calc.py');
  assert.equal(read(repo, 'calc.py'), calc + '# edited by the user\n');
});

test('the router keeps a small task in a fresh repository with the host', async (t) => {
  const { standin, client } = await pyRepo(t);
  const reply = await call(client, 'kov_delegate', { ...fixAdd, est_lines: 1, type: 'other' });
  assert.equal(reply.status, 'self');
  assert.equal(typeof reply.q, 'number');
  assert.equal(typeof reply.q_star, 'number');
  assert.match(reply.change_id, /^c_/);
  assert.equal((await standin.requests()).filter((r) => r.kind !== 'route').length, 0);
});
