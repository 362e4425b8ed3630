// The command bridge as pages meet it: the real shell with a server whose page
// asks for commands, and bridge-probe, the same application with a page of
// its own on the built-in asset origin, in a window labelled "main" or not.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, afterEach, before, describe, test } from 'node:test';

import {
  closeWindow, screenshot, startDisplay, waitFor, waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { isolatedLaunch, killLeftovers, shellPath, startShell } from './lib/shell.mjs';

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const bridgePage = path.join(source, 'tests', 'e2e', 'fixtures', 'bridge-page');
const probe = path.join(build, 'bin', 'bridge-probe');
const refused = (command) => `Command ${command} not allowed by ACL`;
// Long enough for a handler that ran to have ended the application.
const STILL_RUNNING_MS = 2500;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bridge-e2e-'));
let display;
let proxySink;
const runs = [];

before(async () => {
  for (const program of [shellPath(), probe]) assert.ok(fs.existsSync(program), `${program} is not built`);
  display = await startDisplay();
  // The shell checks for updates at start; its requests go to this loopback
  // "proxy", which hangs up at once.
  proxySink = net.createServer((sock) => sock.destroy());
  await new Promise((resolve) => proxySink.listen(0, '127.0.0.1', resolve));
});

afterEach(() => {
  killLeftovers(runs);
});

after(async () => {
  proxySink?.close();
  if (display) await display.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function launch({ program, args = [], env = {} }) {
  const { env: full, marker } = isolatedLaunch({
    display, scratch, markerName: 'QUORVEL_E2E_BRIDGE', proxyPort: proxySink.address().port, extra: env,
    unset: ['NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE'],
  });
  const shell = startShell({ env: full, cwd: scratch, program, args });
  const run = { shell, marker };
  runs.push(run);
  return run;
}

const running = (run) => run.shell.child.exitCode === null && run.shell.child.signalCode === null;

async function closeAndExpectCleanExit(run, title) {
  await closeWindow(display.env, title);
  assert.deepEqual(await run.shell.waitForExit(10000), { code: 0, signal: null }, run.shell.output());
  await waitForNoProcesses(run.marker, 5000);
}

// A loopback server for the probe page's reports, one JSON object a request.
// A request for /go is answered only once the test calls go().
async function startReports() {
  const reports = [];
  const held = [];
  let released = false;
  const server = http.createServer((req, res) => {
    if (req.url === '/go') {
      if (released) res.end();
      else held.push(res);
      return;
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/report') reports.push(JSON.parse(body));
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  const go = () => {
    released = true;
    for (const res of held.splice(0)) res.end();
  };
  return { port: server.address().port, reports, close, go };
}

test('the server\'s page is refused every command, and no refused request ends the application', { timeout: 45000 }, async () => {
  const run = launch({ program: shellPath(), env: { RUNTIME_DIR: bridgePage } });
  const expected = [
    `bridge: plugin:updater|check 400 ${refused('plugin:updater|check')}`,
    `bridge: plugin:process|exit 400 ${refused('plugin:process|exit')}`,
    `bridge: plugin:nothing|here 400 ${refused('plugin:nothing|here')}`,
    // with a Blob body
    `bridge: plugin:process|exit 400 ${refused('plugin:process|exit')}`,
    // no-cors: the page may not read the answer
    'bridge: plugin:process|exit 0',
  ];
  const lines = () => run.shell.stdout.filter((l) => l.startsWith('bridge: '));
  await waitFor('the page\'s results', () => lines().length >= expected.length || !running(run), 30000)
    .catch((err) => { throw new Error(`${err.message}\n${run.shell.output()}`); });
  assert.deepEqual(lines(), expected, run.shell.output());

  const id = await waitForWindow(display.env, 'Quorvel', 5000);
  await sleep(STILL_RUNNING_MS);
  await screenshot(display.env, path.join(artifacts, 'bridge-server-page.png'), id);
  if (!running(run)) assert.fail(`the shell ended: ${JSON.stringify(await run.shell.exit)}\n${run.shell.output()}`);
  assert.equal(lines().length, expected.length);
  await closeAndExpectCleanExit(run, 'Quorvel');
});

test('no frame is sent to the bridge scheme', { timeout: 60000 }, async () => {
  // The server's page sends frames, then its main frame, to the bridge scheme,
  // directly and through a redirect; the refused navigation leaves each
  // where it was.
  const run = launch({ program: shellPath(), env: { RUNTIME_DIR: bridgePage, QUORVEL_BRIDGE_PAGE: 'navigation' } });
  const expected = [
    'bridge: frame bridge about:blank',
    'bridge: frame redirect about:blank',
    'bridge: main bridge stayed',
    'bridge: main redirect stayed',
  ];
  const lines = () => run.shell.stdout.filter((l) => l.startsWith('bridge: '));
  const id = await waitForWindow(display.env, 'Quorvel', 30000);
  await waitFor('the page\'s results', () => lines().length >= expected.length || !running(run), 30000)
    .catch(() => {});
  await screenshot(display.env, path.join(artifacts, 'bridge-navigation.png'), id);
  assert.deepEqual(lines(), expected, run.shell.output());
  await closeAndExpectCleanExit(run, 'Quorvel');
});

describe('a local page in bridge-probe', () => {
  // Sent without an Origin, which may not run anything even where exit is
  // granted: the exit status tells.
  const noCorsExit = { command: 'plugin:process|exit', status: 0, text: '' };
  const cases = [
    {
      label: 'main',
      expect: [
        { command: 'plugin:app|version', status: 200, text: '"0.2.5"' },
        { command: 'plugin:app|name', status: 200, text: '"Quorvel"' },
        { command: 'plugin:window|set_title', status: 400, text: refused('plugin:window|set_title') },
        { command: 'plugin:log|log', status: 400, text: refused('plugin:log|log') },
        noCorsExit,
      ],
      exitCode: 7,
    },
    {
      label: 'main2',
      expect: [
        ...['plugin:app|version', 'plugin:app|name', 'plugin:window|set_title', 'plugin:log|log']
          .map((command) => ({ command, status: 400, text: refused(command) })),
        noCorsExit,
        { command: 'plugin:process|exit', status: 400, text: refused('plugin:process|exit') },
      ],
      exitCode: null,  // still running until the test closes it
    },
  ];
  for (const c of cases) {
    test(`in a window labelled "${c.label}"`, { timeout: 45000 }, async () => {
      const reports = await startReports();
      try {
        const run = launch({ program: probe, args: [c.label, String(reports.port)] });
        if (c.exitCode !== null) {
          // The exit comes last; its own answer may never be sent.
          assert.deepEqual(await run.shell.waitForExit(30000), { code: c.exitCode, signal: null }, run.shell.output());
          assert.deepEqual(reports.reports.slice(0, c.expect.length), c.expect);
          assert.ok(reports.reports.length <= c.expect.length + 1, JSON.stringify(reports.reports));
          await waitForNoProcesses(run.marker, 5000);
          return;
        }
        await waitFor('the probe\'s reports', () => reports.reports.length >= c.expect.length || !running(run), 30000)
          .catch((err) => { throw new Error(`${err.message}\n${run.shell.output()}`); });
        assert.deepEqual(reports.reports, c.expect, run.shell.output());
        const title = `bridge-probe ${c.label}`;
        const id = await waitForWindow(display.env, title, 5000);
        await sleep(STILL_RUNNING_MS);
        await screenshot(display.env, path.join(artifacts, `bridge-probe-${c.label}.png`), id);
        if (!running(run)) assert.fail(`the probe ended: ${JSON.stringify(await run.shell.exit)}\n${run.shell.output()}`);
        await closeAndExpectCleanExit(run, title);
      } finally {
        await reports.close();
      }
    });
  }
});

test('two dialogs left open do not hold up plugin:process|exit', { timeout: 60000 }, async () => {
  const reports = await startReports();
  try {
    const run = launch({ program: probe, args: ['main', String(reports.port), 'dialogs'] });
    // Both dialogs are on the screen, waiting for an answer, before the page
    // asks to exit.
    for (const n of [1, 2]) {
      await waitForWindow(display.env, `probe dialog ${n}`, 30000)
        .catch((err) => { throw new Error(`${err.message}\n${run.shell.output()}`); });
    }
    await screenshot(display.env, path.join(artifacts, 'bridge-probe-dialogs.png'));
    reports.go();
    assert.deepEqual(await run.shell.waitForExit(20000), { code: 5, signal: null }, run.shell.output());
    // The dialogs were never answered; only the exit's own answer may have come.
    assert.deepEqual(reports.reports.filter((r) => r.command !== 'plugin:process|exit'), []);
    await waitForNoProcesses(run.marker, 5000);
  } finally {
    await reports.close();
  }
});
