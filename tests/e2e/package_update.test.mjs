// Updates as the real packages do them. Two test releases of the shell (0.2.5
// and 0.3.0, one loopback endpoint whose query asks for the package kind and
// the running version, one test key) are packaged by tools/package/make-packages:
// 0.2.5 as deb and AppImage, 0.3.0 as AppImage. The endpoint (127.0.0.1:9) is
// reached through a loopback CONNECT proxy that leads to one HTTPS server with
// a test CA; the new AppImage is signed by minisign with the build's test key.
// `make test-package-update` builds the packages and names their folder in
// QUORVEL_PACKAGE_UPDATE_DIR; without it this file is skipped.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  closeWindow, colourCount, findWindows, killProcesses, screenshot, startDisplay, waitFor,
  waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { debInstalled, dpkg } from './lib/dpkg.mjs';
import { packagedUpdateLaunch, startShell } from './lib/shell.mjs';
import { routes, startConnectProxy, startServer, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const packages = process.env.QUORVEL_PACKAGE_UPDATE_DIR ? path.resolve(process.env.QUORVEL_PACKAGE_UPDATE_DIR) : null;
const secretKey = path.join(build, 'e2e-update-key', 'update.key');

const MAIN = 'Quorvel';
const PROMPT = 'Update available';
const MANIFEST_PATH = '/quorvel-installers/updates/latest.json';
const PACKAGE_PATH = '/pkg/Quorvel-0.3.0.AppImage';
const ARCH = os.machine();
const APPIMAGE_MODE = 0o750;

// The one file ending in `suffix` in the folder of one release.
function packageFile(release, suffix) {
  const dir = path.join(packages, release);
  const found = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(suffix)) : [];
  assert.equal(found.length, 1, `expected one *${suffix} in ${dir}, found ${found.join(', ') || 'none'}`);
  return path.join(dir, found[0]);
}

const debSkip = process.getuid?.() !== 0 ? 'dpkg -i needs root'
  : debInstalled() ? 'a quorvel package is installed already; this test would replace it' : false;

describe('updates of the packaged shell', {
  concurrency: false,
  skip: !packages && 'QUORVEL_PACKAGE_UPDATE_DIR is not set: make test-package-update runs these',
}, () => {
  let scratch, display, pki, server, proxy;
  const launches = [];

  before(async () => {
    assert.ok(fs.existsSync(secretKey), `${secretKey} is missing (configure the build with minisign installed)`);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-package-update-'));
    pki = await testPki();
    server = await startServer();
    proxy = await startConnectProxy(server.port);
    display = await startDisplay();
  });

  after(async () => {
    // A failed test may leave a shell running: asked to stop, an AppImage's
    // runtime takes its mount down; whatever is left is killed, and a mount
    // whose runtime was killed is detached.
    for (const l of launches) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.writeFileSync(path.join(artifacts, `package-update-${l.n}.log`), l.shell.output());
      killProcesses(l.marker, 'SIGTERM');
      await waitForNoProcesses(l.marker, 5000).catch(() => {});
      killProcesses(l.marker);
    }
    if (scratch) {
      for (const dir of mountsUnder(scratch)) await run('umount', ['-l', dir]).catch(() => {});
    }
    proxy?.close();
    await server?.close();
    await display?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  function mountsUnder(dir) {
    return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').map((l) => l.split(' ')[1])
      .filter((m) => m?.startsWith(`${dir}/`));
  }

  // A platform-form manifest for 0.3.0 with one key.
  function publish(key, sig = 'unused') {
    server.handler = routes({
      [MANIFEST_PATH]: { body: { version: '0.3.0', platforms: { [key]: { url: server.url(PACKAGE_PATH), signature: sig } } } },
      [PACKAGE_PATH]: { body: fs.readFileSync(packageFile('new', '.AppImage')) },
    });
  }

  // Starts `program` in the packaged layout, as a user's desktop would.
  let launchCount = 0;
  function launch(program) {
    const { env, marker } = packagedUpdateLaunch({
      display, scratch, markerName: 'QUORVEL_E2E_PACKAGE_UPDATE', proxyPort: proxy.address().port, caFile: pki.caFile,
    });
    const l = { n: ++launchCount, marker, firstRequest: server.requests.length };
    l.shell = startShell({ env, cwd: env.HOME, program });
    // The query of every request since this launch, as "path?query".
    l.requests = () => server.requests.slice(l.firstRequest).map((r) => r.url);
    launches.push(l);
    return l;
  }

  const checkUrl = (kind, version) => `${MANIFEST_PATH}?kind=${kind}&v=${version}`;

  async function waitForRequest(l, url, timeoutMs = 40000) {
    await waitFor(`a request for ${url}`, () => l.requests().includes(url), timeoutMs).catch((err) => {
      throw new Error(`${err.message}; requests: ${l.requests().join(', ') || 'none'}\n${l.shell.output()}`);
    });
  }

  async function assertNoPrompt(l) {
    await sleep(2500);
    assert.deepEqual(await findWindows(display.env, PROMPT), [], `no prompt\n${l.shell.output()}`);
  }

  async function photograph(title, file, minColours) {
    const id = await waitForWindow(display.env, title, 20000);
    await waitFor(`${title} to be painted`, async () => {
      await screenshot(display.env, path.join(artifacts, file), id);
      return await colourCount(display.env, path.join(artifacts, file)) > minColours;
    }, 15000, 250);
    return id;
  }

  // Closes the main window of a shell whose processes carry `l.marker`.
  async function closeMain(l) {
    await waitForWindow(display.env, MAIN, 20000);
    await closeWindow(display.env, MAIN);
    await waitForNoProcesses(l.marker, 15000);
  }

  // The shell reads its kind from the marker that packaging wrote: it is in
  // the check's query, and it picks the manifest key with that kind.
  async function offersByKind(kind, program, shot) {
    for (const key of ['deb', 'appimage']) {
      publish(`linux-${ARCH}-${key}`);
      const l = launch(program);
      await waitForRequest(l, checkUrl(kind, '0.2.5'));
      if (key === kind) {
        const id = await photograph(PROMPT, shot, 8);
        await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Escape'], { env: display.env });
        await waitFor('the prompt to close', async () => (await findWindows(display.env, PROMPT)).length === 0, 5000);
      } else {
        await assertNoPrompt(l);
      }
      assert.deepEqual(l.requests(), [checkUrl(kind, '0.2.5')], 'only the check, nothing downloaded');
      await closeMain(l);
      assert.deepEqual(await l.shell.waitForExit(5000), { code: 0, signal: null }, l.shell.output());
    }
  }

  test('the deb\'s shell asks for its kind and takes only the deb key', { timeout: 150000, skip: debSkip }, async () => {
    await dpkg(['-i', packageFile('old', '.deb')]);
    try {
      await offersByKind('deb', '/usr/bin/quorvel', 'package-update-deb-prompt.png');
    } finally {
      await dpkg(['-r', 'quorvel']);
    }
    assert.equal(debInstalled(), false);
  });

  test('the AppImage\'s shell asks for its kind and takes only the AppImage key', { timeout: 90000 }, async () => {
    const appImage = path.join(fs.mkdtempSync(path.join(scratch, 'apps-')), 'Quorvel.AppImage');
    fs.copyFileSync(packageFile('old', '.AppImage'), appImage);
    fs.chmodSync(appImage, 0o755);
    await offersByKind('appimage', appImage, 'package-update-appimage-prompt.png');
    assert.deepEqual(mountsUnder(scratch), []);
  });

  test('"Update" in the old AppImage puts the new one in its place and restarts into it', { timeout: 120000 },
    async () => {
      const newBytes = fs.readFileSync(packageFile('new', '.AppImage'));
      const signed = path.join(scratch, 'Quorvel-0.3.0.AppImage');
      fs.writeFileSync(signed, newBytes);
      execFileSync('minisign', ['-S', '-s', secretKey, '-m', signed, '-t', 'Quorvel 0.3.0'], { stdio: 'ignore' });
      publish(`linux-${ARCH}-appimage`, fs.readFileSync(`${signed}.minisig`).toString('base64'));

      const appImage = path.join(fs.mkdtempSync(path.join(scratch, 'apps-')), 'Quorvel.AppImage');
      fs.copyFileSync(packageFile('old', '.AppImage'), appImage);
      fs.chmodSync(appImage, APPIMAGE_MODE);
      const l = launch(appImage);
      await waitForRequest(l, checkUrl('appimage', '0.2.5'));
      const id = await waitForWindow(display.env, PROMPT, 20000);
      await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Return'], { env: display.env });

      assert.deepEqual(await l.shell.waitForExit(60000), { code: 0, signal: null }, l.shell.output());
      assert.ok(fs.readFileSync(appImage).equals(newBytes), 'the AppImage is the new one, byte for byte');
      assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
      assert.deepEqual(fs.readdirSync(path.dirname(appImage)), ['Quorvel.AppImage']);

      // The restarted shell is the new release: it says so in its own check,
      // and 0.3.0 is not newer than itself.
      await waitForRequest(l, checkUrl('appimage', '0.3.0'));
      assert.deepEqual(l.requests(), [checkUrl('appimage', '0.2.5'), PACKAGE_PATH, checkUrl('appimage', '0.3.0')]);
      await photograph(MAIN, 'package-update-restarted.png', 16);
      await assertNoPrompt(l);
      await closeMain(l);
      assert.deepEqual(mountsUnder(scratch), []);
    });
});
