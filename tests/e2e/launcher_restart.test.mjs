// A deb installation of the shell, started through its launcher as a user
// starts it, takes an update and restarts: the restart starts the launcher
// again with the user's arguments, which starts the server and hands it over
// to the shell program it becomes. The installation is a small bin/ +
// lib/Quorvel/ tree of copies (the update shell's package kind marker set to
// deb); its endpoint (127.0.0.1:9) is reached through a loopback CONNECT
// proxy that leads to one HTTPS server with a test CA, the offered .deb is
// signed by minisign with the build's test key, and pkexec, sudo, the dialog
// tools and the package managers are recording doubles on PATH: nothing is
// installed on this machine.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { aliveProcesses, newMarker, startDisplay, waitFor, waitForNoProcesses, waitForWindow } from './lib/display.mjs';
import { startShell } from './lib/shell.mjs';
import { routes, startConnectProxy, startServer, testPki } from './lib/tls.mjs';

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const secretKey = path.join(build, 'e2e-update-key', 'update.key');
const doubles = path.join(source, 'tests', 'unit', 'fixtures', 'install');

const PROMPT = 'Update available';
const MANIFEST_PATH = '/quorvel-installers/updates/latest.json';
const PACKAGE_PATH = '/pkg/quorvel_0.3.0_all.deb';
const HANDOFF = 'QUORVEL_SERVER_HANDOFF';
const ARGS = ['--alpha', 'beta', 'two words'];

let scratch, display, pki, server, proxy;
let launcher, shellProgram, deb, log, marker, shell;

function environOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}
const argvOf = (pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
const ppidOf = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
};
const exeOf = (pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
};

// The shell programs of this launch (the installed copy) and the server each
// of them runs as its child.
function shells() {
  const all = aliveProcesses(marker);
  return all.filter((p) => exeOf(p.pid) === shellProgram).map((p) => ({
    pid: p.pid,
    server: all.find((s) => s.cmdline.endsWith('dist/server.mjs') && ppidOf(s.pid) === p.pid)?.pid,
  }));
}

before(async () => {
  assert.ok(fs.existsSync(secretKey), `${secretKey} is missing (configure the build with minisign installed)`);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-launcher-restart-'));

  // The installation: the launcher, the update shell as the program it
  // becomes (marked as the deb's), its update helper.
  const prefix = path.join(scratch, 'usr');
  launcher = path.join(prefix, 'bin', 'quorvel');
  shellProgram = path.join(prefix, 'bin', 'quorvel-shell');
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(prefix, 'lib', 'Quorvel'), { recursive: true });
  fs.copyFileSync(path.join(build, 'bin', 'quorvel'), launcher);
  fs.copyFileSync(path.join(build, 'bin', 'quorvel-updates-e2e'), shellProgram);
  fs.copyFileSync(path.join(build, 'lib', 'Quorvel', 'update-helper'),
    path.join(prefix, 'lib', 'Quorvel', 'update-helper'));
  for (const f of [launcher, shellProgram, path.join(prefix, 'lib', 'Quorvel', 'update-helper')]) fs.chmodSync(f, 0o755);
  execFileSync(path.join(build, 'bin', 'quorvel-package-kind'), [shellProgram, 'deb']);
  assert.equal(execFileSync(path.join(build, 'bin', 'quorvel-package-kind'), [shellProgram], { encoding: 'utf8' }).trim(),
    'deb');

  // The doubles, first on PATH.
  const doubleBin = path.join(scratch, 'doubles');
  log = path.join(scratch, 'double-log');
  fs.mkdirSync(doubleBin);
  fs.mkdirSync(log);
  for (const name of ['pkexec', 'zenity', 'kdialog', 'dpkg', 'rpm']) {
    fs.symlinkSync(path.join(doubles, 'double'), path.join(doubleBin, name));
  }
  fs.symlinkSync(path.join(doubles, 'sudo'), path.join(doubleBin, 'sudo'));

  // A real .deb for any machine, signed with the test key.
  const tree = path.join(scratch, 'deb-tree');
  fs.mkdirSync(path.join(tree, 'DEBIAN'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'DEBIAN', 'control'), 'Package: quorvel-restart-test\nVersion: 0.3.0\n' +
    'Architecture: all\nMaintainer: Quorvel developers <dev@quorvel.invalid>\nDescription: test\n');
  deb = path.join(scratch, 'quorvel_0.3.0_all.deb');
  execFileSync('dpkg-deb', ['--root-owner-group', '--build', tree, deb], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', deb, '-x', `${deb}.minisig`, '-t', 'restart test'],
    { stdio: 'ignore' });

  pki = await testPki();
  server = await startServer();
  server.handler = routes({
    [MANIFEST_PATH]: {
      body: {
        version: '0.3.0',
        platforms: {
          [`linux-${os.machine()}-deb`]: {
            url: server.url(PACKAGE_PATH),
            signature: fs.readFileSync(`${deb}.minisig`).toString('base64'),
          },
        },
      },
    },
    [PACKAGE_PATH]: { body: fs.readFileSync(deb) },
  });
  proxy = await startConnectProxy(server.port);
  display = await startDisplay();

  marker = newMarker('QUORVEL_E2E_LAUNCHER_RESTART');
  const eq = marker.indexOf('=');
  const home = path.join(scratch, 'home');
  const tmpdir = path.join(scratch, 'tmp');
  const certDir = path.join(scratch, 'no-certs');
  for (const dir of [home, tmpdir, certDir]) fs.mkdirSync(dir, { recursive: true });
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  const env = {
    ...display.env,
    PATH: `${doubleBin}:${process.env.PATH}`,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TMPDIR: tmpdir,
    RUNTIME_DIR: path.join(source, 'runtime'),
    // libcurl would let no_proxy=127.0.0.1 send the endpoint past the proxy
    // to port 9, so there is none.
    https_proxy: proxyUrl,
    HTTPS_PROXY: proxyUrl,
    SSL_CERT_FILE: pki.caFile,
    SSL_CERT_DIR: certDir,
    QUORVEL_DOUBLE_LOG: log,
    [marker.slice(0, eq)]: marker.slice(eq + 1),
  };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'NODE_BIN',
    'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE', HANDOFF]) delete env[k];
  shell = startShell({ env, cwd: home, program: launcher, args: ARGS });
});

after(async () => {
  if (shell) {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, 'launcher-restart.log'), shell.output());
  }
  if (marker) {
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      for (const p of aliveProcesses(marker)) {
        try {
          process.kill(p.pid, signal);
        } catch {
          // gone meanwhile
        }
      }
      await waitForNoProcesses(marker, 5000).catch(() => {});
    }
  }
  proxy?.close();
  await server?.close();
  await display?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('restart of a deb installation', () => {
  test('after "Update" the launcher the user started runs again with the same arguments and hands its server over',
    { timeout: 40000 }, async () => {
      const promptId = await waitForWindow(display.env, PROMPT, 20000);
      const [first] = await waitFor('the first shell and its server', () => {
        const found = shells();
        return found.length === 1 && found[0].server ? found : null;
      }, 10000);
      assert.equal(first.pid, shell.pid, 'the launcher became the shell program');
      // What a start through the launcher leaves: its exec set the handoff
      // variable, and the server is the shell's child.
      assert.ok(environOf(first.pid).some((e) => e.startsWith(`${HANDOFF}=`)), 'the first start went through the launcher');

      execFileSync('xdotool', ['windowactivate', '--sync', promptId, 'key', '--clearmodifiers', 'Return'],
        { env: display.env });
      assert.deepEqual(await shell.waitForExit(15000), { code: 0, signal: null }, shell.output());

      // The package manager got the offered package, through pkexec.
      const calls = fs.readFileSync(path.join(log, 'calls'), 'utf8').trimEnd().split('\n').map((l) => l.split('\x1f'));
      assert.equal(calls.length, 1, JSON.stringify(calls));
      assert.deepEqual(calls[0].slice(0, 4), ['pkexec', 'dpkg', '-i', '--']);
      assert.ok(fs.readFileSync(path.join(log, 'pkexec.package')).equals(fs.readFileSync(deb)), 'the offered .deb');

      const restarted = await waitFor('the restarted shell and its server', () => {
        const found = shells().filter((s) => s.pid !== first.pid);
        return found.length === 1 && found[0].server ? found[0] : null;
      }, 15000).catch((err) => {
        throw new Error(`${err.message}; processes: ${JSON.stringify(aliveProcesses(marker))}\n${shell.output()}`);
      });
      assert.deepEqual(argvOf(restarted.pid), [launcher, ...ARGS], 'the program the user started, the same arguments');
      const handed = environOf(restarted.pid).filter((e) => e.startsWith(`${HANDOFF}=`));
      assert.equal(handed.length, 1, 'the restart went through the launcher, whose exec set the handoff variable');
      assert.notEqual(restarted.server, first.server);
      assert.ok(!aliveProcesses(marker).some((p) => p.pid === first.server), 'the old server is gone');
      // The restarted shell is up: its own update check asks again.
      await waitForWindow(display.env, PROMPT, 20000);
    });
});
