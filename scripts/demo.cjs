#!/usr/bin/env node
// The walk-through that scripts/demo runs: a throwaway Python repository with
// one failing test, set up with `kov-mcp init`, served by `kov-mcp serve` and
// driven by the official MCP SDK client the way a host agent drives it. The
// model provider is kov-standin on 127.0.0.1, which answers every coder
// request with the same scripted diff and every yes/no question with a
// confident yes, so no model runs and nothing leaves the machine.
//
//   KOV_BINARY=.../kov-mcp KOV_STANDIN=.../kov-standin node scripts/demo.cjs
//
// Everything it makes lives in one temporary directory (the repository, the
// home directory and TMPDIR of kov-mcp, the stand-in's reply), removed on the
// way out after the server and the stand-in have stopped, also when a step
// fails or the demo is interrupted.
'use strict';
const { spawn } = require('node:child_process');
const { createRequire } = require('node:module');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const requireNode = createRequire(path.join(root, 'tests', 'node', 'package.json'));
const { Client } = requireNode('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = requireNode('@modelcontextprotocol/sdk/client/stdio.js');

const KOV = process.env.KOV_BINARY;
const STANDIN = process.env.KOV_STANDIN;
if (!KOV || !STANDIN) {
  console.error('demo: set KOV_BINARY and KOV_STANDIN (scripts/demo does)');
  process.exit(2);
}

// A key in the shape of a Laminarity key; only the stand-in ever sees it.
const DEMO_KEY = 'sk-lr-demo-standin-not-a-real-key';

const PROJECT = {
  'pyproject.toml': '[project]\nname = "shop"\nversion = "0.1.0"\n',
  '.gitignore': '__pycache__/\n.pytest_cache/\n',
  'prices.py': [
    'def total(prices):',
    '    """The sum of the prices, in cents."""',
    '    result = 0',
    '    for price in prices[1:]:',
    '        result += price',
    '    return result',
    '',
  ].join('\n'),
  'test_prices.py': [
    'from prices import total',
    '',
    '',
    'def test_total():',
    '    assert total([250, 100]) == 350',
    '',
    '',
    'def test_total_of_nothing():',
    '    assert total([]) == 0',
    '',
  ].join('\n'),
};

// What the stand-in answers to every coder request.
const SCRIPTED_REPLY = [
  'The loop starts at the second price; it must start at the first.',
  '',
  '```diff',
  '--- a/prices.py',
  '+++ b/prices.py',
  '@@ -1,6 +1,6 @@',
  ' def total(prices):',
  '     """The sum of the prices, in cents."""',
  '     result = 0',
  '-    for price in prices[1:]:',
  '+    for price in prices:',
  '         result += price',
  '     return result',
  '```',
  '',
].join('\n');

const FIX = {
  task: 'total() in prices.py must add up every price; it skips the first one',
  files: ['prices.py'],
  check: 'test',
  type: 'bugfix',
  est_lines: 100,
};

// What a host might have spent on the task, recorded with `meter add`: no real
// host ran here, so these figures are made up for the demo.
const HOST_USAGE = { in: 42000, out: 3100, cacheRead: 180000, model: 'claude-opus' };

// ---------------------------------------------------------------- output

let stepNo = 0;
function step(title) {
  stepNo += 1;
  console.log(`\n${stepNo}. ${title}`);
}
function say(text = '') {
  for (const line of String(text).replace(/\n+$/, '').split('\n')) console.log(line === '' ? '' : '   ' + line);
}
function quote(text) {
  say(String(text).replace(/\n+$/, '').split('\n').map((l) => '| ' + l).join('\n'));
}
const usd = (x) => (typeof x === 'number' ? '$' + x.toFixed(6) : 'n/a');

// ---------------------------------------------------------------- resources

const owned = { dir: '', standin: null, client: null, serverLog: '' };

// Stops the server and the stand-in, then removes the temporary directory.
// Safe to call more than once and from a signal handler.
let cleaning = null;
function cleanUp() {
  if (!cleaning) {
    cleaning = (async () => {
      if (owned.client) await owned.client.close().catch(() => {});
      if (owned.standin) await stop(owned.standin);
      if (owned.dir) fs.rmSync(owned.dir, { recursive: true, force: true });
    })();
  }
  return cleaning;
}

// Ends a child by closing its standard input, then by signals.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const within = (ms) => Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), ms).unref())]);
  child.stdin.end();
  if (await within(2000)) return;
  child.kill('SIGTERM');
  if (await within(2000)) return;
  child.kill('SIGKILL');
  await exited;
}

const SIGNALS = { SIGINT: 2, SIGTERM: 15, SIGHUP: 1 };
let interrupted = false;
for (const [name, number] of Object.entries(SIGNALS)) {
  process.on(name, () => {
    interrupted = true;
    console.error(`\ndemo: ${name}: stopping the server and the stand-in, removing ${owned.dir || 'nothing'}`);
    cleanUp().finally(() => process.exit(128 + number));
  });
}

// Runs a program to its end; resolves with its standard output, rejects with
// its error output when it fails.
function run(cmd, args, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      if (code === 0) resolve(out);
      else reject(new Error(`${path.basename(cmd)} ${args.join(' ')}: ${signal || 'status ' + code}\n${err}${out}`));
    });
  });
}

const kov = (env, args) => run(KOV, args, env);
const git = (repo, ...args) => run('git', ['-C', repo, ...args]);

// Starts kov-standin; resolves with its base URL.
async function startStandin(replyFile) {
  const child = spawn(STANDIN, ['--coder', replyFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  owned.standin = child;
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`kov-standin exited with status ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
}

// Rows of a query on the repository's journal (Python's sqlite3 reads it).
async function journal(repo, sql) {
  const script = 'import json, sqlite3, sys\n' +
    'print(json.dumps(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchall()))\n';
  return JSON.parse(await run('python3', ['-c', script, path.join(repo, '.kov', 'agent.db'), sql]));
}

function hasPytest(env) {
  return run('python3', ['-c', 'import pytest'], env).then(() => true, () => false);
}

async function callTool(client, name, args, onProgress) {
  const options = { timeout: 120000 };
  if (onProgress) {
    options.onprogress = (p) => onProgress(p.message);
    options.resetTimeoutOnProgress = true;
  }
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  const text = result.content[0].text;
  if (result.isError) throw new Error(`${name}: ${text}`);
  return JSON.parse(text);
}

// ---------------------------------------------------------------- the walk-through

async function main() {
  owned.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kov-demo-')));
  const repo = path.join(owned.dir, 'shop');
  const home = path.join(owned.dir, 'demo-user');
  const tmp = path.join(owned.dir, 'tmp');
  for (const dir of [repo, home, tmp]) fs.mkdirSync(dir);
  // The approvals init records live in the user's configuration directory:
  // here, the demo's own, removed with the rest.
  const env = { ...process.env, HOME: home, TMPDIR: tmp, XDG_CONFIG_HOME: path.join(home, '.config'), LAMINARITY_API_KEY: DEMO_KEY };
  delete env.OPENBROKER_API_KEY;
  delete env.KOV_OFFLINE;
  // The check init writes for a Python project is `python3 -m pytest`. When the
  // python3 found first (a pyenv or virtualenv one, say) has no pytest, the
  // check runs with Debian's, which scripts/bootstrap installs with pytest.
  const pythonNote = (await hasPytest(env)) ? '' : 'python3 on your PATH has no pytest: the checks use /usr/bin/python3.';
  if (pythonNote) env.PATH = `/usr/bin:/bin:${env.PATH}`;

  console.log('kov-mcp demo: the whole loop on a throwaway repository, offline.');
  console.log('The model provider is kov-standin on 127.0.0.1: it answers with a SCRIPTED diff and a');
  console.log('yes-leaning gate, so no model runs and nothing leaves this machine.');
  console.log(`Everything below lives in ${owned.dir} and is removed at the end.`);

  step('A small Python project with a failing test');
  for (const [name, content] of Object.entries(PROJECT)) fs.writeFileSync(path.join(repo, name), content);
  await git(repo, 'init', '-q', '-b', 'main');
  await git(repo, 'config', 'user.email', 'demo@example.com');
  await git(repo, 'config', 'user.name', 'demo');
  await git(repo, 'add', '-A');
  await git(repo, 'commit', '-q', '-m', 'shop: total of a price list');
  say(`${repo}: ${Object.keys(PROJECT).join(', ')} (committed)`);
  say('prices.py skips the first price, so test_total fails.');
  if (pythonNote) say(pythonNote);

  step('kov-mcp init claude-code --yes --consent-gonka');
  say(await kov(env, ['init', 'claude-code', '--yes', '--consent-gonka', '--repo', repo]));
  const replyFile = path.join(owned.dir, 'scripted-reply.md');
  fs.writeFileSync(replyFile, SCRIPTED_REPLY);
  const url = await startStandin(replyFile);
  const configFile = path.join(repo, '.kov', 'agent.yaml');
  const config = fs.readFileSync(configFile, 'utf8');
  const pointed = config.replace('base_url: "https://relay.laminarity.ai"', `base_url: "${url}"`);
  if (pointed === config) throw new Error('init wrote no laminarity base_url to point at the stand-in');
  fs.writeFileSync(configFile, pointed);
  say(`The demo then points provider laminarity at the stand-in: base_url "${url}" in .kov/agent.yaml,`);
  say(`and gives kov-mcp the made-up key LAMINARITY_API_KEY=${DEMO_KEY}.`);
  say('Where code and keys go is yours to approve, not the repository\'s: until init shows the new host and');
  say('you consent again, kov-mcp sends nothing there. The demo runs it again:');
  const again = await kov(env, ['init', 'claude-code', '--yes', '--consent-gonka', '--repo', repo]);
  say(again.split('\n').filter((l) => /if you agree:|coder and gate:|Approved for/.test(l)).map((l) => l.trim()).join('\n'));
  await git(repo, 'add', '-A');
  await git(repo, 'commit', '-q', '-m', 'set up kov-mcp');
  say('What init wrote outside .kov (.gitignore, .mcp.json, CLAUDE.md, .claude/settings.json) is committed.');

  step('The host starts `kov-mcp serve` and connects with the MCP SDK client');
  const transport = new StdioClientTransport({ command: KOV, args: ['serve', '--repo', repo], env, stderr: 'pipe' });
  transport.stderr?.on('data', (d) => (owned.serverLog += d));
  const client = new Client({ name: 'kov-demo', version: '1.0.0' });
  owned.client = client;
  await client.connect(transport);
  const server = client.getServerVersion();
  const { tools } = await client.listTools();
  say(`${server.name} ${server.version} offers ${tools.map((t) => t.name).join(', ')}`);

  step('kov_task start');
  const task = await callTool(client, 'kov_task', { action: 'start', title: 'fix total() of a price list', type: 'bugfix', size: 'S' });
  say(`task ${task.task_id} ${task.status}: what follows is accounted to it`);

  step('kov_check test: the failure, compressed');
  const failing = await callTool(client, 'kov_check', { cmd: 'test' });
  showCheck(failing);
  const [[rawTokens, outTokens]] = await journal(repo, `SELECT raw_tokens, out_tokens FROM checks ORDER BY rowid DESC LIMIT 1`);
  say(`pytest wrote ${rawTokens} tokens (kept in ${failing.log_path}); the reply the host's model reads`);
  if (outTokens < rawTokens) {
    say(`is ${outTokens} tokens: at most 20 failures with file and line, within 800 tokens however long the run.`);
  } else {
    say(`is ${outTokens} tokens. On output this short there is nothing to cut; on a long run the reply`);
    say('still lists at most 20 failures within 800 tokens.');
  }

  step('kov_delegate: the fix goes to the provider stand-in');
  say(`task: "${FIX.task}"`);
  say(`files: ${FIX.files.join(', ')}, check: ${FIX.check}, type: ${FIX.type}, est_lines: ${FIX.est_lines}`);
  const first = await delegate(client);
  say('kov-mcp ran the check in a clean copy before and after the diff, asked the gate model whether');
  say('the change is ready (a SCRIPTED yes), and applied it because the belief reached 0.8.');
  showDelegation(repo, first, true);

  step('kov_check test: passing now');
  const passing = await callTool(client, 'kov_check', { cmd: 'test' });
  showCheck(passing);
  if (!passing.note) say('The belief joins the passing check and the gate model\'s (SCRIPTED) yes about the task\'s diff.');

  step(`kov_undo ${first.change_id}`);
  const undone = await callTool(client, 'kov_undo', { change_id: first.change_id });
  say(`${undone.status}: ${(undone.restored || []).join(', ')} restored from the snapshot`);
  say(`prices.py is back to: ${lineWith(repo, 'prices.py', 'for price')}`);
  say('The journal records the undone change as a failed delegation; the router learns from it.');

  step('kov_delegate again');
  const second = await delegate(client);
  showDelegation(repo, second, false);

  step('kov_task stop');
  const stopped = await callTool(client, 'kov_task', { action: 'stop' });
  say(`task ${stopped.task_id} ${stopped.status}: +${stopped.lines_added ?? 0} -${stopped.lines_removed ?? 0} lines, ` +
    `${stopped.delegations ?? 0} delegations, ${stopped.applied ?? 0} applied`);
  await client.close();
  owned.client = null;
  say('The host closes the connection; serve finishes its background work and exits.');

  step('git commit -am "fix total()"');
  await git(repo, 'commit', '-q', '-am', 'fix total()');
  say('You commit the applied fix; report and meter see from the history that the change survived.');

  step(`kov-mcp meter add --task ${task.task_id} --in ${HOST_USAGE.in} --out ${HOST_USAGE.out} --cache-read ${HOST_USAGE.cacheRead} --model ${HOST_USAGE.model}`);
  say(await kov(env, ['meter', 'add', '--task', task.task_id, '--in', String(HOST_USAGE.in), '--out', String(HOST_USAGE.out),
    '--cache-read', String(HOST_USAGE.cacheRead), '--model', HOST_USAGE.model, '--repo', repo]));
  say('These host figures are made up: no host ran here. With Claude Code or Codex, `kov-mcp meter`');
  say('reads them from the host\'s session logs instead.');

  step('kov-mcp report');
  quote(await kov(env, ['report', '--repo', repo]));
  await kov(env, ['report', '--html', '--repo', repo]);
  const page = fs.statSync(path.join(repo, '.kov', 'report.html')).size;
  say(`kov-mcp report --html also wrote .kov/report.html (${Math.round(page / 1024)} KB, one page, nothing fetched).`);

  step('What it cost');
  const spent = (first.cost_gonka_usd || 0) + (second.cost_gonka_usd || 0);
  say(`Gonka: ${usd(spent)} for the two delegations (the stand-in's SCRIPTED charges, not real prices).`);
  say(`Host: the estimated saving of the kept change is ${usd(second.est_saving_usd)}, the output tokens the host`);
  say('did not write minus what it spent calling kov_delegate and reading the reply. On a one-line fix that is');
  say('about even; delegation pays on larger changes, and the report tracks whether it does in this repository.');

  console.log('\nTo use a real provider in your own repository:');
  say('export LAMINARITY_API_KEY=sk-lr-...   # from https://laminarity.ai/dashboard; or OPENBROKER_API_KEY');
  say('kov-mcp init claude-code                # or codex, opencode, openclaw');
  say('kov-mcp doctor --live                   # checks the set-up and asks the gate model one real question');
}

async function delegate(client) {
  const reply = await callTool(client, 'kov_delegate', FIX, (message) => say(`progress: ${message}`));
  if (reply.status !== 'applied') throw new Error(`kov_delegate: ${reply.status}: ${reply.reason}`);
  return reply;
}

function showCheck(reply) {
  say(`passed: ${reply.passed}${reply.summary ? ', ' + reply.summary : ''}`);
  for (const e of reply.errors || []) {
    const where = e.line ? `${e.file}:${e.line}` : e.file || '';
    say(`  ${where} ${e.test || ''}: ${(e.msg || '').split('\n')[0]}`);
  }
  say(`belief that the task's diff is ready: ${reply.belief}${reply.note ? ` (${reply.note})` : ''}`);
}

function showDelegation(repo, reply, showDiff) {
  say(`${reply.status} ${reply.change_id}: ${reply.files_changed.join(', ')} changed, belief ${reply.belief}`);
  say(`fixed: ${(reply.fixed || []).join(', ') || 'none'}; new failures: ${(reply.new_failures || []).join(', ') || 'none'}`);
  if (showDiff) {
    say(`The diff (SCRIPTED by kov-standin, not written by a model), kept in ${reply.diff_path}:`);
    quote(fs.readFileSync(path.join(repo, reply.diff_path), 'utf8'));
    say(`The files it replaced are kept in .kov/snapshots/${reply.change_id} for kov_undo.`);
  }
  say(`cost ${usd(reply.cost_gonka_usd)} on Gonka (SCRIPTED charge), estimated host saving ${usd(reply.est_saving_usd)}`);
  say(`prices.py now: ${lineWith(repo, 'prices.py', 'for price')}`);
}

function lineWith(repo, file, needle) {
  return fs.readFileSync(path.join(repo, file), 'utf8').split('\n').find((l) => l.includes(needle)).trim();
}

main()
  .then(async () => {
    await cleanUp();
    console.log(`\nDone. ${owned.dir} is removed; the server and the stand-in have stopped.`);
  })
  .catch(async (err) => {
    // A step cut short by an interrupt fails as a matter of course.
    if (!interrupted) console.error(`\ndemo failed: ${err.message}${owned.serverLog ? '\nkov-mcp serve said:\n' + owned.serverLog : ''}`);
    await cleanUp();
    process.exitCode = 1;
  });
