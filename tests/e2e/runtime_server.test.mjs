// The reference desktop-runtime server on its own: a real node child with
// the environment the shell gives it, spoken to over loopback HTTP.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { aliveProcesses, newMarker, waitFor, waitForNoProcesses } from './lib/display.mjs';

const source = process.env.QUORVEL_SOURCE_DIR ?? process.cwd();
const runtimeDir = path.join(source, 'runtime');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-runtime-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const servers = new Set();
after(() => {
  for (const s of servers) s.child.kill('SIGKILL');
});

// Starts the server as the shell would (minus the shell) and waits until it
// listens. `env` entries set to undefined are removed.
async function startServer(env = {}) {
  const port = await freePort();
  const token = crypto.randomUUID();
  const marker = newMarker();
  const [name, value] = marker.split('=');
  const full = {
    ...process.env,
    PORT: String(port),
    AUTH_TOKEN: token,
    APP_DATA: fs.mkdtempSync(path.join(scratch, 'data-')),
    SHELL_MANAGED: '1',
    [name]: value,
    ...env,
  };
  for (const k of Object.keys(full)) if (full[k] === undefined) delete full[k];
  const child = spawn(process.execPath, ['dist/server.mjs'], { cwd: runtimeDir, env: full, stdio: ['pipe', 'pipe', 'pipe'] });
  const s = { child, port, token, marker, env: full, stdout: '', stderr: '' };
  servers.add(s);
  child.stdout.on('data', (d) => { s.stdout += d; });
  child.stderr.on('data', (d) => { s.stderr += d; });
  s.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    servers.delete(s);
    resolve({ code, signal });
  }));
  await waitFor('the server to listen', () => {
    if (child.exitCode !== null) throw new Error(`server exited: ${s.stderr}`);
    return s.stdout.includes(`runtime: listening on 127.0.0.1:${port}\n`);
  }, 10000, 20);
  return s;
}

function request(port, target, { method = 'GET', cookie, host } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (cookie) headers.Cookie = cookie;
    if (host) headers.Host = host;
    const req = http.request({ host: '127.0.0.1', port, path: target, method, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The name=value part of the one Set-Cookie header.
async function admit(s, target = '/') {
  const res = await request(s.port, `${target}${target.includes('?') ? '&' : '?'}token=${s.token}`);
  assert.equal(res.status, 303);
  return res.headers['set-cookie'][0].split(';')[0];
}

describe('admission', () => {
  test('the right token earns a session cookie and a redirect without the token', async () => {
    const s = await startServer();
    for (const [target, location] of [['/', '/'], ['/api/state?x=1', '/api/state?x=1']]) {
      const res = await request(s.port, `${target}${target.includes('?') ? '&' : '?'}token=${s.token}`);
      assert.equal(res.status, 303, target);
      assert.equal(res.headers.location, location);
      const cookies = res.headers['set-cookie'];
      assert.equal(cookies.length, 1);
      const attrs = cookies[0].split(';').map((a) => a.trim().toLowerCase());
      for (const a of ['httponly', 'samesite=strict', 'path=/']) assert.ok(attrs.includes(a), `${a} in ${cookies[0]}`);
      assert.ok(!cookies[0].includes(s.token), 'the cookie is not the token');
    }

    const cookie = await admit(s);
    const page = await request(s.port, '/', { cookie });
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /<title>Quorvel<\/title>/);
    assert.match(page.body, /fetch\('\/api\/loaded', \{ method: 'POST'/);
    assert.ok(!page.body.includes(s.token));

    const loaded = await request(s.port, '/api/loaded', { method: 'POST', cookie });
    assert.equal(loaded.status, 204);
    await waitFor('the loaded line', () => s.stdout.includes('runtime: page loaded\n'), 2000, 20);
    assert.ok(!(s.stdout + s.stderr).includes(s.token), 'the token is in no log line');
  });

  test('no right token and no valid cookie: 403', async () => {
    const s = await startServer();
    const cookie = await admit(s);
    const forged = `${cookie.slice(0, cookie.indexOf('=') + 1)}AAAA.${'B'.repeat(43)}`;
    const cases = [
      { name: 'no token', target: '/' },
      { name: 'empty token', target: '/?token=' },
      { name: 'wrong token', target: `/?token=${crypto.randomUUID()}` },
      { name: 'token prefix', target: `/?token=${s.token.slice(0, 35)}` },
      { name: 'token with a tail', target: `/?token=${s.token}0` },
      { name: 'token in upper case', target: `/?token=${s.token.toUpperCase()}` },
      { name: 'API without cookie', target: '/api/state' },
      { name: 'loaded without cookie', target: '/api/loaded', method: 'POST' },
      { name: 'forged cookie', target: '/', cookie: forged },
      { name: 'cookie with a wrong token', target: `/?token=${crypto.randomUUID()}`, cookie },
      { name: 'right token, foreign host', target: `/?token=${s.token}`, host: 'attacker.example' },
      { name: 'cookie, foreign host', target: '/api/state', cookie, host: `attacker.example:${s.port}` },
    ];
    for (const c of cases) {
      const res = await request(s.port, c.target, c);
      assert.equal(res.status, 403, c.name);
      assert.match(res.body, /Access denied/, c.name);
      assert.equal(res.headers['set-cookie'], undefined, c.name);
    }
    assert.ok(!(s.stdout + s.stderr).includes(s.token));
  });
});

test('/api/state reports the data directory and each tool', async () => {
  const bin = fs.mkdtempSync(path.join(scratch, 'bin-'));
  const tool = (name, mode) => {
    const file = path.join(bin, name);
    fs.writeFileSync(file, '#!/bin/sh\n', { mode });
    return file;
  };
  tool('whisper-cli', 0o755);
  const plain = tool('ffmpeg-not-executable', 0o644);
  const capture = tool('audio-capture', 0o755);

  const configs = [
    {
      env: { PATH: `${bin}:${process.env.PATH}`, WHISPER_BIN: 'whisper-cli', FFMPEG_BIN: plain, AUDIO_CAPTURE_BIN: '' },
      expect: {
        'whisper-cli': { executable: true, path: path.join(bin, 'whisper-cli') },
        ffmpeg: { executable: false, path: plain, reason: 'not executable' },
        'audio-capture': { executable: false, path: null, reason: 'empty' },
      },
    },
    {
      env: { WHISPER_BIN: 'surely-no-such-tool-on-path', FFMPEG_BIN: bin, AUDIO_CAPTURE_BIN: capture },
      expect: {
        'whisper-cli': { executable: false, path: null, reason: 'not found on PATH' },
        ffmpeg: { executable: false, path: bin, reason: 'not a file' },
        'audio-capture': { executable: true, path: capture },
      },
    },
    {
      env: { WHISPER_BIN: undefined, FFMPEG_BIN: path.join(bin, 'missing'), AUDIO_CAPTURE_BIN: undefined },
      expect: {
        'whisper-cli': { executable: false, value: null, reason: 'not set' },
        ffmpeg: { executable: false, reason: 'not found' },
        'audio-capture': { executable: false, reason: 'not set' },
      },
    },
  ];
  for (const { env, expect } of configs) {
    const s = await startServer(env);
    const res = await request(s.port, '/api/state', { cookie: await admit(s) });
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^application\/json/);
    const st = JSON.parse(res.body);
    assert.equal(st.product, 'Quorvel');
    assert.equal(st.pid, s.child.pid);
    assert.deepEqual(st.dataDir, { path: s.env.APP_DATA, exists: true, mode: fs.statSync(s.env.APP_DATA).mode.toString(8).slice(-4) });
    const byName = Object.fromEntries(st.tools.map((t) => [t.name, t]));
    assert.deepEqual(Object.keys(byName), ['node', 'whisper-cli', 'ffmpeg', 'audio-capture']);
    assert.equal(byName.node.path, process.execPath);
    assert.equal(byName.node.executable, true);
    for (const [name, want] of Object.entries(expect)) {
      for (const [k, v] of Object.entries(want)) assert.deepEqual(byName[name][k], v, `${name}.${k} with ${JSON.stringify(env)}`);
    }
    // The page shows the same facts.
    const page = await request(s.port, '/', { cookie: await admit(s) });
    for (const t of st.tools) if (t.path) assert.ok(page.body.includes(t.path), `${t.path} on the page`);
    s.child.kill();
  }
});

test('the first admitted page view creates APP_DATA with mode 0700', async () => {
  const appData = path.join(scratch, 'fresh', 'fenwold.quorvel', 'data');
  const s = await startServer({ APP_DATA: appData });
  const cookie = await admit(s);
  await request(s.port, '/?token=wrong');
  await request(s.port, '/api/state', { cookie });
  assert.ok(!fs.existsSync(path.join(scratch, 'fresh')), 'nothing written before a page view');

  assert.equal((await request(s.port, '/', { cookie })).status, 200);
  for (const dir of [appData, path.dirname(appData), path.dirname(path.dirname(appData))]) {
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
  }
  const record = JSON.parse(fs.readFileSync(path.join(appData, 'state.json'), 'utf8'));
  assert.equal(record.pageViews, 1);
  await request(s.port, '/', { cookie });
  assert.equal(JSON.parse(fs.readFileSync(path.join(appData, 'state.json'), 'utf8')).pageViews, 2);
  assert.deepEqual(fs.readdirSync(appData), ['state.json']);
  for (const file of fs.readdirSync(appData)) {
    assert.ok(!fs.readFileSync(path.join(appData, file), 'utf8').includes(s.token));
  }
});

test('a connection that opens and closes with no data does no harm', async () => {
  const s = await startServer();
  for (let i = 0; i < 20; i++) {
    await new Promise((resolve, reject) => {
      const sock = net.connect(s.port, '127.0.0.1', () => sock.end());
      sock.on('close', resolve);
      sock.on('error', reject);
    });
  }
  // And a half-sent request that is dropped.
  await new Promise((resolve) => {
    const sock = net.connect(s.port, '127.0.0.1', () => sock.end('GET / HT'));
    sock.on('close', resolve);
    sock.on('error', resolve);
  });
  await sleep(100);
  assert.equal(s.child.exitCode, null);
  const res = await request(s.port, '/api/state', { cookie: await admit(s) });
  assert.equal(res.status, 200);
  assert.equal(s.stderr, '');
});

describe('end of standard input', () => {
  const cases = [
    { managed: '1', exits: true },
    { managed: undefined, exits: false },
    { managed: '0', exits: false },
  ];
  for (const { managed, exits } of cases) {
    test(`SHELL_MANAGED=${managed ?? '(unset)'}: ${exits ? 'exits with its child' : 'keeps running'}`, async () => {
      const s = await startServer({ SHELL_MANAGED: managed, QUORVEL_TEST_SPAWN_CHILD: '1' });
      await waitFor('the test child', () => aliveProcesses(s.marker).some((p) => p.cmdline === 'sleep 600'), 5000, 20);
      s.child.stdin.end();
      if (exits) {
        const result = await Promise.race([s.exit, sleep(5000, 'still running', { ref: false })]);
        assert.deepEqual(result, { code: 0, signal: null });
        await waitForNoProcesses(s.marker, 3000);
      } else {
        await sleep(700);
        assert.equal(s.child.exitCode, null);
        assert.equal((await request(s.port, '/api/state', { cookie: await admit(s) })).status, 200);
        s.child.kill('SIGTERM');
        await s.exit;
        await waitForNoProcesses(s.marker, 3000);
      }
    });
  }
});
