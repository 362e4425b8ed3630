// Runs the real shell binary as a child of the test and keeps what it prints.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { killProcesses, newMarker } from './display.mjs';

export function shellPath() {
  const build = process.env.QUORVEL_BUILD_DIR;
  if (!build) throw new Error('QUORVEL_BUILD_DIR is not set');
  return path.join(path.resolve(build), 'bin', 'quorvel');
}

// One output stream split into lines; waiters are woken as lines arrive.
class Lines {
  constructor(stream, echoPrefix) {
    this.lines = [];
    this.waiters = new Set();
    this.closed = false;
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      const parts = (partial + chunk).split('\n');
      partial = parts.pop();
      for (const line of parts) this.push(line, echoPrefix);
    });
    stream.on('end', () => {
      if (partial) this.push(partial, echoPrefix);
      this.closed = true;
      for (const w of this.waiters) w.onClose();
    });
  }

  push(line, echoPrefix) {
    this.lines.push(line);
    if (process.env.QUORVEL_E2E_VERBOSE) process.stderr.write(`${echoPrefix}${line}\n`);
    for (const w of this.waiters) w.onLine(line);
  }

  wait(pattern, timeoutMs, what) {
    const hit = this.lines.find((l) => pattern.test(l));
    if (hit !== undefined) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const waiter = {
        onLine: (line) => {
          if (pattern.test(line)) finish(null, line);
        },
        onClose: () => finish(new Error(`${what} closed without a line matching ${pattern}`)),
      };
      const timer = setTimeout(
        () => finish(new Error(`timed out after ${timeoutMs} ms waiting for ${pattern} on ${what}`)),
        timeoutMs,
      );
      const finish = (err, line) => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
        if (err) reject(err);
        else resolve(line);
      };
      if (this.closed) return waiter.onClose();
      this.waiters.add(waiter);
    });
  }
}

// Starts the shell (or `program`, a copy of it) with `env` and `cwd`.
// Returns { child, pid, stdout, stderr, exit, waitForLine, waitForExit,
// output }: `stdout`/`stderr` are arrays of lines so far, `exit` resolves
// to { code, signal } when the process has ended.
export function startShell({ env, cwd, program = shellPath(), args = [] } = {}) {
  const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = new Lines(child.stdout, '[shell stdout] ');
  const err = new Lines(child.stderr, '[shell stderr] ');
  const exit = new Promise((resolve) => {
    child.on('error', (e) => resolve({ code: null, signal: null, error: e }));
    // 'exit', not 'close': the server inherits our pipes and may outlive the shell.
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  const streams = { stdout: out, stderr: err };

  return {
    child,
    pid: child.pid,
    stdout: out.lines,
    stderr: err.lines,
    exit,
    // Resolves to the first line of `stream` ('stdout' or 'stderr') that
    // matches `pattern`.
    waitForLine(pattern, { stream = 'stdout', timeoutMs = 20000 } = {}) {
      return streams[stream].wait(pattern, timeoutMs, `shell ${stream}`);
    },
    async waitForExit(timeoutMs = 10000) {
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`shell still running after ${timeoutMs} ms`)), timeoutMs);
      });
      try {
        return await Promise.race([exit, timeout]);
      } finally {
        clearTimeout(timer);
      }
    },
    // Everything printed so far, for assertion messages.
    output() {
      return `--- stdout\n${out.lines.join('\n')}\n--- stderr\n${err.lines.join('\n')}`;
    },
    kill(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    },
  };
}

// The environment of one launch: the display's, a fresh HOME with its XDG
// folders and TMPDIR under SCRATCH, a unique marker variable (for finding
// everything the launch started), and every proxy variable pointing at
// PROXY_PORT — a loopback sink — so that nothing the launch does leaves the
// machine, except for the page itself on 127.0.0.1. Entries of EXTRA replace
// these; an entry set to undefined is removed, and so is each name in UNSET
// that EXTRA does not give.
export function isolatedLaunch({ display, scratch, markerName, proxyPort, extra = {}, unset = [] }) {
  const home = fs.mkdtempSync(path.join(scratch, 'home-'));
  const marker = newMarker(markerName);
  const eq = marker.indexOf('=');
  const proxy = `http://127.0.0.1:${proxyPort}`;
  const env = {
    ...display.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TMPDIR: path.join(home, 'tmp'),
    https_proxy: proxy,
    HTTPS_PROXY: proxy,
    http_proxy: proxy,
    HTTP_PROXY: proxy,
    ALL_PROXY: proxy,
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
    [marker.slice(0, eq)]: marker.slice(eq + 1),
    ...extra,
  };
  for (const k of unset) if (!(k in extra)) delete env[k];
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  return { env, home, marker };
}

// The environment of one launch of a packaged shell (no development layout,
// no AppImage settings of the caller's) whose update requests go over HTTPS
// to the loopback CONNECT proxy on PROXY_PORT and trust only CA_FILE. Only
// https goes to the proxy: libcurl would let no_proxy=127.0.0.1 send an
// endpoint on 127.0.0.1 past it.
export function packagedUpdateLaunch({ display, scratch, markerName, proxyPort, caFile }) {
  return isolatedLaunch({
    display, scratch, markerName, proxyPort,
    extra: {
      SSL_CERT_FILE: caFile,
      SSL_CERT_DIR: fs.mkdtempSync(path.join(scratch, 'no-certs-')),
      http_proxy: undefined, HTTP_PROXY: undefined, ALL_PROXY: undefined, no_proxy: undefined, NO_PROXY: undefined,
    },
    unset: ['RUNTIME_DIR', 'NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE',
      'APPIMAGE_EXTRACT_AND_RUN', 'all_proxy'],
  });
}

// Kills whatever is left of the launches in RUNS (each with its marker).
// With ARTIFACTS, each run's shell output is kept there first, in the file
// LOG(run) names.
export function killLeftovers(runs, { artifacts, log } = {}) {
  for (const run of runs.splice(0)) {
    if (artifacts) {
      fs.mkdirSync(artifacts, { recursive: true });
      fs.writeFileSync(path.join(artifacts, log(run)), run.shell.output());
    }
    killProcesses(run.marker);
  }
}
