// The AppImage runtime killed the ways a desktop kills things: the runtime
// (the process a user started), its FUSE server, both at once, and an
// unpacked run. The images are made here with mksquashfs: the built runtime
// followed by an AppDir whose application records its pid and the signal
// that ends it, and waits. One AppDir is only that AppRun; the other has the
// packages' shape (their AppRun and host-first script, the program under
// usr/bin), and its program looks at its own folder first, as the shell does
// when it resolves its own path: the mount's root attributes are then known,
// and a dead mount still answers stat.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { descendants, waitFor } from './lib/display.mjs';

const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'dev'));
const runtime = path.join(build, 'bin', 'quorvel-appimage-runtime');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-appimage-runtime-'));
const images = {
  tiny: path.join(scratch, 'Test.AppImage'),
  packaged: path.join(scratch, 'Packaged.AppImage'),
};

// A mount needs /dev/fuse, and a user other than root the host's fusermount3.
function canMount() {
  try {
    fs.closeSync(fs.openSync('/dev/fuse', 'r+'));
  } catch {
    return false;
  }
  if (process.getuid() === 0) return true;
  try {
    execFileSync('sh', ['-c', 'command -v fusermount3'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The application: says where it runs from, then waits to be ended and
// writes down how.
// It waits on a pipe of its own rather than in a loop of sleeps: a sleep
// would inherit the run's lock and hold it for a moment after AppRun ends,
// which no check of AppRun's pid can see.
const application = (looksAtOwnFolder) => `#!/bin/bash
${looksAtOwnFolder ? 'stat -L "$APPDIR" >/dev/null || exit 1\n' : ''}\
if [ -n "$IGNORE_TERM" ]; then trap '' TERM; else trap 'echo TERM >"$RECORD.end"; exit 0' TERM; fi
mkfifo "$RECORD.wait" && exec 9<>"$RECORD.wait"
echo "$$ $APPDIR" >"$RECORD.tmp" && mv "$RECORD.tmp" "$RECORD"
while :; do read -r -t 0.2 -u 9 _; done
`;

function makeImage(appdir, file) {
  const image = `${appdir}.squashfs`;
  execFileSync('mksquashfs', [appdir, image, '-root-owned', '-noappend', '-comp', 'zstd', '-quiet', '-no-progress']);
  fs.writeFileSync(file, Buffer.concat([fs.readFileSync(runtime), fs.readFileSync(image)]), { mode: 0o755 });
}

before(() => {
  assert.ok(fs.existsSync(runtime), `${runtime} is not built (needs libsquashfuse-dev and libfuse3-dev)`);
  const tiny = path.join(scratch, 'AppDir');
  fs.mkdirSync(tiny);
  fs.writeFileSync(path.join(tiny, 'AppRun'), application(false), { mode: 0o755 });
  makeImage(tiny, images.tiny);

  const packaging = path.join(source, 'config', 'packaging');
  const packaged = path.join(scratch, 'PackagedAppDir');
  for (const dir of ['usr/bin', 'usr/lib/host-first', 'usr/lib/quorvel/resources']) {
    fs.mkdirSync(path.join(packaged, dir), { recursive: true });
  }
  fs.copyFileSync(path.join(packaging, 'AppRun'), path.join(packaged, 'AppRun'));
  fs.chmodSync(path.join(packaged, 'AppRun'), 0o755);
  const tag = process.arch === 'arm64' ? 'libc6,AArch64' : 'libc6,x86-64';
  fs.writeFileSync(path.join(packaged, 'usr/lib/host-first/library-path.sh'),
    fs.readFileSync(path.join(packaging, 'library-path.sh'), 'utf8').replaceAll('@LDCONFIG_TAG@', tag));
  fs.writeFileSync(path.join(packaged, 'usr/bin/quorvel'), application(true), { mode: 0o755 });
  makeImage(packaged, images.packaged);
});

// Every run started, so that a failed test leaves nothing running behind it.
const started = [];

after(() => {
  for (const r of started) {
    for (const pid of [r.app, r.child.pid, r.server].filter(Boolean)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended already
      }
    }
  }
  for (const line of fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')) {
    const dir = line.split(' ')[1];
    if (dir?.startsWith(`${scratch}/`)) {
      try {
        execFileSync('umount', ['-l', dir], { stdio: 'ignore' });
      } catch {
        // not ours to take down, or gone
      }
    }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
});

const alive = (pid) => {
  try {
    const state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0];
    return state !== 'Z';
  } catch {
    return false;
  }
};
const mounted = (dir) => fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === dir);
const exists = (p) => {
  try {
    fs.lstatSync(p);
    return true;
  } catch (err) {
    return err.code !== 'ENOENT';
  }
};

let runs = 0;
// Starts the AppImage with its own TMPDIR (or TMP); resolves once AppRun runs:
// { child, app: AppRun's pid, appdir, server: the FUSE server's pid or null }.
// `spawned` gets the runtime's process as soon as it is started.
async function start({ extract = false, tmp, ignoreTerm = false, image = images.tiny, spawned } = {}) {
  const n = ++runs;
  tmp ??= fs.mkdtempSync(path.join(scratch, `tmp-${n}-`));
  const record = path.join(scratch, `record-${n}`);
  const env = { ...process.env, TMPDIR: tmp, RECORD: record };
  if (ignoreTerm) env.IGNORE_TERM = '1';
  if (extract) env.APPIMAGE_EXTRACT_AND_RUN = '1';
  else delete env.APPIMAGE_EXTRACT_AND_RUN;
  const child = spawn(image, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const run = { child, exited, tmp, record, stderr: () => stderr };
  started.push(run);
  spawned?.(child);
  await waitFor('AppRun to start', () => fs.existsSync(record), 20000);
  const [app, appdir] = fs.readFileSync(record, 'utf8').trim().split(' ');
  const server = descendants(child.pid).find((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === image;
    } catch {
      return false;
    }
  }) ?? null;
  return Object.assign(run, { app: Number(app), appdir, server });
}

const endedBy = (r) => (fs.existsSync(`${r.record}.end`) ? fs.readFileSync(`${r.record}.end`, 'utf8').trim() : null);

// Whether `pid` waits in a stat or statfs call (for a FUSE server's answer).
const statCalls = { x64: ['262', '137', '332'], arm64: ['79', '43', '291'] }[process.arch] ?? [];
const waitsInStat = (pid) => {
  try {
    return statCalls.includes(fs.readFileSync(`/proc/${pid}/syscall`, 'utf8').split(' ')[0]);
  } catch {
    return false;
  }
};

describe('mounted', { skip: !canMount() && 'FUSE cannot be mounted here' }, () => {
  test('the runtime killed: the application is ended, then the mount is taken down', { timeout: 60000 }, async () => {
    const r = await start();
    assert.ok(mounted(r.appdir), `${r.appdir} is not mounted`);
    assert.ok(r.server, 'no FUSE server');
    process.kill(r.child.pid, 'SIGKILL');
    await waitFor('the application to end', () => !alive(r.app), 10000);
    assert.equal(endedBy(r), 'TERM', 'the application was asked to end');
    await waitFor('the mount to go', () => !mounted(r.appdir) && !exists(r.appdir), 10000);
    await waitFor('the FUSE server to end', () => !alive(r.server), 10000);
  });

  test('the FUSE server killed: the runtime detaches the mount and ends the application', { timeout: 60000 }, async () => {
    const r = await start();
    process.kill(r.server, 'SIGKILL');
    const { code, signal } = await r.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, r.stderr());
    assert.equal(alive(r.app), false);
    assert.equal(endedBy(r), 'TERM');
    assert.equal(mounted(r.appdir), false, 'the dead mount is still there');
    assert.equal(exists(r.appdir), false, `${r.appdir} is left`);
  });

  // A dead mount answers ENOTCONN, or ECONNABORTED to what was under way
  // when its server died.
  const dead = (err) => ['ENOTCONN', 'ECONNABORTED'].includes(err.code);
  for (const [name, image, rootKnown] of [
    ['an AppRun alone', images.tiny, false],
    ["the packages' shape, whose program looks at its own folder", images.packaged, true],
  ]) {
    test(`both killed (${name}): the dead mount is removed by the next run, which runs`, { timeout: 60000 }, async () => {
      const r = await start({ image });
      // Both at once: the test may be descheduled between two kills, and a
      // server that outlives the runtime sees the application end and takes
      // its mount down; a runtime that outlives the server detaches it. So
      // the runtime is stopped while the server is killed.
      process.kill(r.child.pid, 'SIGSTOP');
      process.kill(r.server, 'SIGKILL');
      process.kill(r.child.pid, 'SIGKILL');
      await waitFor('the application to end', () => !alive(r.app), 10000);
      assert.ok(mounted(r.appdir), 'a mount is what is left');
      assert.throws(() => fs.readdirSync(r.appdir), dead, 'a dead mount is what is left');
      if (rootKnown) assert.ok(fs.statSync(r.appdir).isDirectory(), 'the root of the dead mount still answers stat');

      const next = await start({ tmp: r.tmp, image });
      assert.equal(mounted(r.appdir), false, 'the dead mount is still there');
      assert.equal(exists(r.appdir), false, `${r.appdir} is left`);
      assert.match(next.stderr(), /removed the dead mount/);
      assert.ok(mounted(next.appdir));
      process.kill(next.child.pid, 'SIGTERM');
      assert.deepEqual(await next.exited, { code: 0, signal: null });
      assert.equal(exists(next.appdir), false);
    });
  }

  // The next run asks the mount while its server is stopped; the server is
  // killed with the request under way, which is then answered ECONNABORTED.
  test('both killed while the next run asks the mount: it is removed all the same', { timeout: 60000 }, async () => {
    const r = await start();
    process.kill(r.server, 'SIGSTOP');
    let runtime;
    const starting = start({ tmp: r.tmp, spawned: (child) => { runtime = child; } });
    await waitFor('the next run to wait for the stopped server', () => runtime && waitsInStat(runtime.pid), 10000);
    // Both at once, as above; the stopped server's group is orphaned when
    // its runtime ends, and the kernel would wake it with SIGHUP.
    process.kill(r.child.pid, 'SIGSTOP');
    process.kill(r.server, 'SIGKILL');
    process.kill(r.child.pid, 'SIGKILL');
    const next = await starting;
    await waitFor('the application to end', () => !alive(r.app), 10000);
    assert.equal(mounted(r.appdir), false, 'the dead mount is still there');
    assert.equal(exists(r.appdir), false, `${r.appdir} is left`);
    assert.ok(mounted(next.appdir));
    process.kill(next.child.pid, 'SIGTERM');
    assert.deepEqual(await next.exited, { code: 0, signal: null });
    assert.equal(exists(next.appdir), false);
  });
});

describe('unpacked', () => {
  test('the runtime killed: the application ends; the next run removes the copy, never one in use', { timeout: 60000 }, async () => {
    const tmp = fs.mkdtempSync(path.join(scratch, 'tmp-extract-'));
    const killed = await start({ extract: true, tmp });
    const live = await start({ extract: true, tmp });
    assert.match(path.basename(killed.appdir), /^\.extract_quorv/);
    process.kill(killed.child.pid, 'SIGKILL');
    await waitFor('the application to end', () => !alive(killed.app), 10000);
    assert.equal(endedBy(killed), 'TERM');
    assert.ok(fs.existsSync(path.join(killed.appdir, 'AppRun')), 'the killed run left its copy');

    const next = await start({ extract: true, tmp });
    assert.equal(exists(killed.appdir), false, `${killed.appdir} is left`);
    assert.ok(fs.existsSync(path.join(live.appdir, 'AppRun')), 'the copy of a live run was removed');
    for (const r of [live, next]) {
      process.kill(r.child.pid, 'SIGTERM');
      assert.deepEqual(await r.exited, { code: 0, signal: null });
      assert.equal(exists(r.appdir), false);
    }
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  test('an application that outlives its killed runtime keeps its copy until it ends', { timeout: 60000 }, async () => {
    const tmp = fs.mkdtempSync(path.join(scratch, 'tmp-outlived-'));
    const stubborn = await start({ extract: true, tmp, ignoreTerm: true });
    process.kill(stubborn.child.pid, 'SIGKILL');
    await stubborn.exited;
    assert.ok(alive(stubborn.app), 'the application ignores SIGTERM and runs on');

    const next = await start({ extract: true, tmp });
    assert.ok(fs.existsSync(path.join(stubborn.appdir, 'AppRun')), 'the copy of a running application was removed');
    process.kill(next.child.pid, 'SIGTERM');
    await next.exited;

    process.kill(stubborn.app, 'SIGKILL');
    await waitFor('the application to end', () => !alive(stubborn.app), 10000);
    const last = await start({ extract: true, tmp });
    assert.equal(exists(stubborn.appdir), false, `${stubborn.appdir} is left`);
    process.kill(last.child.pid, 'SIGTERM');
    await last.exited;
    assert.deepEqual(fs.readdirSync(tmp), []);
  });
});
