#!/usr/bin/env node
// A plain HTTP file server on loopback for the zsync reference (zsync speaks
// no HTTPS): `node serve-http-ranges.mjs DIR`. Answers one range or several
// (multipart/byteranges), prints {"port": N} once listening, and when its
// standard input closes writes {"sent": BYTES} (every body byte it sent) to
// standard error and exits.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
const dir = process.argv[2];
let sent = 0;
const server = http.createServer((req, res) => {
  const file = path.join(dir, path.basename(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  let bytes;
  try { bytes = fs.readFileSync(file); } catch { res.writeHead(404); return res.end(); }
  const m = /^bytes=(.+)$/.exec(req.headers.range ?? '');
  if (!m) { sent += bytes.length; res.writeHead(200, { 'content-length': bytes.length }); return res.end(bytes); }
  const ranges = m[1].split(',').map((r) => { const [a, b] = r.trim().split('-'); return [Number(a), Math.min(Number(b), bytes.length - 1)]; });
  if (ranges.length === 1) {
    const [a, b] = ranges[0]; sent += b - a + 1;
    res.writeHead(206, { 'content-range': `bytes ${a}-${b}/${bytes.length}`, 'content-length': b - a + 1 });
    return res.end(bytes.subarray(a, b + 1));
  }
  const boundary = 'zsyncbench';
  const parts = [];
  for (const [a, b] of ranges) {
    parts.push(Buffer.from(`\r\n--${boundary}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes ${a}-${b}/${bytes.length}\r\n\r\n`));
    parts.push(bytes.subarray(a, b + 1));
  }
  parts.push(Buffer.from(`\r\n--${boundary}--\r\n`));
  const body = Buffer.concat(parts); sent += body.length;
  res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${boundary}`, 'content-length': body.length });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => { process.stderr.write(JSON.stringify({ sent }) + '\n'); process.exit(0); });
process.stdin.resume();
