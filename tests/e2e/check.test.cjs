// kov_check driven by the MCP SDK client on real repositories: real go test
// and pytest failures in the sandbox, the reply budget, the log and journal
// rows, the task's expected failures, and the background gate against the
// scripted provider stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { encode } = require('gpt-tokenizer/encoding/cl100k_base');
const { write, journalRows } = require('./lib.cjs');
const { startStandin, setUpRepo, connectServer, call, callError } = require('./standin.cjs');

const goProject = {
  'go.mod': 'module example.com/shop\n\ngo 1.19\n',
  'cart/cart.go': [
    'package cart',
    '',
    '// Total sums the prices.',
    'func Total(prices []int) int {',
    '\tsum := 0',
    '\tfor i := 1; i < len(prices); i++ {',
    '\t\tsum += prices[i]',
    '\t}',
    '\treturn sum',
    '}',
    '',
  ].join('\n'),
  'cart/cart_test.go': [
    'package cart',
    '',
    'import "testing"',
    '',
    'func TestTotal(t *testing.T) {',
    '\tif got := Total([]int{2, 3}); got != 5 {',
    '\t\tt.Errorf("Total = %d, want 5", got)',
    '\t}',
    '}',
    '',
    'func TestTotalEmpty(t *testing.T) {',
    '\tif got := Total(nil); got != 0 {',
    '\t\tt.Errorf("Total(nil) = %d", got)',
    '\t}',
    '}',
    '',
  ].join('\n'),
};

// 25 failing pytest cases, each with a long assertion message.
function manyFailures() {
  const lines = ['import pytest', '', ''];
  lines.push('@pytest.mark.parametrize("n", range(25))');
  lines.push('def test_value(n):');
  lines.push('    assert n == -1, "value %d is not what the price rounding rules give" % n');
  return { 'test_many.py': lines.join('\n') + '\n' };
}

test('go test failures come back with file and line, logged and journaled', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(goProject, standin.url, { checks: { test: ['go', 'test', './...'] } });
  const client = await connectServer(t, repo);

  const progress = [];
  const reply = await call(client, 'kov_check', { cmd: 'test' }, (p) => progress.push(p.message));
  assert.equal(reply.passed, false);
  assert.equal(reply.repo, repo);
  assert.deepEqual(reply.errors.map((e) => [e.test, e.file, e.line]), [['TestTotal', 'cart/cart_test.go', 7]]);
  assert.match(reply.errors[0].msg, /Total = 3, want 5/);
  assert.deepEqual(reply.unexpected_failures, ['TestTotal']);
  assert.equal(reply.expected_failures, null);
  assert.equal(reply.note, 'gate unavailable: no open task; exec only');
  assert.ok(reply.belief < 0.5);
  assert.ok(progress.length >= 1 && progress[0] === 'running check `test`', JSON.stringify(progress));

  const log = fs.readFileSync(path.join(repo, reply.log_path), 'utf8');
  assert.match(log, /--- FAIL: TestTotal/);
  const [row] = journalRows(repo, 'SELECT check_name, passed, log_path, gate_note, raw_tokens > 0, out_tokens FROM checks');
  assert.deepEqual(row.slice(0, 5), ['test', 0, reply.log_path, reply.note, 1]);
  assert.equal(row[5], encode(JSON.stringify(reply)).length);
  assert.equal((await standin.requests()).length, 0);

  // Fixed: the check passes and the row says so.
  write(repo, 'cart/cart.go', goProject['cart/cart.go'].replace('i := 1', 'i := 0'));
  const fixed = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(fixed.passed, true);
  assert.equal(fixed.errors, undefined);
  assert.ok(fixed.belief > reply.belief);

  const unknown = await callError(client, 'kov_check', { cmd: 'go test ./...' });
  assert.equal(unknown, 'error: check "go test ./..." is not in the whitelist; allowed: test');
});

test('a long pytest failure list stays within 20 errors and 800 tokens', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(manyFailures(), standin.url, { checks: { test: ['pytest', '-q', '-p', 'no:cacheprovider'] } });
  const client = await connectServer(t, repo);
  const reply = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(reply.passed, false);
  assert.ok(reply.errors.length <= 20 && reply.errors.length > 0, String(reply.errors.length));
  assert.equal(reply.errors.length + reply.more_errors, 25);
  assert.equal(reply.errors[0].test, 'test_many.py::test_value[0]');
  assert.equal(reply.errors[0].file, 'test_many.py');
  assert.equal(reply.errors[0].line, 6);
  assert.ok(encode(JSON.stringify(reply)).length <= 800);
});

// A module whose tests fail in two packages, one of them a table of 300
// failing cases.
const twoPackages = {
  'go.mod': 'module example.com/bank\n\ngo 1.19\n',
  'fees/fees.go': 'package fees\n\n// Fee is one percent, rounded up.\nfunc Fee(cents int) int { return cents / 100 }\n',
  'fees/fees_test.go': [
    'package fees',
    '',
    'import (',
    '\t"fmt"',
    '\t"testing"',
    ')',
    '',
    'func TestFeeTable(t *testing.T) {',
    '\tfor c := 1; c <= 300; c++ {',
    '\t\tc := c*100 + 1',
    '\t\tt.Run(fmt.Sprint("cents_", c), func(t *testing.T) {',
    '\t\t\tif got, want := Fee(c), c/100+1; got != want {',
    '\t\t\t\tt.Errorf("Fee(%d) = %d, want %d", c, got, want)',
    '\t\t\t}',
    '\t\t})',
    '\t}',
    '}',
    '',
  ].join('\n'),
  'limits/limits.go': 'package limits\n\nfunc Allowed(n int) bool { return n < 10 }\n',
  'limits/limits_test.go': [
    'package limits',
    '',
    'import "testing"',
    '',
    'func TestAllowedAtLimit(t *testing.T) {',
    '\tif !Allowed(10) {',
    '\t\tt.Fatal("10 is within the limit")',
    '\t}',
    '}',
    '',
    'func TestAllowedZero(t *testing.T) {',
    '\tif Allowed(0) {',
    '\t\tt.Log("zero is allowed")',
    '\t\tt.Error("zero should be refused")',
    '\t}',
    '}',
    '',
  ].join('\n'),
};

// The escape sequences a terminal draws colours with.
const withoutColour = (text) => text.replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '');

test('300 failing cases over two go packages: counts, one row per test, within 800 tokens', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(twoPackages, standin.url, { checks: { test: ['go', 'test', './...'] } });
  const client = await connectServer(t, repo);
  const reply = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(reply.passed, false);
  assert.ok(encode(JSON.stringify(reply)).length <= 800, String(encode(JSON.stringify(reply)).length));
  assert.equal(reply.summary, '302 failed in 2 packages; FAIL example.com/bank/fees; FAIL example.com/bank/limits');
  // The parent of the table is no row of its own; every row has its place.
  assert.ok(reply.errors.length >= 5, String(reply.errors.length));
  assert.equal(reply.errors.length + reply.more_errors, 302);
  for (const e of reply.errors) assert.ok(e.file && e.line > 0, JSON.stringify(e));
  assert.deepEqual(reply.errors[0], { test: 'TestFeeTable/cents_101', file: 'fees/fees_test.go', line: 13, msg: 'Fee(101) = 1, want 2' });
  // The failures are named once more, first ones and a count.
  assert.equal(reply.unexpected_failures.length + reply.more_unexpected_failures, 303);
  assert.equal(reply.unexpected_failures[0], 'TestFeeTable');
});

test('300 failing pytest cases in colour: within budget, and the journal counts no colour codes', async (t) => {
  const standin = await startStandin(t);
  const files = {
    'test_round.py': [
      'import pytest',
      '',
      '',
      '@pytest.mark.parametrize("cents", range(300))',
      'def test_round(cents):',
      '    assert round(cents / 100, 1) == cents, "rounding %d cents loses them" % cents',
      '',
    ].join('\n'),
  };
  const repo = setUpRepo(files, standin.url, {
    checks: { test: ['pytest', '-p', 'no:cacheprovider', '--color=yes'] },
  });
  const client = await connectServer(t, repo);
  const reply = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(reply.passed, false);
  assert.ok(encode(JSON.stringify(reply)).length <= 800);
  assert.match(reply.summary, /^299 failed, 1 passed in [\d.]+s$/);
  assert.ok(reply.errors.length >= 5, String(reply.errors.length));
  assert.equal(reply.errors.length + reply.more_errors, 299);
  assert.deepEqual([reply.errors[0].test, reply.errors[0].file, reply.errors[0].line], ['test_round.py::test_round[1]', 'test_round.py', 6]);
  assert.equal(reply.unexpected_failures.length + reply.more_unexpected_failures, 299);

  const log = fs.readFileSync(path.join(repo, reply.log_path), 'utf8');
  assert.match(log, /\x1b\[/);
  const [[raw]] = journalRows(repo, 'SELECT raw_tokens FROM checks');
  assert.equal(raw, encode(withoutColour(log)).length);
  assert.ok(raw < encode(log).length);
});

test('a check that cannot run says why with the last lines of its output', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(goProject, standin.url, { checks: { test: ['python3', '-m', 'kov_no_such_module'] } });
  const client = await connectServer(t, repo);
  const reply = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(reply.passed, false);
  assert.equal(reply.errors.length, 1);
  assert.equal(reply.errors[0].test, '(exit status 1)');
  assert.match(reply.errors[0].msg, /^last lines: .*No module named kov_no_such_module/);
  assert.deepEqual(reply.unexpected_failures, ['(exit status 1)']);
});

test('failures the task expects are split out and count for the belief', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(goProject, standin.url, { checks: { test: ['go', 'test', './...'] } });
  const client = await connectServer(t, repo);
  await call(client, 'kov_task', { action: 'start', title: 'test Total', type: 'tests', expect_fail: ['TestTotal'] });
  const reply = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(reply.passed, false);
  assert.deepEqual(reply.expected_failures, ['TestTotal']);
  assert.equal(reply.unexpected_failures, null);
  assert.equal(reply.evidence.gates[0].signal, 'passed');
  // The task has no diff yet, so nothing was asked.
  assert.equal(reply.note, 'gate unavailable: the task diff is empty; exec only');
});

test('the gate question goes started, running, answered; errors retry; a secret blocks it', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo(goProject, standin.url, { checks: { test: ['go', 'test', './...'] } });
  const client = await connectServer(t, repo);
  const task = await call(client, 'kov_task', { action: 'start', title: 'fix Total', type: 'bugfix' });
  write(repo, 'cart/cart.go', goProject['cart/cart.go'].replace('i := 1', 'i := 0'));

  // Long enough that the second check's own run, however slow the machine,
  // ends before the answer does.
  await standin.script({ gate: [{ raw: 9, delay_ms: 15000 }] });
  const started = await call(client, 'kov_check', { cmd: 'test', task_id: task.task_id });
  assert.equal(started.passed, true);
  assert.equal(started.pending_gate, true);
  assert.equal(started.note, 'pending_gate: transistor started in background for this diff; exec only');
  const running = await call(client, 'kov_check', { cmd: 'test' });
  assert.match(running.note, /^pending_gate: transistor running in background for this diff \(\d+ s\); exec only$/);

  let answered;
  for (let i = 0; i < 250; i++) {
    await new Promise((r) => setTimeout(r, 200));
    const [[status]] = journalRows(repo, 'SELECT status FROM gate_cache');
    if (status === 'ok') break;
  }
  answered = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(answered.pending_gate, undefined);
  assert.equal(answered.note, undefined);
  assert.equal(answered.evidence.gates[1].gate, 'ds:deepseek-ai/DeepSeek-V4-Flash-0731');
  assert.ok(answered.belief > started.belief);
  const asked = (await standin.requests()).filter((r) => r.kind === 'gate');
  assert.equal(asked.length, 1);
  assert.match(asked[0].body.messages[1].content, /^TASK:\nfix Total\n/);
  assert.match(asked[0].body.messages[1].content, /\+\tfor i := 0; i < len\(prices\); i\+\+ \{/);

  // A changed diff is a new question; a failing one is recorded and retried.
  write(repo, 'cart/cart.go', goProject['cart/cart.go'].replace('i := 1', 'i := 0') + '\n// Total is exact.\n');
  await standin.script({ gate: [{ status: 400, body: { error: { message: 'model overloaded' } } }] });
  const changed = await call(client, 'kov_check', { cmd: 'test' });
  assert.equal(changed.note, 'pending_gate: transistor started in background for this diff; exec only');
  for (let i = 0; i < 100; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (journalRows(repo, "SELECT count(*) FROM gate_cache WHERE status = 'error'")[0][0] === 1) break;
  }
  const retried = await call(client, 'kov_check', { cmd: 'test' });
  assert.match(retried.note, /^pending_gate: transistor started in background for this diff; previous attempt: error: .*; exec only$/);

  for (let i = 0; i < 100; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (journalRows(repo, "SELECT count(*) FROM gate_cache WHERE status = 'ok'")[0][0] === 2) break;
  }

  // A secret in the task diff: nothing more leaves.
  const before = (await standin.requests()).length;
  write(repo, 'cart/token.go', 'package cart\n\nconst token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789"\n');
  const blocked = await call(client, 'kov_check', { cmd: 'test' });
  assert.match(blocked.note, /^gate unavailable: secret in the task diff at task diff:\d+ \(github token\); exec only$/);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await standin.requests()).length, before);

  const rows = journalRows(repo, 'SELECT task_id, passed FROM checks ORDER BY ts');
  assert.equal(rows.length, 6);
  assert.ok(rows.every(([id, passed]) => id === task.task_id && passed === 1));
});

test('a journal locked by another process fails the call and writes no row', async (t) => {
  const { lockJournal } = require('./lib.cjs');
  const standin = await startStandin(t);
  const repo = setUpRepo(goProject, standin.url, { checks: { test: ['go', 'vet', './...'] } });
  const client = await connectServer(t, repo);
  await call(client, 'kov_check', { cmd: 'test' });
  const lock = lockJournal(repo);
  await lock.locked;
  const text = await callError(client, 'kov_check', { cmd: 'test' });
  await lock.release();
  assert.match(text, /^error: /);
  assert.equal(journalRows(repo, 'SELECT count(*) FROM checks')[0][0], 1);
});
