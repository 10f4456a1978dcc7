// serve --require-init, the way Codex's one entry starts it in whatever
// directory a session runs: a repository set up with init is served, any
// other directory gets no files and an error on every call.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { KOV, makeRepo, write, commitAll, offlineEnv, journalRows } = require('./lib.cjs');

async function connectIn(t, dir) {
  const transport = new StdioClientTransport({ command: KOV, args: ['serve', '--require-init'], cwd: dir, env: offlineEnv(), stderr: 'pipe' });
  const client = new Client({ name: 'kov-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const start = { name: 'kov_task', arguments: { action: 'start', title: 'here', type: 'other', size: 'S' } };

test('a directory never set up gets the tools, an error on each call, and no files', async (t) => {
  const dir = makeRepo({ 'README.md': 'x\n' });
  commitAll(dir);
  fs.mkdirSync(`${dir}/src`);
  const client = await connectIn(t, `${dir}/src`);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['kov_delegate', 'kov_check', 'kov_undo', 'kov_task']);
  for (const call of [start, { name: 'kov_check', arguments: { cmd: 'test' } }]) {
    const result = await client.callTool(call);
    assert.equal(result.isError, true);
    assert.equal(result.content[0].text,
      `error: kov-mcp is not set up in ${dir}: run \`kov-mcp init codex\` there, then start a new session`);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['.git', 'README.md', 'src']);
  assert.deepEqual(fs.readdirSync(`${dir}/src`), []);
});

test('a repository set up with init is served from any of its directories', async (t) => {
  const repo = makeRepo({ 'README.md': 'x\n' });
  write(repo, '.gitignore', '.kov/\n');
  write(repo, '.kov/agent.yaml', 'user: e2e\n');
  fs.mkdirSync(`${repo}/docs`);
  commitAll(repo);
  const client = await connectIn(t, `${repo}/docs`);
  const result = await client.callTool(start);
  assert.ok(!result.isError, result.content[0].text);
  assert.equal(JSON.parse(result.content[0].text).status, 'started');
  assert.deepEqual(journalRows(repo, 'SELECT title, user FROM tasks'), [['here', 'e2e']]);
});
