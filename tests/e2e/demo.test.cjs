// The README's first command, scripts/demo, run on the binaries under test:
// the walk-through must tell the whole loop as it happened, and leave no
// directory and no process behind, also when interrupted halfway.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const DEMO = path.join(__dirname, '..', '..', 'scripts', 'demo');

// Starts scripts/demo; onLine sees every line of its standard output.
function runDemo(onLine = () => {}) {
  const proc = spawn(DEMO, [], { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let pending = '';
  proc.stdout.on('data', (d) => {
    out += d;
    pending += d;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) onLine(line, proc);
  });
  proc.stderr.on('data', (d) => (err += d));
  const done = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal, out, err })));
  return { proc, done };
}

// The demo's scratch directory, as it announces it.
function scratchOf(out) {
  const m = /lives in (\S+) and is removed/.exec(out);
  assert.ok(m, out);
  return m[1];
}

// Processes whose arguments or working directory lie in dir.
function processesIn(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
      const cwd = fs.readlinkSync(`/proc/${pid}/cwd`);
      if (cmdline.includes(dir) || cwd.startsWith(dir)) found.push(`${pid}: ${cmdline}`);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

test('the walk-through shows the whole loop and leaves nothing behind', async () => {
  const { code, out, err } = await runDemo().done;
  assert.equal(code, 0, out + err);
  const dir = scratchOf(out);
  assert.equal(fs.existsSync(dir), false, `${dir} is left`);
  assert.deepEqual(processesIn(dir), []);

  const steps = [...out.matchAll(/^\d+\. (.*)$/gm)].map((m) => m[1]);
  assert.deepEqual(steps, [
    'A small Python project with a failing test',
    'kov-mcp init claude-code --yes --consent-gonka',
    'The host starts `kov-mcp serve` and connects with the MCP SDK client',
    'kov_task start',
    'kov_check test: the failure, compressed',
    'kov_delegate: the fix goes to the provider stand-in',
    'kov_check test: passing now',
    steps[7],
    'kov_delegate again',
    'kov_task stop',
    'git commit -am "fix total()"',
    steps[11],
    'kov-mcp report',
    'What it cost',
  ]);
  assert.match(steps[7], /^kov_undo c_[0-9a-f]{12}$/);
  assert.match(steps[11], /^kov-mcp meter add --task t_[0-9a-f]{12} --in 42000 --out 3100 --cache-read 180000 --model claude-opus$/);

  // init ran for real and its answer is shown.
  assert.match(out, /Consent given by --consent-gonka\./);
  assert.match(out, /base_url "http:\/\/127\.0\.0\.1:\d+" in \.kov\/agent\.yaml/);
  // Pointing the provider elsewhere takes the user's approval again, which
  // names the new host.
  assert.match(out, /through Laminarity Relay at http:\/\/127\.0\.0\.1:\d+ if you agree:\n.*coder and gate: provider laminarity.*NOT Laminarity Relay's own address https:\/\/relay\.laminarity\.ai\n.*Approved for this repository on this machine\./);
  assert.match(out, /kov-mcp v0\.2\.0 offers kov_delegate, kov_check, kov_undo, kov_task/);
  // The failure with its file and line, then the fix, applied behind a snapshot.
  assert.match(out, /passed: false, 1 failed, 1 passed.*\n\s+test_prices\.py:5 test_prices\.py::test_total: assert 100 == 350/);
  const applied = [...out.matchAll(/applied (c_[0-9a-f]{12}): prices\.py changed, belief (0\.\d+)/g)];
  assert.equal(applied.length, 2, out);
  for (const [, , belief] of applied) assert.ok(Number(belief) >= 0.8, belief);
  assert.match(out, /The diff \(SCRIPTED by kov-standin, not written by a model\)/);
  assert.match(out, /\| -    for price in prices\[1:\]:\n\s+\| \+    for price in prices:/);
  assert.match(out, /on Gonka \(SCRIPTED charge\)/);
  assert.match(out, /passed: true, 2 passed/);
  assert.match(out, /undone: prices\.py restored from the snapshot\n\s+prices\.py is back to: for price in prices\[1:\]:/);
  assert.match(out, /stopped: \+1 -1 lines, 2 delegations, 1 applied/);
  assert.match(out, /recorded 42000 in \/ 3100 out \/ 180000 cache-read tokens for t_/);
  // The report counts both changes: the undone one and the committed one.
  assert.match(out, /\| # kov-mcp report/);
  assert.match(out, /KOV applied 1, escalated 0, undone 1; survived 1, not survived 1\./);
  assert.match(out, /wrote \.kov\/report\.html \(\d+ KB/);
  assert.match(out, /Gonka: \$0\.\d{6} for the two delegations \(the stand-in's SCRIPTED charges/);
  // And what to set for a real provider.
  assert.match(out, /export LAMINARITY_API_KEY=sk-lr-\.\.\..*OPENBROKER_API_KEY\n.*kov-mcp init claude-code .*\n.*kov-mcp doctor --live/);
});

test('an interrupted walk-through stops the server and the stand-in and removes its directory', async () => {
  let sent = false;
  const { done } = runDemo((line, proc) => {
    // Mid-delegation: the server, the stand-in and a check in the sandbox are running.
    if (!sent && line.includes('progress: attempt 1: running check')) {
      sent = true;
      proc.kill('SIGINT');
    }
  });
  const { code, out, err } = await done;
  assert.ok(sent, out + err);
  assert.equal(code, 130, out + err);
  assert.match(err, /SIGINT: stopping the server and the stand-in/);
  const dir = scratchOf(out);
  assert.equal(fs.existsSync(dir), false, `${dir} is left`);
  assert.deepEqual(processesIn(dir), []);
});
