// The startup update check of the real shell, end to end: its built-in
// endpoint (127.0.0.1:9) is reached through a loopback CONNECT proxy that
// leads to one HTTPS server with a test CA, packages are signed with the
// build's test key by minisign, and APPIMAGE names a script that stands in
// for the installed program.

import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  aliveProcesses, closeWindow, colourCount, findWindows, newMarker, screenshot, startDisplay, waitFor,
  waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { killLeftovers, startShell } from './lib/shell.mjs';
import { routes, sendBytes, startConnectProxy, startServer, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const program = path.join(build, 'bin', 'quorvel-updates-e2e');
const keys = path.join(build, 'e2e-update-key');
const fixtures = path.join(source, 'tests', 'e2e', 'fixtures', 'update-prompt');
const referenceRuntime = path.join(source, 'runtime');

const MAIN = 'Quorvel';
const PROMPT = 'Update available';
const PROGRESS = 'Updating Quorvel';
const MANIFEST_PATH = '/quorvel-installers/updates/latest.json';
const PACKAGE_PATH = '/pkg/Quorvel.AppImage';
const PLATFORM = `linux-${os.machine()}-appimage`;
const ARGS = ['--alpha', 'beta', 'two words'];
const APPIMAGE_MODE = 0o750;
// The fixtures' scripts as AppImages that the installation takes: the
// stand-in program of this machine, given the AppImage type-2 magic, runs the
// script appended to it.
function asAppImage(script) {
  const program = Buffer.from(fs.readFileSync(path.join(build, 'bin', 'appimage-stand-in')));
  program.write('AI\x02', 8, 'latin1');
  return Buffer.concat([program, Buffer.from('\n#appimage-stand-in script\n'), script]);
}
const oldAppImage = asAppImage(fs.readFileSync(path.join(fixtures, 'old.AppImage')));
const newAppImage = asAppImage(fs.readFileSync(path.join(fixtures, 'new.AppImage')));

// One HOME, one temporary directory and one AppImage for every launch: a
// launch finds whatever the ones before it left.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-update-prompt-'));
const home = path.join(scratch, 'home');
const tmpdir = path.join(scratch, 'tmp');
const certDir = path.join(scratch, 'no-certs');
const appImage = path.join(scratch, 'apps', 'Quorvel.AppImage');
const record = path.join(scratch, 'restart-record');
for (const dir of [home, tmpdir, certDir, path.dirname(appImage)]) fs.mkdirSync(dir, { recursive: true });

let display, pki, server, proxy;
const connects = [];
const launches = [];

// The base64 text of a .minisig file for `bytes`, made with `secretKey`.
function signature(bytes, secretKey, name) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', name], { stdio: 'ignore' });
  return fs.readFileSync(`${file}.minisig`).toString('base64');
}

// FIELDS are further top-level fields of the manifest.
function publish(version, { sig = 'unused', answer = { body: newAppImage }, fields = {} } = {}) {
  server.handler = routes({
    [MANIFEST_PATH]: {
      body: { version, ...fields, platforms: { [PLATFORM]: { url: server.url(PACKAGE_PATH), signature: sig } } },
    },
    [PACKAGE_PATH]: answer,
  });
}

function installOld(bytes = oldAppImage) {
  fs.writeFileSync(appImage, bytes);
  fs.chmodSync(appImage, APPIMAGE_MODE);
  fs.rmSync(record, { force: true });
}

before(async () => {
  assert.ok(fs.existsSync(program), `${program} is not built`);
  pki = await testPki();
  server = await startServer();
  proxy = await startConnectProxy(server.port, connects);
  display = await startDisplay();
});

afterEach(() => {
  killLeftovers(launches, { artifacts, log: (l) => `update-prompt-${l.n}.log` });
});

after(async () => {
  proxy?.close();
  await server?.close();
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

let launchCount = 0;
// LOG: the update task's debug log is asked for.
function launch({ accessible = false, log = false } = {}) {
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
    QUORVEL_TEST_SPAWN_CHILD: '1',
    APPIMAGE: appImage,
    // libcurl would let no_proxy=127.0.0.1 send the endpoint past the
    // proxy to port 9, so there is none; without http_proxy the page goes
    // straight to its server.
    https_proxy: proxyUrl,
    HTTPS_PROXY: proxyUrl,
    SSL_CERT_FILE: pki.caFile,
    SSL_CERT_DIR: certDir,
    QUORVEL_E2E_RECORD: record,
    [marker.slice(0, eq)]: marker.slice(eq + 1),
  };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'NODE_BIN',
    'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR']) delete env[k];
  // The display turns GTK's accessibility bridge off; one launch needs it.
  if (accessible) delete env.NO_AT_BRIDGE;
  delete env.QUORVEL_UPDATE_LOG;
  if (log) env.QUORVEL_UPDATE_LOG = '1';
  const l = { n: ++launchCount, marker, firstRequest: server.requests.length };
  l.shell = startShell({ env, cwd: scratch, program, args: ARGS });
  l.requests = () => server.requests.slice(l.firstRequest).map((r) => `${r.method} ${r.url}`);
  launches.push(l);
  return l;
}

const running = (l) => l.shell.child.exitCode === null && l.shell.child.signalCode === null;

// What the update task's debug log wrote.
const updateLog = (l) => l.shell.stderr.filter((line) => line.startsWith('[update]'));

// The prompt's window, once the server and its child are up.
async function promptOf(l) {
  const id = await waitForWindow(display.env, PROMPT, 20000);
  l.server = await waitFor('the server and its child', () => {
    const all = aliveProcesses(l.marker);
    const srv = all.find((p) => p.cmdline.endsWith('dist/server.mjs'));
    const child = all.find((p) => p.cmdline === 'sleep 600');
    return srv && child ? { pid: srv.pid, child: child.pid } : null;
  }, 10000);
  return id;
}

// Keys go in through XTEST to the focused window: GTK takes its key events
// from XInput 2 and so never sees keys sent to a window with XSendEvent.
const key = (id, ...names) =>
  run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', ...names], { env: display.env });

// X shows only the title; the texts, the level (GTK names an information
// dialog "Information"), the buttons and the modality come from the
// accessibility tree. Debian's python3, where pyatspi lives, not whatever
// python3 comes first on PATH.
async function assertPromptContent(id) {
  const tree = await waitFor('the prompt in the accessibility tree', () =>
    run('/usr/bin/python3', [path.join(fixtures, 'read_dialog.py')], { env: display.env })
      .then(({ stdout }) => JSON.parse(stdout), () => null), 10000, 250);
  assert.deepEqual(tree, {
    name: 'Information',
    modal: true,
    labels: [PROMPT, 'Quorvel 0.3.0 is available.\n\nWould you like to update now? The app will restart to apply it.'],
    buttons: ['Update', 'Later'],
  });
  const { stdout } = await run('xprop', ['-id', id, 'WM_TRANSIENT_FOR'], { env: display.env });
  assert.match(stdout, /not found/, 'the prompt has no parent window');
}

// A window's texts, buttons and bars as the accessibility tree has them, or
// null while there is none (read_window.py).
const reader = path.join(fixtures, 'read_window.py');
const readWindow = (title) =>
  run('/usr/bin/python3', [reader, 'read', title], { env: display.env }).then(({ stdout }) => JSON.parse(stdout), () => null);

async function promptGone() {
  await waitFor('the prompt to close', async () => (await findWindows(display.env, PROMPT)).length === 0, 5000);
}

// The old version still installed and running, and no restart.
async function assertNothingChanged(l, old = oldAppImage) {
  assert.ok(fs.readFileSync(appImage).equals(old), 'the AppImage is the old one');
  assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
  assert.ok(!fs.existsSync(record), 'nothing was started');
  assert.ok(running(l), `the shell is still running\n${l.shell.output()}`);
  assert.equal((await findWindows(display.env, MAIN)).length, 1, 'the main window is still there');
  const alive = aliveProcesses(l.marker).map((p) => p.pid);
  assert.ok(alive.includes(l.server.pid) && alive.includes(l.server.child), 'the server and its child still run');
}

async function closeMain(l) {
  await closeWindow(display.env, MAIN);
  assert.deepEqual(await l.shell.waitForExit(10000), { code: 0, signal: null }, l.shell.output());
  await waitForNoProcesses(l.marker, 5000);
}

describe('update prompt at start-up', { concurrency: false }, () => {
  test('shows the new version; "Later", Escape and the close button leave all as it was; the next launch asks again',
    { timeout: 60000 }, async () => {
      // A package and signature that "Update" would install: declining is
      // what keeps them out.
      publish('0.3.0', { sig: signature(newAppImage, `${keys}/update.key`, 'good') });
      installOld();
      const declines = [
        { how: 'Escape', answer: (id) => key(id, 'Escape') },
        // "Update" is the default and has the focus; Tab moves it to "Later".
        { how: '"Later"', answer: (id) => key(id, 'Tab', 'Return') },
        { how: 'the close button', answer: () => closeWindow(display.env, PROMPT) },
      ];
      for (const [i, { how, answer }] of declines.entries()) {
        const l = launch({ accessible: i === 0 });
        const id = await promptOf(l);
        assert.deepEqual(l.requests(), [`GET ${MANIFEST_PATH}`], how);
        if (i === 0) {
          await assertPromptContent(id);
          const file = path.join(artifacts, 'update-prompt.png');
          await waitFor('the prompt to be painted', async () => {
            await screenshot(display.env, file, id);
            return await colourCount(display.env, file) > 8;
          }, 10000, 250);
        }
        await answer(id);
        await promptGone();
        await sleep(1500);
        assert.deepEqual(l.requests(), [`GET ${MANIFEST_PATH}`], `${how}: nothing was downloaded`);
        assert.deepEqual(await findWindows(display.env, PROGRESS), [], `${how}: no progress window`);
        await assertNothingChanged(l);
        await closeMain(l);
        assert.deepEqual(updateLog(l), [], `${how}: nothing logged unasked`);
      }
    });

  const failures = [
    {
      name: 'a package that answers 404',
      answer: { status: 404, body: 'gone' },
      sig: () => signature(newAppImage, `${keys}/update.key`, 'good'),
    },
    {
      // The key ids differ: known from the signature alone, before any download.
      name: 'a package signed by another key',
      fetched: false,
      sig: () => {
        execFileSync('minisign', ['-G', '-W', '-f', '-p', `${scratch}/other.pub`, '-s', `${scratch}/other.key`], { stdio: 'ignore' });
        return signature(newAppImage, `${scratch}/other.key`, 'other');
      },
    },
  ];
  for (const f of failures) {
    test(`"Update" with ${f.name} keeps the old version running`, { timeout: 40000 }, async () => {
      publish('0.3.0', { sig: f.sig(), answer: f.answer });
      installOld();
      const l = launch();
      const id = await promptOf(l);
      await key(id, 'Return');
      await promptGone();
      if (f.fetched === false) {
        await sleep(1500);
        assert.ok(!l.requests().includes(`GET ${PACKAGE_PATH}`), 'the package was not asked for');
      } else {
        await waitFor('the download', () => l.requests().includes(`GET ${PACKAGE_PATH}`), 10000);
        await sleep(1500);
      }
      await assertNothingChanged(l);
      await closeMain(l);
    });
  }

  test('"Update" with a good package installs it, ends the old server and restarts into it', { timeout: 40000 },
    async () => {
      publish('0.3.0', { sig: signature(newAppImage, `${keys}/update.key`, 'good') });
      installOld();
      const l = launch();
      const id = await promptOf(l);
      const accepted = Date.now();
      await key(id, 'Return');
      assert.deepEqual(await l.shell.waitForExit(15000), { code: 0, signal: null }, l.shell.output());
      await waitFor('the new version to run', () => fs.existsSync(record), 10000);

      assert.ok(fs.readFileSync(appImage).equals(newAppImage), 'the AppImage is the new one');
      assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
      const lines = fs.readFileSync(record, 'utf8').trimEnd().split('\n');
      const [first, ...rest] = lines;
      const started = Number(first.match(/^new (\d+)$/)?.[1]);
      assert.ok(started >= accepted && started <= Date.now(), lines.join('\n'));
      const alive = rest.filter((s) => s.startsWith('alive ')).map((s) => Number(s.slice(6)));
      assert.ok(!alive.includes(l.server.pid), `the old server was gone when the new version started: ${lines}`);
      assert.ok(!alive.includes(l.server.child), `so was its child: ${lines}`);
      assert.deepEqual(rest.filter((s) => s.startsWith('arg ')).map((s) => s.slice(4)), ARGS);
      await waitForNoProcesses(l.marker, 5000);
      assert.deepEqual(l.requests(), [`GET ${MANIFEST_PATH}`, `GET ${PACKAGE_PATH}`]);
    });

  test('closing the window during a download claims little disk and leaves no scratch folder', { timeout: 40000 },
    async () => {
      const declared = 1 << 30; // claimed by the server, never sent
      const part = newAppImage.subarray(0, 64 << 10);
      let held;
      const stalling = (_req, res) => {
        res.writeHead(200, { 'content-length': String(declared), 'content-type': 'application/octet-stream' });
        res.write(part);
        held = res; // the rest never comes; the server's close ends it
      };
      publish('0.3.0', { sig: signature(newAppImage, `${keys}/update.key`, 'good'), answer: stalling });
      installOld();
      const l = launch();
      const id = await promptOf(l);
      await key(id, 'Return');
      const scratchOf = () => fs.readdirSync(tmpdir).filter((n) => n.startsWith('.quorvel-appimage-'));
      const staged = await waitFor('the part received on the disk', () => {
        for (const dir of scratchOf()) {
          const file = path.join(tmpdir, dir, 'next.AppImage');
          if (fs.existsSync(file) && fs.statSync(file).size >= part.length) return file;
        }
        return null;
      }, 15000);
      const claimed = fs.statSync(staged).blocks * 512;
      assert.ok(claimed <= (16 << 20), `${claimed} bytes of disk claimed for ${part.length} received`);

      await closeMain(l);
      assert.deepEqual(scratchOf(), [], 'the unfinished download was removed at exit');
      assert.ok(fs.readFileSync(appImage).equals(oldAppImage), 'the AppImage is the old one');
      assert.deepEqual(fs.readdirSync(path.dirname(appImage)), ['Quorvel.AppImage']);
      held?.destroy();
    });

  test('a published version equal to the running one shows no prompt', { timeout: 40000 }, async () => {
    publish('0.2.5');
    installOld();
    const l = launch();
    await l.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
    await waitFor('the update check', () => l.requests().length > 0, 10000);
    await sleep(3000);
    assert.deepEqual(await findWindows(display.env, PROMPT), []);
    assert.deepEqual(await findWindows(display.env, PROGRESS), []);
    assert.deepEqual(l.requests(), [`GET ${MANIFEST_PATH}`]);
    assert.ok(connects.includes('127.0.0.1:9'), `the built-in endpoint was asked: ${connects}`);
    assert.ok(running(l));
    await closeMain(l);
    assert.deepEqual(updateLog(l), [], 'nothing logged unasked');
  });

  // Asked for at the start, the update task's log has a line for each event
  // and keeps the failure's own words; every case ends with the old version
  // running.
  const logged = [
    { name: 'no update', publish: () => publish('0.2.5'), lines: ['[update] no update'] },
    {
      name: 'a failed check',
      publish: () => { server.handler = routes({ [MANIFEST_PATH]: { status: 404, body: 'none' } }); },
      lines: ['[update] the update check failed: Could not fetch a valid release JSON from the remote'],
    },
    {
      name: '"Later"',
      publish: () => publish('0.3.0', { sig: signature(newAppImage, `${keys}/update.key`, 'good') }),
      answer: (id) => key(id, 'Tab', 'Return'),
      lines: ['[update] 0.3.0 is available', '[update] the prompt was answered: Later'],
    },
    {
      name: 'a failed download',
      publish: () => publish('0.3.0', {
        sig: signature(newAppImage, `${keys}/update.key`, 'good'), answer: { status: 404, body: 'gone' },
      }),
      answer: (id) => key(id, 'Return'),
      lines: ['[update] 0.3.0 is available', '[update] the prompt was answered: Update',
        '[update] the update failed: `Download request failed with status: 404 Not Found`'],
    },
  ];
  for (const c of logged) {
    test(`with QUORVEL_UPDATE_LOG=1, ${c.name} is logged`, { timeout: 40000 }, async () => {
      c.publish();
      installOld();
      const l = launch({ log: true });
      if (c.answer) {
        const id = await promptOf(l);
        await c.answer(id);
        await promptGone();
      }
      const last = c.lines.at(-1);
      await l.shell.waitForLine(typeof last === 'string' ? { test: (line) => line === last } : last,
        { stream: 'stderr', timeoutMs: 20000 });
      const got = updateLog(l);
      assert.equal(got.length, c.lines.length, got.join('\n'));
      c.lines.forEach((want, i) => (typeof want === 'string' ? assert.equal(got[i], want) : assert.match(got[i], want)));
      assert.ok(running(l), l.shell.output());
      assert.ok(fs.readFileSync(appImage).equals(oldAppImage), 'the AppImage is the old one');
      await closeMain(l);
    });
  }
});

// A staged rollout, decided by this machine's own identity: at 0 and 100 %
// (and with no share, which means 100 %) the outcome is the same on every
// machine. A share out of range makes the only endpoint's manifest invalid,
// and so the check fails, silently.
describe('staged rollout', { concurrency: false }, () => {
  const cases = [
    { name: 'a share of 0 shows no prompt', fields: { rollout_percent: 0 }, prompt: false },
    { name: 'a share of 100 shows the prompt', fields: { rollout_percent: 100 }, prompt: true },
    { name: 'no share shows the prompt', fields: {}, prompt: true },
    { name: 'a share above 100 shows no prompt', fields: { rollout_percent: 150 }, prompt: false },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 40000 }, async () => {
      publish('0.3.0', { fields: c.fields });
      installOld();
      const l = launch();
      if (c.prompt) {
        const id = await promptOf(l);
        await key(id, 'Escape');
        await promptGone();
      } else {
        await l.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 30000 });
        await waitFor('the update check', () => l.requests().length > 0, 10000);
        await sleep(3000);
        assert.deepEqual(await findWindows(display.env, PROMPT), []);
        assert.deepEqual(await findWindows(display.env, PROGRESS), [], 'a failed check shows nothing');
      }
      assert.deepEqual(l.requests(), [`GET ${MANIFEST_PATH}`], 'nothing was downloaded');
      assert.ok(running(l), l.shell.output());
      await closeMain(l);
    });
  }
});

// An AppImage update that fetches only what changed. The stand-ins carry 3 MiB
// after their script (after `exit`, never read by sh) that old and new share
// but for one stretch and a version string in a few places, so the new one's
// chunk index names chunks the old one has, and sub-chunks of the chunks
// around each version string. The index is made by quorvel-update index.
describe('differential update', { concurrency: false }, () => {
  const INDEX_PATH = `${PACKAGE_PATH}.chunks`;
  const REGIONS_PATH = `${PACKAGE_PATH}.regions`;
  const tool = path.join(build, 'bin', 'quorvel-update');
  let seed = 0x2545f491;
  const noise = (n) => {
    const out = Buffer.alloc(n);
    for (let i = 0; i < n; ++i) {
      seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
      out[i] = seed & 0xff;
    }
    return out;
  };
  const payload = noise(3 << 20);
  const changed = Buffer.from(payload);
  noise(60000).copy(changed, 1 << 20);
  for (const at of [200000, 1500000, 2500000]) {
    payload.write('version 0.2.5', at, 'latin1');
    changed.write('version 0.3.0', at, 'latin1');
  }
  const oldBig = Buffer.concat([oldAppImage, Buffer.from('exit 0\n'), payload]);
  const newBig = Buffer.concat([newAppImage, Buffer.from('exit 0\n'), changed]);
  // The same size as the new one, one byte off in the changed stretch: what
  // a differential download fetches.
  const forged = Buffer.from(newBig);
  forged[newBig.length - payload.length + (1 << 20) + 30000] ^= 1;
  const indexOf = (bytes, name) => {
    const file = path.join(scratch, name);
    fs.writeFileSync(file, bytes);
    execFileSync(tool, ['index', file]);
    return fs.readFileSync(`${file}.chunks`);
  };
  // The index's chunk records and sub-chunk records (docs/chunk-index.md, "The chunk
  // index"), each as [length, digest in hex, first sub-chunk record's offset].
  const recordsOf = (index) => {
    const count = index.readUInt32LE(40);
    const chunks = [];
    let fine = 64 + 20 * count;
    for (let i = 0; i < count; ++i) {
      const at = 64 + 20 * i;
      const subs = [];
      for (let k = 0; k <= index[at + 3]; ++k, fine += 8) subs.push(fine);
      chunks.push({ digest: index.subarray(at + 4, at + 20).toString('hex'), subs });
    }
    return chunks;
  };
  // The new index with two sub-chunk records swapped in a chunk the old file
  // lacks, both of whose sub-chunks the old file holds: it reads, and the
  // chunk it gives is not the chunk.
  const swappedIndex = (index, oldIndex) => {
    const old = recordsOf(oldIndex);
    const oldChunks = new Set(old.map((c) => c.digest));
    const oldSubs = new Set(old.flatMap((c) => c.subs.map((at) => oldIndex.subarray(at, at + 8).toString('hex'))));
    const out = Buffer.from(index);
    for (const chunk of recordsOf(index)) {
      if (oldChunks.has(chunk.digest)) continue;
      for (let k = 0; k + 1 < chunk.subs.length; ++k) {
        const [a, b] = [chunk.subs[k], chunk.subs[k + 1]].map((at) => index.subarray(at, at + 8));
        if (oldSubs.has(a.toString('hex')) && oldSubs.has(b.toString('hex')) && !a.equals(b)) {
          b.copy(out, chunk.subs[k]);
          a.copy(out, chunk.subs[k + 1]);
          return out;
        }
      }
    }
    throw new Error('no chunk to tamper with');
  };
  let goodIndex, goodRegions, forgedIndex, swapped, goodSig;
  before(() => {
    goodIndex = indexOf(newBig, 'new-big');
    goodRegions = fs.readFileSync(path.join(scratch, 'new-big.regions'));
    forgedIndex = indexOf(forged, 'forged-big');
    swapped = swappedIndex(goodIndex, indexOf(oldBig, 'old-big'));
    goodSig = signature(newBig, `${keys}/update.key`, 'new-big-signed');
  });

  // INDEX (null: none, 404) is the chunk index, REGIONS (null: not named)
  // its region index; RANGES answers range requests, WHOLE any other
  // request for the package.
  function publishDelta({ index = goodIndex, regions = null, regionsNamed = false, ranges = newBig, whole = newBig,
    rangesHonoured = true } = {}) {
    const entry = { url: server.url(PACKAGE_PATH), signature: goodSig, chunks: server.url(INDEX_PATH) };
    if (regions || regionsNamed) entry.regions = server.url(REGIONS_PATH);
    server.handler = routes({
      [MANIFEST_PATH]: { body: { version: '0.3.0', platforms: { [PLATFORM]: entry } } },
      [INDEX_PATH]: index ? (req, res) => sendBytes(req, res, index) : { status: 404, body: 'no index' },
      [REGIONS_PATH]: regions ? (req, res) => sendBytes(req, res, regions) : { status: 404, body: 'no region index' },
      [PACKAGE_PATH]: (req, res) =>
        sendBytes(req, res, req.headers.range ? ranges : whole, { ranges: rangesHonoured }),
    });
  }

  // The bytes the range requests for PATH of a launch asked for.
  function rangeBytesOf(requests) {
    let bytes = 0;
    for (const r of requests.filter((q) => q.headers.range)) {
      const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(r.headers.range);
      bytes += Number(b) - Number(a) + 1;
    }
    return bytes;
  }
  // The package requests of a launch: how many asked for all of it, and the
  // bytes the range requests asked for.
  function packageRequests(l) {
    const mine = server.requests.slice(l.firstRequest).filter((r) => r.url === PACKAGE_PATH);
    const whole = mine.filter((q) => !q.headers.range).length;
    return { whole, ranges: mine.length - whole, rangeBytes: rangeBytesOf(mine) };
  }

  async function acceptAndRestart(l) {
    const id = await promptOf(l);
    await key(id, 'Return');
    assert.deepEqual(await l.shell.waitForExit(20000), { code: 0, signal: null }, l.shell.output());
    await waitFor('the new version to run', () => fs.existsSync(record), 10000);
    assert.ok(fs.readFileSync(appImage).equals(newBig), 'the AppImage is the new one');
    assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
    await waitForNoProcesses(l.marker, 5000);
  }

  test('"Update" fetches the index and only the changed ranges, and restarts into the new version', { timeout: 40000 },
    async () => {
      publishDelta();
      installOld(oldBig);
      const l = launch();
      await acceptAndRestart(l);
      const asked = l.requests();
      // The manifest, then ranges of the index (its header, its chunk
      // records, sub-chunk records), then ranges of the package.
      const indexAsked = server.requests.slice(l.firstRequest).filter((r) => r.url === INDEX_PATH);
      assert.deepEqual(asked.slice(0, indexAsked.length + 1), [`GET ${MANIFEST_PATH}`, ...indexAsked.map(() => `GET ${INDEX_PATH}`)]);
      assert.ok(indexAsked.length >= 3 && indexAsked.length <= 10, `${indexAsked.length} index requests`);
      assert.ok(indexAsked.every((r) => r.headers.range), 'only ranges of the index');
      const count = goodIndex.readUInt32LE(40);
      assert.ok(rangeBytesOf(indexAsked) < 64 + 20 * count + 4096, `${rangeBytesOf(indexAsked)} bytes of the index fetched`);
      const got = packageRequests(l);
      assert.equal(got.whole, 0, `nothing asked for the whole package: ${asked}`);
      assert.ok(got.ranges >= 1 && got.ranges <= 16, `${got.ranges} range requests`);
      // The changed stretch and a few sub-chunks around each version string,
      // not a chunk around each.
      assert.ok(got.rangeBytes < 60000 + 4 * 8192, `${got.rangeBytes} of ${newBig.length} bytes fetched`);
    });

  test('with the region index, "Update" fetches the chunk records of the changed regions only', { timeout: 40000 },
    async () => {
      publishDelta({ regions: goodRegions });
      installOld(oldBig);
      const l = launch();
      await acceptAndRestart(l);
      const mine = server.requests.slice(l.firstRequest);
      const regionsAsked = mine.filter((r) => r.url === REGIONS_PATH);
      assert.equal(regionsAsked.length, 2, 'the region index: its header, then its records');
      assert.equal(rangeBytesOf(regionsAsked), goodRegions.length);
      // Of the chunk index: its header, and chunk records of some regions
      // only (those around the changes), then sub-chunk records.
      const count = goodIndex.readUInt32LE(40), base = 64 + 20 * count;
      let records = 0;
      for (const r of mine.filter((q) => q.url === INDEX_PATH)) {
        const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(r.headers.range);
        if (Number(a) >= 64 && Number(a) < base) records += Math.min(Number(b) + 1, base) - Number(a);
      }
      assert.ok(records > 0 && records < 20 * count, `${records} of ${20 * count} bytes of chunk records fetched`);
      const got = packageRequests(l);
      assert.equal(got.whole, 0, 'nothing asked for the whole package');
      assert.ok(got.rangeBytes < 60000 + 4 * 8192, `${got.rangeBytes} of ${newBig.length} bytes fetched`);
    });

  const fallbacks = [
    { name: 'no chunk index', publish: () => ({ index: null }) },
    { name: 'a server that ignores ranges', publish: () => ({ rangesHonoured: false }) },
    { name: 'ranges of a copy of another size', publish: () => ({ ranges: Buffer.concat([newBig, Buffer.from('x')]) }) },
    { name: 'a tampered chunk', publish: () => ({ ranges: forged }) },
    { name: 'a tampered index whose package does not verify', publish: () => ({ index: forgedIndex, ranges: forged }) },
    { name: 'tampered sub-chunk records', publish: () => ({ index: swapped }) },
    { name: 'a region index of another package', publish: () => ({ regions: fs.readFileSync(path.join(scratch, 'forged-big.regions')) }) },
    { name: 'a region index that is not there', publish: () => ({ regions: null, regionsNamed: true }) },
  ];
  for (const f of fallbacks) {
    test(`with ${f.name}, "Update" downloads the whole package once and installs it`, { timeout: 40000 }, async () => {
      publishDelta(f.publish());
      installOld(oldBig);
      const l = launch();
      await acceptAndRestart(l);
      assert.equal(packageRequests(l).whole, 1, l.requests().join('\n'));
      assert.deepEqual(updateLog(l), [], 'the fall-back is logged only when asked for');
    });
  }

  // The first range of the package is held until the window has been read:
  // the plan is made by then, and so the total is known.
  test('the progress window counts what it fetches: the index and the planned ranges', { timeout: 40000 }, async () => {
    publishDelta();
    const table = server.handler;
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let holding = false;
    server.handler = async (req, res) => {
      if (req.url === PACKAGE_PATH && req.headers.range && !holding) {
        holding = true;
        await released;
      }
      return table(req, res);
    };
    installOld(oldBig);
    const l = launch({ accessible: true });
    const id = await promptOf(l);
    await key(id, 'Return');
    const amounts = /^([0-9.]+) kB of ([0-9.]+) kB$/;
    const midway = await waitFor('the planned total, shown', async () => {
      const tree = await readWindow(PROGRESS);
      return tree?.labels.find((t) => amounts.test(t)) ?? null;
    }, 15000, 250);
    release();
    assert.deepEqual(await l.shell.waitForExit(20000), { code: 0, signal: null }, l.shell.output());
    await waitFor('the new version to run', () => fs.existsSync(record), 10000);
    assert.ok(fs.readFileSync(appImage).equals(newBig), 'the AppImage is the new one');
    const [, received, total] = amounts.exec(midway).map(Number);
    const mine = server.requests.slice(l.firstRequest);
    const fetched = rangeBytesOf(mine.filter((r) => r.url === INDEX_PATH)) + packageRequests(l).rangeBytes;
    assert.equal(packageRequests(l).whole, 0);
    assert.ok(Math.abs(total * 1e3 - fetched) <= 50, `${midway}: ${fetched} bytes fetched in all`);
    assert.ok(received > 0 && received < total, midway);
    await waitForNoProcesses(l.marker, 5000);
  });

  test('with QUORVEL_UPDATE_LOG=1, the log says why the differential download fell back', { timeout: 40000 },
    async () => {
      publishDelta({ rangesHonoured: false });
      installOld(oldBig);
      const l = launch({ log: true });
      await acceptAndRestart(l);
      assert.equal(packageRequests(l).whole, 1, l.requests().join('\n'));
      await l.shell.waitForLine(/^\[update\] 0\.3\.0 is installed; restarting$/, { stream: 'stderr', timeoutMs: 10000 });
      const got = updateLog(l);
      assert.equal(got.length, 4, got.join('\n'));
      assert.deepEqual(got.slice(0, 2), ['[update] 0.3.0 is available', '[update] the prompt was answered: Update']);
      assert.match(got[2], new RegExp('^\\[update\\] the differential download fell back to the whole package: ' +
        'the server ignored the request for range \\d+-\\d+ of https://\\S+/pkg/Quorvel\\.AppImage \\(status 200\\)$'));
      assert.equal(got[3], '[update] 0.3.0 is installed; restarting');
    });

  test('a tampered index, chunks and package are never installed', { timeout: 40000 }, async () => {
    publishDelta({ index: forgedIndex, ranges: forged, whole: forged });
    installOld(oldBig);
    const l = launch();
    const id = await promptOf(l);
    await key(id, 'Return');
    await promptGone();
    await waitFor('the full download', () => packageRequests(l).whole === 1, 15000);
    await sleep(1500);
    await assertNothingChanged(l, oldBig);
    assert.equal(packageRequests(l).whole, 1);
    await closeMain(l);
  });
});

// The window that shows an accepted update's work: what is fetched and how
// much has arrived, then the installation, closing into the restart; or the
// failure, until the user closes it. Its texts come from the accessibility
// tree; a watcher of the tree's name changes records those gone before they
// could be read (the installation of an AppImage takes an instant).
describe('progress window', { concurrency: false }, () => {
  const mb = (n) => `${(n / 1e6).toFixed(1)} MB`;
  // A package of some size: the stand-in, then 3 MB that sh never reads.
  let seed = 0x1d872b41;
  const tail = Buffer.alloc(3e6);
  for (let i = 0; i < tail.length; ++i) {
    seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
    tail[i] = seed & 0xff;
  }
  const big = Buffer.concat([newAppImage, Buffer.from('exit 0\n'), tail]);
  const held = 1e6;  // sent before the server waits for the test
  let bigSig;
  before(() => {
    bigSig = signature(big, `${keys}/update.key`, 'big-signed');
  });

  // Every label text the desktop shows from now on, in order.
  async function startWatcher() {
    const child = spawn('/usr/bin/python3', [reader, 'watch'], { env: display.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let partial = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      const parts = (partial + d).split('\n');
      partial = parts.pop();
      lines.push(...parts);
    });
    await waitFor('the accessibility watcher', () => lines.includes('ready'), 10000);
    return {
      names: () => lines.filter((l) => l !== 'ready').map((l) => JSON.parse(l)),
      stop: () => { child.kill('SIGKILL'); },
    };
  }

  async function transientFor(id) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_TRANSIENT_FOR'], { env: display.env });
    return stdout.match(/window id # (0x[0-9a-f]+)/)?.[1] ?? null;
  }
  const sameWindow = (a, b) => Number(a) === Number(b);

  test('after "Update" it shows what is fetched and how much has arrived, then "Installing…", and closes into the restart',
    { timeout: 60000 }, async () => {
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      const slow = async (_req, res) => {
        res.writeHead(200, { 'content-length': String(big.length), 'content-type': 'application/octet-stream' });
        res.write(big.subarray(0, held));
        await released;
        res.end(big.subarray(held));
      };
      publish('0.3.0', { sig: bigSig, answer: slow });
      installOld();
      const watcher = await startWatcher();
      try {
        const l = launch({ accessible: true });
        const id = await promptOf(l);
        const [main] = await findWindows(display.env, MAIN);
        await key(id, 'Return');
        const win = await waitForWindow(display.env, PROGRESS, 15000);
        const midway = await waitFor('the part that arrived, shown', async () => {
          const tree = await readWindow(PROGRESS);
          return tree?.labels.includes(`${mb(held)} of ${mb(big.length)}`) ? tree : null;
        }, 15000, 250);
        assert.deepEqual(midway.labels, ['Downloading Quorvel 0.3.0…', `${mb(held)} of ${mb(big.length)}`]);
        assert.deepEqual(midway.buttons, []);
        assert.equal(midway.modal, false, 'the page is not blocked');
        assert.equal(midway.bars.length, 1);
        assert.ok(Math.abs(midway.bars[0] - held / big.length) < 0.01, `the bar at ${midway.bars[0]}`);
        assert.ok(sameWindow(await transientFor(win), main), 'the window belongs to the main window');
        assert.deepEqual(await findWindows(display.env, PROMPT), []);

        const file = path.join(artifacts, 'update-progress.png');
        await waitFor('the window to be painted', async () => {
          await screenshot(display.env, file, win);
          return await colourCount(display.env, file) > 8;
        }, 10000, 250);

        release();
        assert.deepEqual(await l.shell.waitForExit(20000), { code: 0, signal: null }, l.shell.output());
        await waitFor('the new version to run', () => fs.existsSync(record), 10000);
        assert.ok(fs.readFileSync(appImage).equals(big), 'the AppImage is the new one');
        await waitFor('"Installing…" among the texts shown', () => watcher.names().includes('Installing…'), 10000)
          .catch((err) => { throw new Error(`${err.message}; shown: ${watcher.names().join(' | ')}`); });
        const shown = watcher.names();
        assert.ok(shown.indexOf('Installing…') > shown.indexOf(`${mb(held)} of ${mb(big.length)}`), shown.join('\n'));
        await waitForNoProcesses(l.marker, 5000);
      } finally {
        watcher.stop();
      }
    });

  test('closed while the download goes on, it is put away, and a failure shows it again', { timeout: 40000 }, async () => {
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    const cut = async (_req, res) => {
      res.writeHead(200, { 'content-length': String(big.length), 'content-type': 'application/octet-stream' });
      res.write(big.subarray(0, held));
      await released;
      res.destroy();
    };
    publish('0.3.0', { sig: bigSig, answer: cut });
    installOld();
    const l = launch({ accessible: true });
    const id = await promptOf(l);
    await key(id, 'Return');
    await waitForWindow(display.env, PROGRESS, 15000);
    await waitFor('the part that arrived, shown', async () =>
      (await readWindow(PROGRESS))?.labels.includes(`${mb(held)} of ${mb(big.length)}`), 15000, 250);
    await closeWindow(display.env, PROGRESS);
    await waitFor('the window put away', async () => (await findWindows(display.env, PROGRESS)).length === 0, 5000);
    assert.ok(running(l), 'the shell goes on');
    release();
    await waitForWindow(display.env, PROGRESS, 15000);
    const tree = await waitFor('the failure, shown', async () => {
      const t = await readWindow(PROGRESS);
      return t?.buttons.length ? t : null;
    }, 15000, 250);
    assert.match(tree.labels[0], /^The update could not be installed: .+/);
    assert.deepEqual(tree.buttons, ['Close']);
    await key(await waitForWindow(display.env, PROGRESS), 'Return');
    await waitFor('the window to close', async () => (await findWindows(display.env, PROGRESS)).length === 0, 5000);
    await assertNothingChanged(l);
    await closeMain(l);
  });

  // What a failure after "Update" shows, and the ways to close it.
  const failures = [
    {
      // Made with the right key, of other bytes: read, fetched, refused.
      name: 'a signature that does not verify',
      answer: () => ({ body: big }),
      sig: () => signature(Buffer.concat([big, Buffer.from('x')]), `${keys}/update.key`, 'other-bytes'),
      message: /^The update could not be installed: The signature verification failed$/,
      close: (id) => key(id, 'Return'),
      how: '"Close"',
    },
    {
      name: 'a server that stops answering',
      answer: () => (_req, res) => {
        res.writeHead(200, { 'content-length': String(big.length), 'content-type': 'application/octet-stream' });
        res.write(big.subarray(0, held), () => res.destroy());
      },
      sig: () => bigSig,
      message: /^The update could not be installed: .+/,
      close: (id) => key(id, 'Escape'),
      how: 'Escape',
    },
    {
      name: 'a package that answers 404',
      answer: () => ({ status: 404, body: 'gone' }),
      sig: () => bigSig,
      message: /^The update could not be installed: .*404.*/,
      close: () => closeWindow(display.env, PROGRESS),
      how: 'the close button',
    },
  ];
  for (const [i, f] of failures.entries()) {
    test(`with ${f.name}, it shows the failure and that the old version keeps running; ${f.how} closes it`,
      { timeout: 40000 }, async () => {
        publish('0.3.0', { sig: f.sig(), answer: f.answer() });
        installOld();
        const l = launch({ accessible: true });
        const id = await promptOf(l);
        await key(id, 'Return');
        const win = await waitForWindow(display.env, PROGRESS, 15000);
        const tree = await waitFor('the failure, shown', async () => {
          const t = await readWindow(PROGRESS);
          return t?.buttons.length ? t : null;
        }, 15000, 250);
        assert.equal(tree.labels.length, 2, tree.labels.join('\n'));
        assert.match(tree.labels[0], f.message);
        assert.equal(tree.labels[1], 'Quorvel 0.2.5 keeps running.');
        assert.deepEqual(tree.buttons, ['Close']);
        assert.deepEqual(tree.bars, []);
        if (i === 0) {
          const file = path.join(artifacts, 'update-progress-failed.png');
          await waitFor('the failure to be painted', async () => {
            await screenshot(display.env, file, win);
            return await colourCount(display.env, file) > 8;
          }, 10000, 250);
        }
        await f.close(win);
        await waitFor('the window to close', async () => (await findWindows(display.env, PROGRESS)).length === 0, 5000);
        await assertNothingChanged(l);
        await closeMain(l);
      });
  }
});
