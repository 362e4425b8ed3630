// The packages on the smallest hosts they promise to run on: Debian 12 and
// 13 roots made with debootstrap --variant=minbase plus only GTK 3 and
// WebKitGTK 4.1 (scripts/minimal-host-root). As that host's desktop user (not
// root, no FUSE helper, so the runtime unpacks the image), in a chroot that
// sees this test's X display: the AppImage shows the page and loads its
// update helper, every ELF file inside finds its libraries in the
// environment AppRun gives the application and every carried program
// starts; the deb installs with the root's apt (from what
// scripts/minimal-host-root downloaded into its cache: no network here),
// starts from PATH and is purged without a trace. `make test-minimal-host`
// builds the packages and the roots, and runs this file as root (it mounts
// /proc, /dev and the X socket folder into each root). QUORVEL_MINIMAL_ROOTS
// names the roots, separated by spaces.
//
// QUORVEL_MINIMAL_ARCH (a Debian word) tests the packages of another
// architecture in roots of it (`make test-minimal-host-aarch64`), everything
// in them run by qemu-user through binfmt_misc, the AppImage's runtime
// started by the root's qemu. Emulated, everything takes longer: the
// deadlines are longer.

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
const nativeArch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
const arch = process.env.QUORVEL_MINIMAL_ARCH || nativeArch;
const foreign = arch !== nativeArch;
const machine = { amd64: 'x86_64', arm64: 'aarch64' }[arch] ?? arch;
// The AppImage's magic at ELF offset 8 is matched by no binfmt handler:
// another architecture's image is started through the root's qemu.
const qemu = foreign ? [`/usr/bin/qemu-${machine}-static`] : [];
const patience = foreign ? 6 : 1;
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

// The "host" sonames of the written host base for this architecture, less
// the C library's own loader of another architecture.
const hostBase = fs.readFileSync(path.join(source, 'tools/package/host-base'), 'utf8').split('\n')
  .map((l) => l.replace(/#.*/, '').trim().split(/\s+/))
  .filter(([kind, , ...archs]) => kind === 'host' && (!archs.length || archs.includes(arch))).map(([, so]) => so)
  .filter((so) => !/^ld-linux/.test(so) || so === { x86_64: 'ld-linux-x86-64.so.2', aarch64: 'ld-linux-aarch64.so.1' }[machine]);

function release(root) {
  const text = fs.readFileSync(path.join(root, 'etc/os-release'), 'utf8');
  const field = (k) => text.match(new RegExp(`^${k}="?([^"\n]*)`, 'm'))?.[1];
  return { codename: field('VERSION_CODENAME'), version: field('VERSION_ID') };
}

for (const root of skip ? [null] : roots) {
const { codename, version } = root ? release(root) : {};
describe(`the ${arch} packages on a minimal Debian ${version ?? ''} host (${codename ?? 'none'})`, { skip }, () => {
  const mounts = [];
  // What was scanned and what the carried programs answered, for the log.
  const scanned = [];
  const answers = [];
  let display, sink, scratch;
  const connects = [];

  function appImageFile() {
    const suffix = `-${machine}.AppImage`;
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
    for (const line of [...scanned, ...answers]) console.log(`# ${codename} ${arch}: ${line}`);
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
    // A server that has died loads no page: no use waiting for one.
    await waitFor('the page to be loaded', () => {
      if (shell.stderr.some((l) => l.startsWith('[shell] the server has stopped'))) throw new Error('the server has stopped');
      return shell.stdout.some((l) => /^runtime: page loaded$/.test(l));
    }, 60000 * patience, 100).catch((err) => {
      throw new Error(`${err.message}\n${shell.output()}`);
    });
    const id = await waitForWindow(display.env, 'Quorvel', 20000 * patience);
    const file = path.join(artifacts, shot);
    await waitFor('the page to be painted', async () => {
      await screenshot(display.env, file, id);
      return await colourCount(display.env, file) > 16;
    }, 15000 * patience, 250);
  };

  // The program PID runs: qemu-user's binfmt handler is the process's own
  // program, and the emulated one its second argument.
  const programOf = (pid) => {
    try {
      if (!foreign) return fs.readlinkSync(`/proc/${pid}/exe`);
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[1];
    } catch {
      return '';
    }
  };

  const isElf = (file) => {
    const st = fs.lstatSync(file, { throwIfNoEntry: false });
    if (!st?.isFile() || st.size <= 4) return false;
    const fd = fs.openSync(file, 'r');
    try {
      const magic = Buffer.alloc(4);
      fs.readSync(fd, magic, 0, 4, 0);
      return magic.toString('latin1') === '\x7fELF';
    } finally {
      fs.closeSync(fd);
    }
  };

  // What the root's ldd cannot find for each of FILES (paths in the root),
  // run as the desktop user through PREFIX (AppRun's set-up), one
  // "FILE: lib => not found" a line. Carried libraries are found through
  // the RPATH of the program that loads them: LIBRARIES (a folder) stands
  // for it when they are looked at alone.
  const missingLibraries = async (files, prefix, libraries = null) => {
    const list = path.join(HOME, 'probe', 'elves');
    fs.mkdirSync(path.dirname(path.join(root, list)), { recursive: true });
    fs.writeFileSync(path.join(root, list), `${files.join('\n')}\n`);
    const scan = (libraries ? `LD_LIBRARY_PATH=${libraries}\${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}; export LD_LIBRARY_PATH; ` : '') +
      'while read -r f; do ldd "$f" 2>&1 | sed -n "s|^[[:space:]]*\\(.*not found.*\\)|$f: \\1|p"; done ' +
      `< ${list}`;
    const [sp, sa] = inRoot([...prefix, 'sh', '-c', scan]);
    const { stdout } = await run(sp, sa, { maxBuffer: 16 << 20 });
    return stdout;
  };

  // Each carried program of BIN asked its probe, through PREFIX; the
  // failures.
  const probeCarried = async (bin, prefix) => {
    const failures = [];
    for (const name of fs.readdirSync(path.join(root, bin))) {
      if (!probes[name]) {
        failures.push(`no probe for the carried program ${name}`);
        continue;
      }
      for (const probe of probes[name]) {
        const [prog, args] = inRoot([...prefix, path.join(bin, name), ...probe.args]);
        try {
          const { stdout } = await run(prog, args);
          if (probe.answer.test(stdout)) answers.push(`${bin}/${name}: ${stdout.split('\n')[0]}`);
          else failures.push(`${name}: ${stdout.slice(0, 200)}`);
        } catch (err) {
          failures.push(`${name} ${probe.args.join(' ')}: ${err.stderr?.trim().slice(0, 300) || err.message}`);
        }
      }
    }
    return failures;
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

  test('started as the desktop user without FUSE, it unpacks and shows the page', { timeout: 120000 * patience }, async () => {
    const shell = startShell(inRootAsUser([...qemu, INSIDE]));
    try {
      await showsThePage(shell, `minimal-host-${codename}.png`);
      const unpacked = fs.readdirSync(path.join(root, 'tmp')).filter((f) => f.startsWith('.extract_quorv'));
      assert.equal(unpacked.length, 1, `the image runs from an unpacked copy: ${unpacked}`);

      // The startup check starts the update helper once the page has loaded,
      // which asks the (sink) proxy for the endpoint. In the same process,
      // the shell's URL parser uses the carried ICU and WebKit the host's:
      // on Debian 13 two versions, apart by their versioned symbols.
      const shellPid = await waitFor('the shell program', () => descendants(shell.pid)
        .find((p) => programOf(p)?.endsWith('/usr/bin/quorvel-shell')),
      20000 * patience, 100);
      // Seen from here, the root's files are below its folder.
      const maps = () => fs.readFileSync(`/proc/${shellPid}/maps`, 'utf8').replaceAll(` ${root}/`, ' /');
      await waitFor('the update helper to be started', () => descendants(shellPid)
        .some((p) => programOf(p)?.endsWith('/usr/lib/Quorvel/update-helper')), 30000 * patience, 200);
      await waitFor('the update check to reach the proxy', () => connects.some((l) => /^CONNECT \S+:443 /.test(l)), 30000 * patience, 200);
      const icu = [...new Set([...maps().matchAll(/ (\/\S*libicuuc\.so\.\d+)(?:\.\S*)?$/gm)].map((m) => m[1]))];
      const carried = icu.filter((f) => f.startsWith(`/tmp/${unpacked[0]}/`));
      assert.equal(carried.length, 1, `the carried ICU is loaded: ${icu}`);
      const host = icu.filter((f) => !f.startsWith('/tmp/'));
      const hostIcu = fs.readdirSync(path.join(root, 'usr/lib', `${machine}-linux-gnu`)).find((f) => /^libicuuc\.so\.\d+$/.test(f));
      if (hostIcu !== path.basename(carried[0])) {
        assert.equal(host.length, 1, `WebKit's ICU from the host is loaded too: ${icu}`);
        assert.equal(path.basename(host[0]), hostIcu);
      }
    } finally {
      shell.kill('SIGTERM');
      await shell.waitForExit(20000 * patience);
    }
    assert.deepEqual(fs.readdirSync(path.join(root, 'tmp')).filter((f) => f.startsWith('.extract_quorv')), [],
      'the unpacked copy is removed');
  });

  test('every carried program starts in the environment AppRun gives', { timeout: 120000 * patience }, async () => {
    const probeDir = path.join(HOME, 'probe');
    fs.rmSync(path.join(root, probeDir), { recursive: true, force: true });
    fs.mkdirSync(path.join(root, probeDir));
    fs.chownSync(path.join(root, probeDir), 1000, 1000);
    const [p, a] = inRoot(['sh', '-c', `cd ${probeDir} && ${[...qemu, INSIDE].join(' ')} --appimage-extract >/dev/null`]);
    await run(p, a);
    const appdir = path.join(probeDir, 'squashfs-root');
    const bin = path.join(appdir, 'usr/lib/Quorvel/resources/bin');
    const carried = fs.readdirSync(path.join(root, bin));
    assert.ok(carried.includes('node') && carried.includes('ffmpeg'), carried.join(' '));
    // AppRun's own library set-up, sourced the way AppRun sources it.
    const asTheApplication = 'APPDIR=$1; shift; export APPDIR; ' +
      'if [ -f "$APPDIR/usr/lib/host-first/library-path.sh" ]; then . "$APPDIR/usr/lib/host-first/library-path.sh"; fi; ' +
      'exec "$@"';
    const appRun = ['sh', '-c', asTheApplication, 'sh', appdir];
    // Judged at the end, so that a program that fails hides no library scan.
    const probeFailures = await probeCarried(bin, appRun);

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

    // Every ELF program of the image and its update helper (the shell, the
    // launcher, the carried programs) finds all it needs, the carried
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
    const missing = await missingLibraries(elves, appRun);
    assert.equal(missing, '', `libraries not found in AppRun's environment:\n${missing}`);
    // And each carried library alone, the host-first ones included.
    const libs = fs.readdirSync(path.join(inside, 'usr/lib'), { recursive: true }).map((f) => path.join(appdir, 'usr/lib', f))
      .filter((f) => !f.startsWith(path.join(appdir, 'usr/lib/Quorvel/')) && isElf(path.join(root, f)));
    assert.ok(libs.length > 0, 'the image carries libraries');
    const missingOfLibs = await missingLibraries(libs, appRun, path.join(appdir, 'usr/lib'));
    assert.equal(missingOfLibs, '', `carried libraries' libraries not found in AppRun's environment:\n${missingOfLibs}`);
    scanned.push(`AppImage: ${elves.length} programs and modules and ${libs.length} carried libraries scanned, none missing a library`);
    assert.deepEqual(probeFailures, []);
  });

  // ---- the deb -----------------------------------------------------------

  function debFile() {
    const suffix = `_${arch}.deb`;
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

  test('the deb installs with apt, starts from PATH and is purged without a trace', { timeout: 300000 * patience }, async () => {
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

      // Every ELF program the package installed and its update helper find
      // all they need on this host plus what the package carries (the
      // carried libraries, through the programs' RPATH: checked as loaded
      // by them), and the carried programs answer.
      const elves = execFileSync('chroot', [root, 'dpkg-query', '-L', 'quorvel'], { encoding: 'utf8' }).split('\n')
        .filter((f) => !f.startsWith('/usr/lib/Quorvel/lib/') && isElf(path.join(root, f)));
      for (const p of ['/usr/bin/quorvel', '/usr/bin/quorvel-shell', '/usr/lib/Quorvel/update-helper',
        '/usr/lib/Quorvel/resources/bin/node', '/usr/lib/Quorvel/resources/bin/ffmpeg']) {
        assert.ok(elves.includes(p), `${p} is scanned: ${elves.join(' ')}`);
      }
      const missing = await missingLibraries(elves, []);
      assert.equal(missing, '', `libraries not found on the host with the deb installed:\n${missing}`);
      const libs = execFileSync('chroot', [root, 'dpkg-query', '-L', 'quorvel'], { encoding: 'utf8' }).split('\n')
        .filter((f) => f.startsWith('/usr/lib/Quorvel/lib/') && isElf(path.join(root, f)));
      assert.ok(libs.length > 0, 'the deb carries libraries');
      const missingOfLibs = await missingLibraries(libs, [], '/usr/lib/Quorvel/lib');
      assert.equal(missingOfLibs, '', `carried libraries' libraries not found on the host:\n${missingOfLibs}`);
      scanned.push(`deb: ${elves.length} programs and modules and ${libs.length} carried libraries scanned, none missing a library`);
      const probeFailures = await probeCarried('/usr/lib/Quorvel/resources/bin', []);

      const shell = startShell(inRootAsUser(['quorvel']));
      try {
        await showsThePage(shell, `minimal-host-${codename}-deb.png`);
      } finally {
        shell.kill('SIGTERM');
        await shell.waitForExit(20000 * patience);
      }
      assert.deepEqual(probeFailures, []);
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
