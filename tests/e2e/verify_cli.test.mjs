// The publishers' side of an update: `quorvel-update manifest` writes the
// manifest, the update check reads it over loopback HTTPS, and
// `quorvel-update verify` checks the package against the signature it carries;
// `quorvel-update index` writes a package's chunk index.
// Keys and signatures are made by the real minisign.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { routes, startServer, testPki } from './lib/tls.mjs';

const tool = path.join(path.resolve(process.env.QUORVEL_BUILD_DIR ?? 'build/dev'), 'bin', 'quorvel-update');
const arch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch];

let dir;
const file = (name) => path.join(dir, name);
const pubkey = (name) => fs.readFileSync(file(name)).toString('base64');

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-verify-'));
  for (const key of ['k', 'other']) execFileSync('minisign', ['-G', '-W', '-p', file(`${key}.pub`), '-s', file(`${key}.sec`)]);
  fs.writeFileSync(file('pkg'), crypto.randomBytes(200_000));
  fs.writeFileSync(file('empty'), '');
  const sign = (input, key, out, extra = []) =>
    execFileSync('minisign', ['-S', '-s', file(key), '-m', file(input), '-x', file(out), '-t', 'release 0.3.0', ...extra]);
  sign('pkg', 'k.sec', 'pkg.minisig');
  sign('pkg', 'k.sec', 'pkg.legacy', ['-l']);
  sign('pkg', 'other.sec', 'pkg.other');
  sign('empty', 'k.sec', 'empty.minisig');
  sign('pkg', 'k.sec', 'pkg.v030', ['-t', 'version:0.3.0 file:Quorvel-0.3.0-aarch64.AppImage']);
  sign('pkg', 'k.sec', 'pkg.v020', ['-t', 'version:0.2.0 file:Quorvel-0.2.0-aarch64.AppImage']);
  const edited = fs.readFileSync(file('pkg.minisig'), 'utf8').replace('trusted comment: release 0.3.0', 'trusted comment: release 9.9.9');
  fs.writeFileSync(file('pkg.edited'), edited);
  fs.writeFileSync(file('pkg.crlf'), fs.readFileSync(file('pkg.minisig'), 'utf8').replaceAll('\n', '\r\n'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function run(args, env = process.env) {
  return new Promise((resolve) => {
    execFile(tool, args, { env, timeout: 30000 }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr: stderr.trim() }));
  });
}

describe('quorvel-update verify', () => {
  const cases = [
    { name: 'prehashed signature', args: () => [file('pkg'), file('pkg.minisig'), '--pubkey', pubkey('k.pub')], code: 0 },
    { name: 'legacy signature, key first', args: () => ['--pubkey', pubkey('k.pub'), file('pkg'), file('pkg.legacy')], code: 0 },
    { name: 'CRLF signature file', args: () => [file('pkg'), file('pkg.crlf'), '--pubkey', pubkey('k.pub')], code: 0 },
    { name: 'empty package', args: () => [file('empty'), file('empty.minisig'), '--pubkey', pubkey('k.pub')], code: 0 },
    { name: 'empty package, signature of another', args: () => [file('empty'), file('pkg.minisig'), '--pubkey', pubkey('k.pub')],
      code: 1, message: 'The signature verification failed' },
    { name: 'edited trusted comment', args: () => [file('pkg'), file('pkg.edited'), '--pubkey', pubkey('k.pub')],
      code: 1, message: 'The signature verification failed' },
    { name: 'signed with another key', args: () => [file('pkg'), file('pkg.other'), '--pubkey', pubkey('k.pub')],
      code: 1, message: 'The signature was created with a different key than the one provided' },
    { name: 'built-in key is not the test key', args: () => [file('pkg'), file('pkg.minisig')],
      code: 1, message: 'The signature was created with a different key than the one provided' },
    { name: 'key not base64', args: () => [file('pkg'), file('pkg.minisig'), '--pubkey', 'not base64!'], code: 1, message: /base64/ },
    { name: 'missing package', args: () => [file('nothing'), file('pkg.minisig'), '--pubkey', pubkey('k.pub')],
      code: 1, message: /nothing: No such file/ },
    { name: 'no arguments', args: () => [], code: 2, message: /^usage:/ },
    { name: 'one file only', args: () => [file('pkg')], code: 2, message: /verify FILE SIGNATURE-FILE \[--pubkey KEY\]/ },
    { name: '--pubkey without a value', args: () => [file('pkg'), file('pkg.minisig'), '--pubkey'], code: 2, message: /^usage:/ },
    { name: 'unknown option', args: () => [file('pkg'), file('pkg.minisig'), '--fast'], code: 2, message: /^usage:/ },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await run(['verify', ...c.args()]);
      assert.equal(r.code, c.code, r.stderr);
      if (typeof c.message === 'string') assert.equal(r.stderr, c.message);
      else if (c.message) assert.match(r.stderr, c.message);
    });
  }
});

describe('quorvel-update manifest', () => {
  test('writes a platform-form manifest with the signature files in base64', async () => {
    const r = await run(['manifest', '--version', 'v0.3.0', '--notes', 'Fixes', '--date', '2025-01-31T12:00:00+01:00',
      '--chunks', `linux-${arch}-appimage=https://dl.example.test/q,1.AppImage.chunks`,
      `linux-${arch}-appimage=https://dl.example.test/q,1.AppImage,${file('pkg.minisig')}`,
      `linux-${arch}=https://dl.example.test/q.tar.gz,${file('pkg.legacy')}`]);
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), {
      version: 'v0.3.0', notes: 'Fixes', pub_date: '2025-01-31T12:00:00+01:00',
      platforms: {
        [`linux-${arch}-appimage`]: { url: 'https://dl.example.test/q,1.AppImage', signature: fs.readFileSync(file('pkg.minisig')).toString('base64'),
          chunks: 'https://dl.example.test/q,1.AppImage.chunks' },
        [`linux-${arch}`]: { url: 'https://dl.example.test/q.tar.gz', signature: fs.readFileSync(file('pkg.legacy')).toString('base64') },
      },
    });
  });

  test('--rollout writes the share of installations offered the version', async () => {
    for (const share of ['0', '25', '100']) {
      const r = await run(['manifest', '--version', '0.3.0', '--rollout', share, `a=https://x.test/p,${file('pkg.minisig')}`]);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), {
        version: '0.3.0', rollout_percent: Number(share),
        platforms: { a: { url: 'https://x.test/p', signature: fs.readFileSync(file('pkg.minisig')).toString('base64') } },
      });
    }
  });

  const rolloutRefused = /^--rollout takes a percentage, a whole number from 0 to 100, not `/;
  const refusals = [
    ...['101', '-1', '12.5', '50%', '', '1000', 'ten'].map((share) => ({
      name: `rollout ${JSON.stringify(share)}`, args: ['--version', '0.3.0', '--rollout', share, 'a=https://x.test/p,SIG'], code: 1,
      message: rolloutRefused })),
    { name: 'rollout twice', args: ['--version', '0.3.0', '--rollout', '1', '--rollout', '2', 'a=https://x.test/p,SIG'], code: 2,
      message: /^usage:/ },
    { name: 'two-part version', args: ['--version', '0.3', 'a=https://x.test/p,SIG'], code: 1, message: /invalid version/ },
    { name: 'date without a time', args: ['--version', '0.3.0', '--date', '2025-01-31', 'a=https://x.test/p,SIG'], code: 1,
      message: /^invalid value for `pub_date`: / },
    { name: 'relative url', args: ['--version', '0.3.0', 'a=p.AppImage,SIG'], code: 1, message: /./ },
    { name: 'unreadable signature file', args: ['--version', '0.3.0', 'a=https://x.test/p,/nonexistent/sig'], code: 1, message: /nonexistent/ },
    { name: 'same key twice', args: ['--version', '0.3.0', 'a=https://x.test/p,SIG', 'a=https://x.test/q,SIG'], code: 1, message: /twice/ },
    { name: 'no version', args: ['a=https://x.test/p,SIG'], code: 2, message: /^usage:/ },
    { name: 'no package', args: ['--version', '0.3.0'], code: 2, message: /manifest --version V/ },
    { name: 'package without a signature file', args: ['--version', '0.3.0', 'a=https://x.test/p'], code: 2, message: /^usage:/ },
    { name: 'package without a key', args: ['--version', '0.3.0', '=https://x.test/p,SIG'], code: 2, message: /^usage:/ },
    { name: 'chunk index of no package', args: ['--version', '0.3.0', '--chunks', 'b=https://x.test/p.chunks', 'a=https://x.test/p,SIG'],
      code: 1, message: /^chunk index for `b`, which has no package$/ },
    { name: 'chunk index twice', args: ['--version', '0.3.0', '--chunks', 'a=https://x.test/1', '--chunks', 'a=https://x.test/2',
      'a=https://x.test/p,SIG'], code: 1, message: /twice/ },
    { name: 'relative chunk index url', args: ['--version', '0.3.0', '--chunks', 'a=p.chunks', 'a=https://x.test/p,SIG'],
      code: 1, message: /^chunk index URL of `a`: / },
    { name: 'chunk index without a key', args: ['--version', '0.3.0', '--chunks', 'https://x.test/p.chunks', 'a=https://x.test/p,SIG'],
      code: 2, message: /^usage:/ },
    { name: 'region index of no package', args: ['--version', '0.3.0', '--regions', 'b=https://x.test/p.regions', 'a=https://x.test/p,SIG'],
      code: 1, message: /^region index for `b`, which has no package$/ },
    { name: 'region index without a chunk index', args: ['--version', '0.3.0', '--regions', 'a=https://x.test/p.regions',
      'a=https://x.test/p,SIG'], code: 1, message: /^region index of `a` without a chunk index$/ },
    { name: 'relative region index url', args: ['--version', '0.3.0', '--chunks', 'a=https://x.test/p.chunks', '--regions', 'a=p.regions',
      'a=https://x.test/p,SIG'], code: 1, message: /^region index URL of `a`: / },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const args = c.args.map((a) => a.replace(/,SIG$/, `,${file('pkg.minisig')}`));
      const r = await run(['manifest', ...args]);
      assert.equal(r.code, c.code, r.stderr);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, c.message);
    });
  }
});

// A signature may name the version it was made for (docs/publishing.md); the shell then
// refuses it for any other. The manifest says so before it is published.
describe('quorvel-update manifest and the signed version', () => {
  const cases = [
    { name: 'a signature that names the version: no warning', sig: 'pkg.v030', code: 0, stderr: '' },
    { name: 'a signature that names none: a warning', sig: 'pkg.minisig', code: 0,
      stderr: 'warning: the signature of `a` names no version; sign with minisign -t "version:0.3.0 file:NAME" ' +
        'so that it cannot be offered as another release' },
    { name: 'a signature that names another version: refused', sig: 'pkg.v020', code: 1,
      stderr: 'signature of `a`: The signature is for version 0.2.0, not for the offered version 0.3.0' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await run(['manifest', '--version', 'v0.3.0', `a=https://x.test/p,${file(c.sig)}`]);
      assert.equal(r.code, c.code, r.stderr);
      assert.equal(r.stderr, c.stderr);
      if (c.code === 0) assert.equal(JSON.parse(r.stdout).platforms.a.signature, fs.readFileSync(file(c.sig)).toString('base64'));
    });
  }
});

test('a written manifest, served and checked, yields a signature that verifies the package', async (t) => {
  const pki = await testPki();
  let manifest;
  const server = await startServer({ handler: (req, res) => routes({ '/latest.json': { body: manifest } })(req, res) });
  t.after(() => server.close());
  const written = await run(['manifest', '--version', '0.3.0', '--chunks', `linux-${arch}=${server.url('/pkg.chunks')}`,
    '--regions', `linux-${arch}=${server.url('/pkg.regions')}`,
    `linux-${arch}=${server.url('/pkg')},${file('pkg.minisig')}`]);
  assert.equal(written.code, 0, written.stderr);
  manifest = JSON.parse(written.stdout);
  assert.equal(manifest.platforms[`linux-${arch}`].regions, server.url('/pkg.regions'));

  const env = { ...process.env, SSL_CERT_FILE: pki.caFile };
  for (const k of ['SSL_CERT_DIR', 'http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'APPIMAGE']) delete env[k];
  const checked = await run(['check', '--json', '--endpoint', server.url('/latest.json'), '--pubkey', pubkey('k.pub')], env);
  assert.equal(checked.code, 0, checked.stderr);
  const offer = JSON.parse(checked.stdout);
  assert.equal(offer.available, true);
  assert.equal(offer.url, server.url('/pkg'));
  assert.equal(offer.chunks, server.url('/pkg.chunks'));
  assert.equal(offer.regions, server.url('/pkg.regions'));

  fs.writeFileSync(file('offered.minisig'), Buffer.from(offer.signature, 'base64'));
  const verified = await run(['verify', file('pkg'), file('offered.minisig'), '--pubkey', pubkey('k.pub')]);
  assert.equal(verified.code, 0, verified.stderr);
});

describe('quorvel-update index', () => {
  test('writes the chunk index beside the package', async () => {
    const r = await run(['index', file('pkg')]);
    assert.equal(r.code, 0, r.stderr);
    const index = fs.readFileSync(file('pkg.chunks'));
    assert.equal(index.subarray(0, 8).toString('latin1'), 'QVCHUNKS');
    assert.equal(index.readBigUInt64LE(32), 200_000n);
    const count = index.readUInt32LE(40), subCount = index.readUInt32LE(56);
    assert.equal(index.readUInt32LE(8), 2);
    assert.equal(index.length, 64 + 20 * count + 8 * subCount);
    assert.match(r.stdout, new RegExp(`pkg\\.chunks: ${count} chunks and ${subCount} sub-chunks of 200000 bytes, ` +
      `index ${index.length} bytes \\(base ${64 + 20 * count}\\)`));
    // Each record's digest is the BLAKE2b-128 of its chunk, each sub-chunk
    // record's the first 6 bytes of its sub-chunk's (coreutils' b2sum
    // computes them independently).
    const pkg = fs.readFileSync(file('pkg'));
    const b2 = (bytes) => execFileSync('b2sum', ['-l', '128'], { input: bytes }).toString().split(' ')[0];
    let at = 0, sub = 64 + 20 * count;
    for (let i = 0; i < count; ++i) {
      const record = 64 + 20 * i;
      const length = index.readUIntLE(record, 3);
      assert.equal(index.subarray(record + 4, record + 20).toString('hex'), b2(pkg.subarray(at, at + length)));
      let inner = at;
      for (let k = 0; k <= index[record + 3]; ++k, sub += 8) {
        const subLength = index.readUInt16LE(sub);
        assert.equal(index.subarray(sub + 2, sub + 8).toString('hex'), b2(pkg.subarray(inner, inner + subLength)).slice(0, 12));
        inner += subLength;
      }
      assert.equal(inner, at + length);
      at += length;
    }
    assert.equal(sub, index.length);
    assert.equal(at, pkg.length);
  });
  test('writes the region index beside it', async () => {
    const r = await run(['index', file('pkg')]);
    assert.equal(r.code, 0, r.stderr);
    const index = fs.readFileSync(file('pkg.chunks'));
    const regions = fs.readFileSync(file('pkg.regions'));
    assert.equal(regions.subarray(0, 8).toString('latin1'), 'QVREGION');
    assert.equal(regions.readUInt32LE(8), 1);
    const average = regions.readUInt32LE(12), most = regions.readUInt32LE(16), count = regions.readUInt32LE(20);
    assert.deepEqual([average, most], [16, 64]);
    assert.equal(regions.readBigUInt64LE(24), 200_000n);
    assert.equal(regions.readUInt32LE(32), index.readUInt32LE(40));
    assert.equal(regions.readUInt32LE(36), index.readUInt32LE(56));
    assert.equal(regions.length, 40 + 32 * count);
    assert.match(r.stdout, new RegExp(`pkg\\.regions: region index ${regions.length} bytes`));
    // Each region is the chunks up to the first whose digest's first four
    // bytes are a multiple of the average (or the maximum, or the end), and
    // its digest the BLAKE2b-128 of their digests (coreutils' b2sum).
    const b2 = (bytes) => execFileSync('b2sum', ['-l', '128'], { input: bytes }).toString().split(' ')[0];
    let chunk = 0;
    const chunks = index.readUInt32LE(40);
    for (let i = 0; i < count; ++i) {
      const at = 40 + 32 * i;
      const n = regions.readUInt32LE(at + 8);
      let length = 0, subs = 0;
      const digests = [];
      for (let k = 0; k < n; ++k, ++chunk) {
        const record = 64 + 20 * chunk;
        length += index.readUIntLE(record, 3);
        subs += index[record + 3] + 1;
        digests.push(index.subarray(record + 4, record + 20));
        const ends = index.readUInt32LE(record + 4) % average === 0;
        assert.equal(ends || k + 1 === most || chunk + 1 === chunks, k + 1 === n, `chunk ${chunk} ends region ${i} or not`);
      }
      assert.equal(regions.readBigUInt64LE(at), BigInt(length));
      assert.equal(regions.readUInt32LE(at + 12), subs);
      assert.equal(regions.subarray(at + 16, at + 32).toString('hex'), b2(Buffer.concat(digests)));
    }
    assert.equal(chunk, chunks);
  });
  test('--output names the index file, and the region index after it', async () => {
    const r = await run(['index', file('pkg'), '--output', file('other.chunks')]);
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(fs.readFileSync(file('other.chunks')), fs.readFileSync(file('pkg.chunks')));
    assert.deepEqual(fs.readFileSync(file('other.regions')), fs.readFileSync(file('pkg.regions')));
  });
  const refusals = [
    { name: 'empty package', args: () => [file('empty')], code: 1, message: /an empty file has no chunk index/ },
    { name: 'missing package', args: () => [file('nothing')], code: 1, message: /nothing: No such file/ },
    { name: 'unwritable output', args: () => [file('pkg'), '--output', '/nonexistent/x.chunks'], code: 1, message: /nonexistent/ },
    { name: 'two packages', args: () => [file('pkg'), file('empty')], code: 2, message: /index PACKAGE \[--output FILE\]/ },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const r = await run(['index', ...c.args()]);
      assert.equal(r.code, c.code, r.stderr);
      assert.match(r.stderr, c.message);
    });
  }
});

describe('quorvel-update release', () => {
  const names = ['Quorvel-0.3.0-x86_64.AppImage', 'Quorvel-0.3.0-aarch64.AppImage', 'quorvel_0.3.0_amd64.deb',
    'quorvel-0.3.0-1.aarch64.rpm'];
  let pkgs;
  before(() => {
    pkgs = fs.mkdtempSync(path.join(dir, 'packages-'));
    for (const name of [...names, 'quorvel_0.2.9_amd64.deb', 'Quorvel-0.3.0-x86_64.AppImage.old', 'unsigned_0.3.0_amd64.deb']) {
      fs.writeFileSync(path.join(pkgs, name), crypto.randomBytes(150_000));
      if (!name.startsWith('unsigned'))
        execFileSync('minisign', ['-S', '-s', file('k.sec'), '-m', path.join(pkgs, name), '-t', `version:0.3.0 file:${name}`]);
    }
  });
  const release = (out, packages, extra = []) => run(['release', '--version', '0.3.0', '--base-url', 'https://cdn.example.test/q/',
    '--out', out, '--pubkey', pubkey('k.pub'), ...extra, ...packages.map((n) => path.join(pkgs, n))]);

  test('lays out the packages, signatures and indexes under the version, and latest.json naming them', async () => {
    const out = path.join(pkgs, 'out');
    const r = await release(out, names, ['--notes', 'Fixes']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout.trim(), `${out}/latest.json: 6 platform entries for 0.3.0`);
    assert.deepEqual(fs.readdirSync(out).sort(), ['0.3.0', 'latest.json']);
    const placed = fs.readdirSync(path.join(out, '0.3.0')).sort();
    assert.deepEqual(placed, [...names.flatMap((n) => [n, `${n}.minisig`]),
      'Quorvel-0.3.0-x86_64.AppImage.chunks', 'Quorvel-0.3.0-aarch64.AppImage.chunks',
      'Quorvel-0.3.0-x86_64.AppImage.regions', 'Quorvel-0.3.0-aarch64.AppImage.regions'].sort());
    for (const name of names) {
      assert.deepEqual(fs.readFileSync(path.join(out, '0.3.0', name)), fs.readFileSync(path.join(pkgs, name)));
    }
    const index = await run(['index', path.join(pkgs, 'Quorvel-0.3.0-x86_64.AppImage'), '--output', path.join(pkgs, 'x.chunks')]);
    assert.equal(index.code, 0, index.stderr);
    assert.deepEqual(fs.readFileSync(path.join(out, '0.3.0', 'Quorvel-0.3.0-x86_64.AppImage.chunks')), fs.readFileSync(path.join(pkgs, 'x.chunks')));
    assert.deepEqual(fs.readFileSync(path.join(out, '0.3.0', 'Quorvel-0.3.0-x86_64.AppImage.regions')), fs.readFileSync(path.join(pkgs, 'x.regions')));

    const latest = JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
    const entry = (name, withChunks) => ({
      url: `https://cdn.example.test/q/0.3.0/${name}`,
      signature: fs.readFileSync(path.join(pkgs, `${name}.minisig`)).toString('base64'),
      ...(withChunks ? { chunks: `https://cdn.example.test/q/0.3.0/${name}.chunks`,
        regions: `https://cdn.example.test/q/0.3.0/${name}.regions` } : {}),
    });
    assert.deepEqual(latest, {
      version: '0.3.0', notes: 'Fixes',
      platforms: {
        'linux-x86_64': entry(names[0], true), 'linux-x86_64-appimage': entry(names[0], true),
        'linux-aarch64': entry(names[1], true), 'linux-aarch64-appimage': entry(names[1], true),
        'linux-x86_64-deb': entry(names[2], false), 'linux-aarch64-rpm': entry(names[3], false),
      },
    });

    // Publishing the same release again changes nothing.
    const again = await release(out, names, ['--notes', 'Fixes']);
    assert.equal(again.code, 0, again.stderr);
  });

  const refusals = [
    { name: 'no signature file', packages: ['unsigned_0.3.0_amd64.deb'], message: /unsigned_0\.3\.0_amd64\.deb\.minisig: No such file/ },
    { name: 'another version in the name', packages: ['quorvel_0.2.9_amd64.deb'], message: /does not say version 0\.3\.0$/ },
    { name: 'a name of no package kind', packages: ['Quorvel-0.3.0-x86_64.AppImage.old'], message: /not a package name this command knows/ },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const out = path.join(pkgs, `refused-${c.name.replaceAll(' ', '-')}`);
      const r = await release(out, c.packages);
      assert.equal(r.code, 1, r.stderr);
      assert.match(r.stderr, c.message);
      assert.equal(fs.existsSync(path.join(out, 'latest.json')), false);
    });
  }

  test('--rollout puts the share in latest.json, and is refused outside 0 to 100', async () => {
    const out = path.join(pkgs, 'staged');
    const r = await release(out, [names[2]], ['--rollout', '10']);
    assert.equal(r.code, 0, r.stderr);
    const latest = JSON.parse(fs.readFileSync(path.join(out, 'latest.json'), 'utf8'));
    assert.equal(latest.rollout_percent, 10);
    assert.deepEqual(Object.keys(latest.platforms), ['linux-x86_64-deb']);

    const refusedOut = path.join(pkgs, 'staged-refused');
    const refused = await release(refusedOut, [names[2]], ['--rollout', '110']);
    assert.equal(refused.code, 1);
    assert.equal(refused.stderr, '--rollout takes a percentage, a whole number from 0 to 100, not `110`');
    assert.equal(fs.existsSync(path.join(refusedOut, 'latest.json')), false);
  });

  test('a package signed with another key is not published', async () => {
    const out = path.join(pkgs, 'other-key');
    const r = await run(['release', '--version', '0.3.0', '--base-url', 'https://cdn.example.test/q', '--out', out,
      '--pubkey', pubkey('other.pub'), path.join(pkgs, names[2])]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /The signature was created with a different key than the one provided/);
    assert.equal(fs.existsSync(path.join(out, 'latest.json')), false);
  });

  test('a published file is never replaced by another', async () => {
    const out = path.join(pkgs, 'immutable');
    assert.equal((await release(out, [names[2]])).code, 0);
    fs.writeFileSync(path.join(out, '0.3.0', names[2]), 'something else');
    const r = await release(out, [names[2]]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /quorvel_0\.3\.0_amd64\.deb exists with other contents: a published file never changes/);
  });
});
