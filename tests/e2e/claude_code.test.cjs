// Claude Code itself: `claude mcp list` in a repository whose .mcp.json
// registers kov-mcp. The real program is installed from npm into a throwaway
// prefix and run with a throwaway home: no account, no key, no model calls
// (listing servers needs none).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { KOV, makeRepo, write } = require('./lib.cjs');

const CLAUDE_CODE = '@anthropic-ai/claude-code@2.1.347';

function tempDir(prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The claude executable, or the reason there is none when npm's registry
// cannot be reached.
function installClaudeCode() {
  const ping = spawnSync('npm', ['ping'], { encoding: 'utf8', timeout: 60000 });
  if (ping.status !== 0) return { skip: `npm registry unreachable: ${(ping.stderr || String(ping.error)).trim()}` };
  const prefix = tempDir('kov-claude-code-');
  const install = spawnSync('npm', ['install', '--prefix', prefix, '--no-save', '--no-audit', '--no-fund', CLAUDE_CODE],
    { encoding: 'utf8', timeout: 600000 });
  assert.equal(install.status, 0, `npm install ${CLAUDE_CODE} failed:\n${install.stderr}`);
  return { claude: path.join(prefix, 'node_modules', '.bin', 'claude') };
}

test('claude mcp list reports kov-mcp connected, negotiated at 2026-07-28', async (t) => {
  const { claude, skip } = installClaudeCode();
  if (skip) {
    t.skip(skip);
    return;
  }
  const repo = makeRepo();
  write(repo, '.mcp.json', JSON.stringify({
    mcpServers: { kov: { type: 'stdio', command: KOV, args: ['serve', '--repo', repo], env: { KOV_OFFLINE: '1' } } },
  }));
  // A home where the user has trusted the repository and approved its server,
  // as the first interactive start would record it.
  const home = tempDir('kov-claude-home-');
  write(home, '.claude.json', JSON.stringify({
    projects: { [repo]: { hasTrustDialogAccepted: true, enabledMcpjsonServers: ['kov'] } },
  }));
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  const listed = spawnSync(claude, ['mcp', 'list'], { cwd: repo, env, encoding: 'utf8', timeout: 120000 });
  assert.equal(listed.status, 0, listed.stderr);
  assert.match(listed.stdout, /^kov: .*kov-mcp serve --repo .* - [✓✔] Connected$/m, listed.stdout);

  // Claude Code's MCP log of that connection names what was negotiated.
  const logDir = path.join(home, '.cache', 'claude-cli-nodejs', repo.replace(/[^a-zA-Z0-9]/g, '-'), 'mcp-logs-kov');
  const entries = fs.readdirSync(logDir).flatMap((f) =>
    fs.readFileSync(path.join(logDir, f), 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)));
  const prefix = 'Connection established with capabilities: ';
  const established = entries.filter((e) => typeof e.debug === 'string' && e.debug.startsWith(prefix));
  assert.equal(established.length, 1, JSON.stringify(entries, null, 1));
  const connection = JSON.parse(established[0].debug.slice(prefix.length));
  assert.equal(connection.protocolEra, 'modern');
  assert.equal(connection.negotiatedProtocolVersion, '2026-07-28');
  assert.deepEqual(connection.serverVersion, { name: 'kov-mcp', version: 'v0.2.0' });
  assert.deepEqual(entries.filter((e) => e.error), []);
});
