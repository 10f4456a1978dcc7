// What the host tests share: throwaway homes, a person's environment without
// keys, `kov-mcp init` as a user runs it, and the hosts' programs run to
// their end.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { KOV } = require('./lib.cjs');

function tempDir(prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Why npm's registry cannot be reached, or null when it can.
let unreachable;
function registryUnreachable() {
  if (unreachable === undefined) {
    const ping = spawnSync('npm', ['ping'], { encoding: 'utf8', timeout: 60000 });
    unreachable = ping.status === 0 ? null : `npm registry unreachable: ${(ping.stderr || String(ping.error)).trim()}`;
  }
  return unreachable;
}

// A person's environment with nothing of ours: a fresh home, no keys.
function hostEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    OPENCODE_DISABLE_AUTOUPDATE: '1',
    ...extra,
  };
}

// kov-mcp init as a user runs it: from the repository, without a terminal.
function init(client, repo, home, flags = ['--yes', '--consent-gonka'], extra = {}) {
  const r = spawnSync(KOV, ['init', client, ...flags], {
    cwd: repo, env: hostEnv(home, extra), encoding: 'utf8', input: '',
  });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return r.stdout;
}

function run(program, args, options) {
  const r = spawnSync(program, args, { encoding: 'utf8', timeout: 180000, ...options });
  assert.equal(r.status, 0, `${path.basename(program)} ${args.join(' ')}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

module.exports = { tempDir, registryUnreachable, hostEnv, init, run };
