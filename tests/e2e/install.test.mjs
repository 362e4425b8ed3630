// `quorvel-update apply`: a package is verified exactly as a downloaded update
// (signatures made by the real minisign) and only then installed, and an
// installation killed at any point, or at any of its system calls, leaves the
// old or the new AppImage at the executable path, complete, and nothing that
// the next installation would not remove.

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

const tool = path.join(path.resolve(process.env.QUORVEL_BUILD_DIR ?? 'build/dev'), 'bin', 'quorvel-update');

let work, tmp, pubkey;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-apply-'));
  tmp = path.join(work, 'tmp');
  fs.mkdirSync(tmp);
  execFileSync('minisign', ['-G', '-W', '-f', '-p', `${work}/key.pub`, '-s', `${work}/key.sec`], { stdio: 'ignore' });
  pubkey = fs.readFileSync(`${work}/key.pub`).toString('base64');
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

function sign(file) {
  execFileSync('minisign', ['-S', '-s', `${work}/key.sec`, '-m', file, '-x', `${file}.minisig`], { stdio: 'ignore' });
  return `${file}.minisig`;
}

// An AppImage for this machine as far as its first bytes go: this machine's
// ELF header (Node's own program's) with the type-2 magic at offset 8, then
// BODY.
const ownElfHeader = fs.readFileSync(process.execPath).subarray(0, 64);
function appImage(body, { machine } = {}) {
  const head = Buffer.from(ownElfHeader);
  head.write('AI\x02', 8, 'latin1');
  if (machine !== undefined) head.writeUInt16LE(machine, 18);
  return Buffer.concat([head, Buffer.from(body)]);
}

function place(file, content, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  fs.chmodSync(file, mode);
}

function applyArgs(pkg, sig, exe, extra = []) {
  return ['apply', pkg, sig, '--executable', exe, '--pubkey', pubkey, ...extra];
}

function env() {
  return { ...process.env, TMPDIR: tmp, XDG_CACHE_HOME: path.join(work, 'cache') };
}

function run(args) {
  return new Promise((resolve) => {
    const child = spawn(tool, args, { env: env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code, signal) => resolve({ code, signal, stderr: stderr.trim() }));
  });
}

describe('apply', () => {
  test('wrong usage exits with 2 and the usage', async () => {
    for (const args of [
      ['apply'],
      ['apply', 'a', 'b'],
      ['apply', 'a', 'b', '--executable'],
      ['apply', 'a', 'b', '--executable', 'x', '--kind', 'msi'],
      ['apply', 'a', 'b', 'c', '--executable', 'x'],
      ['apply', 'a', 'b', '--executable', 'x', '--force'],
    ]) {
      const r = await run(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.match(r.stderr, /apply PACKAGE SIGNATURE-FILE --executable PATH/);
    }
  });

  test('verifies first, then installs with the old bits', async () => {
    const pkg = path.join(work, 'new.AppImage');
    const newProgram = appImage('new version of the program');
    fs.writeFileSync(pkg, newProgram);
    const sig = sign(pkg);
    const exe = path.join(work, 'apps', 'Quorvel.AppImage');
    const cases = [
      { name: 'tampered package', tamper: true, code: 1, message: 'The signature verification failed', after: 'old' },
      { name: 'deb marker, AppImage package', extra: ['--kind', 'deb'], code: 1,
        message: 'invalid updater binary format', after: 'old' },
      { name: 'accepted', code: 0, after: 'new' },
    ];
    for (const c of cases) {
      place(exe, 'old', 0o751);
      let file = pkg;
      if (c.tamper) {
        file = path.join(work, 'tampered.AppImage');
        fs.writeFileSync(file, appImage('new version of the program, changed'));
      }
      const r = await run(applyArgs(file, sig, exe, c.extra));
      assert.equal(r.code, c.code, `${c.name}: ${r.stderr}`);
      if (c.message) assert.equal(r.stderr, c.message, c.name);
      assert.ok(fs.readFileSync(exe).equals(c.after === 'new' ? newProgram : Buffer.from('old')), c.name);
      assert.equal(fs.statSync(exe).mode & 0o7777, 0o751, c.name);
      assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['Quorvel.AppImage'], c.name);
      assert.deepEqual(fs.readdirSync(tmp), [], c.name);
    }
  });
});

describe('a genuinely signed package for another machine', () => {
  test('is refused and nothing changes', async () => {
    const own = ownElfHeader.readUInt16LE(18);
    const other = own === 183 ? 62 : 183; // AArch64 or x86-64
    const debArch = own === 183 ? 'amd64' : 'arm64';
    const tree = path.join(work, 'foreign-deb');
    fs.mkdirSync(path.join(tree, 'DEBIAN'), { recursive: true });
    fs.writeFileSync(path.join(tree, 'DEBIAN', 'control'), `Package: quorvel-foreign\nVersion: 1.0.0\n` +
      `Architecture: ${debArch}\nMaintainer: Quorvel developers <dev@quorvel.invalid>\nDescription: test\n`);
    const deb = path.join(work, 'foreign.deb');
    execFileSync('dpkg-deb', ['--root-owner-group', '--build', tree, deb], { stdio: 'ignore' });
    const foreignApp = path.join(work, 'foreign.AppImage');
    fs.writeFileSync(foreignApp, appImage('a program for another machine', { machine: other }));
    const exe = path.join(work, 'foreign-apps', 'Quorvel.AppImage');
    for (const c of [
      { name: 'AppImage', pkg: foreignApp, extra: [], message: /^the package is not an AppImage for .*another architecture/ },
      { name: 'deb', pkg: deb, extra: ['--kind', 'deb'], message: new RegExp(`^the package is for architecture ${debArch}`) },
    ]) {
      place(exe, 'old', 0o755);
      const r = await run(applyArgs(c.pkg, sign(c.pkg), exe, c.extra));
      assert.equal(r.code, 1, `${c.name}: ${r.stderr}`);
      assert.match(r.stderr, c.message, c.name);
      assert.equal(fs.readFileSync(exe, 'utf8'), 'old', c.name);
      assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['Quorvel.AppImage'], c.name);
      assert.deepEqual(fs.readdirSync(tmp), [], c.name);
    }
  });
});

describe('crash safety', () => {
  const size = 32 << 20;

  // Runs one installation and resolves when it ends; ON_START is called when
  // its scratch directory appears, that is when the installation proper begins.
  function installation(args, onStart) {
    const watcher = fs.watch(tmp);
    const child = spawn(tool, args, { env: env(), stdio: ['ignore', 'ignore', 'pipe'] });
    let started = false;
    watcher.on('change', () => {
      if (started) return;
      started = true;
      onStart(child);
    });
    return new Promise((resolve) => {
      child.on('close', (code, signal) => {
        watcher.close();
        resolve({ code, signal, started });
      });
    });
  }

  test('a killed installation leaves the old or the new file, complete', async (t) => {
    const oldBytes = appImage(crypto.randomBytes(size));
    const newBytes = appImage(crypto.randomBytes(size));
    const oldFile = path.join(work, 'old.bin');
    const pkg = path.join(work, 'big.AppImage');
    fs.writeFileSync(oldFile, oldBytes);
    fs.writeFileSync(pkg, newBytes);
    const sig = sign(pkg);
    const exe = path.join(work, 'crash', 'Quorvel.AppImage');
    const args = applyArgs(pkg, sig, exe);
    const reset = (which = 'new') => {
      fs.rmSync(tmp, { recursive: true, force: true });
      fs.mkdirSync(tmp);
      if (which === 'old') return;
      fs.mkdirSync(path.dirname(exe), { recursive: true });
      fs.copyFileSync(oldFile, exe);
      fs.chmodSync(exe, 0o751);
    };

    // How long the installation proper takes here, from the scratch directory
    // to the end of the process.
    reset();
    let startedAt;
    const first = await installation(args, () => { startedAt = process.hrtime.bigint(); });
    const span = Number(process.hrtime.bigint() - startedAt) / 1e6;
    assert.equal(first.code, 0);
    assert.ok(fs.readFileSync(exe).equals(newBytes));

    const outcomes = { old: 0, new: 0 };
    const kills = 20;
    for (let k = 0, last = 'new'; k < kills; k++) {
      reset(last);
      const delay = (span * k) / (kills - 1);
      const r = await installation(args, (child) => setTimeout(() => child.kill('SIGKILL'), delay));
      assert.ok(r.started, `kill ${k}: the installation never began`);
      const now = fs.readFileSync(exe);
      const which = now.equals(oldBytes) ? 'old' : now.equals(newBytes) ? 'new' : null;
      assert.ok(which, `kill ${k} after ${delay.toFixed(1)} ms left a file that is neither (size ${now.length})`);
      assert.equal(fs.statSync(exe).mode & 0o7777, 0o751, `kill ${k}`);
      assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['Quorvel.AppImage'], `kill ${k}`);
      outcomes[which]++;
      last = which;
    }
    t.diagnostic(`installation ${span.toFixed(0)} ms; after the kills: ${outcomes.old} old, ${outcomes.new} new`);
  });
});

// Every system call of the replacement in turn is the last one the process
// makes (strace kills it there, before the call runs): the executable path
// holds the whole old or the whole new file with its mode, and the next
// installation leaves no scratch folder behind. strace counts the calls of
// each system call apart, so the k-th call of the run is named as the j-th
// call of its own name.
describe('killed at every system call', () => {
  const oldBytes = appImage(crypto.randomBytes(96 << 10));
  const newBytes = appImage(crypto.randomBytes(128 << 10));
  let plainPkg, plainSig, tarPkg, tarSig;
  before(() => {
    plainPkg = path.join(work, 'each.AppImage');
    fs.writeFileSync(plainPkg, newBytes);
    plainSig = sign(plainPkg);
    const content = path.join(work, 'each-tar');
    fs.mkdirSync(content, { recursive: true });
    fs.writeFileSync(path.join(content, 'Quorvel.AppImage'), newBytes);
    fs.chmodSync(path.join(content, 'Quorvel.AppImage'), 0o751);
    tarPkg = path.join(work, 'each.tar.gz');
    execFileSync('tar', ['-czf', tarPkg, '-C', content, 'Quorvel.AppImage']);
    tarSig = sign(tarPkg);
  });

  const exe = () => path.join(work, 'each', 'Quorvel.AppImage');
  const cache = () => path.join(work, 'cache');
  const reset = () => {
    for (const d of [tmp, cache(), path.dirname(exe())]) {
      fs.rmSync(d, { recursive: true, force: true });
      fs.mkdirSync(d, { recursive: true });
    }
    fs.writeFileSync(exe(), oldBytes);
    fs.chmodSync(exe(), 0o751);
  };
  // The sanitizer build's leak check cannot run under ptrace.
  const traced = () => ({ ...env(), ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') });
  const strace = (args, extra) =>
    spawnSync('strace', ['-qq', ...extra, tool, ...args], { env: traced(), stdio: ['ignore', 'ignore', 'pipe'] });

  for (const [kind, pkg, sig] of [['plain', () => plainPkg, () => plainSig], ['tar.gz', () => tarPkg, () => tarSig]]) {
    test(`${kind} AppImage`, (t) => {
      const args = applyArgs(pkg(), sig(), exe());
      // The calls of one whole run, one a line; the replacement begins with
      // the first that names the scratch bases.
      reset();
      const trace = path.join(work, 'trace.txt');
      const run = strace(args, ['-o', trace]);
      assert.equal(run.status, 0, run.stderr.toString());
      const calls = fs.readFileSync(trace, 'utf8').split('\n').filter((l) => /^[a-z_0-9]+\(/.test(l));
      const first = calls.findIndex((l) => l.includes(`"${tmp}`)) + 1;
      assert.ok(first > 0, 'no call names the temporary directory');
      const outcomes = { old: 0, new: 0 };
      const names = calls.map((l) => l.slice(0, l.indexOf('(')));
      for (let n = first; n <= calls.length; n++) {
        reset();
        const name = names[n - 1];
        const nth = names.slice(0, n).filter((x) => x === name).length;
        const killed = strace(args, ['-o', '/dev/null', `--inject=${name}:signal=KILL:when=${nth}`]);
        assert.equal(killed.signal, 'SIGKILL', `call ${n} (${calls[n - 1]}) was never made`);
        const now = fs.readFileSync(exe());
        const which = now.equals(oldBytes) ? 'old' : now.equals(newBytes) ? 'new' : null;
        assert.ok(which, `killed at call ${n} (${calls[n - 1]}): a file that is neither (size ${now.length})`);
        assert.equal(fs.statSync(exe()).mode & 0o7777, 0o751, `killed at call ${n}`);
        outcomes[which]++;
        // The next installation: it succeeds and leaves nothing behind, the
        // killed one's scratch folder included.
        const next = spawnSync(tool, args, { env: env(), stdio: ['ignore', 'ignore', 'pipe'] });
        assert.equal(next.status, 0, `after call ${n}: ${next.stderr}`);
        assert.ok(fs.readFileSync(exe()).equals(newBytes));
        assert.deepEqual(fs.readdirSync(tmp), [], `after call ${n} (${calls[n - 1]})`);
        assert.deepEqual(fs.readdirSync(cache()), [], `after call ${n}`);
        assert.deepEqual(fs.readdirSync(path.dirname(exe())), ['Quorvel.AppImage'], `after call ${n}`);
      }
      t.diagnostic(`${calls.length - first + 1} calls killed in turn: ${outcomes.old} left the old file, ${outcomes.new} the new one`);
    });
  }
});
