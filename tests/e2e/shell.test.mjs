// The real shell binary on a private X display, in the development layout
// (RUNTIME_DIR), with the reference server or a fixture in its place.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import {
  aliveProcesses, closeWindow, colourCount, findWindows, pixelDifference, pngSize, screenshot,
  startDisplay, waitFor, waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { isolatedLaunch, killLeftovers, shellPath, startShell } from './lib/shell.mjs';

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
// The main window's inner size, as the shell is built with it.
const mainWindowSize = JSON.parse(fs.readFileSync(path.join(source, 'config', 'main-window.json'), 'utf8'));
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const fixtures = path.join(source, 'tests', 'e2e', 'fixtures');
const referenceRuntime = path.join(source, 'runtime');
const TITLE = 'Quorvel';
const TOKEN = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-shell-e2e-'));
let display;
let proxySink;
const runs = [];

before(async () => {
  assert.ok(fs.existsSync(shellPath()), `${shellPath()} is not built`);
  display = await startDisplay();
  // The shell asks its update endpoint at start. Every HTTP(S) request is
  // sent through this loopback "proxy", which hangs up at once, so nothing
  // leaves the machine.
  proxySink = net.createServer((sock) => sock.destroy());
  await new Promise((resolve) => proxySink.listen(0, '127.0.0.1', resolve));
});

afterEach(async () => {
  // A failed test must not leave its shell (and window) to the next one.
  killLeftovers(runs);
});

after(async () => {
  proxySink?.close();
  if (display) {
    await display.stop();
    assert.deepEqual(aliveProcesses(display.marker), [], 'the display left processes behind');
  }
  fs.rmSync(scratch, { recursive: true, force: true });
});

// Starts the shell with a fresh HOME and XDG directories under one temporary
// folder. `env` entries set to undefined are removed.
function launch({ runtime, env = {}, program, args } = {}) {
  const { env: full, home, marker } = isolatedLaunch({
    display, scratch, markerName: 'QUORVEL_E2E_SHELL', proxyPort: proxySink.address().port,
    extra: { RUNTIME_DIR: runtime, ...env },
    unset: ['NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE'],
  });
  const shell = startShell({ env: full, cwd: scratch, program, args });
  const run = { shell, home, marker, env: full };
  runs.push(run);
  return run;
}

async function closeAndExpectCleanExit(run) {
  await closeWindow(display.env, TITLE);
  assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
  await waitForNoProcesses(run.marker, 5000);
}

function recordingRun(env) {
  const record = path.join(scratch, `record-${runs.length}-${Date.now()}.json`);
  const run = launch({
    runtime: path.join(fixtures, 'recording-server'),
    env: { QUORVEL_RECORD_FILE: record, ...env },
  });
  run.record = record;
  return run;
}

async function readRecord(run) {
  await waitFor('the launch record', () => fs.existsSync(run.record), 10000);
  return JSON.parse(fs.readFileSync(run.record, 'utf8'));
}

describe('launch contract, seen by a recording server', () => {
  const cases = [
    {
      name: 'bare defaults',
      env: {},
      expect: {
        program: 'node',
        WHISPER_BIN: 'whisper-cli',
        FFMPEG_BIN: 'ffmpeg',
        // A shell run from its build tree has that tree as resource directory.
        AUDIO_CAPTURE_BIN: path.join(build, 'resources', 'bin', 'audio-capture'),
      },
    },
    {
      name: 'programs given',
      env: { NODE_BIN: process.execPath, WHISPER_BIN: '/opt/tools/whisper', FFMPEG_BIN: 'my-ffmpeg', AUDIO_CAPTURE_BIN: '' },
      expect: { program: process.execPath, WHISPER_BIN: '/opt/tools/whisper', FFMPEG_BIN: 'my-ffmpeg', AUDIO_CAPTURE_BIN: '' },
    },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60000 }, async () => {
      const run = recordingRun(c.env);
      const rec = await readRecord(run);
      assert.deepEqual(rec.cmdline, [c.expect.program, 'dist/server.mjs']);
      assert.equal(fs.realpathSync(rec.cwd), fs.realpathSync(path.join(fixtures, 'recording-server')));
      const { PORT, AUTH_TOKEN, APP_DATA, SHELL_MANAGED } = rec.env;
      assert.match(PORT, /^[1-9][0-9]*$/);
      assert.ok(Number(PORT) <= 65535);
      assert.match(AUTH_TOKEN, TOKEN);
      assert.equal(APP_DATA, path.join(run.env.XDG_DATA_HOME, 'fenwold.quorvel', 'data'));
      assert.equal(SHELL_MANAGED, '1');
      for (const k of ['WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN']) assert.equal(rec.env[k], c.expect[k], k);
      assert.deepEqual(rec.stdin, { fifo: true, open: true });

      // The window opens the page URL with the same port and token.
      await run.shell.waitForLine(/^recording-server: page loaded$/, { timeoutMs: 30000 });
      const requests = fs.readFileSync(`${run.record}.requests`, 'utf8').split('\n');
      assert.equal(requests[0], `GET /?token=${AUTH_TOKEN} 127.0.0.1:${PORT}`);
      await closeAndExpectCleanExit(run);
    });
  }

  test('packaged layout: inherited launch variables are replaced, each once', { timeout: 60000 }, async () => {
    // A copy of the shell with a resource directory beside it, as a package
    // installs it: bin/quorvel (the launcher), bin/quorvel-shell,
    // lib/Quorvel/update-helper and
    // lib/Quorvel/resources/{bin/node,runtime/server.mjs}.
    const root = fs.mkdtempSync(path.join(scratch, 'packaged-'));
    const program = path.join(root, 'bin', 'quorvel');
    const resources = path.join(root, 'lib', 'Quorvel', 'resources');
    fs.mkdirSync(path.dirname(program));
    fs.mkdirSync(path.join(resources, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(resources, 'runtime'));
    for (const [from, to] of [[shellPath(), program], [path.join(build, 'bin', 'quorvel-shell'), `${program}-shell`]]) {
      fs.copyFileSync(from, to);
      fs.chmodSync(to, 0o755);
    }
    fs.copyFileSync(path.join(build, 'lib', 'Quorvel', 'update-helper'), path.join(root, 'lib', 'Quorvel', 'update-helper'));
    fs.chmodSync(path.join(root, 'lib', 'Quorvel', 'update-helper'), 0o755);
    fs.symlinkSync(process.execPath, path.join(resources, 'bin', 'node'));
    fs.copyFileSync(path.join(fixtures, 'recording-server', 'dist', 'server.mjs'), path.join(resources, 'runtime', 'server.mjs'));

    const record = path.join(scratch, `record-packaged-${Date.now()}.json`);
    const inherited = {
      PORT: '1', AUTH_TOKEN: 'inherited-token', APP_DATA: '/inherited/data', SHELL_MANAGED: '0',
      WHISPER_BIN: '/inherited/whisper-cli', FFMPEG_BIN: '/inherited/ffmpeg', NODE_BIN: '/nonexistent/node',
    };
    const run = launch({ runtime: undefined, program, env: { QUORVEL_RECORD_FILE: record, ...inherited } });
    run.record = record;
    const rec = await readRecord(run);
    const p = path.join(fs.realpathSync(path.join(root, 'lib', 'Quorvel')), 'resources');
    assert.deepEqual(rec.cmdline, [path.join(p, 'bin', 'node'), 'server.mjs']);
    assert.equal(rec.cwd, path.join(p, 'runtime'));
    assert.match(rec.env.PORT, /^[1-9][0-9]*$/);
    assert.notEqual(rec.env.PORT, '1');
    assert.match(rec.env.AUTH_TOKEN, TOKEN);
    assert.deepEqual({ ...rec.env, PORT: undefined, AUTH_TOKEN: undefined }, {
      PORT: undefined,
      AUTH_TOKEN: undefined,
      APP_DATA: path.join(run.env.XDG_DATA_HOME, 'fenwold.quorvel', 'data'),
      WHISPER_BIN: path.join(p, 'bin', 'whisper-cli'),
      FFMPEG_BIN: path.join(p, 'bin', 'ffmpeg'),
      AUDIO_CAPTURE_BIN: path.join(p, 'bin', 'audio-capture'),
      SHELL_MANAGED: '1',
    });
    assert.deepEqual(rec.counts, {
      PORT: 1, AUTH_TOKEN: 1, APP_DATA: 1, WHISPER_BIN: 1, FFMPEG_BIN: 1, AUDIO_CAPTURE_BIN: 1, SHELL_MANAGED: 1,
    });

    await run.shell.waitForLine(/^recording-server: page loaded$/, { timeoutMs: 30000 });
    const requests = fs.readFileSync(`${record}.requests`, 'utf8').split('\n');
    assert.equal(requests[0], `GET /?token=${rec.env.AUTH_TOKEN} 127.0.0.1:${rec.env.PORT}`);
    await closeAndExpectCleanExit(run);
  });
});

// The shell changes nothing in the environment that its server inherits: the
// certificate variables are the user's, whichever program was started.
describe('the certificate variables the server inherits', () => {
  const cases = [
    { name: 'the launcher, both unset', program: 'quorvel', env: {} },
    { name: 'the shell program run directly, both unset', program: 'quorvel-shell', env: {} },
    { name: 'the shell program run directly, one set', program: 'quorvel-shell', env: { SSL_CERT_DIR: '/srv/certs' } },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60000 }, async () => {
      const record = path.join(scratch, `record-certificates-${runs.length}-${Date.now()}.json`);
      const run = launch({
        runtime: path.join(fixtures, 'recording-server'),
        program: path.join(build, 'bin', c.program),
        env: { QUORVEL_RECORD_FILE: record, SSL_CERT_FILE: undefined, SSL_CERT_DIR: undefined, ...c.env },
      });
      run.record = record;
      const rec = await readRecord(run);
      assert.deepEqual(rec.certificates, {
        SSL_CERT_FILE: c.env.SSL_CERT_FILE ?? null, SSL_CERT_DIR: c.env.SSL_CERT_DIR ?? null,
      });
      await run.shell.waitForLine(/^recording-server: page loaded$/, { timeoutMs: 30000 });
      await closeAndExpectCleanExit(run);
    });
  }
});

describe('with the reference server', () => {
  const endings = [
    { how: 'closing the window', shot: 'shell-main-window.png', end: () => closeWindow(display.env, TITLE) },
    { how: 'SIGTERM to the shell', shot: 'shell-main-window-sigterm.png', end: (run) => run.shell.kill('SIGTERM') },
  ];
  for (const { how, shot, end } of endings) {
    test(`loads the page; ${how} ends the shell and every server process`, { timeout: 60000 }, async () => {
      const run = launch({ runtime: referenceRuntime, env: { QUORVEL_TEST_SPAWN_CHILD: '1' } });
      await run.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
      const id = await waitForWindow(display.env, TITLE, 5000);
      // The load event can come before the first frame reaches the screen.
      const file = path.join(artifacts, shot);
      await waitFor('the page to be painted', async () => {
        await screenshot(display.env, file, id);
        return await colourCount(display.env, file) > 16;
      }, 10000, 250);
      assert.deepEqual(pngSize(file), mainWindowSize);

      const procs = await waitFor('the server and its child', () => {
        const all = aliveProcesses(run.marker);
        const server = all.find((p) => p.cmdline.endsWith('dist/server.mjs'));
        const child = all.find((p) => p.cmdline === 'sleep 600');
        return server && child ? { server, child } : null;
      }, 5000);
      const environ = fs.readFileSync(`/proc/${procs.server.pid}/environ`, 'utf8').split('\0');
      const token = environ.find((e) => e.startsWith('AUTH_TOKEN=')).slice('AUTH_TOKEN='.length);
      assert.match(token, TOKEN);
      assert.ok(!run.shell.output().includes(token), 'the token is in no line of output');

      await end(run);
      assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
      await waitForNoProcesses(run.marker, 5000);
    });
  }
});

// A server that ignores the end of its input and the termination signals: only
// the shell's kill at exit takes it and its child down.
async function stubbornProcesses(run) {
  return waitFor('the stubborn server and its child', () => {
    const all = aliveProcesses(run.marker);
    const server = all.find((p) => p.cmdline.endsWith('dist/server.mjs'));
    const child = all.find((p) => p.cmdline === 'sleep 600');
    return server && child ? { server, child } : null;
  }, 10000);
}

describe('the exit kills a server that would stay', () => {
  const endings = [
    { how: 'closing the window', end: () => closeWindow(display.env, TITLE) },
    ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((signal) => ({ how: signal, end: (run) => run.shell.kill(signal) })),
  ];
  for (const { how, end } of endings) {
    test(how, { timeout: 60000 }, async () => {
      const run = launch({ runtime: path.join(fixtures, 'stubborn-server') });
      await run.shell.waitForLine(/^stubborn-server: page loaded$/, { timeoutMs: 30000 });
      await waitForWindow(display.env, TITLE, 5000);
      await stubbornProcesses(run);
      await end(run);
      assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
      await waitForNoProcesses(run.marker, 5000);
    });
  }
});

describe('a termination signal during the readiness wait ends the shell at once', () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(signal, { timeout: 60000 }, async () => {
      const run = launch({ runtime: path.join(fixtures, 'stubborn-server'), env: { QUORVEL_STUBBORN_LISTEN: 'never' } });
      await stubbornProcesses(run);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const sent = Date.now();
      run.shell.kill(signal);
      // The same status as for the signal once the window is open.
      assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
      const took = Date.now() - sent;
      assert.ok(took < 5000, `ended ${took} ms after the signal`);
      await waitForNoProcesses(run.marker, 5000);
      assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), []);
      assert.deepEqual(await findWindows(display.env, TITLE), []);
    });
  }
});

// The server starts before the toolkit, so that Node.js comes up while GTK
// does: what ends the shell in that time still takes the server down.
describe('the server started before the toolkit is not left behind', () => {
  test('a termination signal as soon as the server runs', { timeout: 60000 }, async () => {
    const run = launch({ runtime: path.join(fixtures, 'stubborn-server'), env: { QUORVEL_STUBBORN_LISTEN: 'never' } });
    await waitFor('the server process', () => aliveProcesses(run.marker).find((p) => p.cmdline.endsWith('dist/server.mjs')), 10000, 2);
    run.shell.kill('SIGTERM');
    assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
    await waitForNoProcesses(run.marker, 5000);
    assert.deepEqual(await findWindows(display.env, TITLE), []);
  });

  test('no display: the toolkit cannot start, the server is killed', { timeout: 60000 }, async () => {
    const run = launch({
      runtime: path.join(fixtures, 'stubborn-server'),
      env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
    });
    const result = await run.shell.waitForExit(15000);
    assert.ok(result.code !== 0, `exit ${JSON.stringify(result)}\n${run.shell.output()}`);
    assert.ok(run.shell.stderr.some((l) => l.startsWith('error while building the desktop shell')), run.shell.output());
    await waitForNoProcesses(run.marker, 5000);
  });
});

test('a process that takes the server port first is not sent the page request', { timeout: 60000 }, async () => {
  // The server listens only after 3 s; meanwhile another process reads its
  // port (from its environment, as any process of the user may) and binds it.
  const run = launch({ runtime: path.join(fixtures, 'stubborn-server'), env: { QUORVEL_STUBBORN_LISTEN: '3000' } });
  const { server } = await stubbornProcesses(run);
  const environ = fs.readFileSync(`/proc/${server.pid}/environ`, 'utf8').split('\0');
  const port = Number(environ.find((e) => e.startsWith('PORT=')).slice('PORT='.length));
  const token = environ.find((e) => e.startsWith('AUTH_TOKEN=')).slice('AUTH_TOKEN='.length);
  let received = '';
  let connections = 0;
  const squatter = net.createServer((sock) => {
    connections += 1;
    sock.setEncoding('latin1');
    sock.on('data', (d) => { received += d; });
    sock.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    squatter.once('error', reject);
    squatter.listen(port, '127.0.0.1', resolve);
  });
  try {
    const line = await run.shell.waitForLine(/^\[shell\] /, { stream: 'stderr', timeoutMs: 15000 })
      .catch(() => `(no warning; the other process received ${JSON.stringify(received.slice(0, 80))})`);
    assert.equal(line, `[shell] port ${port} is held by another program; the page is not loaded`);
    const id = await waitForWindow(display.env, TITLE, 15000);
    await run.shell.waitForLine(/^stubborn-server: listen failed: EADDRINUSE$/, { stream: 'stderr', timeoutMs: 10000 });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await screenshot(display.env, path.join(artifacts, 'shell-port-taken.png'), id);
    assert.ok(connections >= 1, 'the readiness wait connected');
    assert.equal(received, '', 'nothing was sent to the other process');
    assert.ok(!received.includes(token));
    await closeAndExpectCleanExit(run);
  } finally {
    squatter.close();
  }
});

// What the download page's server sends for a file NAME.
const fromPage = (name) => `${name} from the page\n`;

describe('downloads go to the Downloads folder under a name of their own', () => {
  const cases = [
    { name: 'no user-dirs file: ~/Downloads, made', userDirs: null, folder: (home) => path.join(home, 'Downloads') },
    {
      name: 'a configured folder that holds a file of that name',
      userDirs: (dir) => `XDG_DOWNLOAD_DIR="${dir}"\n`,
      existing: { bashrc: 'keep me\n' },
      folder: (_home, dir) => dir,
      expect: { bashrc: 'keep me\n', 'bashrc (1)': fromPage('bashrc') },
    },
    { name: 'a configured folder under $HOME, made', userDirs: () => 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n', folder: (home) => path.join(home, 'Incoming') },
    { name: 'configured as $HOME itself: ~/Downloads', userDirs: () => 'XDG_DOWNLOAD_DIR="$HOME/"\n', folder: (home) => path.join(home, 'Downloads') },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60000 }, async () => {
      const config = fs.mkdtempSync(path.join(scratch, 'config-'));
      const configured = fs.mkdtempSync(path.join(scratch, 'incoming-'));
      for (const [name, text] of Object.entries(c.existing ?? {})) fs.writeFileSync(path.join(configured, name), text);
      if (c.userDirs) fs.writeFileSync(path.join(config, 'user-dirs.dirs'), c.userDirs(configured));
      const run = launch({ runtime: path.join(fixtures, 'download-page'), env: { XDG_CONFIG_HOME: config } });
      const folder = c.folder(run.home, configured);
      const expected = { 'dl.desktop': fromPage('dl.desktop'), ...(c.expect ?? { bashrc: fromPage('bashrc') }) };
      await waitForDownloads(folder, expected, run);
      assert.deepEqual(listing(folder), sorted(expected), `in ${folder}; the home folder holds ${fs.readdirSync(run.home)}`);
      for (const name of ['bashrc', 'dl.desktop']) assert.ok(!fs.existsSync(path.join(run.home, name)), `${name} in $HOME`);
      assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), []);
      await closeAndExpectCleanExit(run);
    });
  }
});

// FOLDER's files and their texts. A download in progress is a file of its own
// that is renamed when it ends, so an entry may be gone by the time it is read.
function listing(folder) {
  const files = {};
  let names = [];
  try {
    names = fs.readdirSync(folder);
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  for (const name of names.sort()) {
    try {
      files[name] = fs.readFileSync(path.join(folder, name), 'utf8');
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
  }
  return files;
}

const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));

// Waits until FOLDER holds just EXPECTED, or RUN's shell says that a download
// failed; the caller asserts the listing then, so that a timeout shows what is
// there.
async function waitForDownloads(folder, expected, run, timeoutMs = 30000) {
  const want = JSON.stringify(sorted(expected));
  const failed = () => run.shell.stderr.some((l) => l.startsWith('[shell] download failed'));
  await waitFor('the downloads', () => failed() || JSON.stringify(listing(folder)) === want, timeoutMs).catch(() => {});
}

describe('downloads that cannot be saved as the page names them', () => {
  const utf8Bytes = (s) => Buffer.byteLength(s);

  test('names over 255 bytes are shortened, in whole characters, keeping the extension', { timeout: 60000 }, async () => {
    const config = fs.mkdtempSync(path.join(scratch, 'config-'));
    const folder = fs.mkdtempSync(path.join(scratch, 'long-'));
    fs.writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${folder}"\n`);
    const longL = 'L'.repeat(300);
    const longE = `${'é'.repeat(200)}.txt`;
    const run = launch({
      runtime: path.join(fixtures, 'download-page'),
      env: { XDG_CONFIG_HOME: config, QUORVEL_DOWNLOADS: JSON.stringify([{ name: longL }, { name: longE }, { name: longE }]) },
    });
    // 244 bytes at most, so that the engine's partial file, NAME.wkdownload,
    // fits in 255 too; 'é' is two.
    const expected = {
      ['L'.repeat(244)]: fromPage(longL),
      [`${'é'.repeat(120)}.txt`]: fromPage(longE),
      [`${'é'.repeat(118)} (1).txt`]: fromPage(longE),
    };
    for (const name of Object.keys(expected)) assert.ok(utf8Bytes(name) <= 244, `${utf8Bytes(name)} bytes`);
    await waitForDownloads(folder, expected, run);
    const short = (files) => Object.entries(files).map(([n, t]) => `${n.slice(0, 4)}… ${utf8Bytes(n)} bytes: ${t.slice(0, 4)}…`);
    assert.deepEqual(short(listing(folder)), short(sorted(expected)), run.shell.output());
    assert.deepEqual(listing(folder), sorted(expected));
    assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), []);
    await closeAndExpectCleanExit(run);
  });

  test('two downloads of one name at once are both kept', { timeout: 60000 }, async () => {
    const config = fs.mkdtempSync(path.join(scratch, 'config-'));
    const folder = fs.mkdtempSync(path.join(scratch, 'twice-'));
    fs.writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${folder}"\n`);
    const run = launch({
      runtime: path.join(fixtures, 'download-page'),
      env: { XDG_CONFIG_HOME: config, QUORVEL_DOWNLOADS: JSON.stringify([{ name: 'notes.txt' }, { name: 'notes.txt' }]) },
    });
    const expected = { 'notes.txt': fromPage('notes.txt'), 'notes (1).txt': fromPage('notes.txt') };
    await waitForDownloads(folder, expected, run);
    assert.deepEqual(listing(folder), sorted(expected), run.shell.output());
    assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), []);
    await closeAndExpectCleanExit(run);
  });

  test('a download folder that cannot be made is reported, for each download', { timeout: 60000 }, async () => {
    const config = fs.mkdtempSync(path.join(scratch, 'config-'));
    const blocker = path.join(fs.mkdtempSync(path.join(scratch, 'blocked-')), 'a-file');
    fs.writeFileSync(blocker, 'not a folder\n');
    fs.writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${blocker}/Downloads"\n`);
    const run = launch({ runtime: path.join(fixtures, 'download-page'), env: { XDG_CONFIG_HOME: config } });
    const said = () => run.shell.stderr.filter((l) => l.startsWith('[shell] ')).sort();
    await waitFor('both downloads reported', () => said().length >= 2, 30000).catch(() => {});
    const origin = /^\[shell\] download failed: (http:\/\/127\.0\.0\.1:\d+)\//.exec(said()[0] ?? '')?.[1];
    const why = `cannot make the download folder ${blocker}/Downloads`;
    assert.deepEqual(said(), [
      `[shell] download failed: ${origin}/attachment: ${why}`,
      `[shell] download failed: ${origin}/files/plain: ${why}`,
    ], run.shell.output());
    assert.equal(fs.readFileSync(blocker, 'utf8'), 'not a folder\n');
    assert.deepEqual(fs.readdirSync(run.home).filter((n) => !n.startsWith('.') && n !== 'tmp'), [], 'nothing went to $HOME');
    await closeAndExpectCleanExit(run);
  });

  // A download folder of 64 KiB (a tmpfs mounted in a mount namespace of the
  // shell's own, gone with it) and a download of 1 MiB.
  test('a download onto a full disk is reported', { timeout: 60000, skip: process.getuid() !== 0 && 'needs root for the mount' },
    async () => {
      const config = fs.mkdtempSync(path.join(scratch, 'config-'));
      const folder = fs.mkdtempSync(path.join(scratch, 'full-'));
      fs.writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${folder}"\n`);
      const run = launch({
        runtime: path.join(fixtures, 'download-page'),
        env: {
          XDG_CONFIG_HOME: config,
          QUORVEL_DOWNLOADS: JSON.stringify([{ name: 'big.bin', bytes: 1 << 20 }]),
          LC_ALL: 'C.UTF-8',  // the system's words for the error
        },
        program: 'unshare',
        args: ['--mount', '--propagation', 'private', 'sh', '-c',
          'mount -t tmpfs -o size=64k quorvel-e2e-full "$1" && exec "$2"', 'sh', folder, shellPath()],
      });
      const line = await run.shell.waitForLine(/^\[shell\] download/, { stream: 'stderr', timeoutMs: 30000 })
        .catch(() => `(nothing said)\n${run.shell.output()}`);
      const file = `${folder}/big.bin`.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      assert.match(line, new RegExp(`^\\[shell\\] download failed: ${file}: .*No space left on device`));
      assert.equal(fs.readdirSync(folder).length, 0, 'the mount was the shell\'s own');
      await closeAndExpectCleanExit(run);
    });
});

test('in a terminal with tostop, the server\'s output does not stop it', { timeout: 60000 }, async () => {
  // The shell as the foreground job of a pseudo-terminal (script(1) makes
  // one) set to `stty tostop`: a background job that writes there is stopped.
  const quoted = `'${shellPath().replaceAll("'", "'\\''")}'`;
  const run = launch({
    runtime: path.join(fixtures, 'stubborn-server'),
    program: 'script',
    args: ['-q', '-e', '-c', `stty tostop && exec ${quoted}`, '/dev/null'],
  });
  await run.shell.waitForLine(/^stubborn-server: page loaded\r?$/, { timeoutMs: 30000 }).catch((err) => {
    const states = aliveProcesses(run.marker).map((p) => {
      const stat = fs.readFileSync(`/proc/${p.pid}/stat`, 'utf8');
      return `${p.cmdline}: ${stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0]}`;
    });
    throw new Error(`${err.message}; process states: ${states.join(', ')}\n${run.shell.output()}`);
  });
  assert.ok(run.shell.stdout.some((l) => /^stubborn-server: listening\r?$/.test(l)), run.shell.output());
  const shell = await waitFor('the shell', () => aliveProcesses(run.marker).find((p) => p.cmdline === shellPath()), 5000);
  process.kill(shell.pid, 'SIGTERM');
  assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
  await waitForNoProcesses(run.marker, 5000);
});

const mainTaken = path.join(build, 'bin', 'main-taken');
test('no main window, no update check', {
  timeout: 60000, skip: !fs.existsSync(mainTaken) && 'main-taken is not built (it needs minisign)',
}, async () => {
  // main-taken holds a window labelled "main" of its own, so the shell's setup
  // cannot build its main window. Its update endpoint (127.0.0.1:9) is asked
  // through this proxy, which counts who comes.
  let asked = 0;
  const endpoint = net.createServer((sock) => { asked += 1; sock.destroy(); });
  await new Promise((resolve) => endpoint.listen(0, '127.0.0.1', resolve));
  try {
    const proxy = `http://127.0.0.1:${endpoint.address().port}`;
    const run = launch({
      runtime: referenceRuntime, program: mainTaken,
      env: { https_proxy: proxy, HTTPS_PROXY: proxy, no_proxy: undefined, NO_PROXY: undefined },
    });
    assert.deepEqual(await run.shell.waitForExit(20000), { code: 1, signal: null }, run.shell.output());
    assert.ok(run.shell.stderr.includes('Failed to setup app: a window labelled "main" already exists'), run.shell.output());
    assert.equal(asked, 0, 'the update endpoint was asked');
    // With no exit event the server is not killed; the end of its input ends it.
    await waitForNoProcesses(run.marker, 5000);
  } finally {
    endpoint.close();
  }
});

test('a proxy in the environment without a loopback exemption does not keep the page away', { timeout: 60000 }, async () => {
  // Every proxy variable points at the sink, which hangs up at once; with no
  // no_proxy, only the shell's own exemption for loopback lets the page load.
  const run = launch({ runtime: referenceRuntime, env: { no_proxy: undefined, NO_PROXY: undefined } });
  assert.equal(run.env.no_proxy, undefined);
  await run.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
  await closeAndExpectCleanExit(run);
});

// Another user on the machine (uid 65534) who takes the server's port first,
// listening with a full accept queue: a connection to it gets no answer until
// it starts taking them, which it does when told on its standard input. It
// says "ready" once it holds the port and writes the first line of every
// request it receives. It runs Debian's python3: an interpreter under /root
// is out of its reach. Starting it takes root.
const asAnotherUser = process.getuid() !== 0 && 'another user can be started only by root';
const neighbourProgram = `
import socket, sys, threading
port = int(sys.argv[1])
s = socket.socket()
s.bind(('127.0.0.1', port))
s.listen(0)
fillers = []
for _ in range(3):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(('127.0.0.1', port))
    fillers.append(c)
print('ready', flush=True)
sys.stdin.readline()
def answer(conn):
    data = b''
    while b'\\r\\n' not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    print('request ' + data.split(b'\\r\\n')[0].decode('latin1'), flush=True)
    body = b'<!doctype html><title>neighbour</title><body style="background:#c00">neighbour page</body>'
    conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n' % len(body) + body)
    conn.close()
while True:
    conn, _ = s.accept()
    threading.Thread(target=answer, args=(conn,), daemon=True).start()
`;

function startNeighbour(port) {
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', neighbourProgram, String(port)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    lines,
    requests: () => lines.filter((l) => l.startsWith('request ')).map((l) => l.slice('request '.length)),
    takeConnections: () => child.stdin.write('accept\n'),
    async stop() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

test('the port taken by another user: at the limit the page request is not sent to them', { timeout: 75000, skip: asAnotherUser }, async () => {
  // The server would listen after 3 s; the other user holds the port before
  // that, so it fails (EADDRINUSE) and stays. Once the wait is over, the
  // other user takes connections.
  const started = Date.now();
  const proxy = net.createServer((sock) => { sock.destroy(); });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  let neighbour;
  try {
    const updateChecked = new Promise((resolve) => proxy.once('connection', resolve));
    const run = launch({
      runtime: path.join(fixtures, 'stubborn-server'),
      env: { QUORVEL_STUBBORN_LISTEN: '3000', https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl },
    });
    const { server } = await stubbornProcesses(run);
    const environ = fs.readFileSync(`/proc/${server.pid}/environ`, 'utf8').split('\0');
    const port = Number(environ.find((e) => e.startsWith('PORT=')).slice('PORT='.length));
    const token = environ.find((e) => e.startsWith('AUTH_TOKEN=')).slice('AUTH_TOKEN='.length);
    neighbour = startNeighbour(port);
    await waitFor('the other user to hold the port', () => neighbour.lines.includes('ready'), 5000, 20);
    await run.shell.waitForLine(/^stubborn-server: listen failed: EADDRINUSE$/, { stream: 'stderr', timeoutMs: 10000 });

    const line = await run.shell.waitForLine(/did not become ready/, { stream: 'stderr', timeoutMs: 45000 });
    neighbour.takeConnections();
    const waited = Date.now() - started;
    assert.equal(line, `[shell] server did not become ready on port ${port}`);
    assert.ok(waited >= 29000 && waited < 40000, `warned after ${waited} ms`);
    const id = await waitForWindow(display.env, TITLE, 15000);
    // The update check begins once the window's first page has loaded (or
    // failed to): by then the page request has been sent, if it was.
    await updateChecked;
    await screenshot(display.env, path.join(artifacts, 'shell-server-not-ready.png'), id);
    const requests = neighbour.requests();
    assert.deepEqual(requests.filter((r) => r.includes(token)), [], 'the token went to the other user');
    assert.deepEqual(requests, []);
    assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), [line]);
    await closeAndExpectCleanExit(run);
  } finally {
    await neighbour?.stop();
    proxy.close();
  }
});

test('a termination signal while another user\'s listener takes no connection ends the shell at once', { timeout: 60000, skip: asAnotherUser }, async () => {
  // Each readiness attempt meets a full accept queue: the handshake is
  // dropped and retried for minutes unless the attempt gives up.
  const run = launch({ runtime: path.join(fixtures, 'stubborn-server'), env: { QUORVEL_STUBBORN_LISTEN: '3000' } });
  const { server } = await stubbornProcesses(run);
  const environ = fs.readFileSync(`/proc/${server.pid}/environ`, 'utf8').split('\0');
  const port = Number(environ.find((e) => e.startsWith('PORT=')).slice('PORT='.length));
  const neighbour = startNeighbour(port);
  try {
    await waitFor('the other user to hold the port', () => neighbour.lines.includes('ready'), 5000, 20);
    await run.shell.waitForLine(/^stubborn-server: listen failed: EADDRINUSE$/, { stream: 'stderr', timeoutMs: 10000 });
    run.shell.kill('SIGTERM');
    assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
    await waitForNoProcesses(run.marker, 5000);
    assert.deepEqual(await findWindows(display.env, TITLE), []);
    assert.deepEqual(neighbour.requests(), []);
  } finally {
    await neighbour.stop();
  }
});

// The built-in page that says the server has stopped, as the window shows it
// (the first case below photographs it).
let stoppedPageShot;

describe('a server that has stopped is said to have stopped', () => {
  test('it exits before it listens: said at once, the window shows the built-in page', { timeout: 60000 }, async () => {
    const run = launch({ runtime: path.join(fixtures, 'exit-at-once') });
    // Well before the readiness limit (30 s).
    const line = await run.shell.waitForLine(/^\[shell\] /, { stream: 'stderr', timeoutMs: 20000 });
    assert.equal(line, '[shell] the server has stopped: exit status 3');
    assert.ok(run.shell.stderr.includes('exit-at-once: leaving without listening'), 'the server inherits standard error');
    const id = await waitForWindow(display.env, TITLE, 15000);
    const file = path.join(artifacts, 'shell-server-exited.png');
    await waitFor('the page to be painted', async () => {
      await screenshot(display.env, file, id);
      return await colourCount(display.env, file) > 16;
    }, 10000, 250);
    assert.deepEqual(pngSize(file), mainWindowSize);
    stoppedPageShot = file;
    assert.deepEqual(run.shell.stderr.filter((l) => l.startsWith('[shell] ')), [line]);
    await closeAndExpectCleanExit(run);
  });

  test('it is killed after its page has loaded: said, the window shows the built-in page', { timeout: 60000 }, async () => {
    assert.ok(stoppedPageShot, 'the built-in page was photographed');
    const run = launch({ runtime: referenceRuntime });
    await run.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
    const id = await waitForWindow(display.env, TITLE, 5000);
    const before = path.join(artifacts, 'shell-server-running.png');
    await waitFor('the page to be painted', async () => {
      await screenshot(display.env, before, id);
      return await colourCount(display.env, before) > 16;
    }, 10000, 250);
    assert.ok(await pixelDifference(display.env, before, stoppedPageShot, { fuzz: '10%' }) > 0,
      'the server\'s page is not the built-in one');
    const server = await waitFor('the server', () => aliveProcesses(run.marker).find((p) => p.cmdline.endsWith('dist/server.mjs')), 5000);
    process.kill(server.pid, 'SIGKILL');
    const line = await run.shell.waitForLine(/^\[shell\] /, { stream: 'stderr', timeoutMs: 10000 });
    assert.equal(line, '[shell] the server has stopped: signal 9 (SIGKILL)');
    const after = path.join(artifacts, 'shell-server-killed.png');
    // The same page as in the window that showed it first, but for the
    // edges of glyphs (drawn a shade apart by a web process that drew
    // other pages before).
    await waitFor('the built-in page', async () => {
      await screenshot(display.env, after, id);
      return await pixelDifference(display.env, after, stoppedPageShot, { fuzz: '10%' }) === 0;
    }, 10000, 250);
    await closeAndExpectCleanExit(run);
  });
});

describe('the server cannot be started: abort, no window', () => {
  const cases = [
    {
      name: 'missing Node.js program',
      setup: () => ({ runtime: referenceRuntime, env: { NODE_BIN: '/nonexistent/node' } }),
    },
    {
      name: 'a copy outside the build tree takes the empty packaged layout',
      skip: fs.existsSync('/usr/lib/Quorvel') && 'a packaged Quorvel is installed in /usr/lib/Quorvel',
      setup: () => {
        const bin = fs.mkdtempSync(path.join(scratch, 'copy-'));
        const program = path.join(bin, 'bin', 'quorvel');
        fs.mkdirSync(path.dirname(program));
        fs.copyFileSync(shellPath(), program);
        fs.chmodSync(program, 0o755);
        return { runtime: undefined, program };
      },
    },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 30000, skip: c.skip }, async () => {
      const run = launch(c.setup());
      const result = await run.shell.waitForExit(15000);
      assert.ok(result.code !== 0, `exit ${JSON.stringify(result)}\n${run.shell.output()}`);
      assert.ok(
        run.shell.stderr.some((l) => l.startsWith('failed to spawn desktop-runtime server')),
        run.shell.output(),
      );
      assert.deepEqual(await findWindows(display.env, TITLE), []);
      await waitForNoProcesses(run.marker, 3000);
    });
  }
});

test('the auth token never reaches disk', { timeout: 60000 }, async () => {
  const run = recordingRun({});
  const token = (await readRecord(run)).env.AUTH_TOKEN;
  assert.match(token, TOKEN);
  await run.shell.waitForLine(/^recording-server: page loaded$/, { timeoutMs: 30000 });
  await closeAndExpectCleanExit(run);

  const needle = Buffer.from(token);
  const bare = Buffer.from(token.replaceAll('-', ''));
  const holders = [];
  const scan = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.name.includes(token)) holders.push(`${file} (name)`);
      if (entry.isDirectory()) scan(file);
      else if (entry.isFile()) {
        const data = fs.readFileSync(file);
        if (data.includes(needle) || data.includes(bare)) holders.push(file);
      }
    }
  };
  scan(run.home);  // HOME, the XDG directories and TMPDIR all live here
  assert.deepEqual(holders, []);
});
