// A build with an empty update endpoint list, the way a distribution builds
// the shell for its own packages: it starts and shows its page, and its
// startup check asks no one. The same launch of the shell built with an
// endpoint shows what asking looks like: a CONNECT through the proxy that
// the environment names. Only a check starts the update helper (the client,
// with libcurl, libarchive and libsodium): the shell loads none of them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { closeWindow, descendants, startDisplay, waitFor, waitForNoProcesses } from './lib/display.mjs';
import { isolatedLaunch, killLeftovers, startShell } from './lib/shell.mjs';
import { closedPort, startConnectProxy } from './lib/tls.mjs';

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const recordingServer = path.join(source, 'tests', 'e2e', 'fixtures', 'recording-server');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-no-updates-'));

let display, proxy;
const connects = [];
const runs = [];

before(async () => {
  display = await startDisplay();
  // Tunnels lead to a closed port: a check that asks fails at once.
  proxy = await startConnectProxy(await closedPort(), connects);
});
afterEach(() => killLeftovers(runs));
after(async () => {
  proxy?.close();
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// Starts PROGRAM on the recording server; resolves once its page has loaded.
async function launch(program, extra = {}) {
  assert.ok(fs.existsSync(program), `${program} is not built`);
  const record = path.join(scratch, `record-${runs.length}.json`);
  const { env, marker } = isolatedLaunch({
    display, scratch, markerName: 'QUORVEL_E2E_NO_UPDATES', proxyPort: proxy.address().port,
    extra: { RUNTIME_DIR: recordingServer, QUORVEL_RECORD_FILE: record, ...extra },
    // The built-in endpoints are on 127.0.0.1: no exemption, so that a check
    // goes through the proxy.
    unset: ['no_proxy', 'NO_PROXY', 'NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE'],
  });
  const shell = startShell({ env, cwd: scratch, program });
  const run = { shell, marker };
  runs.push(run);
  await shell.waitForLine(/^recording-server: page loaded$/, { timeoutMs: 30000 });
  return run;
}

// The files of shared objects mapped into process PID whose names match
// PATTERN.
function mapped(pid, pattern) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  return [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5] ?? '').filter((f) => pattern.test(path.basename(f))))];
}
// The libraries only the update client needs.
const UPDATE_CLIENT = /^(libcurl\.so|libarchive\.so|libsodium\.so)/;
const HELPER = path.join(build, 'lib', 'Quorvel', 'update-helper');
// The update helpers the shell of RUN has started.
function helpersOf(run) {
  return descendants(run.shell.child.pid).filter((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === HELPER;
    } catch {
      return false;
    }
  });
}

async function close(run) {
  await closeWindow(display.env, 'Quorvel');
  assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
  await waitForNoProcesses(run.marker, 5000);
}

test('an empty endpoint list: the startup check asks no one, quietly', { timeout: 120000 }, async () => {
  const asking = await launch(path.join(build, 'bin', 'quorvel-updates-e2e'));
  const started = Date.now();
  await waitFor('the check of the build with an endpoint', () => connects.length > 0, 20000);
  const checkTook = Date.now() - started;
  assert.deepEqual(connects.splice(0), ['127.0.0.1:9']);
  // The check started the helper, a program of its own, with its libraries;
  // the shell has none of them.
  const [helper] = helpersOf(asking);
  assert.ok(helper, 'the update helper runs');
  assert.deepEqual(mapped(helper, UPDATE_CLIENT).map((f) => path.basename(f).replace(/\.so.*/, '')).sort(),
    ['libarchive', 'libcurl', 'libsodium']);
  assert.deepEqual(mapped(asking.shell.child.pid, UPDATE_CLIENT), []);
  await close(asking);

  const quiet = await launch(path.join(build, 'bin', 'quorvel-no-updates'));
  // Many times what the asking build needed, and no less than five seconds.
  await sleep(Math.max(5000, 10 * checkTook));
  assert.deepEqual(connects, [], 'the build without endpoints asked someone');
  assert.equal(quiet.shell.child.exitCode, null, 'the shell still runs');
  // Nothing of the client was loaded or started: not before the page, not
  // after.
  assert.deepEqual(mapped(quiet.shell.child.pid, UPDATE_CLIENT), []);
  assert.deepEqual(helpersOf(quiet), []);
  assert.deepEqual(quiet.shell.stderr.filter((l) => !l.startsWith('recording-server:')), [], quiet.shell.output());
  await close(quiet);
});

test('the startup check begins once the page has loaded', { timeout: 60000 }, async () => {
  // The page's load event comes 3 s after its document; a check started with
  // the window would have asked long before.
  const started = Date.now();
  const run = await launch(path.join(build, 'bin', 'quorvel-updates-e2e'), { QUORVEL_RECORD_LOAD_DELAY_MS: '3000' });
  const askedBeforeLoad = connects.length;
  assert.ok(Date.now() - started >= 3000, 'the page loaded before its image came');
  await waitFor('the check', () => connects.length > 0, 20000);
  assert.equal(askedBeforeLoad, 0, 'the check asked before the page had loaded');
  assert.deepEqual(connects.splice(0), ['127.0.0.1:9']);
  await close(run);
});
