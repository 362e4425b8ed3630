#!/usr/bin/env node
// A loopback HTTPS file server for tests and benchmarks run from other
// programs: `node serve-https.mjs DIR`. Once listening it prints one JSON line
// {"port": N, "ca": "/path/of/the/test/ca.pem"} and runs until its standard
// input closes, so it never outlives the program that started it.
//
//   GET /files/NAME     DIR/NAME with a Content-Length; a Range header of one
//                       range "bytes=A-B" gets 206 and that range, as static
//                       storage answers (416 when outside the file)
//   GET /norange/NAME   DIR/NAME whole (200), whatever Range asks for
//   GET /offrange/NAME  206 for a Range request, but of the range one byte on
//   GET /mixed/A/B      a Range request answered from DIR/A, any other from
//                       DIR/B (a store whose copies disagree)
//   GET /chunked/NAME   DIR/NAME without one (chunked transfer)
//   GET /truncated/NAME the first half of DIR/NAME (or of the range asked
//                       for), then the connection cut
//   GET /status/CODE    that status and a short text body
//   GET /redirect/REST  302 to /REST
//   GET /delay/MS/REST  answers /REST after MS milliseconds
//   GET /endless/TEXT   TEXT over and over, without a length, until the
//                       client goes
//   GET /silent/ANY     no answer at all; the connection stays open
//   GET /stall/NAME     the first half of DIR/NAME with the whole length
//                       declared, then nothing; the connection stays open
//   GET /declare/N      a Content-Length of N, 16 bytes, and the connection
//                       closed a second later
//   GET /drip/B/MS/NAME as /files/NAME (ranges too), the body sent B bytes at
//                       a time every MS milliseconds; the connection is cut
//                       20 s after the answer began, so that a client that
//                       does not give up ends too (with another error)
//
// With QUORVEL_SERVE_RATE=BYTES in the environment, each answer's body is
// sent at that many bytes a second at most (a slow link, for benchmarks).
//
// Each request is appended to DIR/requests.log as a JSON line
// {method, url, headers, port} (port: the client's, which tells connections
// apart) before it is answered.

import fs from 'node:fs';
import path from 'node:path';

import { byteRange, startServer, testPki } from './tls.mjs';

const dir = process.argv[2];
if (!dir) {
  process.stderr.write('usage: serve-https.mjs DIR\n');
  process.exit(2);
}
const log = path.join(dir, 'requests.log');
const rate = Number(process.env.QUORVEL_SERVE_RATE ?? 0);

// Files are served from memory, kept while unchanged, in pieces written as
// fast as the connection takes them: a stream from disk would make the server
// the slowest part of a benchmark.
const cache = new Map();
function contents(file) {
  const { size, mtimeMs } = fs.statSync(file);
  const hit = cache.get(file);
  if (hit && hit.size === size && hit.mtimeMs === mtimeMs) return hit.bytes;
  const bytes = fs.readFileSync(file);
  cache.set(file, { size, mtimeMs, bytes });
  return bytes;
}

// CUT: the first half only, then the connection closed (true) or left open
// with nothing more ('stall'). PACE: { bytes, ms }, that many bytes at a time.
function sendFile(res, name, withLength, cut = false, rangeHeader = undefined, shift = 0, pace = undefined) {
  let bytes;
  try {
    bytes = contents(path.join(dir, path.basename(name)));
  } catch {
    res.writeHead(404);
    return res.end('no such file');
  }
  const headers = { 'content-type': 'application/octet-stream', 'accept-ranges': 'bytes' };
  const range = byteRange(rangeHeader, bytes.length);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { 'content-range': `bytes */${bytes.length}` });
    return res.end();
  }
  if (range) {
    const [first, end] = [Math.min(range[0] + shift, bytes.length - 1), Math.min(range[1] + shift, bytes.length)];
    headers['content-range'] = `bytes ${first}-${end - 1}/${bytes.length}`;
    bytes = bytes.subarray(first, end);
  }
  if (withLength) headers['content-length'] = String(bytes.length);
  res.writeHead(range ? 206 : 200, headers);
  const piece = 256 * 1024;
  let at = 0;
  if (cut) {
    res.write(bytes.subarray(0, bytes.length >> 1));
    if (cut === 'stall') return undefined;
    return setTimeout(() => res.socket.destroy(), 50);
  }
  if (pace) {
    res.on('error', () => {});
    const cutAt = Date.now() + 20000;
    const drip = () => {
      if (res.destroyed) return;
      if (Date.now() >= cutAt) return res.socket.destroy();
      res.write(bytes.subarray(at, at + pace.bytes));
      at += pace.bytes;
      if (at < bytes.length) setTimeout(drip, pace.ms);
      else res.end();
    };
    return drip();
  }
  const started = Date.now();
  const pump = () => {
    while (at < bytes.length) {
      const wait = rate > 0 ? started + (at / rate) * 1000 - Date.now() : 0;
      if (wait > 1) return setTimeout(pump, wait);
      const more = res.write(bytes.subarray(at, at + piece));
      at += piece;
      if (!more) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

function endless(res, text) {
  res.writeHead(200, { 'content-type': 'application/octet-stream' });
  const piece = Buffer.from(text.repeat(Math.max(1, Math.ceil(65536 / Math.max(1, text.length)))));
  const pump = () => {
    while (!res.destroyed && res.write(piece)) { /* as fast as it is taken */ }
    if (!res.destroyed) res.once('drain', pump);
  };
  res.on('error', () => {});
  pump();
}

function answer(req, res, pathname) {
  const [, kind, ...rest] = pathname.split('/');
  const arg = decodeURIComponent(rest.join('/'));
  if (kind === 'files') return sendFile(res, arg, true, false, req.headers.range);
  if (kind === 'norange') return sendFile(res, arg, true);
  if (kind === 'offrange') return sendFile(res, arg, true, false, req.headers.range, 1);
  if (kind === 'mixed') return sendFile(res, req.headers.range ? rest[0] : rest[1], true, false, req.headers.range);
  if (kind === 'chunked') return sendFile(res, arg, false);
  if (kind === 'truncated') return sendFile(res, arg, true, true, req.headers.range);
  if (kind === 'status') {
    res.writeHead(Number(arg));
    return res.end(`status ${arg}`);
  }
  if (kind === 'redirect') {
    res.writeHead(302, { location: `/${arg}` });
    return res.end();
  }
  if (kind === 'endless') return endless(res, arg || ' ');
  if (kind === 'silent') return undefined;
  if (kind === 'stall') return sendFile(res, arg, true, 'stall');
  if (kind === 'declare') {
    res.writeHead(200, { 'content-length': arg });
    res.write(Buffer.alloc(16, 0x41));
    return setTimeout(() => res.socket.destroy(), 1000);
  }
  if (kind === 'drip') {
    const [bytes, ms, ...name] = rest;
    const pace = { bytes: Math.max(1, Number(bytes)), ms: Number(ms) };
    return sendFile(res, decodeURIComponent(name.join('/')), true, false, req.headers.range, 0, pace);
  }
  if (kind === 'delay') {
    const [ms, ...more] = rest;
    return setTimeout(() => answer(req, res, `/${more.join('/')}`), Number(ms));
  }
  res.writeHead(404);
  res.end('not found');
}

const server = await startServer({
  handler(req, res) {
    fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, port: req.socket.remotePort }) + '\n');
    answer(req, res, new URL(req.url, 'https://x').pathname);
  },
});
const { caFile } = await testPki();
process.stdout.write(JSON.stringify({ port: server.port, ca: caFile }) + '\n');
process.stdin.on('end', () => server.close().then(() => process.exit(0)));
process.stdin.on('error', () => process.exit(0));
// Exiting (rather than dying of the signal) lets the PKI directory be removed.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
process.stdin.resume();
