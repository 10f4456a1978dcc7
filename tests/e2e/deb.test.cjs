// The Debian package: cpack builds it from the build directory under test, it
// is unpacked into a throwaway root with dpkg-deb -x, and the kov-mcp found
// there works: --version, init and doctor.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BUILD = process.env.KOV_BUILD_DIR;
const CPACK = process.env.CPACK;
if (!BUILD || !CPACK) throw new Error('KOV_BUILD_DIR and CPACK are not set');

const run = (cmd, args, options = {}) => execFileSync(cmd, args, { encoding: 'utf8', stdio: 'pipe', ...options });

// The control file's fields as a map.
function controlFields(deb) {
  const fields = {};
  let last = '';
  for (const line of run('dpkg-deb', ['-f', deb]).split('\n')) {
    const m = /^([A-Za-z-]+): ?(.*)$/.exec(line);
    if (m) fields[(last = m[1])] = m[2];
    else if (line.startsWith(' ') && last) fields[last] += '\n' + line;
  }
  return fields;
}

// The packages named in a Depends field, without versions or alternatives.
const dependsNames = (depends) => depends.split(',').flatMap((d) => d.split('|')).map((d) => d.trim().split(/[\s(]/)[0]);

// The Debian packages that hold a shared library the binary links directly.
function libraryPackages(binary) {
  const needed = [...run('objdump', ['-p', binary]).matchAll(/^\s+NEEDED\s+(\S+)$/gm)].map((m) => m[1]);
  assert.ok(needed.length > 0, 'no shared libraries linked');
  return needed.map((soname) => {
    const owners = run('dpkg', ['-S', `*/${soname}`]).split('\n').filter(Boolean).map((l) => l.split(':')[0]);
    return { soname, owners: [...new Set(owners)] };
  });
}

test('cpack -G DEB builds a package whose kov-mcp runs from /usr/bin', { timeout: 300000 }, () => {
  const tmp = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'kov-deb-')));
  try {
    run(CPACK, ['-G', 'DEB', '-B', path.join(tmp, 'out'), '--config', path.join(BUILD, 'CPackConfig.cmake')], { cwd: BUILD });
    const arch = run('dpkg', ['--print-architecture']).trim();
    const deb = path.join(tmp, 'out', `kov-mcp_0.2.0_${arch}.deb`);
    assert.ok(fs.existsSync(deb), fs.readdirSync(path.join(tmp, 'out')).join(', '));

    const fields = controlFields(deb);
    assert.equal(fields.Package, 'kov-mcp');
    assert.equal(fields.Version, '0.2.0');
    assert.equal(fields.Architecture, arch);
    assert.ok(fields.Maintainer, 'no Maintainer');
    assert.match(fields.Description, /^\S.*\n /, 'Description needs a summary and a long text');
    const depends = dependsNames(fields.Depends);
    // The programs it runs, and libcurl, which it loads on the first model request.
    for (const name of ['git', 'bubblewrap', 'libcurl4']) assert.ok(depends.includes(name), `${name} not in ${fields.Depends}`);

    const files = run('dpkg-deb', ['-c', deb]).split('\n').filter((l) => l && !l.startsWith('d')).map((l) => l.split(/\s+/).pop());
    assert.deepEqual(files, ['./usr/bin/kov-mcp']);

    const root = path.join(tmp, 'root');
    run('dpkg-deb', ['-x', deb, root]);
    const kov = path.join(root, 'usr', 'bin', 'kov-mcp');
    for (const { soname, owners } of libraryPackages(kov)) {
      assert.ok(owners.some((o) => depends.includes(o)), `${soname} (${owners.join(', ')}) not in ${fields.Depends}`);
    }
    assert.equal(run(kov, ['--version']), 'v0.2.0\n');

    // init and doctor from the unpacked root, on a fresh repository.
    const repo = path.join(tmp, 'repo');
    const home = path.join(tmp, 'home');
    fs.mkdirSync(repo);
    fs.mkdirSync(home);
    run('git', ['init', '-q', repo]);
    fs.writeFileSync(path.join(repo, 'pyproject.toml'), '[project]\nname = "x"\n');
    // Debian's python3 first: the one with pytest that scripts/bootstrap
    // installs, whatever else this machine puts on PATH.
    const env = { PATH: `/usr/bin:/bin:${process.env.PATH}`, HOME: home };
    run(kov, ['init', 'claude-code', '--yes', '--consent-gonka', '--repo', repo], { env, input: '' });
    assert.equal(JSON.parse(fs.readFileSync(path.join(repo, '.mcp.json'), 'utf8')).mcpServers.kov.command, kov);

    const doctor = spawnSync(kov, ['doctor', '--repo', repo], { env, encoding: 'utf8' });
    assert.equal(doctor.stderr, '');
    const lines = doctor.stdout.trimEnd().split('\n');
    // Without a key the provider lines fail, and so does the unconfirmed price
    // table; what the package itself brings must pass.
    assert.equal(doctor.status, 1);
    for (const expected of [
      `ok   config ${repo}/.kov/agent.yaml`,
      'ok   providers, consent and sandbox settings approved on this machine (or built in)',
      'ok   consent to send code to Gonka (consent.gonka and consent.repos)',
      'ok   check test: python3 in PATH, python3 -c "import pytest" runs',
      'ok   git in PATH',
      `ok   host claude-code: kov in ${repo}/.mcp.json starts kov-mcp for this repository`,
      'FAIL prices verified in .kov/prices.yaml (verified: true)',
    ]) assert.ok(lines.includes(expected), `${expected}\nnot in\n${doctor.stdout}`);
    assert.ok(lines.some((l) => l.startsWith('FAIL LAMINARITY_API_KEY is not set for provider laminarity')), doctor.stdout);
    assert.ok(lines.some((l) => /^ok {3}sandbox linux-namespaces /.test(l)), doctor.stdout);
    assert.ok(lines.some((l) => /^ok {3}tool descriptions \d+ tokens \(limit 700\)$/.test(l)), doctor.stdout);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
