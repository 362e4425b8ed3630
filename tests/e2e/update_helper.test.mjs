// The update client in a process of its own, as the real shell meets it: the
// shell maps none of the client's libraries at any point of an update, and a
// helper (or its network process) killed at any point of an update leaves
// the window running the old version and nothing behind. The endpoint is
// reached through a loopback CONNECT proxy to one HTTPS server with a test
// CA; packages are signed with the build's test key by minisign.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  aliveProcesses, closeWindow, descendants, findWindows, newMarker, startDisplay, waitFor,
  waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { killLeftovers, startShell } from './lib/shell.mjs';
import { routes, startConnectProxy, startServer, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const program = path.join(build, 'bin', 'quorvel-updates-e2e');
const helperProgram = path.join(build, 'lib', 'Quorvel', 'update-helper');
const keys = path.join(build, 'e2e-update-key');
const fixtures = path.join(source, 'tests', 'e2e', 'fixtures', 'update-prompt');
const referenceRuntime = path.join(source, 'runtime');

const MAIN = 'Quorvel';
const PROMPT = 'Update available';
const MANIFEST_PATH = '/quorvel-installers/updates/latest.json';
const PACKAGE_PATH = '/pkg/Quorvel.AppImage';
const PLATFORM = `linux-${os.machine()}-appimage`;
// The client's libraries, and the module it was once loaded as.
const CLIENT_LIBRARIES = /^(libcurl|libarchive|libsodium)\.so|^update-client\.so$/;

function asAppImage(script, padding = Buffer.alloc(0)) {
  const stand = Buffer.from(fs.readFileSync(path.join(build, 'bin', 'appimage-stand-in')));
  stand.write('AI\x02', 8, 'latin1');
  // The stand-in runs its script up to a NUL; what follows only makes the
  // package large enough for its verification and installation to take a while.
  return Buffer.concat([stand, Buffer.from('\n#appimage-stand-in script\n'), script, Buffer.from([0]), padding]);
}
const oldAppImage = asAppImage(fs.readFileSync(path.join(fixtures, 'old.AppImage')));
const newAppImage = asAppImage(fs.readFileSync(path.join(fixtures, 'new.AppImage')), crypto.randomBytes(24 << 20));

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-update-helper-'));
const home = path.join(scratch, 'home');
const tmpdir = path.join(scratch, 'tmp');
const certDir = path.join(scratch, 'no-certs');
const appImage = path.join(scratch, 'apps', 'Quorvel.AppImage');
const record = path.join(scratch, 'restart-record');
for (const dir of [home, tmpdir, certDir, path.dirname(appImage)]) fs.mkdirSync(dir, { recursive: true });

let display, pki, server, proxy, goodSignature;
const launches = [];
const held = [];

function signature(bytes, name) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', `${keys}/update.key`, '-m', file, '-x', `${file}.minisig`, '-t', name],
    { stdio: 'ignore' });
  fs.rmSync(file);
  return fs.readFileSync(`${file}.minisig`).toString('base64');
}

// The manifest of 0.3.0; MANIFEST and PACKAGE are handlers of their own when given.
function publish({ manifest, pkg } = {}) {
  const body = {
    version: '0.3.0',
    platforms: { [PLATFORM]: { url: server.url(PACKAGE_PATH), signature: goodSignature } },
  };
  server.handler = routes({
    [MANIFEST_PATH]: manifest ? (req, res) => manifest(req, res, body) : { body },
    [PACKAGE_PATH]: pkg ?? { body: newAppImage },
  });
}

// A response that is sent later, or never: the server's close ends it.
function hold(res) {
  held.push(res);
  return res;
}

// The package's first MiB, and the rest never.
function firstMegabyteOnly(_req, res) {
  res.writeHead(200, { 'content-length': String(newAppImage.length), 'content-type': 'application/octet-stream' });
  res.write(newAppImage.subarray(0, 1 << 20));
  hold(res);
}

function installOld() {
  fs.writeFileSync(appImage, oldAppImage);
  fs.chmodSync(appImage, 0o750);
  fs.rmSync(record, { force: true });
}

before(async () => {
  assert.ok(fs.existsSync(program), `${program} is not built`);
  pki = await testPki();
  server = await startServer();
  proxy = await startConnectProxy(server.port);
  display = await startDisplay();
  goodSignature = signature(newAppImage, 'good');
});

afterEach(() => {
  for (const res of held.splice(0)) res.destroy();
  killLeftovers(launches, { artifacts, log: (l) => `update-helper-${l.n}.log` });
});

after(async () => {
  proxy?.close();
  await server?.close();
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

let launchCount = 0;
function launch() {
  const marker = newMarker('QUORVEL_E2E_UPDATE');
  const eq = marker.indexOf('=');
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  const env = {
    ...display.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TMPDIR: tmpdir,
    RUNTIME_DIR: referenceRuntime,
    APPIMAGE: appImage,
    https_proxy: proxyUrl,
    HTTPS_PROXY: proxyUrl,
    SSL_CERT_FILE: pki.caFile,
    SSL_CERT_DIR: certDir,
    QUORVEL_E2E_RECORD: record,
    [marker.slice(0, eq)]: marker.slice(eq + 1),
  };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'NODE_BIN',
    'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR']) delete env[k];
  const l = { n: ++launchCount, marker, firstRequest: server.requests.length };
  l.shell = startShell({ env, cwd: scratch, program });
  l.requests = () => server.requests.slice(l.firstRequest).map((r) => `${r.method} ${r.url}`);
  launches.push(l);
  return l;
}

const running = (l) => l.shell.child.exitCode === null && l.shell.child.signalCode === null;

// The shared objects mapped into process PID whose names match PATTERN.
function mapped(pid, pattern = CLIENT_LIBRARIES) {
  let maps;
  try {
    maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  } catch {
    return [];
  }
  return [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5] ?? '').filter((f) => pattern.test(path.basename(f))))];
}

function exeOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}
function ppidOf(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]);
  } catch {
    return null;
  }
}

// The shell's update helper and the helper's network process, when they run.
function helpers(l) {
  const all = descendants(l.shell.child.pid).filter((p) => exeOf(p) === helperProgram);
  const helper = all.find((p) => ppidOf(p) === l.shell.child.pid) ?? null;
  const child = all.find((p) => helper !== null && ppidOf(p) === helper) ?? null;
  return { helper, child };
}

const key = (id, ...names) =>
  run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', ...names], { env: display.env });

async function accept() {
  const id = await waitForWindow(display.env, PROMPT, 20000);
  await key(id, 'Return');
  await waitFor('the prompt to close', async () => (await findWindows(display.env, PROMPT)).length === 0, 5000);
}

// Scratch folders and staged files in every place an installation may make them.
function leftovers() {
  const found = [];
  for (const dir of [tmpdir, path.join(home, '.cache'), path.dirname(appImage)]) {
    if (!fs.existsSync(dir)) continue;
    for (const name of fs.readdirSync(dir)) {
      // Beside the AppImage nothing at all.
      if (name.startsWith('.quorvel-') || (dir === path.dirname(appImage) && name !== 'Quorvel.AppImage'))
        found.push(path.join(dir, name));
    }
  }
  return found;
}

async function closeMain(l) {
  await closeWindow(display.env, MAIN);
  assert.deepEqual(await l.shell.waitForExit(10000), { code: 0, signal: null }, l.shell.output());
  await waitForNoProcesses(l.marker, 5000);
}

test('the shell maps no libcurl, libarchive or libsodium before, during or after an update', { timeout: 60000 },
  async () => {
    let releaseManifest;
    const manifestAsked = new Promise((resolve) => {
      publish({
        manifest: (_req, res, body) => {
          hold(res);
          releaseManifest = () => {
            res.writeHead(200, { 'content-type': 'application/json' });
            res.end(JSON.stringify(body));
          };
          resolve();
        },
        pkg: firstMegabyteOnly,
      });
    });
    installOld();
    const l = launch();
    const pid = l.shell.child.pid;
    await l.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
    assert.deepEqual(mapped(pid), [], 'before the check');

    await manifestAsked;
    assert.deepEqual(mapped(pid), [], 'during the check');
    releaseManifest();
    await waitForWindow(display.env, PROMPT, 20000);
    assert.deepEqual(mapped(pid), [], 'after the check');

    await accept();
    const downloading = await waitFor('the download in the helper', () => {
      const { helper, child } = helpers(l);
      if (!helper || !child || !l.requests().includes(`GET ${PACKAGE_PATH}`)) return null;
      const staged = fs.readdirSync(tmpdir).filter((n) => n.startsWith('.quorvel-appimage-'))
        .map((n) => path.join(tmpdir, n, 'next.AppImage'));
      return staged.some((f) => fs.existsSync(f) && fs.statSync(f).size >= (1 << 20)) ? { helper, child } : null;
    }, 15000);
    assert.deepEqual(mapped(pid), [], 'during the download');
    // The libraries are there, in the helper and its network process.
    for (const p of [downloading.helper, downloading.child])
      assert.deepEqual(mapped(p).map((f) => path.basename(f).replace(/\.so.*/, '')).sort(),
        ['libarchive', 'libcurl', 'libsodium']);

    // The download ends in a failure (the server hangs up): still nothing.
    for (const res of held.splice(0)) res.destroy();
    await waitFor('the helper to be done', () => helpers(l).child === null && leftovers().length === 0, 15000);
    assert.deepEqual(mapped(pid), [], 'after the download failed');
    assert.ok(fs.readFileSync(appImage).equals(oldAppImage), 'the AppImage is the old one');
    assert.ok(running(l), l.shell.output());
    await closeMain(l);
  });

// The Landlock ABI version of this kernel (0: none, or switched off), from
// landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION).
function landlockAbi() {
  const out = execFileSync('python3', ['-c',
    'import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); ' +
    'print(max(libc.syscall(444, None, 0, 1), 0))'], { encoding: 'utf8' });
  return Number(out.trim());
}

// PID itself creates FILE (O_WRONLY | O_CREAT | O_EXCL, mode 0600), made to
// by a debugger attached to it: the descriptor, or -1, and errno.
function createIn(pid, file) {
  const out = execFileSync('gdb', ['-p', String(pid), '-batch', '-nx',
    '-ex', `print (int)open("${file}", 193, 384)`,
    '-ex', 'print *((int*(*)(void))__errno_location)()'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
  const [fd, errno] = [...out.matchAll(/^\$\d+ = (-?\d+)$/gm)].map((m) => Number(m[1]));
  assert.ok(Number.isInteger(fd) && Number.isInteger(errno), out);
  return { fd, errno };
}

const noNewPrivs = (pid) => /^NoNewPrivs:\s*1$/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));

test('the network process may write in its scratch folder only; the helper that installs is not restricted',
  { timeout: 60000, skip: landlockAbi() === 0 && 'this kernel has no Landlock: the network process runs unrestricted' },
  async () => {
    publish({ pkg: firstMegabyteOnly });
    installOld();
    const l = launch();
    await accept();
    const { helper, child, folder } = await waitFor('the download in the network process', () => {
      const found = helpers(l);
      const folders = fs.readdirSync(tmpdir).filter((n) => n.startsWith('.quorvel-appimage-'));
      return found.child !== null && folders.length === 1 ? { ...found, folder: path.join(tmpdir, folders[0]) } : null;
    }, 20000);
    assert.ok(noNewPrivs(child), 'the network process has no new privileges');
    assert.ok(!noNewPrivs(helper), 'the helper may still start a privileged installation');

    // What the network process itself tries to write outside its scratch
    // folder is refused: beside the AppImage, in TMPDIR, in the home folder.
    for (const outside of [path.dirname(appImage), tmpdir, home]) {
      const file = path.join(outside, 'written-by-the-network-process');
      assert.deepEqual(createIn(child, file), { fd: -1, errno: 13 }, `${file}: EACCES`);
      assert.ok(!fs.existsSync(file), file);
    }
    const inside = path.join(folder, 'probe');
    assert.ok(createIn(child, inside).fd >= 0, 'it writes in its scratch folder');
    assert.ok(fs.existsSync(inside));
    const byHelper = path.join(home, 'written-by-the-helper');
    assert.ok(createIn(helper, byHelper).fd >= 0, 'the helper is not restricted');
    fs.rmSync(byHelper);

    for (const res of held.splice(0)) res.destroy();
    await waitFor('the helper to be done', () => helpers(l).child === null && leftovers().length === 0, 15000);
    assert.ok(fs.readFileSync(appImage).equals(oldAppImage), 'the AppImage is the old one');
    await closeMain(l);
  });

// Twenty updates, each ended by a kill: of the helper or of its network
// process, with SIGKILL or SIGSEGV, during the check (the manifest is held),
// during the download (the package is held half-way), or at a random moment
// after the package was asked for (its download, the helper's own check of
// its signature, the installation, or after it).
describe('a killed update helper', { concurrency: false }, () => {
  const points = ['check', 'download', 'late'];
  const signals = ['SIGKILL', 'SIGSEGV'];
  const cases = Array.from({ length: 20 }, (_, i) => ({
    point: points[i % points.length],
    signal: signals[Math.floor(i / points.length) % signals.length],
    target: (i >> 1) % 2 === 0 ? 'helper' : 'child',
  }));
  // Where there is no network process any more (late), the helper is killed.
  for (const c of cases) if (c.point === 'late') c.target = 'helper';

  test('leaves the window running the old version and nothing behind, twenty times', { timeout: 200000 }, async () => {
    const outcomes = [];
    for (const [i, c] of cases.entries()) {
      const what = `update ${i + 1}: ${c.signal} to the ${c.target} during ${c.point}`;
      let asked;
      const askedFor = new Promise((resolve) => { asked = resolve; });
      if (c.point === 'check') {
        publish({ manifest: (_req, res) => { hold(res); asked(); } });
      } else if (c.point === 'download') {
        publish({
          pkg: (_req, res) => {
            res.writeHead(200, { 'content-length': String(newAppImage.length), 'content-type': 'application/octet-stream' });
            res.write(newAppImage.subarray(0, 4 << 20), () => asked());
            hold(res);
          },
        });
      } else {
        publish({
          pkg: (_req, res) => {
            asked();
            res.writeHead(200, { 'content-length': String(newAppImage.length), 'content-type': 'application/octet-stream' });
            res.end(newAppImage);
          },
        });
      }
      installOld();
      const l = launch();
      if (c.point !== 'check') await accept();
      await askedFor;
      if (c.point === 'late') await sleep(Math.floor(Math.random() * 400));
      const victims = c.point === 'late' ? helpers(l) : await waitFor(`${what}: the ${c.target}`, () => {
        const found = helpers(l);
        return found[c.target] !== null ? found : null;
      }, 10000);
      const victim = victims[c.target];
      if (victim !== null) {
        try {
          process.kill(victim, c.signal);
        } catch {
          // it had just ended
        }
      }
      for (const res of held.splice(0)) res.destroy();

      // Either the kill came before the installation was done and the old
      // version goes on, or the update had completed and the new version
      // was started. Never anything in between, never anything left.
      await waitFor(`${what}: the helper's end`, () => {
        const { helper, child } = helpers(l);
        return (!running(l) || (c.target === 'child' ? child === null : helper === null)) && leftovers().length === 0;
      }, 15000).catch((e) => { throw new Error(`${e.message}: ${leftovers()}\n${l.shell.output()}`); });
      const installed = fs.readFileSync(appImage);
      // The new version in place: the helper may have answered before the
      // kill, and the shell be on its way to the restart.
      if (running(l) && installed.equals(newAppImage)) await Promise.race([l.shell.exit, sleep(3000)]);
      if (running(l)) {
        assert.ok(installed.equals(oldAppImage) || (c.point === 'late' && installed.equals(newAppImage)),
          `${what}: the AppImage is the old one, or whole the new one`);
        if (c.point !== 'late') assert.ok(installed.equals(oldAppImage), `${what}: the AppImage is the old one`);
        assert.ok(!fs.existsSync(record), `${what}: nothing was started`);
        assert.equal((await findWindows(display.env, MAIN)).length, 1, `${what}: the main window is still there`);
        assert.ok(aliveProcesses(l.marker).some((p) => p.cmdline.endsWith('dist/server.mjs')), `${what}: the server runs`);
        assert.deepEqual(leftovers(), [], what);
        outcomes.push(installed.equals(oldAppImage) ? 'old' : 'new, not restarted');
        await closeMain(l);
      } else {
        assert.deepEqual(await l.shell.waitForExit(10000), { code: 0, signal: null }, `${what}\n${l.shell.output()}`);
        await waitFor(`${what}: the new version to run`, () => fs.existsSync(record), 10000);
        assert.ok(installed.equals(newAppImage), `${what}: the AppImage is whole the new one`);
        await waitForNoProcesses(l.marker, 5000);
        outcomes.push('new, restarted');
      }
      assert.deepEqual(leftovers(), [], `${what}: nothing behind`);
    }
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, 'update-helper-kills.txt'),
      cases.map((c, i) => `${c.signal} ${c.target} ${c.point}: ${outcomes[i]}`).join('\n') + '\n');
  });
});

test('a shell that dies during a download takes its helper with it, and the helper its scratch folder',
  { timeout: 60000 }, async () => {
    // Only the helper's own end ends the download.
    publish({ pkg: firstMegabyteOnly });
    installOld();
    const l = launch();
    await accept();
    const { helper, child } = await waitFor('the download in the helper', () => {
      const found = helpers(l);
      return found.child !== null && leftovers().length > 0 ? found : null;
    }, 15000);
    l.shell.kill('SIGKILL');
    await l.shell.waitForExit(10000);
    const alive = (pid) => {
      try {
        return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
      } catch {
        return false;
      }
    };
    await waitFor('the helper and its network process to end', () => !alive(helper) && !alive(child), 10000);
    assert.deepEqual(leftovers(), [], 'the helper removed its scratch folder');
    assert.ok(fs.readFileSync(appImage).equals(oldAppImage), 'the AppImage is the old one');
  });
