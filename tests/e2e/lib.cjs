// Shared helpers of the end-to-end tests: throwaway repositories, the real
// binary under the MCP SDK client, and a raw JSON-RPC line client.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const KOV = process.env.KOV_BINARY;
if (!KOV) throw new Error('KOV_BINARY is not set');

function git(repo, ...args) {
  return execFileSync('git', ['-C', repo, ...args], { encoding: 'utf8' });
}

// Scratch directories, removed at exit.
const scratch = [];
process.on('exit', () => { for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true }); });

// A git repository in a fresh temporary directory, removed at exit.
function makeRepo(files = {}) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kov-e2e-')));
  scratch.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'config', 'user.email', 'e2e@example.com');
  git(dir, 'config', 'user.name', 'e2e');
  for (const [name, content] of Object.entries(files)) write(dir, name, content);
  return dir;
}

function write(repo, name, content) {
  const file = path.join(repo, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

function commitAll(repo, message = 'commit') {
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', message);
}

const offlineEnv = () => ({ ...process.env, KOV_OFFLINE: '1' });

// The SDK client connected to `kov-mcp serve --repo repo`, closed when the
// test t ends however it ends.
async function connect(t, repo, env = offlineEnv()) {
  const transport = new StdioClientTransport({ command: KOV, args: ['serve', '--repo', repo], env, stderr: 'pipe' });
  const client = new Client({ name: 'kov-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport };
}

// The reply JSON of a successful tool call.
function replyOf(result) {
  if (result.isError) throw new Error('tool error: ' + result.content[0].text);
  return JSON.parse(result.content[0].text);
}

// kov-mcp serve spoken to in raw JSON-RPC lines.
class RawServer {
  constructor(t, repo, env = offlineEnv()) {
    this.proc = spawn(KOV, ['serve', '--repo', repo], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    t.after(() => { if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL'); });
    this.messages = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      this.messages.push(msg);
      for (const w of [...this.waiters]) w();
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  send(obj) {
    this.proc.stdin.write((typeof obj === 'string' ? obj : JSON.stringify(obj)) + '\n');
  }

  // Resolves once `count` messages satisfy pred.
  waitFor(pred, count = 1, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.messages.filter(pred);
        if (found.length >= count) {
          this.waiters = this.waiters.filter((w) => w !== check);
          clearTimeout(timer);
          resolve(found);
        }
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting; got ${JSON.stringify(this.messages).slice(0, 2000)}\nstderr: ${this.stderr}`));
      }, timeoutMs);
      this.waiters.push(check);
      check();
    });
  }

  async request(id, method, params) {
    this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    const [msg] = await this.waitFor((m) => m.id === id);
    return msg;
  }

  async initialize(version = '2025-06-18') {
    const msg = await this.request('init', 'initialize', {
      protocolVersion: version,
      capabilities: {},
      clientInfo: { name: 'raw', version: '1' },
    });
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return msg;
  }

  close() {
    this.proc.stdin.end();
    return this.exited;
  }
}

// Peak resident memory of a live process in kilobytes.
function peakRssKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

module.exports = { KOV, git, makeRepo, write, commitAll, connect, replyOf, RawServer, offlineEnv, peakRssKb };

// Rows of a query on the repository's journal, read with Python's sqlite3.
function journalRows(repo, sql) {
  const script = 'import json, sqlite3, sys\n' +
    'db = sqlite3.connect(sys.argv[1])\n' +
    'print(json.dumps(db.execute(sys.argv[2]).fetchall()))\n';
  const out = execFileSync('python3', ['-c', script, path.join(repo, '.kov', 'agent.db'), sql], { encoding: 'utf8' });
  return JSON.parse(out);
}

// A process that holds the journal's write lock until released.
function lockJournal(repo) {
  const script = 'import sqlite3, sys\n' +
    'db = sqlite3.connect(sys.argv[1], isolation_level=None)\n' +
    'db.execute("BEGIN EXCLUSIVE")\n' +
    'print("locked", flush=True)\n' +
    'sys.stdin.read()\n' +
    'db.execute("ROLLBACK")\n';
  const proc = spawn('python3', ['-c', script, path.join(repo, '.kov', 'agent.db')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const locked = new Promise((resolve) => proc.stdout.once('data', resolve));
  const released = new Promise((resolve) => proc.on('exit', resolve));
  return { locked, release: () => { proc.stdin.end(); return released; } };
}

module.exports.journalRows = journalRows;
module.exports.lockJournal = lockJournal;

// The official v2 client (which speaks the stateless 2026-07-28 revision)
// connected to `kov-mcp serve --repo repo`. mode: { pin: '2026-07-28' } or
// 'auto' probe with server/discover in a separate short-lived process first;
// 'legacy' runs the initialize handshake. Closed when the test t ends.
async function connectV2(t, repo, mode = { pin: '2026-07-28' }, env = offlineEnv()) {
  const { Client } = require('@modelcontextprotocol/client');
  const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');
  const transport = new StdioClientTransport({ command: KOV, args: ['serve', '--repo', repo], env, stderr: 'pipe' });
  const client = new Client({ name: 'kov-e2e-v2', version: '1.0.0' }, { versionNegotiation: { mode } });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, transport };
}

// A request's params._meta under the stateless revision.
const STATELESS_META = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' },
  'io.modelcontextprotocol/clientCapabilities': {},
};

module.exports.connectV2 = connectV2;
module.exports.STATELESS_META = STATELESS_META;
