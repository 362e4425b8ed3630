// A private desktop for end-to-end tests: its own Xvfb, a window manager
// (openbox, so that windows close the way a user closes them) and a D-Bus
// session bus, plus helpers to find, close and photograph windows and to
// prove that no process of a test is left behind.

import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

// An environment variable NAME=VALUE, unique to one test's processes. Every
// descendant inherits it unless it rewrites its environment, so a scan of
// /proc finds them even after their parent has gone.
export function newMarker(name = 'QUORVEL_E2E_MARK') {
  return `${name}=${crypto.randomUUID()}`;
}

function withMarker(env, marker) {
  const eq = marker.indexOf('=');
  return { ...env, [marker.slice(0, eq)]: marker.slice(eq + 1) };
}

function procState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may hold spaces.
    const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return null;
  }
}

function procPids() {
  return fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n)).map(Number);
}

function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
  } catch {
    return '?';
  }
}

// Live (not zombie) processes whose environment holds `marker`, as
// [{ pid, cmdline }].
export function aliveProcesses(marker) {
  const needle = Buffer.from(`${marker}\0`);
  const found = [];
  for (const pid of procPids()) {
    if (pid === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;
    }
    if (!environ.includes(needle)) continue;
    const st = procState(pid);
    if (st && st.state !== 'Z') found.push({ pid, cmdline: processName(pid) });
  }
  return found;
}

// Sends SIGNAL to every live process whose environment holds `marker`
// (those that are gone meanwhile are passed over).
export function killProcesses(marker, signal = 'SIGKILL') {
  for (const p of aliveProcesses(marker)) {
    try {
      process.kill(p.pid, signal);
    } catch {
      // gone meanwhile
    }
  }
}

// Live descendants of `pid` (children, grandchildren ...), as pids.
export function descendants(pid) {
  const children = new Map();
  for (const p of procPids()) {
    const st = procState(p);
    if (!st || st.state === 'Z') continue;
    if (!children.has(st.ppid)) children.set(st.ppid, []);
    children.get(st.ppid).push(p);
  }
  const out = [];
  const queue = [...(children.get(pid) ?? [])];
  while (queue.length) {
    const p = queue.shift();
    out.push(p);
    queue.push(...(children.get(p) ?? []));
  }
  return out;
}

export async function waitFor(what, probe, timeoutMs, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// Resolves once every process carrying `marker` is gone; rejects with the
// survivors otherwise.
export async function waitForNoProcesses(marker, timeoutMs) {
  try {
    await waitFor('processes to end', () => aliveProcesses(marker).length === 0, timeoutMs);
  } catch {
    const left = aliveProcesses(marker).map((p) => `${p.pid} ${p.cmdline}`).join('; ');
    if (left) throw new Error(`still running after ${timeoutMs} ms: ${left}`);
  }
}

// Reads from a child's stream until `pattern` matches the text so far.
function readUntil(stream, pattern, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${what}`)), timeoutMs);
    const onData = (chunk) => {
      text += chunk;
      const m = text.match(pattern);
      if (m) done(null, m);
    };
    const onEnd = () => done(new Error(`${what}: stream closed before it was printed`));
    function done(err, m) {
      clearTimeout(timer);
      stream.off('data', onData);
      stream.off('end', onEnd);
      stream.destroy();
      if (err) reject(err);
      else resolve(m);
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', onEnd);
  });
}

function startDaemon(program, args, env, extraFds = 0) {
  const child = spawn(program, args, {
    env,
    stdio: ['ignore', 'pipe', 'pipe', ...Array(extraFds).fill('pipe')],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    if (stderr.length < 16384) stderr += d;
  });
  child.stdout.resume();
  child.on('error', (err) => {
    stderr += `\nspawn failed: ${err.message}`;
  });
  child.stderrText = () => stderr;
  return child;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

async function stopChild(child, timeoutMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  await exited(child);
  clearTimeout(timer);
}

// Starts Xvfb (1280x800x24, no TCP), openbox and a session bus. Resolves to
// { env, display, marker, stop() }: `env` is the caller's environment with
// DISPLAY and DBUS_SESSION_BUS_ADDRESS of this desktop and the marker of its
// processes; stop() ends everything started here, children included.
export async function startDisplay({ timeoutMs = 15000 } = {}) {
  const marker = newMarker('QUORVEL_E2E_DISPLAY');
  const base = withMarker({ ...process.env }, marker);
  delete base.WAYLAND_DISPLAY;
  delete base.DBUS_SESSION_BUS_ADDRESS;
  delete base.XAUTHORITY;
  const started = [];

  const stop = async () => {
    for (const child of [...started].reverse()) await stopChild(child);
    // Bus-activated services and anything else started on this desktop.
    for (const p of aliveProcesses(marker)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await waitForNoProcesses(marker, 3000);
  };

  try {
    const xvfb = startDaemon('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], base, 1);
    started.push(xvfb);
    const [, number] = await readUntil(xvfb.stdio[3], /^(\d+)\n/, 'Xvfb display number', timeoutMs)
      .catch((err) => { throw new Error(`${err.message}\n${xvfb.stderrText()}`); });
    const display = `:${number}`;

    const bus = startDaemon('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=3'], { ...base, DISPLAY: display }, 1);
    started.push(bus);
    const [, address] = await readUntil(bus.stdio[3], /^(\S+)\n/, 'D-Bus session address', timeoutMs)
      .catch((err) => { throw new Error(`${err.message}\n${bus.stderrText()}`); });

    const env = {
      ...base,
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: address,
      GDK_BACKEND: 'x11',
      XDG_SESSION_TYPE: 'x11',
      NO_AT_BRIDGE: '1',
    };

    const wm = startDaemon('openbox', ['--sm-disable'], env);
    started.push(wm);
    // wmctrl -m answers only once a window manager has claimed the screen.
    await waitFor('openbox', async () => {
      if (wm.exitCode !== null) throw new Error(`openbox exited: ${wm.stderrText()}`);
      try {
        await run('wmctrl', ['-m'], { env });
        return true;
      } catch {
        return false;
      }
    }, timeoutMs);

    return { env, display, marker, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

async function searchWindows(env, title) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${escapeRegex(title)}$`], { env });
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
}

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Ids of the visible windows titled exactly `title` (possibly none).
export const findWindows = searchWindows;

// Resolves to the id of the first visible window titled exactly `title`.
export async function waitForWindow(env, title, timeoutMs = 15000) {
  const ids = await waitFor(`window "${title}"`, async () => {
    const found = await searchWindows(env, title);
    return found.length ? found : null;
  }, timeoutMs, 200);
  return ids[0];
}

// Asks the window manager to close the window, as its close button does.
export async function closeWindow(env, title) {
  await run('wmctrl', ['-F', '-c', title], { env });
}

// Saves a PNG of the whole screen, or of one window when `windowId` is given.
export async function screenshot(env, file, windowId) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await run('import', ['-window', windowId ?? 'root', file], { env });
  return file;
}

// Size of a PNG file, read from its header.
export function pngSize(file) {
  const head = fs.readFileSync(file).subarray(0, 24);
  if (head.toString('latin1', 1, 4) !== 'PNG') throw new Error(`${file} is not a PNG`);
  return { width: head.readUInt32BE(16), height: head.readUInt32BE(20) };
}

// Number of distinct colours in an image; a blank window has one or two.
export async function colourCount(env, file) {
  const { stdout } = await run('identify', ['-format', '%k', file], { env });
  return Number(stdout.trim());
}

// Number of pixels in which two images of one size differ by more than FUZZ
// (a share of the colour range, e.g. '10%').
export async function pixelDifference(env, a, b, { fuzz = '0' } = {}) {
  // compare(1) exits 1 when the images differ; the count is on stderr.
  const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', fuzz, a, b, 'null:'], { env }).catch((err) => {
    if (err.code === 1) return err;
    throw err;
  });
  return Number(stderr.trim());
}
