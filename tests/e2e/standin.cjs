// The scripted provider stand-in (kov-standin) and the repository set-up the
// check and delegation tests share: a configuration that points the
// laminarity provider at the stand-in and whitelists the checks.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { KOV, makeRepo, write, commitAll } = require('./lib.cjs');

const STANDIN = process.env.KOV_STANDIN;
if (!STANDIN) throw new Error('KOV_STANDIN is not set');

const KEY = 'sk-lr-e2e-standin-key-0123456789';

// Starts kov-standin; stopped when the test t ends.
async function startStandin(t, args = []) {
  const proc = spawn(STANDIN, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => proc.stdin.end());
  const url = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`kov-standin exited with ${code}`)));
  });
  const call = async (method, route, body) => {
    const res = await fetch(url + route, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return res.json();
  };
  return {
    url,
    script: (queues) => call('POST', '/_script', queues),
    requests: () => call('GET', '/_requests'),
    reset: () => call('POST', '/_reset', {}),
  };
}

// The YAML of .kov/agent.yaml for a repository served by the stand-in.
// Consent is not among its keys: only the user gives it (approve, below).
function agentYaml(standinUrl, { checks, delegate = {}, extra = '' }) {
  const lines = ['checks:'];
  for (const [name, argv] of Object.entries(checks)) {
    lines.push(`  ${name}:`, `    argv: ${JSON.stringify(argv)}`, '    timeout_s: 120');
  }
  lines.push(
    'providers:',
    '  - name: laminarity',
    `    base_url: ${standinUrl}`,
    '    key_env: LAMINARITY_API_KEY',
    '    logprobs: true',
    '    concurrency: 4',
    '    max_retries: 0',
    '    timeout_s: 60',
    '    price_in_per_m: 0.15',
    '    price_out_per_m: 0.15',
    'delegate:',
  );
  const d = { wait_s: 90, ...delegate };
  for (const [k, v] of Object.entries(d)) lines.push(`  ${k}: ${v}`);
  return lines.join('\n') + '\n' + extra;
}

// Where this run's approvals of the test repositories' settings are kept,
// apart from the user's own.
const configHome = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kov-e2e-config-')));
process.on('exit', () => fs.rmSync(configHome, { recursive: true, force: true }));

const serverEnv = () => {
  const env = { ...process.env, LAMINARITY_API_KEY: KEY, XDG_CONFIG_HOME: configHome };
  delete env.KOV_OFFLINE;
  return env;
};

// kov-mcp init as the user runs it to approve the repository's settings:
// they point the provider at the stand-in, which only the user may decide.
function approve(repo, flags = ['--yes', '--consent-gonka']) {
  const r = spawnSync(KOV, ['init', 'claude-code', ...flags, '--repo', repo], { env: serverEnv(), encoding: 'utf8', input: '' });
  if (r.status !== 0) throw new Error(`kov-mcp init: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// A repository with the files committed and the configuration written and
// approved; what init writes for the host is committed too, so the tree
// starts clean.
function setUpRepo(files, standinUrl, options) {
  const repo = makeRepo(files);
  write(repo, '.gitignore', '.kov/\n__pycache__/\n');
  write(repo, '.kov/agent.yaml', agentYaml(standinUrl, options));
  approve(repo);
  commitAll(repo);
  return repo;
}

// The SDK client on `kov-mcp serve` for the repository, closed when t ends.
async function connectServer(t, repo) {
  const transport = new StdioClientTransport({ command: KOV, args: ['serve', '--repo', repo], env: serverEnv(), stderr: 'pipe' });
  const client = new Client({ name: 'kov-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

// Calls a tool and returns its reply JSON; progress messages go to onProgress.
async function call(client, name, args, onProgress) {
  const options = { timeout: 300000 };
  if (onProgress) {
    options.onprogress = (p) => onProgress(p);
    options.resetTimeoutOnProgress = true;
  }
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  if (result.isError) throw new Error('tool error: ' + result.content[0].text);
  return JSON.parse(result.content[0].text);
}

// The error text of a tool call that must fail.
async function callError(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (!result.isError) throw new Error('expected an error, got ' + result.content[0].text);
  return result.content[0].text;
}

function read(repo, name) {
  return fs.readFileSync(path.join(repo, name), 'utf8');
}

module.exports = { startStandin, setUpRepo, agentYaml, approve, connectServer, call, callError, read, KEY, serverEnv };
