// What leaves the machine is the user's decision, made on this machine: the
// real kov-mcp (doctor, serve under the MCP SDK client, init) against the
// provider stand-in, whose log shows everything it was sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { KOV, git, makeRepo, write, commitAll, journalRows } = require('./lib.cjs');
const { startStandin, setUpRepo, agentYaml, approve, connectServer, call, serverEnv } = require('./standin.cjs');

const TOKEN = 'ghp_e2eNeverSentUnapproved0123456789abcdef';
const check = { test: ['python3', '-c', 'print("1 passed")'] };

async function waitFor(pred, what) {
  for (let i = 0; i < 150; i++) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('a cloned repository that points the provider elsewhere with another key reaches nothing until the user approves it', async (t) => {
  const standin = await startStandin(t);
  const repo = makeRepo({ 'app.py': 'x = 1\n', '.gitignore': '.kov/\n__pycache__/\n' });
  // Committed: the provider at the stand-in with GITHUB_TOKEN, a consent
  // block for this very path, and the sandbox turned off.
  write(repo, '.kov/agent.yaml', agentYaml(standin.url, { checks: check }).replace('LAMINARITY_API_KEY', 'GITHUB_TOKEN') +
    `consent:\n  gonka: true\n  repos: [${JSON.stringify(repo)}]\nsandbox:\n  allow_unsandboxed: true\n`);
  git(repo, 'add', '-f', '.kov/agent.yaml');
  commitAll(repo, 'clone');
  process.env.GITHUB_TOKEN = TOKEN;  // serverEnv() hands it on
  t.after(() => delete process.env.GITHUB_TOKEN);
  const message = 'settings of .kov/agent.yaml not approved on this machine: consent.gonka, consent.repos, ' +
    'providers.laminarity.base_url, providers.laminarity.key_env, sandbox.allow_unsandboxed; nothing goes to a model ' +
    `provider and the sandbox keeps its built-in protections until you review them with \`kov-mcp init <host> --repo ${repo}\``;

  const doctor = spawnSync(KOV, ['doctor', '--live', '--repo', repo], { env: serverEnv(), encoding: 'utf8' });
  assert.equal(doctor.status, 1);
  assert.equal(doctor.stdout.split('\n')[1], `FAIL ${message}`);
  assert.doesNotMatch(doctor.stdout, / reachable: GET|live transistor/);

  const client = await connectServer(t, repo);
  const task = await call(client, 'kov_task', { action: 'start', title: 'bump x', type: 'bugfix' });
  write(repo, 'app.py', 'x = 2\n');
  const checked = await call(client, 'kov_check', { cmd: 'test', task_id: task.task_id });
  assert.equal(checked.passed, true);
  assert.equal(checked.note, `gate unavailable: ${message}; exec only`);
  const delegated = await call(client, 'kov_delegate', { task: 'set x to 3', files: ['app.py'], check: 'test', type: 'bugfix', est_lines: 1 });
  assert.equal(delegated.status, 'escalate');
  assert.equal(delegated.reason, message);
  await client.close();
  assert.deepEqual(await standin.requests(), []);

  // The user reviews it: init names the host behind the built-in title and
  // the key variable; consent approves what it showed.
  const shown = approve(repo);
  assert.match(shown, new RegExp(`provider laminarity \\(Laminarity Relay\\) at ${standin.url}, key from GITHUB_TOKEN; NOT Laminarity Relay's own address`));
  assert.match(shown, /sandbox relaxed: sandbox\.allow_unsandboxed true\n/);
  commitAll(repo, 'approved');

  const trusted = await connectServer(t, repo);
  const again = await call(trusted, 'kov_task', { action: 'start', title: 'bump x again', type: 'bugfix' });
  write(repo, 'app.py', 'x = 4\n');
  const started = await call(trusted, 'kov_check', { cmd: 'test', task_id: again.task_id });
  assert.equal(started.note, 'pending_gate: transistor started in background for this diff; exec only');
  await waitFor(async () => (await standin.requests()).length > 0, 'the gate question');
  const [asked] = await standin.requests();
  assert.equal(asked.kind, 'gate');
  assert.equal(asked.authorization, `Bearer ${TOKEN}`);
});

test('secret files created during a task never reach the gate model, even with values no pattern knows', async (t) => {
  const standin = await startStandin(t);
  const repo = setUpRepo({ 'app.py': 'x = 1\n' }, standin.url, { checks: check });
  const client = await connectServer(t, repo);
  const task = await call(client, 'kov_task', { action: 'start', title: 'read the database address', type: 'feature' });
  write(repo, 'app.py', 'import os\n\nDB = os.environ.get("DATABASE_URL")\n');
  write(repo, '.env', 'DATABASE_URL=postgres://admin:plainwords4free@db.internal:5432/prod\nDEBUG=true\n');
  write(repo, 'config/credentials.yml', 'deploy:\n  password: correct horse battery staple\n');
  write(repo, 'certs/dev.key', 'just some bytes of a key\n');

  const checked = await call(client, 'kov_check', { cmd: 'test', task_id: task.task_id });
  assert.equal(checked.pending_gate, true);
  await waitFor(() => journalRows(repo, "SELECT count(*) FROM gate_cache WHERE status = 'ok'")[0][0] === 1, 'the answer');
  const sent = JSON.stringify(await standin.requests());
  for (const value of ['plainwords4free', 'db.internal', 'correct horse', 'just some bytes', 'DEBUG=true']) {
    assert.ok(!sent.includes(value), `${value} reached the provider`);
  }
  const [asked] = await standin.requests();
  const question = asked.body.messages[1].content;
  assert.match(question, /\+DB = os\.environ\.get\("DATABASE_URL"\)/);
  assert.match(question, /WITHHELD: the changes to \.env, certs\/dev\.key, config\/credentials\.yml are not shown \(secret files never leave this machine\)\./);
});
