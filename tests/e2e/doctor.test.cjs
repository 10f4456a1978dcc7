// The real kov-mcp doctor on a repository set up by the real init, against
// the provider stand-in on 127.0.0.1: every line passes but the prices the
// user has not confirmed, and --live asks one question that leans to yes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { KOV, makeRepo } = require('./lib.cjs');
const { startStandin, KEY } = require('./standin.cjs');

function kov(args, repo, env) {
  return spawnSync(KOV, args, { cwd: repo, env, encoding: 'utf8', input: '' });
}

test('doctor after init: the provider, the sandbox, the catalogue and a live question', async (t) => {
  const standin = await startStandin(t, ['--gate', '3']);
  const repo = makeRepo({ 'go.mod': 'module example.com/x\n' });
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kov-doctor-home-')));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  const env = { PATH: process.env.PATH, HOME: home, LAMINARITY_API_KEY: KEY };

  const init = kov(['init', 'claude-code', '--yes', '--consent-gonka'], repo, env);
  assert.equal(init.status, 0, init.stdout + init.stderr);
  // Point the provider at the stand-in, as a user would edit base_url: where
  // code and keys go changed, so until the user approves it again nothing is
  // sent there.
  const yaml = path.join(repo, '.kov', 'agent.yaml');
  fs.writeFileSync(yaml, fs.readFileSync(yaml, 'utf8').replace(/https:\/\/relay\.laminarity\.ai/, standin.url));
  const changed = kov(['doctor', '--live'], repo, env);
  assert.equal(changed.status, 1);
  assert.equal(changed.stdout.split('\n')[1], 'FAIL settings of .kov/agent.yaml changed since you approved them on ' +
    'this machine: providers.laminarity.base_url; nothing goes to a model provider and the sandbox keeps its built-in ' +
    `protections until you review them with \`kov-mcp init <host> --repo ${repo}\``);
  assert.deepEqual(await standin.requests(), []);
  const approved = kov(['init', 'claude-code', '--yes', '--consent-gonka'], repo, env);
  assert.match(approved.stdout, new RegExp(`through Laminarity Relay at ${standin.url} if you agree:\n[^]*` +
    'NOT Laminarity Relay\'s own address https://relay\\.laminarity\\.ai\n[^]*Approved for this repository'));

  const plain = kov(['doctor'], repo, env);
  assert.equal(plain.status, 1, plain.stderr);
  assert.equal(plain.stderr, '');
  const lines = plain.stdout.trimEnd().split('\n');
  assert.deepEqual(lines.filter((l) => l.startsWith('FAIL')), ['FAIL prices verified in .kov/prices.yaml (verified: true)']);
  assert.equal(lines[3], 'ok   LAMINARITY_API_KEY is set for provider laminarity (value not shown)');
  assert.equal(lines[4], `ok   Laminarity Relay reachable: GET ${standin.url}/v1/models`);
  // The line names which of the two memory limits holds on this machine.
  assert.match(plain.stdout, new RegExp('^ok {3}sandbox linux-namespaces \\(memory limit 4096 MB: (RLIMIT_DATA for each ' +
    'process of the check|cgroup v2 memory\\.max for the whole check \\(systemd user scope\\))\\)$', 'm'));
  assert.match(plain.stdout, /^ok {3}tool descriptions \d+ tokens \(limit 700\)$/m);
  assert.ok(!plain.stdout.includes(KEY));
  assert.deepEqual(await standin.requests(), [{ kind: 'models', authorization: `Bearer ${KEY}` }]);
  await standin.reset();

  // Once the prices are confirmed nothing fails. The provider is busy at
  // first and asks for two seconds: the one retry waits that long.
  const prices = path.join(repo, '.kov', 'prices.yaml');
  fs.writeFileSync(prices, fs.readFileSync(prices, 'utf8').replace('verified: false', 'verified: true'));
  await standin.script({ gate: [{ status: 429, headers: { 'Retry-After': 2 }, body: { error: { message: 'busy' } } }] });
  const live = kov(['doctor', '--live'], repo, env);
  assert.equal(live.status, 0, live.stdout + live.stderr);
  assert.match(live.stdout.trimEnd().split('\n').pop(),
    /^ok {3}live transistor through Laminarity Relay: raw 3\.00 for "Is 2\+2 equal to 4\?", \$0\.000200, \d+(\.\d+)?m?s$/);
  const asked = (await standin.requests()).filter((r) => r.kind !== 'models');
  assert.equal(asked.length, 2);
  assert.ok(asked.every((r) => r.kind === 'gate' && r.authorization === `Bearer ${KEY}`));
  assert.ok(asked[1].at_ms - asked[0].at_ms >= 1900, JSON.stringify(asked.map((r) => r.at_ms)));
});
