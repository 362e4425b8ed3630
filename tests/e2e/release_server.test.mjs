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
  aliveProcesses, newMarker, screenshot, startDisplay, waitFor, waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { NGINX, scratchFolder, startNginx } from './lib/nginx.mjs';
import { startShell } from './lib/shell.mjs';
import { startConnectProxy, testPki } from './lib/tls.mjs';

const run = promisify(execFile);

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(source, 'test-artifacts'));
const program = path.join(build, 'bin', 'quorvel-updates-e2e');
const tool = path.join(build, 'bin', 'quorvel-update');
const keys = path.join(build, 'e2e-update-key');
const fixtures = path.join(source, 'tests', 'e2e', 'fixtures', 'update-prompt');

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
    old: Buffer.concat([fs.readFileSync(path.join(fixtures, 'old.AppImage')), tail(payload)]),
    new: Buffer.concat([fs.readFileSync(path.join(fixtures, 'new.AppImage')), tail(changed)]),
  };
}

const scratch = scratchFolder('quorvel-release-server-');
const releaseDir = path.join(scratch, 'site', ...BASE_PATH.split('/').filter(Boolean));
const home = path.join(scratch, 'home');
const appImage = path.join(scratch, 'apps', 'Quorvel.AppImage');
const record = path.join(scratch, 'restart-record');

let display, pki, proxy, nginx = null, pair;
const launches = [];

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
  for (const l of launches.splice(0)) {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, `release-server-${l.name}.log`), l.shell.output());
    for (const p of aliveProcesses(l.marker)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  }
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

describe('the release directory served by nginx', { concurrency: false }, () => {
  const cases = [
    {
      name: 'differential',
      what: 'the 0.2.5 AppImage, a server that honours ranges',
      installed: () => pair.old,
      ranges: true,
      check(got) {
        assert.ok(got.indexRequests.length > 0 && got.indexRequests.every((r) => r.status === 206), 'ranges of the index');
        assert.ok(got.packageRequests.length > 0 && got.packageRequests.every((r) => r.status === 206 && r.range !== '-'),
          'only ranges of the package');
        // The changed stretch and the sub-chunks around each version string.
        assert.ok(got.package < (64 << 10) + 4 * 8192, `${got.package} bytes of the package`);
        assert.ok(got.total < pair.new.length / 4, `${got.total} bytes in all`);
      },
    },
    {
      name: 'full',
      what: 'an old AppImage that shares nothing, a server that honours ranges',
      installed: () => fs.readFileSync(path.join(fixtures, 'old.AppImage')),
      ranges: true,
      check(got) {
        // The index's base says the old file holds none of the chunks.
        assert.ok(got.indexRequests.length > 0 && got.indexRequests.every((r) => r.status === 206), 'ranges of the index');
        assert.deepEqual(got.packageRequests.map((r) => [r.status, r.range, r.bytes]), [[200, '-', pair.new.length]],
          'one full download');
      },
    },
    {
      name: 'no-ranges',
      what: 'the 0.2.5 AppImage, a server that ignores Range',
      installed: () => pair.old,
      ranges: false,
      check(got) {
        assert.ok(got.indexRequests.length > 0 && got.indexRequests.every((r) => r.status === 200), 'the index whole');
        assert.deepEqual(got.packageRequests.map((r) => [r.status, r.range, r.bytes]), [[200, '-', pair.new.length]],
          'no range asked of the package, one full download');
      },
    },
  ];

  for (const c of cases) {
    test(`${c.name}: ${c.what}`, { timeout: 60000 }, async (t) => {
      nginx = await startNginx({ prefix: path.join(scratch, `nginx-${c.name}`), root: path.join(scratch, 'site'), ranges: c.ranges });
      proxy = await startConnectProxy(nginx.port);
      // A fresh release directory for this server's address: 0.2.5, then 0.3.0.
      fs.rmSync(releaseDir, { recursive: true, force: true });
      fs.mkdirSync(releaseDir, { recursive: true });
      for (const [version, bytes] of [['0.2.5', pair.old], ['0.3.0', pair.new]]) {
        const file = path.join(scratch, `Quorvel-${version}-${ARCH}.AppImage`);
        fs.writeFileSync(file, bytes);
        publish(file, version, nginx.origin);
      }
      const manifest = JSON.parse(fs.readFileSync(path.join(releaseDir, 'latest.json'), 'utf8'));
      assert.equal(manifest.version, '0.3.0');
      assert.match(manifest.platforms[`linux-${ARCH}-appimage`].chunks, /\.chunks$/);
      assert.ok(fs.readFileSync(path.join(releaseDir, '0.2.5', `Quorvel-0.2.5-${ARCH}.AppImage`)).equals(pair.old));

      fs.writeFileSync(appImage, c.installed());
      fs.chmodSync(appImage, APPIMAGE_MODE);
      fs.rmSync(record, { force: true });

      const l = launch(c.name);
      const id = await waitForWindow(display.env, PROMPT, 30000);
      fs.mkdirSync(artifacts, { recursive: true });
      await screenshot(display.env, path.join(artifacts, `release-server-${c.name}-prompt.png`), id);
      await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'Return'], { env: display.env });
      assert.deepEqual(await l.shell.waitForExit(30000), { code: 0, signal: null }, l.shell.output());
      await waitFor('the new version to run', () => fs.existsSync(record), 10000);
      assert.ok(fs.readFileSync(appImage).equals(pair.new), 'the AppImage is 0.3.0');
      assert.equal(fs.statSync(appImage).mode & 0o7777, APPIMAGE_MODE);
      await waitForNoProcesses(l.marker, 5000);

      const requests = nginx.requests();
      assert.ok(requests.length > 0, 'nginx answered');
      for (const r of requests) {
        assert.equal(r.protocol, 'HTTP/2.0', `${r.uri} over HTTP/2`);
        assert.equal(r.encoding, '-', `${r.uri} unencoded`);
      }
      assert.equal(requests[0].uri, `${BASE_PATH}/latest.json`);
      assert.equal(requests[0].contentType, 'application/json');
      assert.equal(requests[0].cacheControl, 'public, max-age=300');
      for (const r of requests.slice(1)) assert.equal(r.cacheControl, 'public, max-age=31536000, immutable', r.uri);
      const got = fetched(requests);
      t.diagnostic(`${c.name}: ${got.total} bytes fetched of a ${pair.new.length}-byte package (manifest ${got.manifest}, ` +
        `index ${got.index} in ${got.indexRequests.length} requests, package ${got.package} in ` +
        `${got.packageRequests.length} requests)`);
      c.check(got);
    });
  }
});
