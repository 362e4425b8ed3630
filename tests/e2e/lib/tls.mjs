// HTTPS on loopback for tests: a throw-away PKI made with openssl at test
// time, and a Node https server on 127.0.0.1 with a per-test handler and a
// log of the requests it saw.
//
// The PKI holds:
//   ca         the test CA that clients are told to trust (SSL_CERT_FILE)
//   server     a certificate for 127.0.0.1 and localhost, issued by ca
//   otherHost  a certificate for another host name only, issued by ca
//   unknownCa  a certificate for 127.0.0.1 and localhost, issued by a second
//              CA that nobody trusts

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function openssl(cwd, ...args) {
  await run('openssl', args, { cwd });
}

async function makeCa(dir, name, subject) {
  await openssl(dir, 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2', '-subj', subject,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  return { key: path.join(dir, `${name}.key`), cert: path.join(dir, `${name}.pem`) };
}

async function issue(dir, name, ca, altNames) {
  fs.writeFileSync(path.join(dir, `${name}.ext`),
    `subjectAltName=${altNames}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  await openssl(dir, 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`);
  // A serial file of its own (a random serial): certificates of one CA are
  // issued at the same time, and two openssl runs on one file race.
  await openssl(dir, 'x509', '-req', '-in', `${name}.csr`, '-CA', ca.cert, '-CAkey', ca.key,
    '-CAserial', `${name}.srl`, '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
  return {
    key: fs.readFileSync(path.join(dir, `${name}.key`)),
    cert: fs.readFileSync(path.join(dir, `${name}.pem`)),
  };
}

let pkiPromise = null;

// One PKI per process, in a temporary directory removed when it exits.
export function testPki() {
  pkiPromise ??= (async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-tls-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    const ca = await makeCa(dir, 'ca', '/CN=Quorvel Test CA');
    const stranger = await makeCa(dir, 'stranger-ca', '/CN=Quorvel Stranger CA');
    const [server, otherHost, unknownCa] = await Promise.all([
      issue(dir, 'server', ca, 'IP:127.0.0.1,DNS:localhost'),
      issue(dir, 'other-host', ca, 'DNS:other-host.invalid'),
      issue(dir, 'unknown-ca', stranger, 'IP:127.0.0.1,DNS:localhost'),
    ]);
    return { dir, caFile: ca.cert, server, otherHost, unknownCa };
  })();
  return pkiPromise;
}

// Starts an https server on 127.0.0.1:0. `handler(req, res)` may be replaced
// at any time through `server.handler`; every request is logged first. `tls`
// adds options of the TLS server (e.g. its protocol versions).
export async function startServer({ identity = 'server', handler = notFound, tls = {} } = {}) {
  const pki = await testPki();
  const requests = [];
  const state = { handler };
  const server = https.createServer({ ...pki[identity], ...tls }, (req, res) => {
    requests.push({ method: req.method, url: req.url, headers: { ...req.headers } });
    Promise.resolve(state.handler(req, res)).catch((e) => {
      res.statusCode = 500;
      res.end(String(e));
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `https://127.0.0.1:${port}`,
    url: (p) => `https://127.0.0.1:${port}${p}`,
    requests,
    get handler() { return state.handler; },
    set handler(fn) { state.handler = fn; },
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

export function notFound(_req, res) {
  res.statusCode = 404;
  res.end('not found');
}

// A handler from a table of paths (without the query). A value is a function
// (req, res), or { status, body, headers } where an object body is sent as
// JSON. Unknown paths get 404.
export function routes(table) {
  return (req, res) => {
    const p = new URL(req.url, 'https://x').pathname;
    const route = table[p];
    if (route === undefined) return notFound(req, res);
    if (typeof route === 'function') return route(req, res);
    const { status = 200, body = '', headers = {} } = route;
    const json = typeof body === 'object' && !Buffer.isBuffer(body);
    res.writeHead(status, { ...(json ? { 'content-type': 'application/json' } : {}), ...headers });
    res.end(json ? JSON.stringify(body) : body);
  };
}

// A loopback port where nothing listens, so a connection is refused.
export async function closedPort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// A loopback CONNECT proxy that pipes every tunnel, whatever host:port it
// asks for, to the HTTPS server on 127.0.0.1:PORT; plain requests get 502.
// CONNECTS collects the asked-for targets, when given.
export async function startConnectProxy(port, connects = []) {
  const proxy = http.createServer((_req, res) => {
    res.writeHead(502);
    res.end();
  });
  proxy.on('connect', (req, client, head) => {
    connects.push(req.url);
    const upstream = net.connect(port, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return proxy;
}

// A single "bytes=A-B", "bytes=A-" or "bytes=-N" range of a file of SIZE
// bytes: [first, end), null when the header asks for something else, or
// 'unsatisfiable' when the range lies outside the file.
export function byteRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(header ?? '');
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let first, last;
  if (m[1] === '') [first, last] = [Math.max(0, size - Number(m[2])), size - 1];
  else [first, last] = [Number(m[1]), m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1)];
  return first > last || first >= size ? 'unsatisfiable' : [first, last + 1];
}

// Answers REQ with BYTES as static storage does: a request for one range gets
// 206 and that range (416 outside the file), any other 200 and all of it.
// With RANGES false, every request gets all of it.
export function sendBytes(req, res, bytes, { ranges = true } = {}) {
  const headers = { 'content-type': 'application/octet-stream', 'accept-ranges': ranges ? 'bytes' : 'none' };
  const range = ranges ? byteRange(req.headers.range, bytes.length) : null;
  if (range === 'unsatisfiable') {
    res.writeHead(416, { 'content-range': `bytes */${bytes.length}` });
    return res.end();
  }
  if (!range) {
    res.writeHead(200, { ...headers, 'content-length': String(bytes.length) });
    return res.end(bytes);
  }
  const [first, end] = range;
  res.writeHead(206, { ...headers, 'content-range': `bytes ${first}-${end - 1}/${bytes.length}`, 'content-length': String(end - first) });
  return res.end(bytes.subarray(first, end));
}
