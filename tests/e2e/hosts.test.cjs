// What `kov-mcp init` writes, judged by the host agents' own programs:
// Claude Code, Codex and OpenCode are installed from npm into a throwaway
// prefix and run with a throwaway home. No account and no key: listing
// servers needs none, and the one Codex session below talks to a model
// stand-in on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { KOV, makeRepo, write, commitAll, journalRows } = require('./lib.cjs');
const { tempDir, registryUnreachable, hostEnv, init, run } = require('./hostlib.cjs');

const HOSTS = ['@anthropic-ai/claude-code@2.1.347', '@openai/codex@0.177.3', 'opencode-ai@1.19.5'];

// The hosts' executables, or why there are none when npm's registry cannot
// be reached. One install serves every test of this file.
let installed;
function installHosts() {
  if (installed) return installed;
  const skip = registryUnreachable();
  if (skip) {
    installed = { skip };
    return installed;
  }
  const prefix = tempDir('kov-hosts-');
  const install = spawnSync('npm', ['install', '--prefix', prefix, '--no-save', '--no-audit', '--no-fund', ...HOSTS],
    { encoding: 'utf8', timeout: 900000 });
  assert.equal(install.status, 0, `npm install ${HOSTS.join(' ')} failed:\n${install.stderr}`);
  const bin = (name) => path.join(prefix, 'node_modules', '.bin', name);
  installed = { claude: bin('claude'), codex: bin('codex'), opencode: bin('opencode') };
  return installed;
}

function setUp(t) {
  const hosts = installHosts();
  if (hosts.skip) {
    t.skip(hosts.skip);
    return null;
  }
  return hosts;
}

test('claude mcp list reports the server init registered as connected', (t) => {
  const hosts = setUp(t);
  if (!hosts) return;
  const repo = makeRepo({ 'go.mod': 'module example.com/x\n' });
  const home = tempDir('kov-claude-home-');
  // The user approved the project and its .mcp.json servers, as Claude
  // Code's trust dialog records it.
  write(home, '.claude.json', JSON.stringify({
    projects: { [repo]: { hasTrustDialogAccepted: true, enabledMcpjsonServers: ['kov'] } },
  }));
  // The user's own server and settings stay as they are.
  const mine = '{\n    "mcpServers": {\n        "mine": {"command": "true"}\n    }\n}\n';
  write(repo, '.mcp.json', mine);
  write(repo, '.claude/settings.json', '{"permissions": {"allow": ["Bash(ls)"]}}\n');
  init('claude-code', repo, home);

  const entry = JSON.parse(fs.readFileSync(path.join(repo, '.mcp.json'), 'utf8')).mcpServers.kov;
  assert.deepEqual(entry, {
    args: ['serve', '--repo', repo], command: fs.realpathSync(KOV),
    env: { LAMINARITY_API_KEY: '${LAMINARITY_API_KEY:-}' }, type: 'stdio',
  });
  const text = fs.readFileSync(path.join(repo, '.mcp.json'), 'utf8');
  assert.ok(text.startsWith('{\n    "mcpServers": {\n        "mine": {"command": "true"},\n        "kov": {\n'), text);
  assert.ok(text.endsWith('\n        }\n    }\n}\n'), text);
  const allow = JSON.parse(fs.readFileSync(path.join(repo, '.claude/settings.json'), 'utf8')).permissions.allow;
  assert.deepEqual(allow, ['Bash(ls)', 'mcp__kov__kov_task', 'mcp__kov__kov_check']);

  // No key is set: the entry still reads without a warning.
  const listed = run(hosts.claude, ['mcp', 'list'], { cwd: repo, env: hostEnv(home) });
  assert.match(listed, /^kov: \/.*kov-mcp serve --repo .* - [✓✔] Connected$/m, listed);
  assert.match(listed, /^mine: true\s+- /m, listed);
  assert.doesNotMatch(listed, /Missing environment variables|Warning/, listed);
});

test('codex mcp get shows the entry init wrote beside the user\'s own settings', (t) => {
  const hosts = setUp(t);
  if (!hosts) return;
  const repo = makeRepo();
  const home = tempDir('kov-codex-home-');
  // An earlier entry of ours, written compactly as an inline table, gives
  // way to the new one; nothing else of the user's moves.
  const mine = '# my Codex settings\nmodel = "o3"  # keep this\n\n[mcp_servers]\n';
  const rest = '\n[mcp_servers.other]\ncommand = "other"\n';
  write(home, '.codex/config.toml', `${mine}kov = { command = "/old/kov-mcp", args = ["serve", "--repo", "/old"] }\n${rest}`);
  init('codex', repo, home);
  const text = fs.readFileSync(path.join(home, '.codex/config.toml'), 'utf8');
  assert.ok(text.startsWith(mine + rest + '\n[mcp_servers.kov]\n'), text);

  const got = JSON.parse(run(hosts.codex, ['mcp', 'get', 'kov', '--json'], { cwd: repo, env: hostEnv(home) }));
  assert.equal(got.enabled, true);
  assert.deepEqual(got.transport, {
    type: 'stdio', command: fs.realpathSync(KOV), args: ['serve', '--require-init'],
    env: null, env_vars: ['LAMINARITY_API_KEY'], cwd: null,
  });
  assert.equal(got.startup_timeout_sec, 20);
  assert.equal(got.tool_timeout_sec, 180);
  const listed = run(hosts.codex, ['mcp', 'list'], { cwd: repo, env: hostEnv(home) });
  assert.match(listed, /^other\s+other\s/m, listed);
});

// A model stand-in speaking the Responses API that Codex uses: its first
// answer calls kov_task start, its second ends the turn. It keeps what
// Codex sent.
async function startResponses(t) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (!req.url.endsWith('/responses')) {
        res.writeHead(404).end('{}');
        return;
      }
      const doc = JSON.parse(body);
      requests.push(doc);
      const answered = doc.input.some((item) => item.type === 'function_call_output');
      const id = `resp_${requests.length}`;
      const item = answered
        ? { type: 'message', role: 'assistant', id: 'msg_1', content: [{ type: 'output_text', text: 'done' }] }
        : { type: 'function_call', namespace: 'mcp__kov', name: 'kov_task', call_id: 'call_1',
            arguments: JSON.stringify({ action: 'start', title: 'from codex', type: 'other', size: 'S' }) };
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const event of [
        { type: 'response.created', response: { id } },
        { type: 'response.output_item.done', item },
        { type: 'response.completed', response: { id, usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 } } },
      ]) res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}/v1`, requests };
}

// One Codex session, non-interactive, in dir: what the tool call answered.
async function codexSession(t, hosts, dir, home) {
  const model = await startResponses(t);
  const args = ['exec', '--skip-git-repo-check',
    '-c', 'model_provider="standin"', '-c', 'model="gpt-5"',
    '-c', 'model_providers.standin.name="standin"',
    '-c', `model_providers.standin.base_url="${model.url}"`,
    '-c', 'model_providers.standin.wire_api="responses"',
    'start a task'];
  const child = spawn(hosts.codex, args, { cwd: dir, env: hostEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, output);
  const outputs = model.requests.flatMap((r) => r.input).filter((item) => item.type === 'function_call_output');
  assert.equal(outputs.length, 1, output);
  const content = outputs[0].output;
  return { text: typeof content === 'string' ? content : content.map((c) => c.text).join('\n'), output };
}

// Codex keeps one entry for every repository and starts it in the session's
// directory: a session in another project gets an error that says what to
// do, and neither that project nor the one set up is touched.
test('a codex session in another repository leaves both alone; one in the set-up repository works', async (t) => {
  const hosts = setUp(t);
  if (!hosts) return;
  const repo = makeRepo({ 'README.md': 'set up\n' });
  commitAll(repo);
  const other = makeRepo({ 'README.md': 'another project\n' });
  commitAll(other);
  const home = tempDir('kov-codex-home-');
  init('codex', repo, home);
  const kovBefore = fs.readdirSync(path.join(repo, '.kov')).sort();

  const elsewhere = await codexSession(t, hosts, other, home);
  assert.match(elsewhere.text, new RegExp(`error: kov-mcp is not set up in ${other}: run \`kov-mcp init codex\` there`));
  assert.deepEqual(fs.readdirSync(other).sort(), ['.git', 'README.md']);
  assert.equal(spawnSync('git', ['-C', other, 'status', '--porcelain'], { encoding: 'utf8' }).stdout, '');
  assert.deepEqual(fs.readdirSync(path.join(repo, '.kov')).sort(), kovBefore);

  const here = await codexSession(t, hosts, repo, home);
  assert.match(here.text, /"task_id":"t_[0-9a-f]{12}","status":"started"/, here.text);
  assert.deepEqual(journalRows(repo, 'SELECT title FROM tasks'), [['from codex']]);
});

test('opencode mcp list reports the server init registered as connected', (t) => {
  const hosts = setUp(t);
  if (!hosts) return;
  const repo = makeRepo();
  const home = tempDir('kov-opencode-home-');
  // JSONC as OpenCode reads it: comments and commas after the last member.
  const mine = '{\n  // my settings\n  "theme": "dark",\n  "mcp": {\n    "mine": {"type": "local", "command": ["true"], "enabled": false},\n  },\n}\n';
  write(repo, 'opencode.json', mine);
  init('opencode', repo, home);
  const text = fs.readFileSync(path.join(repo, 'opencode.json'), 'utf8');
  assert.ok(text.startsWith(mine.slice(0, mine.indexOf('},\n  },') + 2) + '\n    "kov": {'), text);
  assert.ok(text.endsWith('\n    },\n  },\n}\n'), text);

  const listed = run(hosts.opencode, ['mcp', 'list'], { cwd: repo, env: hostEnv(home) });
  const plain = listed.replace(/\x1b\[[0-9;]*m/g, '');
  assert.match(plain, /✓ kov\s+connected/, plain);
});
