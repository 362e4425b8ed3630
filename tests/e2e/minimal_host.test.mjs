// The packages on the smallest hosts they promise to run on: Debian 12 and
// 13 roots made with debootstrap --variant=minbase plus only GTK 3 and
// WebKitGTK 4.1 (scripts/minimal-host-root). As that host's desktop user (not
// root, no FUSE helper, so the runtime unpacks the image), in a chroot that
// sees this test's X display: the AppImage shows the page and loads its
// update client, every ELF file inside finds its libraries in the
// environment AppRun gives the application and every carried program
// starts; the deb installs with the root's apt (from what
// scripts/minimal-host-root downloaded into its cache: no network here),
// starts from PATH and is purged without a trace. `make test-minimal-host`
// builds the packages and the roots, and runs this file as root (it mounts
// /proc, /dev and the X socket folder into each root). QUORVEL_MINIMAL_ROOTS
// names the roots, separated by spaces.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { colourCount, descendants, screenshot, startDisplay, waitFor, waitForWindow } from './lib/display.mjs';
import { startShell } from './lib/shell.mjs';

const run = promisify(execFile);
const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(source, 'build', 'release', 'test-artifacts'));
const roots = (process.env.QUORVEL_MINIMAL_ROOTS ?? process.env.QUORVEL_MINIMAL_ROOT ?? '').split(/\s+/).filter(Boolean)
  .map((r) => path.resolve(r));
const packages = process.env.QUORVEL_PACKAGES_DIR ? path.resolve(process.env.QUORVEL_PACKAGES_DIR) : null;
const USER = '1000:1000';
const HOME = '/home/desktop';
const INSIDE = '/opt/quorvel/Quorvel.AppImage';

// What each carried program is asked, and what its answers start with. Node.js
// is the release config/packaging/node-release pins, and runs JavaScript too:
// a build that loads builtins from the host's nodejs packages answers
// --version and aborts on anything else.
const nodeVersion = fs.readFileSync(path.join(source, 'config/packaging/node-release'), 'utf8')
  .match(/^version (\S+)$/m)[1];
const probes = {
  node: [{ args: ['--version'], answer: new RegExp(`^v${nodeVersion.replace(/\./g, '\\.')}\n`) },
    { args: ['--input-type=module', '-e', "const m = await import('data:text/javascript,export default 6*7'); " +
      'console.log(typeof fetch, m.default)'], answer: /^function 42$/m }],
  ffmpeg: [{ args: ['-hide_banner', '-version'], answer: /^ffmpeg version / }],
  'whisper-cli': [{ args: ['--help'], answer: /usage/i }],
  'audio-capture': [{ args: ['--help'], answer: /usage/i }],
};

const skip = (!roots.length || !packages) && 'QUORVEL_MINIMAL_ROOTS and QUORVEL_PACKAGES_DIR are not set: make test-minimal-host runs this';

// The "host" sonames of the written host base, less the C library's own
// loader of another architecture.
const hostBase = fs.readFileSync(path.join(source, 'tools/package/host-base'), 'utf8').split('\n')
  .map((l) => l.replace(/#.*/, '').trim().split(/\s+/)).filter(([kind]) => kind === 'host').map(([, so]) => so)
  .filter((so) => !/^ld-linux/.test(so) || so === { x64: 'ld-linux-x86-64.so.2', arm64: 'ld-linux-aarch64.so.1' }[process.arch]);

function release(root) {
  const text = fs.readFileSync(path.join(root, 'etc/os-release'), 'utf8');
  const field = (k) => text.match(new RegExp(`^${k}="?([^"\n]*)`, 'm'))?.[1];
  return { codename: field('VERSION_CODENAME'), version: field('VERSION_ID') };
}

for (const root of skip ? [null] : roots) {
const { codename, version } = root ? release(root) : {};
describe(`the packages on a minimal Debian ${version ?? ''} host (${codename ?? 'none'})`, { skip }, () => {
  const mounts = [];
  let display, sink, scratch;
  const connects = [];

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
    // Records the first line each proxy client sends (an update check's
    // CONNECT), then hangs up.
    sink = net.createServer((s) => {
      s.once('data', (d) => { connects.push(d.toString('latin1').split('\r\n')[0]); s.destroy(); });
      s.on('error', () => {});
    });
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

  // COMMAND started in the root as the desktop user on the test's display,
  // its network through the (sink) proxy.
  const inRootAsUser = (command) => {
    const proxy = `http://127.0.0.1:${sink.address().port}`;
    const [program, args] = inRoot(command, {
      DISPLAY: display.display, NO_AT_BRIDGE: '1', https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy,
      no_proxy: '127.0.0.1,localhost',
    });
    return { program, args, env: { PATH: process.env.PATH }, cwd: scratch };
  };

  // The page loaded and painted in the main window, photographed as SHOT.
  const showsThePage = async (shell, shot) => {
    await shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 60000 }).catch((err) => {
      throw new Error(`${err.message}\n${shell.output()}`);
    });
    const id = await waitForWindow(display.env, 'Quorvel', 20000);
    const file = path.join(artifacts, shot);
    await waitFor('the page to be painted', async () => {
      await screenshot(display.env, file, id);
      return await colourCount(display.env, file) > 16;
    }, 15000, 250);
  };

  const loaderCache = () => execFileSync('chroot', [root, '/sbin/ldconfig', '-p'], { encoding: 'utf8' });

  test('the root has no more than GTK 3 and WebKitGTK 4.1: no VA-API, VDPAU or OpenCL (nor Vulkan on Debian 12)', () => {
    const cache = loaderCache();
    const absent = ['libva.so.2', 'libvdpau.so.1', 'libOpenCL.so.1', ...(codename === 'bookworm' ? ['libvulkan.so.1'] : [])];
    for (const lib of absent) {
      assert.ok(!cache.includes(`\t${lib} `), `${lib} is on the minimal host`);
    }
    assert.ok(cache.includes('\tlibwebkit2gtk-4.1.so.0 '));
  });

  test('the root has every library of the written host base', () => {
    const cache = loaderCache();
    const missing = hostBase.filter((so) => !cache.includes(`\t${so} `));
    assert.deepEqual(missing, [], 'tools/package/host-base names libraries this host lacks');
  });

  test('started as the desktop user without FUSE, it unpacks and shows the page', { timeout: 120000 }, async () => {
    const shell = startShell(inRootAsUser([INSIDE]));
    try {
      await showsThePage(shell, `minimal-host-${codename}.png`);
      const unpacked = fs.readdirSync(path.join(root, 'tmp')).filter((f) => f.startsWith('.extract_quorv'));
      assert.equal(unpacked.length, 1, `the image runs from an unpacked copy: ${unpacked}`);

      // The startup check starts the update helper once the page has loaded,
      // which asks the (sink) proxy for the endpoint. In the same process,
      // the shell's URL parser uses the carried ICU and WebKit the host's:
      // on Debian 13 two versions, apart by their versioned symbols.
      const shellPid = await waitFor('the shell program', () => descendants(shell.pid)
        .find((p) => { try { return fs.readlinkSync(`/proc/${p}/exe`).endsWith('/usr/bin/quorvel-shell'); } catch { return false; } }),
      20000, 100);
      // Seen from here, the root's files are below its folder.
      const maps = () => fs.readFileSync(`/proc/${shellPid}/maps`, 'utf8').replaceAll(` ${root}/`, ' /');
      await waitFor('the update helper to be started', () => descendants(shellPid)
        .some((p) => { try { return fs.readlinkSync(`/proc/${p}/exe`).endsWith('/usr/lib/Quorvel/update-helper'); } catch { return false; } }),
      30000, 200);
      await waitFor('the update check to reach the proxy', () => connects.some((l) => /^CONNECT \S+:443 /.test(l)), 30000, 200);
      const icu = [...new Set([...maps().matchAll(/ (\/\S*libicuuc\.so\.\d+)(?:\.\S*)?$/gm)].map((m) => m[1]))];
      const carried = icu.filter((f) => f.startsWith(`/tmp/${unpacked[0]}/`));
      assert.equal(carried.length, 1, `the carried ICU is loaded: ${icu}`);
      const host = icu.filter((f) => !f.startsWith('/tmp/'));
      const hostIcu = fs.readdirSync(path.join(root, 'usr/lib', `${os.machine()}-linux-gnu`)).find((f) => /^libicuuc\.so\.\d+$/.test(f));
      if (hostIcu !== path.basename(carried[0])) {
        assert.equal(host.length, 1, `WebKit's ICU from the host is loaded too: ${icu}`);
        assert.equal(path.basename(host[0]), hostIcu);
      }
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
      assert.ok(probes[name], `no probe for the carried program ${name}`);
      for (const probe of probes[name]) {
        const [prog, args] = inRoot(['sh', '-c', asTheApplication, 'sh', appdir, path.join(bin, name), ...probe.args]);
        try {
          const { stdout } = await run(prog, args);
          if (!probe.answer.test(stdout)) failures.push(`${name}: ${stdout.slice(0, 200)}`);
        } catch (err) {
          failures.push(`${name} ${probe.args.join(' ')}: ${err.stderr?.trim().slice(0, 300) || err.message}`);
        }
      }
    }
    assert.deepEqual(failures, []);

    // The update helper, which the shell starts later, finds every library
    // it needs, those the host lacks in the image.
    const helper = path.join(appdir, 'usr/lib/Quorvel/update-helper');
    const [prog, args] = inRoot(['sh', '-c', asTheApplication, 'sh', appdir, '/usr/bin/ldd', helper]);
    const { stdout } = await run(prog, args);
    assert.doesNotMatch(stdout, /not found/, stdout);
    assert.match(stdout, new RegExp(`libcurl\\.so\\.4 => ${path.join(appdir, 'usr/lib')}/\\S*libcurl\\.so\\.4 `), stdout);

    // The shell's and the update helper's ICU calls are bound to the ICU
    // the image carries: ICU's symbols carry its major version, so a host's
    // other ICU in the same process (WebKit's) serves none of them.
    const carriedIcu = fs.readdirSync(path.join(root, appdir, 'usr/lib')).find((f) => /^libicuuc\.so\.\d+$/.test(f));
    assert.ok(carriedIcu, 'the image carries ICU');
    for (const object of ['usr/bin/quorvel-shell', 'usr/lib/Quorvel/update-helper']) {
      const { stdout: syms } = await run('readelf', ['--dyn-syms', '-W', path.join(root, appdir, object)], { maxBuffer: 16 << 20 });
      const icu = [...syms.matchAll(/ UND (u(?:idna|)_\w+?)_(\d+)(?:@\S*)?$/gm)];
      assert.ok(icu.length > 0, `${object} calls ICU`);
      assert.deepEqual([...new Set(icu.map((m) => m[2]))].filter((v) => v !== carriedIcu.split('.').pop()), [],
        `${object}: ICU calls of another version than the carried ${carriedIcu}`);
    }

    // Every ELF program of the image (the shell, the launcher, its update
    // helper, the carried programs) finds all it needs, the carried
    // libraries included, AppRun's way. The carried libraries themselves
    // are found through the programs' RPATH, so each is checked as loaded
    // by them, not alone.
    const inside = path.join(root, appdir);
    const elves = fs.readdirSync(inside, { recursive: true }).map((f) => path.join(appdir, f))
      .filter((f) => !/^usr\/lib\/(?!Quorvel\/)/.test(path.relative(appdir, f)))
      .filter((f) => { const st = fs.lstatSync(path.join(root, f)); return st.isFile() && st.size > 4; })
      .filter((f) => fs.readFileSync(path.join(root, f)).subarray(0, 4).toString('latin1') === '\x7fELF');
    for (const p of ['usr/bin/quorvel', 'usr/bin/quorvel-shell', 'usr/lib/Quorvel/update-helper',
      'usr/lib/Quorvel/resources/bin/node', 'usr/lib/Quorvel/resources/bin/ffmpeg']) {
      assert.ok(elves.includes(path.join(appdir, p)), `${p} is scanned: ${elves.join(' ')}`);
    }
    fs.writeFileSync(path.join(root, probeDir, 'elves'), `${elves.join('\n')}\n`);
    const scan = 'while read -r f; do ldd "$f" 2>&1 | sed -n "s|^[[:space:]]*\\(.*not found.*\\)|$f: \\1|p"; done ' +
      `< ${probeDir}/elves`;
    const [sp, sa] = inRoot(['sh', '-c', asTheApplication, 'sh', appdir, 'sh', '-c', scan]);
    const { stdout: missing } = await run(sp, sa, { maxBuffer: 16 << 20 });
    assert.equal(missing, '', `libraries not found in AppRun's environment:\n${missing}`);
  });

  // ---- the deb -----------------------------------------------------------

  function debFile() {
    const suffix = `_${execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim()}.deb`;
    const found = fs.readdirSync(packages).filter((f) => f.startsWith('quorvel_') && f.endsWith(suffix));
    assert.equal(found.length, 1, `expected one quorvel_*${suffix} in ${packages} (make package)`);
    return path.join(packages, found[0]);
  }

  // As root in the root, with apt's own environment and no network: what
  // the packages need is in apt's cache (scripts/minimal-host-root DEB), and
  // a download would go to a closed loopback port.
  const apt = (args) => run('chroot', [root, '/usr/bin/env', '-i', 'PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'LC_ALL=C.UTF-8',
    'DEBIAN_FRONTEND=noninteractive', 'apt-get', '-y', '-q', '-o', 'Acquire::http::Proxy=http://127.0.0.1:9/',
    '-o', 'Acquire::https::Proxy=http://127.0.0.1:9/', ...args],
  { maxBuffer: 64 << 20 });
  const installedPackages = () => execFileSync('chroot', [root, 'dpkg-query', '-W', '-f=${Package} ${db:Status-Abbrev}\n'],
    { encoding: 'utf8' }).split('\n').map((l) => l.trim()).filter(Boolean).sort();
  // Every path of the root that names the package, less this test's own
  // copy of it and the user's data (which a purge keeps, as users expect).
  const traces = () => execFileSync('find', [root, '-xdev', '(', '-path', path.join(root, 'home'), '-o', '-path', path.join(root, 'tmp'),
    '-o', '-path', path.join(root, '.quorvel-root-complete'),
    '-o', '-path', path.join(root, 'var/cache/apt/archives'), '-o', '-path', path.join(root, 'opt/quorvel'), ')', '-prune',
  '-o', '-iname', '*quorvel*', '-print'], { encoding: 'utf8' }).split('\n').filter(Boolean);

  test('the deb installs with apt, starts from PATH and is purged without a trace', { timeout: 300000 }, async () => {
    const before = installedPackages();
    assert.deepEqual(traces(), [], 'the root has a trace of the package before it is installed');
    const inside = '/opt/quorvel/quorvel.deb';
    fs.copyFileSync(debFile(), path.join(root, inside));
    let installed = false;
    try {
      try {
        await apt(['install', inside]);
      } catch (err) {
        throw new Error(`apt-get install ${inside} failed:\n${err.stdout}\n${err.stderr}`);
      }
      installed = true;
      assert.ok(installedPackages().includes('quorvel ii'), 'quorvel is installed');

      const shell = startShell(inRootAsUser(['quorvel']));
      try {
        await showsThePage(shell, `minimal-host-${codename}-deb.png`);
      } finally {
        shell.kill('SIGTERM');
        await shell.waitForExit(20000);
      }
    } finally {
      fs.rmSync(path.join(root, inside), { force: true });
      if (installed) await apt(['purge', '--autoremove', 'quorvel']);
    }
    const after = installedPackages();
    assert.ok(!after.some((p) => p.startsWith('quorvel ')), `dpkg still knows the package: ${after.filter((p) => p.startsWith('quorvel '))}`);
    assert.deepEqual(before.filter((p) => !after.includes(p)), [], 'the install or the purge removed packages of the host');
    assert.deepEqual(traces(), [], 'the purge leaves files of the package');
    // apt's autoremove keeps what another package recommends (ca-certificates
    // ...): gone too, so that the root stays as it was made.
    const kept = after.filter((p) => !before.includes(p)).map((p) => p.split(' ')[0]);
    if (kept.length) await apt(['purge', ...kept]);
  });
});
}
