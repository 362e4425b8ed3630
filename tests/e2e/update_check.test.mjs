// The update check as the publishers' tool runs it (`quorvel-update check`),
// against real HTTPS servers on loopback with a test CA.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { closedPort, routes, startServer, testPki } from './lib/tls.mjs';

const tool = path.join(path.resolve(process.env.QUORVEL_BUILD_DIR ?? 'build/dev'), 'bin', 'quorvel-update');
const arch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch];
const fallbackMessage =
  `None of the fallback platforms \`["linux-${arch}-appimage", "linux-${arch}"]\` were found in the response \`platforms\` object`;
const noValidRelease = 'Could not fetch a valid release JSON from the remote';

let pki;
const servers = [];
before(async () => { pki = await testPki(); });
after(async () => { await Promise.all(servers.map((s) => s.close())); });

async function serve(handlerOrTable, identity = 'server', tls = {}) {
  const handler = typeof handlerOrTable === 'function' ? handlerOrTable : routes(handlerOrTable);
  const s = await startServer({ identity, handler, tls });
  servers.push(s);
  return s;
}

// The environment of a check: the test CA trusted, no proxy from outside.
function checkEnv(extra = {}) {
  const env = { ...process.env, SSL_CERT_FILE: pki.caFile };
  for (const k of ['SSL_CERT_DIR', 'http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'APPIMAGE'])
    delete env[k];
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// VIA: a command line that runs the tool (given as its last arguments).
function runCheck(endpoints, { args = [], env = checkEnv(), timeout = 30000, via = [] } = {}) {
  const argv = ['check', '--json', ...endpoints.flatMap((e) => ['--endpoint', e]), ...args];
  const [file, ...rest] = [...via, tool, ...argv];
  return new Promise((resolve) => {
    execFile(file, rest, { env, timeout }, (error, stdout, stderr) => {
      const code = error ? error.code : 0;
      let json = null;
      if (code === 0) json = JSON.parse(stdout);
      resolve({ code, stdout, stderr: stderr.trim(), json });
    });
  });
}

const entry = (name) => ({ url: `https://example.invalid/${name}.AppImage`, signature: `sig-${name}` });

describe('manifest read from one endpoint', () => {
  const cases = [
    { name: 'leading v is dropped', manifest: { version: 'v0.3.0', ...entry('flat') },
      offer: { version: '0.3.0', url: entry('flat').url, signature: 'sig-flat' } },
    { name: 'build part ranks above none', manifest: { version: '0.2.5+1', ...entry('flat') }, offer: { version: '0.2.5+1' } },
    { name: 'pre-release of the running version', manifest: { version: '0.2.5-beta', ...entry('flat') }, offer: null },
    { name: 'same version', manifest: { version: '0.2.5', ...entry('flat') }, offer: null },
    { name: 'older version', manifest: { version: '0.1.9', ...entry('flat') }, offer: null },
    { name: 'two-part version', manifest: { version: '0.3', ...entry('flat') }, error: /invalid version/ },
    { name: 'version with a leading space', manifest: { version: ' 0.3.0', ...entry('flat') }, error: /invalid version/ },
    { name: 'upper-case V', manifest: { version: 'V0.3.0', ...entry('flat') }, error: /invalid version/ },
    { name: 'date without a time', manifest: { version: '0.3.0', pub_date: '2025-01-31', ...entry('flat') },
      error: /^invalid value for `pub_date`: / },
    { name: 'date, notes and signature carried over',
      manifest: { version: '0.3.0', notes: 'Fixes', pub_date: '2025-01-31T12:00:00Z', ...entry('flat') },
      offer: { date: '2025-01-31T12:00:00Z', notes: 'Fixes', signature: 'sig-flat', current_version: '0.2.5', target: 'linux' } },
    { name: 'only another architecture, not newer', manifest: { version: '0.2.5', platforms: { 'linux-riscv64': entry('riscv') } },
      error: fallbackMessage, exact: true },
    { name: 'kind key before the plain key',
      manifest: { version: '0.3.0', platforms: { [`linux-${arch}`]: entry('plain'), [`linux-${arch}-appimage`]: entry('kind') } },
      offer: { url: entry('kind').url, signature: 'sig-kind' } },
    { name: 'plain key alone', manifest: { version: '0.3.0', platforms: { [`linux-${arch}`]: entry('plain') } },
      offer: { url: entry('plain').url, signature: 'sig-plain' } },
    { name: 'platform form ignores the top-level url',
      manifest: { version: '0.3.0', ...entry('flat'), platforms: { [`linux-${arch}`]: entry('plain') } },
      offer: { url: entry('plain').url } },
    { name: 'flat manifest without signature', manifest: { version: '0.3.0', url: entry('flat').url },
      error: 'the `signature` field was not set on the updater response', exact: true },
    { name: 'caller target is the only key',
      manifest: { version: '0.3.0', platforms: { 'sandbox-1': entry('sandbox'), [`linux-${arch}`]: entry('plain') } },
      args: ['--target', 'sandbox-1'], offer: { url: entry('sandbox').url, target: 'sandbox-1' } },
    // A staged rollout: at 0 and 100 % the outcome is the same on every machine.
    { name: 'rollout share 0: no update', manifest: { version: '0.3.0', rollout_percent: 0, ...entry('flat') }, offer: null },
    { name: 'rollout share 100: the update', manifest: { version: '0.3.0', rollout_percent: 100, ...entry('flat') },
      offer: { version: '0.3.0' } },
    { name: 'rollout share absent: the update', manifest: { version: '0.3.0', ...entry('flat') }, offer: { version: '0.3.0' } },
    { name: 'rollout share null: the update', manifest: { version: '0.3.0', rollout_percent: null, ...entry('flat') },
      offer: { version: '0.3.0' } },
    { name: 'rollout share 0 of a version not newer', manifest: { version: '0.2.5', rollout_percent: 0, ...entry('flat') },
      offer: null },
    { name: 'rollout share above 100', manifest: { version: '0.3.0', rollout_percent: 101, ...entry('flat') },
      error: 'invalid value for `rollout_percent`: expected an integer from 0 to 100, found 101', exact: true },
    { name: 'rollout share as text', manifest: { version: '0.3.0', rollout_percent: '100', ...entry('flat') },
      error: 'invalid type for `rollout_percent`: expected an integer from 0 to 100, found string', exact: true },
    { name: 'caller target missing',
      manifest: { version: '0.3.0', platforms: { [`linux-${arch}`]: entry('plain') } },
      args: ['--target', 'sandbox-1'],
      error: 'the platform `sandbox-1` was not found in the response `platforms` object', exact: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await serve({ '/latest.json': { body: c.manifest } });
      const r = await runCheck([s.url('/latest.json')], { args: c.args });
      if (c.error) {
        assert.equal(r.code, 1, r.stdout);
        if (c.exact) assert.equal(r.stderr, c.error);
        else assert.match(r.stderr, c.error);
        return;
      }
      assert.equal(r.code, 0, r.stderr);
      if (c.offer === null) return assert.deepEqual(r.json, { available: false });
      assert.equal(r.json.available, true);
      for (const [k, v] of Object.entries(c.offer)) assert.equal(r.json[k], v, k);
    });
  }
});

describe('endpoints asked in order', () => {
  const newer = { body: { version: '0.3.0', ...entry('flat') } };
  const cut = (_req, res) => {
    res.writeHead(200, { 'content-length': '1000' });
    res.write('{"version": "0.3.0", ');
    setTimeout(() => res.socket.destroy(), 50);
  };
  const cases = [
    { name: '204 first ends with no update', answers: [{ status: 204 }, newer], asked: [1, 0], available: false },
    { name: '500 then a valid manifest', answers: [{ status: 500, body: 'oops' }, newer], asked: [1, 1], available: true },
    { name: 'every endpoint 404', answers: [{ status: 404 }, { status: 404 }], asked: [1, 1], error: noValidRelease },
    { name: '200 without JSON fails at once', answers: [{ body: '<html>' }, newer], asked: [1, 0], error: /parse/ },
    { name: 'a 200 body cut short fails at once', answers: [cut, newer], asked: [1, 0], error: /receiving the response/ },
    { name: 'invalid manifest, then a valid one', answers: [{ body: { version: 'x' } }, newer], asked: [1, 1], available: true },
    { name: 'invalid manifest, then 404', answers: [{ body: { version: 'x' } }, { status: 404 }], asked: [1, 1],
      error: /invalid version/ },
    { name: 'a rollout share below 0, then a valid manifest',
      answers: [{ body: { version: '0.3.0', rollout_percent: -1, ...entry('flat') } }, newer], asked: [1, 1], available: true },
    { name: 'a rollout share with a fraction, then 404',
      answers: [{ body: { version: '0.3.0', rollout_percent: 12.5, ...entry('flat') } }, { status: 404 }], asked: [1, 1],
      error: 'invalid type for `rollout_percent`: expected an integer from 0 to 100, found number' },
    // Outside the share the manifest is still the endpoint's answer.
    { name: 'a rollout share of 0 ends the check with no update',
      answers: [{ body: { version: '0.3.0', rollout_percent: 0, ...entry('flat') } }, newer], asked: [1, 0], available: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const ss = await Promise.all(c.answers.map((a) => serve({ '/m.json': a })));
      const r = await runCheck(ss.map((s) => s.url('/m.json')));
      assert.deepEqual(ss.map((s) => s.requests.length), c.asked);
      if (c.error) {
        assert.equal(r.code, 1, r.stdout);
        if (typeof c.error === 'string') assert.equal(r.stderr, c.error);
        else assert.match(r.stderr, c.error);
      } else {
        assert.equal(r.code, 0, r.stderr);
        assert.equal(r.json.available, c.available);
      }
    });
  }

  test('a refused connection is reported over a later 404', async () => {
    const port = await closedPort();
    const s = await serve({ '/m.json': { status: 404 } });
    const r = await runCheck([`https://127.0.0.1:${port}/m.json`, s.url('/m.json')]);
    assert.equal(s.requests.length, 1);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /connect/i);
    assert.notEqual(r.stderr, noValidRelease);
  });

  // The real limits: no byte for 60 s ends the request, and the next endpoint
  // is asked. A body that drips (2 bytes a second) after its head is given up
  // in the same time, and that ends the check. A TLS handshake that is never
  // answered ends at the connect time-out. All run at once.
  test('an endpoint that never answers, drips or never shakes hands is given up', async () => {
    const held = [];
    const deaf = net.createServer({ pauseOnConnect: true }, (socket) => held.push(socket));
    await new Promise((resolve) => deaf.listen(0, '127.0.0.1', resolve));
    const silent = await serve(() => {});
    const s = await serve({ '/m.json': newer });
    const drip = await serve((_req, res) => {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '100000' });
      res.on('error', () => {});
      const body = JSON.stringify({ version: '0.3.0', ...entry('flat'), notes: ' '.repeat(100000) });
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        res.write(body.slice(at, at + 2));
        at += 2;
      }, 1000);
    });
    const started = Date.now();
    const [r, dripped, unshaken] = await Promise.all([
      runCheck([silent.url('/m.json'), s.url('/m.json')], { timeout: 150000 }),
      runCheck([drip.url('/m.json'), s.url('/m.json')], { timeout: 150000 }).then((d) => ({ ...d, seconds: (Date.now() - started) / 1000 })),
      runCheck([`https://127.0.0.1:${deaf.address().port}/m.json`], { timeout: 150000 }),
    ]);
    for (const socket of held) socket.destroy();
    deaf.close();
    const seconds = (Date.now() - started) / 1000;
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.json.available, true);
    assert.deepEqual([silent.requests.length, s.requests.length, drip.requests.length], [1, 1, 1]);
    assert.ok(seconds >= 59 && seconds < 140, `${seconds} s`);
    assert.equal(dripped.code, 1, dripped.stdout);
    assert.match(dripped.stderr, /receiving the response from .* failed: the transfer was too slow: less than 1024 bytes a second over 60 s/);
    assert.ok(dripped.seconds >= 59 && dripped.seconds < 140, `${dripped.seconds} s`);
    assert.equal(unshaken.code, 1, unshaken.stdout);
    assert.match(unshaken.stderr, /failed: the connection was not up within 30 s/);
  });

  test('credentials in an endpoint appear in no message', async () => {
    const port = await closedPort();
    const s = await serve({ '/m.json': { status: 404 } }, 'unknownCa');
    for (const endpoint of [`https://quorvel:s3cret@127.0.0.1:${port}/m.json`,
      `https://quorvel:s3cret@127.0.0.1:${s.port}/m.json`]) {
      const r = await runCheck([endpoint]);
      assert.equal(r.code, 1, r.stdout);
      assert.doesNotMatch(r.stderr, /s3cret|quorvel:/);
      assert.match(r.stderr, /https:\/\/\*\*\*@127\.0\.0\.1:/);
    }
  });

  test('an http endpoint is refused before any request', async () => {
    const s = await serve({ '/m.json': { body: { version: '0.3.0', ...entry('flat') } } });
    const r = await runCheck([`http://127.0.0.1:${s.port}/m.json`]);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'The configured updater endpoint must use a secure protocol like `https`.');
    assert.equal(s.requests.length, 0);
  });
});

describe('the request', () => {
  test('placeholders in path and query, the headers sent', async () => {
    const s = await serve((_req, res) => { res.writeHead(204); res.end(); });
    const endpoint = s.url('/u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}');
    for (const [version, encoded] of [['0.2.5', '0.2.5'], ['1.0.0+7', '1.0.0%2B7']]) {
      const r = await runCheck([endpoint], { args: ['--current-version', version] });
      assert.equal(r.code, 0, r.stderr);
      const req = s.requests.at(-1);
      assert.equal(req.url, `/u/linux/${arch}/${encoded}?b=appimage`);
      assert.equal(req.method, 'GET');
      assert.equal(req.headers.accept, 'application/json');
      assert.equal(req.headers['user-agent'], 'quorvel-updater/0.2.5');
      assert.equal(req.headers['accept-encoding'], undefined);
    }
    const r = await runCheck([endpoint], { args: ['--target', 'sandbox'] });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(s.requests.at(-1).url, `/u/sandbox/${arch}/0.2.5?b=appimage`);
  });
});

describe('certificates', () => {
  const cases = [
    { name: 'the test CA named by SSL_CERT_FILE', identity: 'server', env: {}, ok: true },
    { name: 'SSL_CERT_FILE unset: the system store, which lacks the test CA', identity: 'server',
      env: { SSL_CERT_FILE: undefined }, ok: false },
    { name: 'a certificate from an unknown CA', identity: 'unknownCa', env: {}, ok: false },
    { name: 'a certificate for another host name', identity: 'otherHost', env: {}, ok: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await serve({ '/m.json': { status: 204 } }, c.identity);
      const r = await runCheck([s.url('/m.json')], { env: checkEnv(c.env) });
      if (c.ok) {
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(r.json, { available: false });
      } else {
        assert.equal(r.code, 1, r.stdout);
        assert.match(r.stderr, /certificate|SSL/i);
        assert.equal(s.requests.length, 0);
      }
    });
  }
});

// SSL_CERT_FILE and SSL_CERT_DIR as a host may have them: a file or directory
// that does not exist is not used, the other one is, and with neither the
// HTTPS client's own default applies. The test CA is in a directory only.
describe('certificate store places', () => {
  let dir, caDir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-store-'));
    caDir = path.join(dir, 'certs');
    fs.mkdirSync(caDir);
    fs.copyFileSync(pki.caFile, path.join(caDir, 'quorvel-test-ca.pem'));
    execFileSync('openssl', ['rehash', caDir]);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const system = '/etc/ssl/certs/ca-certificates.crt';
  const cases = [
    { name: 'file missing, directory with the CA', file: 'missing', dir: 'ca', ok: true },
    { name: 'the system bundle and the directory with the CA', file: system, dir: 'ca', ok: true },
    { name: 'file with the CA, directory missing', file: 'ca', dir: 'missing', ok: true },
    { name: 'the system bundle, directory missing', file: system, dir: 'missing', ok: false },
    { name: 'both missing: the built-in default store', file: 'missing', dir: 'missing', ok: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const place = (v, ca) => (v === 'missing' ? path.join(dir, 'absent') : v === 'ca' ? ca : v);
      const s = await serve({ '/m.json': { status: 204 } });
      const env = checkEnv({ SSL_CERT_FILE: place(c.file, pki.caFile), SSL_CERT_DIR: place(c.dir, caDir) });
      const r = await runCheck([s.url('/m.json')], { env });
      if (c.ok) {
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(r.json, { available: false });
      } else {
        // Refused as an unknown issuer, not as a store that cannot be read.
        assert.equal(r.code, 1, r.stdout);
        assert.match(r.stderr, /unable to get local issuer certificate/);
        assert.equal(s.requests.length, 0);
      }
    });
  }
});

// With SSL_CERT_FILE and SSL_CERT_DIR unset, the system's store wherever a
// distribution keeps it. Each check runs in a private mount namespace whose
// /etc is the host's under an overlay in memory, with every certificate place
// removed and one layout laid out, the test CA in it; nothing outside the
// namespace changes.
describe('the system store on each distribution', { skip: process.getuid() !== 0 && 'needs root' }, () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-layouts-'));
    fs.mkdirSync(path.join(dir, 'hashed'));
    fs.copyFileSync(pki.caFile, path.join(dir, 'hashed', 'quorvel-test-ca.pem'));
    execFileSync('openssl', ['rehash', path.join(dir, 'hashed')]);
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const namespace = [
    'set -eu',
    'mem=$(mktemp -d "$LAYOUTS/ns-XXXXXX")',
    'mount -t tmpfs none "$mem"',
    'mkdir "$mem/upper" "$mem/work"',
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$mem/upper,workdir=$mem/work" /etc',
    'rm -rf /etc/ssl/certs /etc/ssl/cert.pem /etc/ssl/ca-bundle.pem /etc/pki /etc/ca-certificates',
  ];
  const cases = [
    { name: 'Debian, Ubuntu', ok: true, layout: ['mkdir -p /etc/ssl/certs', 'cp "$CA" /etc/ssl/certs/ca-certificates.crt'] },
    { name: 'Arch', ok: true, layout: [
      'mkdir -p /etc/ca-certificates/extracted /etc/ssl/certs',
      'cp "$CA" /etc/ca-certificates/extracted/tls-ca-bundle.pem',
      'ln -s /etc/ca-certificates/extracted/tls-ca-bundle.pem /etc/ssl/certs/ca-certificates.crt'] },
    { name: 'Fedora, RHEL (and /etc/ssl/certs without hash links)', ok: true, layout: [
      'mkdir -p /etc/pki/ca-trust/extracted/pem /etc/pki/tls/certs',
      'cp "$CA" /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem',
      'ln -s /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem /etc/pki/tls/certs/ca-bundle.crt',
      'ln -s ../pki/tls/certs /etc/ssl/certs'] },
    { name: 'openSUSE', ok: true, layout: ['mkdir -p /etc/ssl/certs', 'cp "$CA" /etc/ssl/ca-bundle.pem'] },
    { name: 'OpenELEC', ok: true, layout: ['mkdir -p /etc/pki/tls', 'cp "$CA" /etc/pki/tls/cacert.pem'] },
    { name: 'CentOS, RHEL 7 (the extracted bundle alone)', ok: true, layout: [
      'mkdir -p /etc/pki/ca-trust/extracted/pem', 'cp "$CA" /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem'] },
    { name: 'Alpine', ok: true, layout: ['mkdir -p /etc/ssl/certs', 'cp "$CA" /etc/ssl/cert.pem'] },
    { name: 'a directory of hashed certificates alone', ok: true, layout: ['cp -r "$LAYOUTS/hashed" /etc/ssl/certs'] },
    { name: 'the first bundle that exists is the one used', ok: false, layout: [
      'mkdir -p /etc/ssl/certs /etc/pki/tls/certs', 'cp "$STRANGER" /etc/ssl/certs/ca-certificates.crt',
      'cp "$CA" /etc/pki/tls/certs/ca-bundle.crt'] },
    { name: 'no store at all', ok: false, layout: [] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await serve({ '/m.json': { status: 204 } });
      const script = [...namespace, ...c.layout, 'exec "$@"'].join('\n');
      const env = checkEnv({
        SSL_CERT_FILE: undefined, CA: pki.caFile, STRANGER: path.join(path.dirname(pki.caFile), 'stranger-ca.pem'),
        LAYOUTS: dir,
      });
      const r = await runCheck([s.url('/m.json')], { env, via: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, 'sh'] });
      if (c.ok) {
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(r.json, { available: false });
        assert.equal(s.requests.length, 1);
      } else {
        assert.equal(r.code, 1, r.stdout);
        assert.match(r.stderr, /certificate|SSL/i);
        assert.equal(s.requests.length, 0);
      }
    });
  }
});

// TLS 1.0 and 1.1 are refused by the client itself, even where the system's
// TLS policy (here a permissive OPENSSL_CONF) would allow them.
describe('transport floor', () => {
  let conf;
  before(() => {
    conf = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-tls-conf-')), 'openssl.cnf');
    fs.writeFileSync(conf, ['openssl_conf = quorvel_conf', '[quorvel_conf]', 'ssl_conf = quorvel_ssl',
      '[quorvel_ssl]', 'system_default = quorvel_tls', '[quorvel_tls]', 'MinProtocol = TLSv1',
      'CipherString = DEFAULT:@SECLEVEL=0', ''].join('\n'));
  });
  after(() => fs.rmSync(path.dirname(conf), { recursive: true, force: true }));

  const cases = [
    { name: 'TLS 1.0 refused', tls: { minVersion: 'TLSv1', maxVersion: 'TLSv1' }, ok: false },
    { name: 'TLS 1.1 refused', tls: { minVersion: 'TLSv1.1', maxVersion: 'TLSv1.1' }, ok: false },
    { name: 'TLS 1.2 accepted', tls: { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2' }, ok: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const s = await serve({ '/m.json': { status: 204 } }, 'server', { ...c.tls, ciphers: 'DEFAULT:@SECLEVEL=0' });
      const r = await runCheck([s.url('/m.json')], { env: checkEnv({ OPENSSL_CONF: conf }) });
      if (c.ok) {
        assert.equal(r.code, 0, r.stderr);
      } else {
        assert.equal(r.code, 1, r.stdout);
        assert.equal(s.requests.length, 0);
      }
    });
  }
});
