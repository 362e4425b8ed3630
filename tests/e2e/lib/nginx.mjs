// Debian's nginx as the static file server of a test: started on a free
// loopback port with HTTP/2 over TLS (the test CA's certificate), its own
// prefix, configuration, pid, temporary and log files in a folder of the
// test, never /etc/nginx or /var/log/nginx, and never as root: a test run as
// root starts it as nobody through setpriv. Each request is logged with the
// bytes of body it sent.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { waitFor } from './display.mjs';
import { testPki } from './tls.mjs';

export const NGINX = '/usr/sbin/nginx';

// The access log's fields, tab-separated, in this order.
const FIELDS = ['method', 'uri', 'args', 'status', 'bytes', 'range', 'protocol', 'contentType', 'encoding', 'cacheControl'];
const LOG_FORMAT = ['$request_method', '$uri', '$args', '$status', '$body_bytes_sent', '$http_range', '$server_protocol',
  '$sent_http_content_type', '$sent_http_content_encoding', '$sent_http_cache_control'].join('\\t');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

function config({ prefix, port, root, ranges }) {
  return `daemon off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log info;
events { worker_connections 64; }
http {
  log_format quorvel '${LOG_FORMAT}';
  access_log ${prefix}/access.log quorvel;
  client_body_temp_path ${prefix}/temp/body;
  proxy_temp_path ${prefix}/temp/proxy;
  fastcgi_temp_path ${prefix}/temp/fastcgi;
  uwsgi_temp_path ${prefix}/temp/uwsgi;
  scgi_temp_path ${prefix}/temp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:${port} ssl http2;
    ssl_certificate ${prefix}/server.pem;
    ssl_certificate_key ${prefix}/server.key;
    root ${root};
    ${ranges ? '' : 'max_ranges 0;'}
    location ~ /latest\\.json$ {
      add_header Cache-Control "public, max-age=300";
    }
    location / {
      add_header Cache-Control "public, max-age=31536000, immutable";
    }
  }
}
`;
}

// Serves ROOT (read as the unprivileged user, so readable by others) at https://127.0.0.1:PORT/.
// With RANGES false, every request gets 200 and the whole file, whatever
// Range asks for. PREFIX is a new folder for nginx's own files.
export async function startNginx({ prefix, root, ranges = true, timeoutMs = 15000 }) {
  const pki = await testPki();
  fs.mkdirSync(path.join(prefix, 'temp'), { recursive: true });
  fs.writeFileSync(path.join(prefix, 'server.pem'), pki.server.cert);
  fs.writeFileSync(path.join(prefix, 'server.key'), pki.server.key, { mode: 0o600 });
  const asRoot = process.getuid?.() === 0;
  const nobody = asRoot ? { uid: id('-u'), gid: id('-g') } : null;
  if (nobody) for (const p of [prefix, ...walk(prefix)]) fs.chownSync(p, nobody.uid, nobody.gid);
  // Another process may take the free port before nginx binds it: then
  // another port.
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const conf = path.join(prefix, 'nginx.conf');
    fs.writeFileSync(conf, config({ prefix, port, root, ranges }));
    if (nobody) fs.chownSync(conf, nobody.uid, nobody.gid);
    const args = ['-p', prefix, '-c', conf, '-e', path.join(prefix, 'error.log')];
    const child = asRoot
      ? spawn('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', '--', NGINX, ...args],
        { stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(NGINX, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let gone = null;
    // Never outlives the test, even one that fails.
    const end = () => child.kill('SIGTERM');
    process.on('exit', end);
    exited.then((e) => {
      gone = e;
      process.off('exit', end);
    });
    await waitFor('nginx to listen or exit', async () => gone || await canConnect(port), timeoutMs);
    if (gone) {
      const log = readIf(path.join(prefix, 'error.log'));
      if (attempt < 5 && /Address already in use/.test(log + stderr)) continue;
      throw new Error(`nginx exited (${JSON.stringify(gone)}): ${stderr}\n${log}`);
    }
    const accessLog = path.join(prefix, 'access.log');
    return {
      port,
      pid: child.pid,
      origin: `https://127.0.0.1:${port}`,
      url: (p) => `https://127.0.0.1:${port}${p}`,
      // The requests answered so far, each as { method, uri, args, status,
      // bytes, range, protocol, contentType, encoding, cacheControl }; '-'
      // stands for none.
      requests: () => readIf(accessLog).split('\n').filter(Boolean).map((line) => {
        const values = line.split('\t');
        const entry = Object.fromEntries(FIELDS.map((f, i) => [f, values[i]]));
        return { ...entry, status: Number(entry.status), bytes: Number(entry.bytes) };
      }),
      errorLog: () => readIf(path.join(prefix, 'error.log')),
      // Fast shutdown of the master, which ends its worker first.
      async stop() {
        if (gone) return gone;
        child.kill('SIGTERM');
        return exited;
      },
    };
  }
}

const id = (flag) => Number(execFileSync('id', [flag, 'nobody'], { encoding: 'utf8' }).trim());

function walk(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((p) => path.join(dir, p));
}

function readIf(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// A scratch folder that the unprivileged nginx can pass through when the
// test runs as root (mkdtemp makes it 0700); ROOT under it must be readable
// by others.
export function scratchFolder(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), name));
  fs.chmodSync(dir, 0o711);
  return dir;
}
