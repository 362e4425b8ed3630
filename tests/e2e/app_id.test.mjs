// The names by which a desktop matches the shell's window to its desktop
// entry: on Wayland the toplevel's app id, read from the compositor's own
// protocol log (weston, headless backend), must be the entry's id; on X11
// WM_CLASS must be (entry id, StartupWMClass).

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startDisplay, waitFor, waitForNoProcesses, waitForWindow } from './lib/display.mjs';
import { isolatedLaunch, killLeftovers, shellPath, startShell } from './lib/shell.mjs';

const run = promisify(execFile);
const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const packaging = path.join(source, 'config', 'packaging');
const referenceRuntime = path.join(source, 'runtime');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-app-id-'));

// The desktop entry: its id is its file name without ".desktop".
const entryFile = fs.readdirSync(packaging).find((f) => f.endsWith('.desktop'));
const entryId = entryFile.replace(/\.desktop$/, '');
const entry = Object.fromEntries(fs.readFileSync(path.join(packaging, entryFile), 'utf8').split('\n')
  .filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

const runs = [];
let display;
let sink;
before(async () => {
  display = await startDisplay();
  // Every request of the update check ends at this loopback sink.
  sink = net.createServer((s) => s.destroy());
  await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
});
afterEach(() => killLeftovers(runs));
after(async () => {
  sink?.close();
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function launch(extra, unset = []) {
  const { env, marker } = isolatedLaunch({
    display, scratch, markerName: 'QUORVEL_E2E_APP_ID', proxyPort: sink.address().port,
    extra: { RUNTIME_DIR: referenceRuntime, ...extra },
    unset: ['NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE', ...unset],
  });
  const shell = startShell({ env, cwd: scratch });
  const r = { shell, marker };
  runs.push(r);
  return r;
}

async function stop(r) {
  r.shell.kill('SIGTERM');
  await r.shell.waitForExit(10000);
  await waitForNoProcesses(r.marker, 5000);
}

test('the desktop entry names its window class', () => {
  assert.equal(entry.StartupWMClass, 'Quorvel');
  assert.equal(entry.Exec, 'quorvel');
});

test('X11: WM_CLASS is (entry id, StartupWMClass)', { timeout: 60000 }, async () => {
  assert.ok(fs.existsSync(shellPath()), `${shellPath()} is not built`);
  const r = launch({});
  const id = await waitForWindow(display.env, 'Quorvel', 30000);
  const { stdout } = await run('xprop', ['-id', id, 'WM_CLASS'], { env: display.env });
  assert.equal(stdout.trim(), `WM_CLASS(STRING) = "${entryId}", "${entry.StartupWMClass}"`);
  await stop(r);
});

test('Wayland: the toplevel app id is the entry id', { timeout: 60000 }, async (t) => {
  const runtimeDir = fs.mkdtempSync(path.join(scratch, 'xdg-runtime-'));
  fs.chmodSync(runtimeDir, 0o700);
  const log = path.join(runtimeDir, 'weston.log');
  const socket = 'quorvel-app-id';
  const compositor = spawn('weston', ['--backend=headless-backend.so', `--socket=${socket}`, '--idle-time=0',
    '--logger-scopes=log,proto', `--log=${log}`], {
    env: { ...display.env, XDG_RUNTIME_DIR: runtimeDir }, stdio: 'ignore',
  });
  t.after(() => compositor.kill('SIGTERM'));
  await waitFor('weston', () => fs.existsSync(path.join(runtimeDir, socket)), 15000);

  const r = launch({ XDG_RUNTIME_DIR: runtimeDir, WAYLAND_DISPLAY: socket, GDK_BACKEND: 'wayland' },
    ['DISPLAY', 'XDG_SESSION_TYPE']);
  await r.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
  const appIds = () => [...fs.readFileSync(log, 'utf8').matchAll(/ xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)/g)]
    .map((m) => m[1]);
  await waitFor('the toplevel app id', () => appIds().length > 0, 10000);
  assert.deepEqual([...new Set(appIds())], [entryId], 'every toplevel names the entry');
  await stop(r);
});
