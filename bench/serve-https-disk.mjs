#!/usr/bin/env node
// A loopback HTTPS file server that reads from disk as it sends, for files
// too large to hold in memory (a sparse package of gigabytes, an index of
// hundreds of MB): `node serve-https-disk.mjs DIR`. GET /files/NAME answers
// one range "bytes=A-B" with 206 and that range, anything else with 200 and
// the whole file. Prints {"port": N, "ca": "/path/of/the/test/ca.pem"} once
// listening, and when its standard input closes writes {"sent": BYTES} (every
// body byte it sent) to standard error and exits.
import fs from 'node:fs';
import path from 'node:path';

import { byteRange, startServer, testPki } from '../tests/e2e/lib/tls.mjs';

const dir = process.argv[2];
let sent = 0;
const server = await startServer({
  handler(req, res) {
    const name = decodeURIComponent(new URL(req.url, 'https://x').pathname.replace(/^\/files\//, ''));
    const file = path.join(dir, path.basename(name));
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      res.writeHead(404);
      return res.end();
    }
    const range = byteRange(req.headers.range, size);
    if (range === 'unsatisfiable') {
      res.writeHead(416, { 'content-range': `bytes */${size}` });
      return res.end();
    }
    const [first, end] = range ?? [0, size];
    const headers = { 'content-type': 'application/octet-stream', 'accept-ranges': 'bytes', 'content-length': String(end - first) };
    if (range) headers['content-range'] = `bytes ${first}-${end - 1}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    if (end === first) return res.end();
    const stream = fs.createReadStream(file, { start: first, end: end - 1, highWaterMark: 1 << 20 });
    stream.on('data', (piece) => { sent += piece.length; });
    res.on('close', () => stream.destroy());
    stream.pipe(res);
    return undefined;
  },
});
const { caFile } = await testPki();
process.stdout.write(JSON.stringify({ port: server.port, ca: caFile }) + '\n');
const stop = () => server.close().then(() => {
  process.stderr.write(JSON.stringify({ sent }) + '\n');
  process.exit(0);
});
process.stdin.on('end', stop);
process.stdin.on('error', stop);
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
process.stdin.resume();
