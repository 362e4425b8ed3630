// The release directory as a publisher serves it: `quorvel-update release`
// publishes 0.2.5 and then 0.3.0 of an AppImage (signed by minisign with the
// build's test key) into one folder, which Debian's nginx serves over HTTP/2
// with the test CA's certificate. The update shell, installed as the 0.2.5
// AppImage of that folder, reaches its built-in endpoint (127.0.0.1:9)
// through a loopback CONNECT proxy that leads to nginx, and "Update" installs
// 0.3.0: differentially from a server that honours ranges, with one full
// download from an old file that shares nothing or from a server that
// ignores Range. nginx's access log tells what each run fetched.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  closeWindow, findWindows, newMarker, screenshot, startDisplay, waitFor,
  waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { NGINX, scratchFolder, startNginx } from './lib/nginx.mjs';
import { killLeftovers, packagedUpdateLaunch, startShell } from './lib/shell.mjs';
import { startConnectProxy, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const program = path.join(build, 'bin', 'quorvel-updates-e2e');
const tool = path.join(build, 'bin', 'quorvel-update');
const keys = path.join(build, 'e2e-update-key');
const fixtures = path.join(source, 'tests', 'e2e', 'fixtures', 'update-prompt');

const MAIN = 'Quorvel';
const PROMPT = 'Update available';
// The built-in endpoint's folder: the release directory is served there.
const BASE_PATH = '/quorvel-installers/updates';
const ARCH = os.machine();
const APPIMAGE_MODE = 0o750;

// Two releases of one AppImage: the stand-in scripts (the new one records
// that it was started), then 4 MiB that never run, the same in both but for
// one 64 KiB stretch and the version in a few places. The same bytes on
// every run (AES-CTR of zeros), so the same figures.
function releasePair() {
  const noise = (n, seed) => crypto.createCipheriv('aes-128-ctr', Buffer.alloc(16, seed), Buffer.alloc(16)).update(Buffer.alloc(n));
  const payload = noise(4 << 20, 1);
  const changed = Buffer.from(payload);
  noise(64 << 10, 2).copy(changed, 2 << 20);
  for (const at of [300000, 1300000, 3500000]) {
    payload.write('version 0.2.5', at, 'latin1');
    changed.write('version 0.3.0', at, 'latin1');
  }
  const tail = (bytes) => Buffer.concat([Buffer.from('exit 0\n'), bytes]);
  return {
    old: asAppImage(Buffer.concat([fs.readFileSync(path.join(fixtures, 'old.AppImage')), tail(payload)])),
    new: asAppImage(Buffer.concat([fs.readFileSync(path.join(fixtures, 'new.AppImage')), tail(changed)])),
  };
}

// A script as an AppImage that the installation takes: the stand-in program
// of this machine with the type-2 magic, which runs the script appended to it
// (up to its first NUL byte).
function asAppImage(script) {
  const program = Buffer.from(fs.readFileSync(path.join(build, 'bin', 'appimage-stand-in')));
  program.write('AI\x02', 8, 'latin1');
  return Buffer.concat([program, Buffer.from('\n#appimage-stand-in script\n'), script]);
}

const scratch = scratchFolder('quorvel-release-server-');
const releaseDir = path.join(scratch, 'site', ...BASE_PATH.split('/').filter(Boolean));
const home = path.join(scratch, 'home');
const appImage = path.join(scratch, 'apps', 'Quorvel.AppImage');
const record = path.join(scratch, 'restart-record');

let display, pki, proxy, nginx = null, pair;
const launches = [];
const connects = []; // the targets asked of the proxy in this run

// Signs FILE as the publisher does (its version and name in the trusted
// comment) and adds it to the release directory as version VERSION.
function publish(file, version, origin) {
  execFileSync('minisign', ['-S', '-s', `${keys}/update.key`, '-m', file, '-t', `version:${version} file:${path.basename(file)}`],
    { stdio: 'ignore' });
  execFileSync(tool, ['release', '--version', version, '--base-url', `${origin}${BASE_PATH}`, '--out', releaseDir,
    '--pubkey', fs.readFileSync(`${keys}/update.pub`).toString('base64'), file], { stdio: ['ignore', 'ignore', 'pipe'] });
}

before(async () => {
  assert.ok(fs.existsSync(program), `${program} is not built`);
  assert.ok(fs.existsSync(NGINX), `${NGINX} is missing (scripts/bootstrap test installs nginx)`);
  for (const dir of [home, path.dirname(appImage), releaseDir]) fs.mkdirSync(dir, { recursive: true });
  pki = await testPki();
  display = await startDisplay();
  pair = releasePair();
});

afterEach(async () => {
  killLeftovers(launches, { artifacts, log: (l) => `release-server-${l.name}.log` });
  if (nginx) {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, `release-server-nginx-${nginx.port}.log`), nginx.errorLog());
    await nginx.stop();
    nginx = null;
  }
  proxy?.close();
  proxy = null;
});

after(async () => {
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function launch(name) {
  const marker = newMarker('QUORVEL_E2E_UPDATE');
  const eq = marker.indexOf('=');
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  const env = {
    ...display.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TMPDIR: fs.mkdtempSync(path.join(scratch, 'tmp-')),
    RUNTIME_DIR: path.join(source, 'runtime'),
    APPIMAGE: appImage,
    // Only https goes to the proxy: libcurl would let no_proxy=127.0.0.1 send
    // the endpoint past it, to port 9.
    https_proxy: proxyUrl,
    HTTPS_PROXY: proxyUrl,
    SSL_CERT_FILE: pki.caFile,
    SSL_CERT_DIR: fs.mkdtempSync(path.join(scratch, 'no-certs-')),
    QUORVEL_E2E_RECORD: record,
    [marker.slice(0, eq)]: marker.slice(eq + 1),
  };
  for (const k of ['http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'NODE_BIN',
    'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR']) delete env[k];
  const l = { name, marker, shell: startShell({ env, cwd: scratch, program }) };
  launches.push(l);
  return l;
}

// What the log shows was fetched: bytes of body per file, and the requests.
function fetched(requests) {
  const sum = (rs) => rs.reduce((n, r) => n + r.bytes, 0);
  const of = (suffix) => requests.filter((r) => r.uri.endsWith(suffix));
  return {
    manifest: sum(of('/latest.json')),
    index: sum(of('.chunks')),
    package: sum(of('.AppImage')),
    total: sum(requests),
    packageRequests: of('.AppImage'),
    indexRequests: of('.chunks'),
  };
}

// Starts nginx (honouring ranges or not) and the proxy to it, and writes a
// fresh release directory for its address: each of RELEASES ([version,
// bytes]) in turn, the last one the newest.
function serveRelease(name, ranges, releases) {
  return (async () => {
    nginx = await startNginx({ prefix: path.join(scratch, `nginx-${name}`), root: path.join(scratch, 'site'), ranges });
    connects.length = 0;
    proxy = await startConnectProxy(nginx.port, connects);
    fs.rmSync(releaseDir, { recursive: true, force: true });
    fs.mkdirSync(releaseDir, { recursive: true });
    for (const [version, bytes] of releases) {
      const file = path.join(scratch, `Quorvel-${version}-${ARCH}.AppImage`);
      fs.writeFileSync(file, bytes);
      publish(file, version, nginx.origin);
    }
    const [newest, newBytes] = releases.at(-1);
    const manifest = JSON.parse(fs.readFileSync(path.join(releaseDir, 'latest.json'), 'utf8'));
    assert.equal(manifest.version, newest);
    assert.match(manifest.platforms[`linux-${ARCH}-appimage`].chunks, /\.chunks$/);
    assert.ok(fs.readFileSync(path.join(releaseDir, newest, `Quorvel-${newest}-${ARCH}.AppImage`)).equals(newBytes));
  })();
}

async function acceptUpdate(l, name) {
  const id = await waitForWindow(display.env, PROMPT, 30000);
  fs.mkdirSync(artifacts, { recursive: true });
  await screenshot(display.env, path.join(artifacts, `release-server-${name}-prompt.png`), id);
  await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Return'], { env: display.env });
}

// The requests of the run as a static store answers them, and what they
// fetched, printed.
function servedRequests(t, name, size) {
  const requests = nginx.requests();
  assert.ok(requests.length > 0, 'nginx answered');
  for (const r of requests) {
    assert.equal(r.protocol, 'HTTP/2.0', `${r.uri} over HTTP/2`);
    assert.equal(r.encoding, '-', `${r.uri} unencoded`);
    const manifest = r.uri.endsWith('/latest.json');
    assert.equal(r.cacheControl, manifest ? 'public, max-age=300' : 'public, max-age=31536000, immutable', r.uri);
    if (manifest) assert.equal(r.contentType, 'application/json');
  }
  assert.equal(requests[0].uri, `${BASE_PATH}/latest.json`);
  // The built-in endpoint first, and no address but the manifest's.
  assert.equal(connects[0], '127.0.0.1:9');
  assert.deepEqual([...new Set(connects)].sort(), ['127.0.0.1:9', `127.0.0.1:${nginx.port}`].sort());
  const got = fetched(requests);
  t.diagnostic(`${name}: ${got.total} bytes fetched for a ${size}-byte package (manifest ${got.manifest}, ` +
    `index ${got.index} in ${got.indexRequests.length} requests, package ${got.package} in ` +
    `${got.packageRequests.length} requests)`);
  return got;
}

const onlyRanges = (rs) => rs.length > 0 && rs.every((r) => r.status === 206 && r.range !== '-');
const differential = (got, size) => {
  assert.ok(onlyRanges(got.indexRequests), 'ranges of the index');
  assert.ok(onlyRanges(got.packageRequests), 'only ranges of the package');
  assert.ok(got.total < size / 4, `${got.total} bytes in all`);
};
const oneFullDownload = (got, size) =>
  assert.deepEqual(got.packageRequests.map((r) => [r.status, r.range, r.bytes]), [[200, '-', size]], 'one full download');
// The first range of the index is answered with all of it: no range is
// asked of the package.
const rangesIgnored = (got, size) => {
  assert.ok(got.indexRequests.length > 0 && got.indexRequests.every((r) => r.status === 200), 'the index whole');
  oneFullDownload(got, size);
};

describe('the release directory served by nginx', { concurrency: false }, () => {
  const cases = [
    {
      name: 'differential',
      what: 'the 0.2.5 AppImage, a server that honours ranges',
      installed: () => pair.old,
      ranges: true,
      check(got, size) {
        differential(got, size);
        // The changed stretch and the sub-chunks around each version string.
        assert.ok(got.package < (64 << 10) + 4 * 8192, `${got.package} bytes of the package`);
      },
    },
    {
      name: 'full',
      what: 'an old AppImage that shares nothing, a server that honours ranges',
      installed: () => fs.readFileSync(path.join(fixtures, 'old.AppImage')),
      ranges: true,
      check(got, size) {
        // The index's base says the old file holds none of the chunks.
        assert.ok(onlyRanges(got.indexRequests), 'ranges of the index');
        oneFullDownload(got, size);
      },
    },
    { name: 'no-ranges', what: 'the 0.2.5 AppImage, a server that ignores Range', installed: () => pair.old,
      ranges: false, check: rangesIgnored },
  ];

  for (const c of cases) {
    test(`${c.name}: ${c.what}`, { timeout: 60000 }, async (t) => {
      await serveRelease(c.name, c.ranges, [['0.2.5', pair.old], ['0.3.0', pair.new]]);
      fs.writeFileSync(appImage, c.installed());
      fs.chmodSync(appImage, APPIMAGE_MODE);
      fs.rmSync(record, { force: true });

      const l = launch(c.name);
      await acceptUpdate(l, c.name);
      assert.deepEqual(await l.shell.waitForExit(30000), { code: 0, signal: null }, l.shell.output());
      await waitFor('the new version to run', () => fs.existsSync(record), 10000);
      assert.ok(fs.readFileSync(appImage).equals(pair.new), 'the AppImage is 0.3.0');
      assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
      await waitForNoProcesses(l.marker, 5000);
      c.check(servedRequests(t, c.name, pair.new.length), pair.new.length);
    });
  }
});

// The packaged test releases of `make test-package-update` (QUORVEL_PACKAGE_UPDATE_DIR)
// through the same server: the real 0.2.5 AppImage updates itself to the real
// 0.3.0 and restarts into it, which asks for 0.3.0's manifest and shows no
// prompt.
const packages = process.env.QUORVEL_PACKAGE_UPDATE_DIR ? path.resolve(process.env.QUORVEL_PACKAGE_UPDATE_DIR) : null;
describe('the packaged releases served by nginx', {
  concurrency: false,
  skip: !packages && 'QUORVEL_PACKAGE_UPDATE_DIR is not set: make test-package-update runs these',
}, () => {
  const packageBytes = (release, version) =>
    fs.readFileSync(path.join(packages, release, `Quorvel-${version}-${ARCH}.AppImage`));
  const mountsUnder = (dir) => fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').map((line) => line.split(' ')[1])
    .filter((m) => m?.startsWith(`${dir}/`));
  after(async () => {
    for (const dir of mountsUnder(scratch)) await run('umount', ['-l', dir]).catch(() => {});
  });

  for (const c of [{ name: 'packaged-differential', ranges: true, check: differential },
    { name: 'packaged-no-ranges', ranges: false, check: rangesIgnored }]) {
    test(`${c.name}: "Update" in the packaged 0.2.5 AppImage installs the packaged 0.3.0`, { timeout: 120000 }, async (t) => {
      const [oldBytes, newBytes] = [packageBytes('old', '0.2.5'), packageBytes('new', '0.3.0')];
      await serveRelease(c.name, c.ranges, [['0.2.5', oldBytes], ['0.3.0', newBytes]]);
      const installed = path.join(fs.mkdtempSync(path.join(scratch, 'apps-')), 'Quorvel.AppImage');
      fs.writeFileSync(installed, oldBytes);
      fs.chmodSync(installed, APPIMAGE_MODE);

      const { env, marker } = packagedUpdateLaunch({
        display, scratch, markerName: 'QUORVEL_E2E_UPDATE', proxyPort: proxy.address().port, caFile: pki.caFile,
      });
      const l = { name: c.name, marker, shell: startShell({ env, cwd: env.HOME, program: installed }) };
      launches.push(l);
      await acceptUpdate(l, c.name);
      assert.deepEqual(await l.shell.waitForExit(60000), { code: 0, signal: null }, l.shell.output());
      assert.ok(fs.readFileSync(installed).equals(newBytes), 'the AppImage is the packaged 0.3.0, byte for byte');
      assert.equal(fs.statSync(installed).mode & 0o7777, APPIMAGE_MODE);
      assert.deepEqual(fs.readdirSync(path.dirname(installed)), ['Quorvel.AppImage']);

      // The restarted shell is 0.3.0: its own check says so.
      const checks = () => nginx.requests().filter((r) => r.uri === `${BASE_PATH}/latest.json`).map((r) => r.args);
      await waitFor('the check of the restarted shell', () => checks().length === 2, 40000);
      assert.deepEqual(checks(), ['kind=appimage&v=0.2.5', 'kind=appimage&v=0.3.0']);
      await waitForWindow(display.env, MAIN, 20000);
      assert.deepEqual(await findWindows(display.env, PROMPT), [], 'no prompt for 0.3.0 in 0.3.0');
      await closeWindow(display.env, MAIN);
      await waitForNoProcesses(marker, 15000);
      assert.deepEqual(mountsUnder(scratch), []);
      c.check(servedRequests(t, c.name, newBytes.length), newBytes.length);
    });
  }
});
