// The AppImage on the smallest host it promises to run on: a Debian 12 root
// made with debootstrap --variant=minbase plus only GTK 3 and WebKitGTK 4.1
// (scripts/minimal-host-root). As that host's desktop user (not root, no
// FUSE helper, so the runtime unpacks the image), in a chroot that sees this
// test's X display: the page loads, and every carried program starts in the
// environment AppRun gives the application. `make test-minimal-host` builds
// the packages and the root, and runs this file as root (it mounts /proc,
// /dev and the X socket folder into the root).

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { colourCount, screenshot, startDisplay, waitFor, waitForWindow } from './lib/display.mjs';
import { startShell } from './lib/shell.mjs';

const run = promisify(execFile);
const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(source, 'build', 'release', 'test-artifacts'));
const root = process.env.QUORVEL_MINIMAL_ROOT ? path.resolve(process.env.QUORVEL_MINIMAL_ROOT) : null;
const packages = process.env.QUORVEL_PACKAGES_DIR ? path.resolve(process.env.QUORVEL_PACKAGES_DIR) : null;
const USER = '1000:1000';
const HOME = '/home/desktop';
const INSIDE = '/opt/quorvel/Quorvel.AppImage';

// What each carried program is asked, and what its answer starts with.
const probes = {
  node: { args: ['--version'], answer: /^v\d+\./ },
  ffmpeg: { args: ['-hide_banner', '-version'], answer: /^ffmpeg version / },
  'whisper-cli': { args: ['--help'], answer: /usage/i },
  'audio-capture': { args: ['--help'], answer: /usage/i },
};

const skip = (!root || !packages) && 'QUORVEL_MINIMAL_ROOT and QUORVEL_PACKAGES_DIR are not set: make test-minimal-host runs this';

describe('the AppImage on a minimal Debian 12 host', { skip }, () => {
  const mounts = [];
  let display, sink, scratch;

  function appImageFile() {
    const suffix = `-${os.machine()}.AppImage`;
    const found = fs.readdirSync(packages).filter((f) => f.endsWith(suffix));
    assert.equal(found.length, 1, `expected one *${suffix} in ${packages} (make package)`);
    return path.join(packages, found[0]);
  }

  // The root's view of the machine: its own /proc, this machine's /dev and
  // the X server's socket folder.
  function bind(what, target, args) {
    fs.mkdirSync(target, { recursive: true });
    execFileSync('mount', [...args, what, target]);
    mounts.push(target);
  }

  // Runs ARGV in the root as its desktop user with ENV only.
  function inRoot(argv, env = {}) {
    const vars = Object.entries({ HOME, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', TMPDIR: '/tmp', ...env })
      .map(([k, v]) => `${k}=${v}`);
    return ['chroot', ['--userspec', USER, root, '/usr/bin/env', '-i', ...vars, ...argv]];
  }

  before(async () => {
    assert.ok(fs.existsSync(path.join(root, '.quorvel-root-complete')), `${root} is not complete (scripts/minimal-host-root)`);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-minimal-host-'));
    display = await startDisplay();
    sink = net.createServer((s) => s.destroy());
    await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
    bind('proc', path.join(root, 'proc'), ['-t', 'proc']);
    bind('/dev', path.join(root, 'dev'), ['--rbind']);
    bind('/tmp/.X11-unix', path.join(root, 'tmp/.X11-unix'), ['--bind']);
    fs.mkdirSync(path.dirname(path.join(root, INSIDE)), { recursive: true });
    fs.copyFileSync(appImageFile(), path.join(root, INSIDE));
    fs.chmodSync(path.join(root, INSIDE), 0o755);
  });

  after(async () => {
    for (const m of mounts.reverse()) {
      try {
        execFileSync('umount', ['-R', m]);
      } catch {
        execFileSync('umount', ['-l', '-R', m]);
      }
    }
    sink?.close();
    await display?.stop();
    fs.rmSync(path.join(root, path.dirname(INSIDE)), { recursive: true, force: true });
    fs.rmSync(path.join(root, HOME, 'probe'), { recursive: true, force: true });
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('the root has no more than GTK 3 and WebKitGTK 4.1: no VA-API, VDPAU, OpenCL or Vulkan', () => {
    const cache = execFileSync('chroot', [root, '/sbin/ldconfig', '-p'], { encoding: 'utf8' });
    for (const lib of ['libva.so.2', 'libvdpau.so.1', 'libOpenCL.so.1', 'libvulkan.so.1']) {
      assert.ok(!cache.includes(`\t${lib} `), `${lib} is on the minimal host`);
    }
    assert.ok(cache.includes('\tlibwebkit2gtk-4.1.so.0 '));
  });

  test('started as the desktop user without FUSE, it unpacks and shows the page', { timeout: 120000 }, async () => {
    const proxy = `http://127.0.0.1:${sink.address().port}`;
    const [program, args] = inRoot([INSIDE], {
      DISPLAY: display.display, NO_AT_BRIDGE: '1', https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy,
      no_proxy: '127.0.0.1,localhost',
    });
    const shell = startShell({ program, args, env: { PATH: process.env.PATH }, cwd: scratch });
    try {
      await shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 60000 }).catch((err) => {
        throw new Error(`${err.message}\n${shell.output()}`);
      });
      const id = await waitForWindow(display.env, 'Quorvel', 20000);
      const file = path.join(artifacts, 'minimal-host.png');
      await waitFor('the page to be painted', async () => {
        await screenshot(display.env, file, id);
        return await colourCount(display.env, file) > 16;
      }, 15000, 250);
      const unpacked = fs.readdirSync(path.join(root, 'tmp')).filter((f) => f.startsWith('.extract_quorv'));
      assert.equal(unpacked.length, 1, `the image runs from an unpacked copy: ${unpacked}`);
    } finally {
      shell.kill('SIGTERM');
      await shell.waitForExit(20000);
    }
    assert.deepEqual(fs.readdirSync(path.join(root, 'tmp')).filter((f) => f.startsWith('.extract_quorv')), [],
      'the unpacked copy is removed');
  });

  test('every carried program starts in the environment AppRun gives', { timeout: 120000 }, async () => {
    const probeDir = path.join(HOME, 'probe');
    fs.rmSync(path.join(root, probeDir), { recursive: true, force: true });
    fs.mkdirSync(path.join(root, probeDir));
    fs.chownSync(path.join(root, probeDir), 1000, 1000);
    const [p, a] = inRoot(['sh', '-c', `cd ${probeDir} && ${INSIDE} --appimage-extract >/dev/null`]);
    await run(p, a);
    const appdir = path.join(probeDir, 'squashfs-root');
    const bin = path.join(appdir, 'usr/lib/Quorvel/resources/bin');
    const carried = fs.readdirSync(path.join(root, bin));
    assert.ok(carried.includes('node') && carried.includes('ffmpeg'), carried.join(' '));
    // AppRun's own library set-up, sourced the way AppRun sources it.
    const asTheApplication = 'APPDIR=$1; shift; export APPDIR; ' +
      'if [ -f "$APPDIR/usr/lib/host-first/library-path.sh" ]; then . "$APPDIR/usr/lib/host-first/library-path.sh"; fi; ' +
      'exec "$@"';
    const failures = [];
    for (const name of carried) {
      const probe = probes[name];
      assert.ok(probe, `no probe for the carried program ${name}`);
      const [prog, args] = inRoot(['sh', '-c', asTheApplication, 'sh', appdir, path.join(bin, name), ...probe.args]);
      try {
        const { stdout } = await run(prog, args);
        if (!probe.answer.test(stdout)) failures.push(`${name}: ${stdout.slice(0, 200)}`);
      } catch (err) {
        failures.push(`${name} ${probe.args.join(' ')}: ${err.stderr?.trim() || err.message}`);
      }
    }
    assert.deepEqual(failures, []);

    // The update client, a module the shell loads later, finds every library
    // it needs, those the host lacks in the image.
    const module = path.join(appdir, 'usr/lib/Quorvel/update-client.so');
    const [prog, args] = inRoot(['sh', '-c', asTheApplication, 'sh', appdir, '/usr/bin/ldd', module]);
    const { stdout } = await run(prog, args);
    assert.doesNotMatch(stdout, /not found/, stdout);
    assert.match(stdout, new RegExp(`libcurl\\.so\\.4 => ${path.join(appdir, 'usr/lib')}/\\S*libcurl\\.so\\.4 `), stdout);
  });
});
