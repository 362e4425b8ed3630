// Reference desktop-runtime server for the Quorvel shell. Plain Node.js, no
// packages: it serves one page that shows what the shell handed it (data
// directory, tool locations) and a JSON copy of the same facts.
//
// Environment, as the shell sets it:
//   PORT               TCP port on 127.0.0.1
//   AUTH_TOKEN         per-launch token; the page URL carries it once
//   APP_DATA           data directory (may not exist yet)
//   WHISPER_BIN, FFMPEG_BIN, AUDIO_CAPTURE_BIN   tool locations (name or path)
//   SHELL_MANAGED      "1": the shell owns us; end of standard input means
//                      the shell is gone, so we go too
//   QUORVEL_TEST_SPAWN_CHILD  "1": start one long-lived child (tests use it
//                      to see that shutdown reaches the server's children)
//
// Admission: the first GET that carries the right ?token= is answered with a
// session cookie and a 303 to the same address without the token, so the
// token leaves the address bar and the history at once. Every later request
// needs the cookie. The token itself is never stored, echoed or logged.
//
// Data directory: nothing is written until the first admitted page view.
// That view creates APP_DATA (mode 0700, parents included) and the file
// state.json in it, which counts page views; later views update it.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const PRODUCT = 'Quorvel';
const env = process.env;

const log = (line) => process.stdout.write(`runtime: ${line}\n`);
const warn = (line) => process.stderr.write(`runtime: ${line}\n`);

function parsePort(text) {
  if (typeof text !== 'string' || !/^[1-9][0-9]{0,4}$/.test(text)) return null;
  const port = Number(text);
  return port <= 65535 ? port : null;
}

const port = parsePort(env.PORT);
if (port === null) {
  warn('PORT must be a TCP port number (1-65535)');
  process.exit(2);
}
const appData = env.APP_DATA ? env.APP_DATA : null;
const shellManaged = env.SHELL_MANAGED === '1';
const startedAt = new Date();

// ---- admission -------------------------------------------------------------

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();
// Digests have a fixed length, so timingSafeEqual can compare them whatever
// the length of the offered text.
const tokenDigest = env.AUTH_TOKEN ? sha256(env.AUTH_TOKEN) : null;
if (!tokenDigest) warn('AUTH_TOKEN is not set: every request will be refused');

function tokenMatches(offered) {
  return tokenDigest !== null && crypto.timingSafeEqual(sha256(offered), tokenDigest);
}

// Sessions are self-checking (id + HMAC under a key that lives only in this
// process), so no session table grows and a restart logs every page out.
const sessionKey = crypto.randomBytes(32);
// Cookies are scoped by host, not port: two launches on 127.0.0.1 would
// otherwise overwrite each other's cookie.
const cookieName = `quorvel_session_${port}`;

function sessionMac(id) {
  return crypto.createHmac('sha256', sessionKey).update(id).digest('base64url');
}

function newSession() {
  const id = crypto.randomBytes(18).toString('base64url');
  return `${id}.${sessionMac(id)}`;
}

function sessionValid(value) {
  const dot = value.indexOf('.');
  if (dot <= 0) return false;
  const expected = Buffer.from(sessionMac(value.slice(0, dot)));
  const offered = Buffer.from(value.slice(dot + 1));
  return offered.length === expected.length && crypto.timingSafeEqual(offered, expected);
}

function cookieValue(req, name) {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

function hasSession(req) {
  const value = cookieValue(req, cookieName);
  return value !== null && sessionValid(value);
}

// ---- facts -----------------------------------------------------------------

function executableFile(file) {
  try {
    if (!fs.statSync(file).isFile()) return { ok: false, reason: 'not a file' };
    fs.accessSync(file, fs.constants.X_OK);
    return { ok: true };
  } catch (err) {
    return { ok: false, reason: err.code === 'ENOENT' ? 'not found' : 'not executable' };
  }
}

// A name without a slash is looked up on PATH, the way a shell would run it.
function inspectTool(name, variable, value) {
  const fact = { name, variable, value: value ?? null, path: null, executable: false, reason: null };
  if (value === undefined) return { ...fact, reason: 'not set' };
  if (value === '') return { ...fact, reason: 'empty' };
  if (value.includes('/')) {
    const file = path.resolve(value);
    const check = executableFile(file);
    return { ...fact, path: file, executable: check.ok, reason: check.ok ? null : check.reason };
  }
  for (const dir of (env.PATH ?? '').split(':')) {
    const file = path.resolve(dir || '.', value);
    if (executableFile(file).ok) return { ...fact, path: file, executable: true };
  }
  return { ...fact, reason: 'not found on PATH' };
}

function dataDirFacts() {
  if (!appData) return { path: null, exists: false, mode: null };
  try {
    const st = fs.statSync(appData);
    if (!st.isDirectory()) return { path: appData, exists: false, mode: null, reason: 'not a directory' };
    return { path: appData, exists: true, mode: (st.mode & 0o777).toString(8).padStart(4, '0') };
  } catch {
    return { path: appData, exists: false, mode: null };
  }
}

function state() {
  return {
    product: PRODUCT,
    pid: process.pid,
    node: process.version,
    shellManaged,
    startedAt: startedAt.toISOString(),
    dataDir: dataDirFacts(),
    tools: [
      inspectTool('node', null, process.execPath),
      inspectTool('whisper-cli', 'WHISPER_BIN', env.WHISPER_BIN),
      inspectTool('ffmpeg', 'FFMPEG_BIN', env.FFMPEG_BIN),
      inspectTool('audio-capture', 'AUDIO_CAPTURE_BIN', env.AUDIO_CAPTURE_BIN),
    ],
  };
}

// ---- data directory ----------------------------------------------------------

function recordPageView() {
  if (!appData) return;
  try {
    if (fs.mkdirSync(appData, { recursive: true, mode: 0o700 }) !== undefined) {
      fs.chmodSync(appData, 0o700);  // the umask may have taken bits away
    }
    const file = path.join(appData, 'state.json');
    let record = { pageViews: 0, firstView: null, lastView: null };
    try {
      record = { ...record, ...JSON.parse(fs.readFileSync(file, 'utf8')) };
    } catch {
      // absent or unreadable: start afresh
    }
    const now = new Date().toISOString();
    record.pageViews = (Number(record.pageViews) || 0) + 1;
    record.firstView ??= now;
    record.lastView = now;
    const temp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(temp, `${JSON.stringify(record, null, 2)}\n`, { mode: 0o600 });
    fs.renameSync(temp, file);
  } catch (err) {
    warn(`cannot write to the data directory: ${err.message}`);
  }
}

// ---- page ------------------------------------------------------------------

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const STYLE = `
:root {
  --bg: #f4f5f7; --card: #ffffff; --text: #1d2330; --muted: #667085;
  --line: #e4e7ec; --accent: #3b5bdb; --ok: #1a7f4b; --ok-bg: #e3f5eb;
  --bad: #b42318; --bad-bg: #fdecea; --off: #555e6e; --off-bg: #eceef2;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #14161b; --card: #1d2027; --text: #e6e8ee; --muted: #98a2b3;
    --line: #2c313b; --accent: #8ea2ff; --ok: #6fd39c; --ok-bg: #1b3326;
    --bad: #ff8a80; --bad-bg: #3a1f1f; --off: #aab2c0; --off-bg: #2a2e36;
  }
}
* { box-sizing: border-box; }
body {
  margin: 0; background: var(--bg); color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", "Cantarell", "Noto Sans", "DejaVu Sans", sans-serif;
}
header {
  display: flex; align-items: baseline; gap: 12px;
  padding: 18px 28px; background: var(--card); border-bottom: 1px solid var(--line);
}
header h1 { margin: 0; font-size: 22px; font-weight: 650; letter-spacing: -0.01em; }
header h1 span { color: var(--accent); }
header p { margin: 0; color: var(--muted); font-size: 13px; }
main { display: grid; gap: 18px; padding: 24px 28px 32px; max-width: 980px; }
.card {
  background: var(--card); border: 1px solid var(--line); border-radius: 12px;
  padding: 18px 20px; box-shadow: 0 1px 2px rgba(16, 24, 40, 0.05);
}
.card h2 {
  margin: 0 0 12px; font-size: 12px; font-weight: 600; color: var(--muted);
  text-transform: uppercase; letter-spacing: 0.06em;
}
.row { display: flex; align-items: center; gap: 12px; padding: 8px 0; border-top: 1px solid var(--line); }
.row:first-of-type { border-top: 0; padding-top: 0; }
.row .name { width: 130px; flex: none; font-weight: 600; }
.row .where { flex: 1; min-width: 0; }
code {
  font: 13px/1.4 ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace;
  overflow-wrap: anywhere;
}
.sub { display: block; color: var(--muted); font-size: 12px; }
.pill {
  flex: none; border-radius: 999px; padding: 2px 10px; font-size: 12px; font-weight: 600;
}
.pill.ok { color: var(--ok); background: var(--ok-bg); }
.pill.bad { color: var(--bad); background: var(--bad-bg); }
.pill.off { color: var(--off); background: var(--off-bg); }
dl { display: grid; grid-template-columns: 130px 1fr; gap: 6px 12px; margin: 0; }
dt { font-weight: 600; }
dd { margin: 0; }
`;

function pill(kind, text) {
  return `<span class="pill ${kind}">${escapeHtml(text)}</span>`;
}

function toolRow(tool) {
  const given = tool.variable ? `${tool.variable}=${tool.value ?? ''}` : 'this server\u2019s own Node.js';
  let status;
  if (tool.executable) status = pill('ok', 'executable');
  else if (tool.reason === 'not set' || tool.reason === 'empty') status = pill('off', tool.reason);
  else status = pill('bad', tool.reason ?? 'unavailable');
  const where = tool.path ?? tool.value ?? '\u2014';
  return `<div class="row"><span class="name">${escapeHtml(tool.name)}</span>` +
    `<span class="where"><code>${escapeHtml(where)}</code><span class="sub">${escapeHtml(given)}</span></span>` +
    `${status}</div>`;
}

function page(nonce) {
  const s = state();
  const dir = s.dataDir;
  const dirStatus = dir.path === null ? pill('off', 'not set')
    : dir.exists ? pill('ok', `mode ${dir.mode}`) : pill('bad', dir.reason ?? 'missing');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${PRODUCT}</title>
<style nonce="${nonce}">${STYLE}</style>
</head>
<body>
<header><h1><span>\u25cf</span> ${PRODUCT}</h1><p>desktop runtime</p></header>
<main>
<section class="card">
<h2>Data directory</h2>
<div class="row"><span class="name">APP_DATA</span><span class="where"><code>${escapeHtml(dir.path ?? '\u2014')}</code></span>${dirStatus}</div>
</section>
<section class="card">
<h2>Tools</h2>
${s.tools.map(toolRow).join('\n')}
</section>
<section class="card">
<h2>Runtime</h2>
<dl>
<dt>Node.js</dt><dd><code>${escapeHtml(s.node)}</code></dd>
<dt>Process</dt><dd><code>${s.pid}</code></dd>
<dt>Started</dt><dd>${escapeHtml(s.startedAt)}</dd>
<dt>Managed</dt><dd>${s.shellManaged ? 'by the desktop shell' : 'standalone'}</dd>
</dl>
</section>
</main>
<script nonce="${nonce}">
window.addEventListener('load', () => {
  fetch('/api/loaded', { method: 'POST', credentials: 'same-origin' }).catch(() => {});
});
</script>
</body>
</html>
`;
}

const REFUSED_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${PRODUCT}: access denied</title>
<style>body{font:15px/1.5 system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em;color:#1d2330}
h1{font-size:20px}p{color:#667085}</style></head>
<body><h1>Access denied</h1><p>This page opens only in the ${PRODUCT} window that started it.</p></body></html>
`;

// ---- HTTP ------------------------------------------------------------------

const COMMON_HEADERS = {
  'Cache-Control': 'no-store',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
};

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { ...COMMON_HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(res.req.method === 'HEAD' ? undefined : body);
}

function refuse(res) {
  send(res, 403, 'text/html; charset=utf-8', REFUSED_PAGE, { 'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'" });
}

const allowedHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);

function handle(req, res) {
  // A page on another site that resolves its own name to 127.0.0.1 would
  // send its own Host.
  if (!allowedHosts.has(req.headers.host ?? '')) return refuse(res);
  let url;
  try {
    url = new URL(req.url, `http://127.0.0.1:${port}`);
  } catch {
    return send(res, 400, 'text/plain; charset=utf-8', 'bad request\n');
  }

  if (url.searchParams.has('token')) {
    // A token in the address is judged on its own, cookie or not.
    if ((req.method !== 'GET' && req.method !== 'HEAD') || !tokenMatches(url.searchParams.get('token'))) {
      return refuse(res);
    }
    url.searchParams.delete('token');
    res.writeHead(303, {
      ...COMMON_HEADERS,
      Location: `${url.pathname}${url.search}`,
      'Set-Cookie': `${cookieName}=${newSession()}; Path=/; HttpOnly; SameSite=Strict`,
      'Content-Length': 0,
    });
    res.end();
    log('page session admitted');
    return;
  }
  if (!hasSession(req)) return refuse(res);

  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'GET /':
    case 'HEAD /': {
      if (req.method === 'GET') recordPageView();
      const nonce = crypto.randomBytes(16).toString('base64');
      return send(res, 200, 'text/html; charset=utf-8', page(nonce), {
        'Content-Security-Policy':
          `default-src 'none'; style-src 'nonce-${nonce}'; script-src 'nonce-${nonce}'; ` +
          "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      });
    }
    case 'GET /api/state':
      return send(res, 200, 'application/json', `${JSON.stringify(state(), null, 2)}\n`);
    case 'POST /api/loaded':
      req.resume();
      log('page loaded');
      res.writeHead(204, COMMON_HEADERS);
      return res.end();
    default:
      return send(res, 404, 'text/plain; charset=utf-8', 'not found\n');
  }
}

// ---- children and lifetime ---------------------------------------------------

// Children stay in our process group, so a kill of the group takes them
// too; on an orderly exit we end them ourselves.
const children = new Set();

function startChild(program, args) {
  const child = spawn(program, args, { stdio: 'ignore' });
  children.add(child);
  child.on('error', (err) => {
    children.delete(child);
    warn(`cannot start ${program}: ${err.message}`);
  });
  child.on('exit', () => children.delete(child));
  return child;
}

let stopping = false;
function shutdown(reason, status = 0) {
  if (stopping) return;
  stopping = true;
  log(`stopping: ${reason}`);
  for (const child of children) child.kill('SIGTERM');
  process.exit(status);
}

const server = http.createServer(handle);
// The shell's readiness probe connects and hangs up without a byte; that and
// any other broken client must cost nothing but its socket.
server.on('clientError', (_err, socket) => socket.destroy());
server.on('error', (err) => {
  warn(`cannot listen on 127.0.0.1:${port}: ${err.message}`);
  shutdown('listen failed', 1);
});

if (shellManaged) {
  // The shell never writes to our standard input; its end means the shell is
  // gone, however it ended.
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => shutdown('standard input closed'));
  process.stdin.on('error', () => shutdown('standard input failed'));
  process.stdin.resume();
}
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => shutdown(signal));
}

server.listen(port, '127.0.0.1', () => {
  log(`listening on 127.0.0.1:${port}`);
  if (env.QUORVEL_TEST_SPAWN_CHILD === '1') startChild('sleep', ['600']);
});
