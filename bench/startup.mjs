// Start-up: time from exec to the page's load event, and memory once loaded.
//   bench/startup.bench BUILD_DIR [RUNS]   (runs this file with node, once on
//   every core and once with everything on two cores)
// The shell starts its own server (reference runtime, development layout).
// BENCH_SHELLS="NAME=PROGRAM ..." measures other builds or entry points of
// the shell as well, in the same turns (e.g. the shell program run without
// its launcher, or the build of another commit), each a row of its own.
// BENCH_SAMPLES=1 prints every run's time too.
// The reference is bench/startup-reference: plain WebKitGTK calls loading the
// same page from a server that is already running. Chromium's --app mode on
// that page is a peer. The load event is seen by the server: the page posts
// /api/loaded from its load handler and the server logs "runtime: page loaded".

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { startDisplay } from '../tests/e2e/lib/display.mjs';

const build = path.resolve(process.argv[2] ?? 'build/dev');
const runs = Number(process.argv[3] ?? 11);
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const runtime = path.join(repo, 'runtime');
// The main window's inner size, as the shell and the reference view are built with it.
const windowSize = JSON.parse(fs.readFileSync(path.join(repo, 'config', 'main-window.json'), 'utf8'));
const shell = path.join(build, 'bin', 'quorvel');
const reference = path.join(build, 'bench', 'startup-reference');
const chromium = ['chromium', 'chromium-browser'].map(which).find(Boolean);

function which(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// PID and every process below it.
function treePids(pid) {
  const kids = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(entry));
    } catch {
      // gone
    }
  }
  const all = [];
  const walk = (p) => {
    all.push(p);
    for (const k of kids.get(p) ?? []) walk(k);
  };
  walk(pid);
  return all;
}

// Resident memory (KiB) of PID and of every process below it.
function treeRss(pid) {
  const rss = (p) => {
    try {
      const m = fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
      return m ? Number(m[1]) : 0;
    } catch {
      return 0;
    }
  };
  const name = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  const result = { own: rss(pid), webkit: 0, other: 0 };
  for (const k of treePids(pid).slice(1)) {
    if (/^WebKit/.test(name(k))) result.webkit += rss(k);
    else result.other += rss(k);
  }
  return result;
}

const alive = (pid) => {
  try {
    return !/^\S+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Stops CHILD, then waits until every process that was below it has ended
// and the machine has had a moment: a program's teardown (its web processes
// giving back their memory) must not fall into the next one's start.
async function stopTree(child) {
  const pids = child.pid ? treePids(child.pid) : [];
  await stop(child);
  const deadline = performance.now() + 5000;
  while (pids.some(alive) && performance.now() < deadline) await sleep(10);
  await sleep(300);
}

// Resolves with the time when LINE appears on STREAM.
function waitLine(stream, pattern, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${pattern}`)), timeoutMs);
    rl.on('line', (line) => {
      if (pattern.test(line)) {
        clearTimeout(timer);
        rl.close();
        resolve(performance.now());
      }
    });
  });
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer(env) {
  const port = await freePort();
  const token = crypto.randomUUID();
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-data-'));
  const server = spawn(process.execPath, ['dist/server.mjs'], {
    cwd: runtime,
    env: { ...env, PORT: String(port), AUTH_TOKEN: token, APP_DATA: data },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await waitLine(server.stdout, /listening/);
  return { server, url: `http://127.0.0.1:${port}/?token=${token}`, data };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 3000);
  await done;
  clearTimeout(t);
}

async function measureShell(env, program = shell) {
  const t0 = performance.now();
  const child = spawn(program, [], { env: { ...env, RUNTIME_DIR: runtime }, stdio: ['ignore', 'pipe', 'pipe'] });
  const loaded = await waitLine(child.stdout, /runtime: page loaded/);
  await sleep(300);
  const mem = treeRss(child.pid);
  await stopTree(child);
  return { ms: loaded - t0, mem };
}

async function measureAgainstServer(env, argv) {
  const { server, url, data } = await startServer(env);
  const loadedLine = waitLine(server.stdout, /runtime: page loaded/);
  const t0 = performance.now();
  // Chromium opens an app-mode window only for the URL given as --app=URL.
  const args = argv.at(-1) === '--app' ? [...argv.slice(1, -1), `--app=${url}`] : [...argv.slice(1), url];
  const child = spawn(argv[0], args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const loaded = await loadedLine;
  await sleep(300);
  const mem = treeRss(child.pid);
  await stopTree(child);
  await stopTree(server);
  fs.rmSync(data, { recursive: true, force: true });
  return { ms: loaded - t0, mem };
}

const display = await startDisplay();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-home-'));
// The shell's update check must stay on this machine: every request goes to
// a loopback sink that hangs up.
const sink = net.createServer((s) => s.destroy());
await new Promise((r) => sink.listen(0, '127.0.0.1', r));
const env = {
  ...display.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  XDG_CONFIG_HOME: path.join(home, 'config'),
  https_proxy: `http://127.0.0.1:${sink.address().port}`,
  HTTPS_PROXY: `http://127.0.0.1:${sink.address().port}`,
  NO_PROXY: '',
};

const others = (process.env.BENCH_SHELLS ?? '').split(/\s+/).filter(Boolean).map((entry) => {
  const eq = entry.indexOf('=');
  if (eq <= 0) throw new Error(`BENCH_SHELLS: "${entry}" is not NAME=PROGRAM`);
  return { name: entry.slice(0, eq), program: path.resolve(entry.slice(eq + 1)) };
});
const results = { shell: [], ...Object.fromEntries(others.map((o) => [o.name, []])), reference: [], chromium: [] };
try {
  for (let i = 0; i < runs; i++) {
    results.shell.push(await measureShell(env));
    for (const o of others) results[o.name].push(await measureShell(env, o.program));
    results.reference.push(await measureAgainstServer(env, [reference]));
    if (chromium && process.env.BENCH_NO_PEERS !== '1') {
      const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-chromium-'));
      const flags = ['--no-first-run', '--disable-gpu', '--disable-quic', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, `--window-size=${windowSize.width},${windowSize.height}`];
      if (process.getuid?.() === 0) flags.push('--no-sandbox');
      results.chromium.push(await measureAgainstServer(env, [chromium, ...flags, '--app']));
      fs.rmSync(profile, { recursive: true, force: true });
    }
  }
} finally {
  sink.close();
  await display.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

const fmt = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const ref = median(results.reference.map((r) => r.ms));
console.log(`${runs} runs each, median; one machine, ${os.availableParallelism()} of its ${os.cpus().length} cores, same run.`);
console.log('');
console.log('| program | exec → load event | ratio to reference | own RSS | WebKit/renderer processes |');
console.log('|---|---|---|---|---|');
for (const [name, rs] of Object.entries(results)) {
  if (rs.length === 0) continue;
  const ms = median(rs.map((r) => r.ms));
  const own = median(rs.map((r) => r.mem.own));
  const web = median(rs.map((r) => r.mem.webkit + (name === 'chromium' ? r.mem.other : 0)));
  const labels = { shell: 'shell (server start included)', reference: 'reference (server already up)', chromium: 'chromium --app (server already up)' };
  const label = labels[name] ?? `${name} (server start included)`;
  console.log(`| ${label} | ${ms.toFixed(0)} ms | ${(ms / ref).toFixed(2)} | ${fmt(own)} | ${fmt(web)} |`);
}
// BENCH_SAMPLES=1: every run's time as well, in the order they were taken.
if (process.env.BENCH_SAMPLES === '1') {
  console.log('');
  for (const [name, rs] of Object.entries(results)) {
    if (rs.length > 0) console.log(`${name}: ${rs.map((r) => r.ms.toFixed(0)).join(' ')}`);
  }
}
