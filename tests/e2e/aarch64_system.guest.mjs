// The arm64 AppImage on an arm64 machine. This file runs inside the guest
// that scripts/aarch64-system-test boots in qemu-system-aarch64, as a user
// without privileges, on the guest's own Xvfb and openbox, with the guest's
// Node.js. The two test releases of the shell (0.2.5 and 0.3.0, one loopback
// endpoint, one test key; see package_update.test.mjs) are arm64 AppImages:
//   - 0.2.5 started as a user starts it (mounted through FUSE) shows the
//     server's page: its load event, then a screenshot;
//   - "Update" in 0.2.5 puts the new AppImage, signed here with minisign and
//     served over HTTPS on the guest's loopback, in its place and restarts
//     into it, which asks with v=0.3.0;
//   - each time the window is closed, no server, WebKit or AppImage process
//     of the launch is left, nor a mount.
// The machine is emulated (TCG) and slow, hence the long waits.
//
// QUORVEL_GUEST_RELEASES names the folder with old/ and new/ (one AppImage
// each) and update.key (the test key's secret half); without it this file is
// skipped.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  aliveProcesses, closeWindow, colourCount, findWindows, screenshot, startDisplay, waitFor, waitForNoProcesses,
  waitForWindow,
} from './lib/display.mjs';
import { packagedUpdateLaunch, startShell } from './lib/shell.mjs';
import { routes, startConnectProxy, startServer, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const releases = process.env.QUORVEL_GUEST_RELEASES ? path.resolve(process.env.QUORVEL_GUEST_RELEASES) : null;
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(os.tmpdir(), 'quorvel-artifacts'));

const MAIN = 'Quorvel';
const PROMPT = 'Update available';
const MANIFEST_PATH = '/quorvel-installers/updates/latest.json';
const PACKAGE_PATH = '/pkg/Quorvel-0.3.0.AppImage';
const PLATFORM = 'linux-aarch64-appimage';
const APPIMAGE_MODE = 0o750;
// Minutes, not seconds: WebKit's first start on an emulated Cortex-A72 is slow.
const MINUTE = 60000;
const START_MS = 8 * MINUTE;
const PAINT_MS = 3 * MINUTE;
const EXIT_MS = 3 * MINUTE;
// How long a prompt that should not come is looked for after the check.
const NO_PROMPT_MS = 20000;
// What is left of a launch when it is still running: its server (the carried
// node), WebKit's auxiliary processes, the shell and the AppImage's runtime.
const LAUNCH_PROCESS = /\/resources\/bin\/node|WebKit\w*Process|\/usr\/bin\/quorvel|\.AppImage/;

function packageFile(release) {
  const dir = path.join(releases, release);
  const found = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('-aarch64.AppImage')) : [];
  assert.equal(found.length, 1, `expected one *-aarch64.AppImage in ${dir}, found ${found.join(', ') || 'none'}`);
  return path.join(dir, found[0]);
}

// Every process of this machine that looks like a part of a launch, as
// "pid cmdline". Nothing else on the guest runs them, so any is a leftover.
function launchProcesses() {
  const found = [];
  for (const name of fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
    } catch {
      continue;
    }
    if (cmdline && LAUNCH_PROCESS.test(cmdline)) found.push(`${name} ${cmdline}`);
  }
  return found;
}

function mountsUnder(dir) {
  return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').map((l) => l.split(' ')[1])
    .filter((m) => m?.startsWith(`${dir}/`));
}

// Seconds since `t0`, for the log: the report quotes them.
const since = (t0) => `${((Date.now() - t0) / 1000).toFixed(1)} s`;

// The state of every thread of the processes carrying `marker` and the
// windows on the screen, for a launch that does not end.
async function hangReport(env, marker) {
  const lines = [];
  for (const p of aliveProcesses(marker)) {
    lines.push(`${p.pid} ${p.cmdline}`);
    for (const tid of fs.readdirSync(`/proc/${p.pid}/task`)) {
      const read = (f) => { try { return fs.readFileSync(`/proc/${p.pid}/task/${tid}/${f}`, 'utf8').trim(); } catch { return '?'; } };
      const stat = read('stat');
      lines.push(`  ${tid} ${stat.slice(stat.indexOf('(')).split(' ').slice(0, 2).join(' ')} ${read('wchan')}`);
    }
  }
  const { stdout } = await run('wmctrl', ['-lpG'], { env }).catch((e) => ({ stdout: String(e) }));
  return `${lines.join('\n')}\nwindows:\n${stdout}`;
}

describe('the arm64 AppImage on an arm64 machine', {
  concurrency: false,
  skip: !releases && 'QUORVEL_GUEST_RELEASES is not set: scripts/aarch64-system-test runs this in the guest',
}, () => {
  let scratch, display, pki, server, proxy;
  const launches = [];

  before(async () => {
    assert.equal(os.machine(), 'aarch64', 'this runs on the arm64 machine');
    assert.notEqual(process.getuid(), 0, 'the user is not root');
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-aarch64-system-'));
    pki = await testPki();
    server = await startServer();
    proxy = await startConnectProxy(server.port);
    display = await startDisplay({ timeoutMs: 2 * MINUTE });
  });

  after(async () => {
    for (const l of launches) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.writeFileSync(path.join(artifacts, `aarch64-system-${l.n}.log`), l.shell.output());
      for (const signal of ['SIGTERM', 'SIGKILL']) {
        for (const p of aliveProcesses(l.marker)) {
          try {
            process.kill(p.pid, signal);
          } catch {
            // gone meanwhile
          }
        }
        await waitForNoProcesses(l.marker, 10000).catch(() => {});
      }
    }
    if (scratch) {
      for (const dir of mountsUnder(scratch)) await run('fusermount3', ['-u', '-z', dir]).catch(() => {});
    }
    proxy?.close();
    await server?.close();
    await display?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  function publish(version, sig = 'unused') {
    server.handler = routes({
      [MANIFEST_PATH]: { body: { version, platforms: { [PLATFORM]: { url: server.url(PACKAGE_PATH), signature: sig } } } },
      [PACKAGE_PATH]: { body: fs.readFileSync(packageFile('new')) },
    });
  }

  // A copy of the 0.2.5 AppImage in a folder of its own, the way a user keeps it.
  function oldAppImage() {
    const file = path.join(fs.mkdtempSync(path.join(scratch, 'apps-')), 'Quorvel.AppImage');
    fs.copyFileSync(packageFile('old'), file);
    fs.chmodSync(file, APPIMAGE_MODE);
    return file;
  }

  // Starts `program` in the packaged layout, as a user's desktop would.
  function launch(program) {
    const { env, marker } = packagedUpdateLaunch({
      display, scratch, markerName: 'QUORVEL_E2E_AARCH64_SYSTEM', proxyPort: proxy.address().port, caFile: pki.caFile,
    });
    const l = { n: launches.length + 1, marker, tmp: env.TMPDIR, firstRequest: server.requests.length, t0: Date.now() };
    l.shell = startShell({ env, cwd: env.HOME, program });
    l.requests = () => server.requests.slice(l.firstRequest).map((r) => r.url);
    launches.push(l);
    return l;
  }

  const checkUrl = (version) => `${MANIFEST_PATH}?kind=appimage&v=${version}`;

  async function waitForRequest(l, url) {
    await waitFor(`a request for ${url}`, () => l.requests().includes(url), START_MS, 250).catch((err) => {
      throw new Error(`${err.message}; requests: ${l.requests().join(', ') || 'none'}\n${l.shell.output()}`);
    });
    console.log(`# launch ${l.n}: ${url} asked after ${since(l.t0)}`);
  }

  async function photograph(l, title, file, minColours) {
    const id = await waitForWindow(display.env, title, START_MS).catch((err) => {
      throw new Error(`${err.message}\n${l.shell.output()}`);
    });
    await waitFor(`${title} to be painted`, async () => {
      await screenshot(display.env, path.join(artifacts, file), id);
      return await colourCount(display.env, path.join(artifacts, file)) > minColours;
    }, PAINT_MS, 1000);
    console.log(`# launch ${l.n}: "${title}" painted after ${since(l.t0)} (${file})`);
    return id;
  }

  async function assertNoPrompt(l) {
    await sleep(NO_PROMPT_MS);
    assert.deepEqual(await findWindows(display.env, PROMPT), [], `no prompt\n${l.shell.output()}`);
  }

  // The runtime mounted the image on $TMPDIR/.mount_quorv*: the guest has FUSE.
  async function assertMounted(l) {
    const mounts = await waitFor('the AppImage mount', () => {
      const found = mountsUnder(l.tmp).filter((m) => path.basename(m).startsWith('.mount_quorv'));
      return found.length ? found : null;
    }, START_MS, 250);
    console.log(`# launch ${l.n}: mounted on ${mounts.join(', ')}`);
  }

  // Closes the main window as a user does and waits for the launch to end:
  // no process of it is left, on this machine nothing that looks like one,
  // and the mount is gone.
  async function closeMain(l) {
    const t0 = Date.now();
    await screenshot(display.env, path.join(artifacts, `aarch64-system-${l.n}-desktop.png`));
    await closeWindow(display.env, MAIN);
    await waitForNoProcesses(l.marker, EXIT_MS).catch(async (err) => {
      await screenshot(display.env, path.join(artifacts, `aarch64-system-${l.n}-not-closed.png`)).catch(() => {});
      throw new Error(`${err.message}\n${await hangReport(display.env, l.marker)}\n${l.shell.output()}`);
    });
    await waitFor('no launch process on the machine', () => launchProcesses().length === 0, 30000, 500)
      .catch(() => assert.fail(`left running: ${launchProcesses().join('; ')}`));
    assert.deepEqual(mountsUnder(l.tmp), [], 'the AppImage mount is taken down');
    console.log(`# launch ${l.n}: closed, every process gone ${since(t0)} after the close`);
  }

  test('the 0.2.5 AppImage, mounted, shows the server\'s page; closed, it leaves nothing running',
    { timeout: 20 * MINUTE }, async () => {
      publish('0.2.5');
      const l = launch(oldAppImage());
      await assertMounted(l);
      await waitForRequest(l, checkUrl('0.2.5'));
      await l.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: START_MS }).catch((err) => {
        throw new Error(`${err.message}\n${l.shell.output()}`);
      });
      console.log(`# launch ${l.n}: the page's load event after ${since(l.t0)}`);
      await photograph(l, MAIN, 'aarch64-system-page.png', 16);
      await assertNoPrompt(l);
      assert.deepEqual(l.requests(), [checkUrl('0.2.5')], 'only the check: 0.2.5 is not newer');
      await closeMain(l);
      assert.deepEqual(await l.shell.waitForExit(EXIT_MS), { code: 0, signal: null }, l.shell.output());
    });

  test('"Update" in 0.2.5 puts the signed 0.3.0 in its place and restarts into it; closed, nothing is left',
    { timeout: 30 * MINUTE }, async () => {
      const newBytes = fs.readFileSync(packageFile('new'));
      const signed = path.join(scratch, 'Quorvel-0.3.0.AppImage');
      fs.writeFileSync(signed, newBytes);
      execFileSync('minisign', ['-S', '-s', path.join(releases, 'update.key'), '-m', signed, '-t', 'Quorvel 0.3.0'],
        { stdio: 'ignore' });
      publish('0.3.0', fs.readFileSync(`${signed}.minisig`).toString('base64'));

      const appImage = oldAppImage();
      const l = launch(appImage);
      await waitForRequest(l, checkUrl('0.2.5'));
      const id = await photograph(l, PROMPT, 'aarch64-system-prompt.png', 8);
      await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Return'], { env: display.env });

      const ended = await l.shell.waitForExit(START_MS).catch(async (err) => {
        throw new Error(`${err.message}: 0.2.5 did not end for the update\n${await hangReport(display.env, l.marker)}\n${l.shell.output()}`);
      });
      assert.deepEqual(ended, { code: 0, signal: null }, l.shell.output());
      console.log(`# launch ${l.n}: 0.2.5 ended for the update after ${since(l.t0)}`);
      assert.ok(fs.readFileSync(appImage).equals(newBytes), 'the AppImage is the new one, byte for byte');
      assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
      assert.deepEqual(fs.readdirSync(path.dirname(appImage)), ['Quorvel.AppImage']);

      await waitForRequest(l, checkUrl('0.3.0'));
      assert.deepEqual(l.requests(), [checkUrl('0.2.5'), PACKAGE_PATH, checkUrl('0.3.0')]);
      await photograph(l, MAIN, 'aarch64-system-restarted.png', 16);
      await assertNoPrompt(l);
      await closeMain(l);
    });
});
