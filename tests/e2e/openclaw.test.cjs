// What `kov-mcp init openclaw` writes, judged by the real OpenClaw: its own
// `mcp list`, `mcp status` and `mcp probe`, in a throwaway home, without an
// account or a key. OpenClaw needs Node 24, which the npm package
// node-linux-<arch> carries as a binary; both are installed once per version
// into the user's cache (some 650 MB: fetching them again on every run would
// cost the test more than everything else in it).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { KOV, makeRepo, write } = require('./lib.cjs');
const { tempDir, registryUnreachable, hostEnv, init, run } = require('./hostlib.cjs');

const OPENCLAW = '2026.9.6';
const NODE = '24.24.0';

// OpenClaw's executable and the PATH it runs with, or why there are none.
function installOpenclaw() {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  const root = path.join(cache, 'kov-mcp-e2e', `openclaw-${OPENCLAW}-node-${NODE}-${process.arch}`);
  const found = {
    openclaw: path.join(root, 'node_modules', '.bin', 'openclaw'),
    path: `${path.join(root, 'node_modules', `node-linux-${process.arch}`, 'bin')}:${process.env.PATH}`,
  };
  if (fs.existsSync(path.join(root, 'ready'))) return found;
  const skip = registryUnreachable();
  if (skip) return { skip };
  // Installed beside the cache entry and renamed into place whole, so that a
  // run stopped halfway leaves nothing that looks ready.
  fs.mkdirSync(path.dirname(root), { recursive: true });
  const staging = fs.mkdtempSync(`${root}.part-`);
  // Its install scripts (bundled plugins, native modules) play no part in
  // what is tested here.
  const install = spawnSync('npm', ['install', '--prefix', staging, '--no-save', '--no-audit', '--no-fund',
    '--ignore-scripts', `node-linux-${process.arch}@${NODE}`, `openclaw@${OPENCLAW}`],
  { encoding: 'utf8', timeout: 900000 });
  if (install.status !== 0) fs.rmSync(staging, { recursive: true, force: true });
  assert.equal(install.status, 0, `npm install openclaw@${OPENCLAW} failed:\n${install.stderr}`);
  fs.writeFileSync(path.join(staging, 'ready'), '');
  try {
    fs.renameSync(staging, root);
  } catch (err) {
    // Another run got there first: its copy is as good.
    fs.rmSync(staging, { recursive: true, force: true });
    if (!fs.existsSync(path.join(root, 'ready'))) throw err;
  }
  return found;
}

test('openclaw lists, describes and probes the server init registered in its own configuration', (t) => {
  const oc = installOpenclaw();
  if (oc.skip) {
    t.skip(oc.skip);
    return;
  }
  const repo = makeRepo({ 'go.mod': 'module example.com/x\n' });
  const home = tempDir('kov-openclaw-home-');
  // The user's configuration as OpenClaw's documentation writes it: JSON5,
  // with a comment, bare keys, a trailing comma and a server of their own.
  const mine = [
    '// my gateway',
    '{',
    '  gateway: { port: 18789 },',
    '  mcp: {',
    '    servers: {',
    "      docs: { command: 'true', enabled: false }, // off for now",
    '    },',
    '  },',
    '}',
    '',
  ].join('\n');
  write(home, '.openclaw/openclaw.json', mine);
  const said = init('openclaw', repo, home);
  assert.match(said, /Set codex\.defaultToolsApprovalMode "auto" on kov's entry/);

  // Every byte of theirs stays; ours follows their last server.
  const file = path.join(home, '.openclaw/openclaw.json');
  const text = fs.readFileSync(file, 'utf8');
  const theirs = mine.indexOf('    },\n  },');
  assert.ok(text.startsWith(mine.slice(0, theirs) + '      "kov": {\n'), text);
  assert.ok(text.endsWith('      },\n' + mine.slice(theirs)), text);
  assert.equal(fs.existsSync(path.join(repo, '.openclaw')), false);
  assert.match(fs.readFileSync(path.join(repo, 'AGENTS.md'), 'utf8'), /<!-- kov-mcp:begin -->/);

  const env = hostEnv(home, { PATH: oc.path });
  const listed = run(oc.openclaw, ['mcp', 'list'], { cwd: repo, env });
  assert.match(listed, new RegExp(`servers \\(${file}\\):\\n- docs\\n- kov\\n`), listed);

  const status = run(oc.openclaw, ['mcp', 'status', '--verbose'], { cwd: repo, env });
  const exe = fs.realpathSync(KOV);
  assert.ok(status.includes(`- kov: stdio\n  launch: ${exe} serve --repo ${repo} (cwd=${repo})\n` +
    '  timeouts: connect=20000ms request=180000ms\n'), status);
  assert.match(status, /^- docs: disabled$/m, status);

  // OpenClaw starts the server from elsewhere; it serves the repository
  // that was set up.
  const probed = run(oc.openclaw, ['mcp', 'probe', 'kov'], { cwd: home, env });
  assert.match(probed, /^- kov: 4 tools, Codex approval auto$/m, probed);

  // A profile (`openclaw --profile work`) keeps a configuration of its own.
  init('openclaw', repo, home, ['--yes'], { OPENCLAW_PROFILE: 'work' });
  const work = run(oc.openclaw, ['--profile', 'work', 'mcp', 'list'], { cwd: repo, env });
  assert.match(work, new RegExp(`servers \\(${path.join(home, '.openclaw-work/openclaw.json')}\\):\\n- kov\\n`), work);
});
