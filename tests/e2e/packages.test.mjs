// The built packages, used the way a user uses them: the .deb installed by
// dpkg and started from PATH, the AppImage started as it is (mounted, and
// unpacked without FUSE) and unpacked with --appimage-extract, and the .rpm
// compared with the .deb. Each shows the reference server's page in a real
// window on a private X display. `make test-packages` builds the packages.

import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  aliveProcesses, closeWindow, colourCount, descendants, screenshot, startDisplay, waitFor,
  waitForNoProcesses, waitForWindow,
} from './lib/display.mjs';
import { debInstalled, dpkg } from './lib/dpkg.mjs';
import { isolatedLaunch, startShell } from './lib/shell.mjs';

const run = promisify(execFile);
const source = path.resolve(process.env.QUORVEL_SOURCE_DIR ?? process.cwd());
const build = path.resolve(process.env.QUORVEL_BUILD_DIR ?? path.join(source, 'build', 'release'));
// Set by `make test-packages`, which builds the packages first; a plain test
// run (ctest) has no packages to look at and skips this file.
const packages = process.env.QUORVEL_PACKAGES_DIR ? path.resolve(process.env.QUORVEL_PACKAGES_DIR) : null;
const artifacts = path.resolve(process.env.QUORVEL_ARTIFACTS ?? path.join(build, 'test-artifacts'));
const kindTool = path.join(build, 'bin', 'quorvel-package-kind');
const TITLE = 'Quorvel';
const RESOURCES = '/usr/lib/Quorvel/resources';

// This machine's package of a kind: build/packages may also hold another
// architecture's (make package-aarch64).
const machine = os.machine();
const debArch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
const archSuffix = { '.deb': `_${debArch}.deb`, '.rpm': `.${machine}.rpm`, '.AppImage': `-${machine}.AppImage` };

function packageFile(suffix) {
  const wanted = archSuffix[suffix] ?? suffix;
  const found = fs.existsSync(packages) ? fs.readdirSync(packages).filter((f) => f.endsWith(wanted)) : [];
  assert.equal(found.length, 1, `expected one *${suffix} in ${packages} (make package), found ${found.join(', ') || 'none'}`);
  return path.join(packages, found[0]);
}

describe('the packages', { skip: !packages && 'QUORVEL_PACKAGES_DIR is not set: make test-packages runs these' }, () => {
  let scratch;
  let display;
  let proxySink;
  const runs = [];

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-packages-e2e-'));
    display = await startDisplay();
    // The shell asks its update endpoint at start; every request goes to this
    // loopback "proxy", which hangs up at once, so nothing leaves the machine.
    proxySink = net.createServer((sock) => sock.destroy());
    await new Promise((resolve) => proxySink.listen(0, '127.0.0.1', resolve));
  });

  after(async () => {
    // A failed test may leave its runtime running: asked to stop, the runtime
    // takes its mount down; anything left after that is killed, and a mount
    // whose server was killed is detached.
    for (const r of runs) {
      r.shell.kill('SIGTERM');
      await r.shell.waitForExit(10000).catch(() => {});
      for (const p of aliveProcesses(r.marker)) {
        try {
          process.kill(p.pid, 'SIGKILL');
        } catch {
          // gone meanwhile
        }
      }
    }
    for (const line of fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')) {
      const dir = line.split(' ')[1];
      if (dir?.startsWith(`${scratch}/`)) await run('umount', ['-l', dir]).catch(() => {});
    }
    proxySink?.close();
    await display?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  // Starts `program` as a user's desktop would: packaged layout (no
  // RUNTIME_DIR), fresh home and temporary folder.
  function launch(program, env = {}) {
    const { env: full, home, marker } = isolatedLaunch({
      display, scratch, markerName: 'QUORVEL_E2E_PACKAGE', proxyPort: proxySink.address().port, extra: env,
      unset: ['RUNTIME_DIR', 'NODE_BIN', 'WHISPER_BIN', 'FFMPEG_BIN', 'AUDIO_CAPTURE_BIN', 'APPDIR', 'APPIMAGE',
        'APPIMAGE_EXTRACT_AND_RUN'],
    });
    const shell = startShell({ env: full, cwd: home, program });
    const r = { shell, marker, home, tmp: full.TMPDIR };
    runs.push(r);
    return r;
  }

  function readLink(file) {
    try {
      return fs.readlinkSync(file);
    } catch {
      return null;
    }
  }

  function environOf(pid) {
    const env = {};
    for (const entry of fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').filter(Boolean)) {
      const eq = entry.indexOf('=');
      env[entry.slice(0, eq)] = entry.slice(eq + 1);
    }
    return env;
  }

  // The running shell and server below `root`: the processes whose program is
  // .../usr/bin/quorvel-shell (what the launcher .../usr/bin/quorvel becomes)
  // and .../resources/bin/node.
  async function findShellAndServer(root) {
    return waitFor('the shell and its server', () => {
      const procs = [root, ...descendants(root)].map((pid) => ({ pid, exe: readLink(`/proc/${pid}/exe`) }));
      const shell = procs.find((p) => p.exe?.endsWith('/usr/bin/quorvel-shell'));
      const server = procs.find((p) => p.exe?.endsWith('/resources/bin/node'));
      return shell && server ? { shell, server } : null;
    }, 20000);
  }

  async function showsThePage(r, shot) {
    await r.shell.waitForLine(/^runtime: page loaded$/, { timeoutMs: 40000 }).catch((err) => {
      throw new Error(`${err.message}\n${r.shell.output()}`);
    });
    const id = await waitForWindow(display.env, TITLE, 15000);
    // The load event can come before the first frame reaches the screen.
    const file = path.join(artifacts, shot);
    await waitFor('the page to be painted', async () => {
      await screenshot(display.env, file, id);
      return await colourCount(display.env, file) > 16;
    }, 10000, 250);
  }

  function mounted(dir) {
    return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === dir);
  }

  // ---- the files in each package ----------------------------------------------

  // [{ path, type, mode }] of a package; type is "d", "-" or "l".
  async function debEntries(file) {
    const { stdout } = await run('dpkg-deb', ['-c', file]);
    return stdout.split('\n').filter(Boolean).map((line) => {
      const [perms, , , , , name] = line.split(/\s+/);
      return { path: name.replace(/^\./, '').replace(/\/$/, '') || '/', type: perms[0], mode: perms.slice(1) };
    });
  }

  async function rpmEntries(file) {
    const { stdout } = await run('rpm', ['-qp', '--qf', '[%{FILEMODES:perms} %{FILENAMES}\n]', file]);
    return stdout.split('\n').filter(Boolean).map((line) => {
      const [perms, name] = line.split(' ');
      return { path: name, type: perms[0], mode: perms.slice(1) };
    });
  }

  const notDirs = (entries) => entries.filter((e) => e.type !== 'd').map((e) => `${e.type}${e.mode} ${e.path}`).sort();

  test('the rpm holds the same files as the deb', async () => {
    const deb = await debEntries(packageFile('.deb'));
    const rpm = await rpmEntries(packageFile('.rpm'));
    assert.deepEqual(notDirs(rpm), notDirs(deb));
    // Of the folders, the rpm owns only its own; the rest are the system's.
    const debDirs = new Set(deb.filter((e) => e.type === 'd').map((e) => e.path));
    for (const d of rpm.filter((e) => e.type === 'd')) {
      assert.ok(debDirs.has(d.path), `${d.path} is no folder of the deb`);
      assert.ok(d.path.startsWith('/usr/lib/Quorvel') || d.path.startsWith('/usr/share/doc/quorvel'),
        `the rpm owns the system folder ${d.path}`);
    }
    const files = new Set(notDirs(deb).map((l) => l.split(' ')[1]));
    for (const f of ['/usr/bin/quorvel', '/usr/bin/quorvel-shell', `${RESOURCES}/bin/node`, `${RESOURCES}/runtime/server.mjs`,
      '/usr/share/applications/fenwold.quorvel.desktop', '/usr/share/metainfo/fenwold.quorvel.metainfo.xml',
      '/usr/share/icons/hicolor/scalable/apps/quorvel.svg', '/usr/share/icons/hicolor/256x256/apps/quorvel.png']) {
      assert.ok(files.has(f), `${f} is not packaged`);
    }
  });

  test('cmake --install lays out the deb\'s tree', async () => {
    const dest = fs.mkdtempSync(path.join(scratch, 'install-'));
    await run('cmake', ['--install', build, '--prefix', '/usr'], { env: { ...process.env, DESTDIR: dest } });
    const installed = fs.readdirSync(dest, { recursive: true })
      .filter((f) => !fs.lstatSync(path.join(dest, f)).isDirectory()).map((f) => `/${f}`).sort();
    // Packaging adds the carried programs' terms to the copyright file and
    // their packages' whole copyright files beside it, and the libraries
    // that the host base lacks.
    const deb = notDirs(await debEntries(packageFile('.deb'))).map((l) => l.split(' ')[1])
      .filter((f) => !f.startsWith('/usr/share/doc/quorvel/licenses/') && !f.startsWith('/usr/lib/Quorvel/lib/')).sort();
    assert.deepEqual(installed, deb);
  });

  // ---- licences ---------------------------------------------------------------

  // The Files: patterns of a DEP-5 copyright file, and its licence names.
  function dep5(text) {
    const files = [...text.matchAll(/^Files: (.*)$/gm)].flatMap((m) => m[1].split(' '));
    const used = [...text.matchAll(/^Files: .*\n(?:[ A-Z].*\n)*?License: (.*)$/gm)].map((m) => m[1]);
    const defined = new Set([...text.matchAll(/^License: (\S+)\n /gm)].map((m) => m[1]));
    return { files, used, defined };
  }

  // Every ELF file a tree carries besides the shell has a paragraph of its
  // own, every licence named has a text, and each Debian package's copyright
  // file is there whole.
  function assertLicences(root, carried) {
    const doc = path.join(root, 'usr/share/doc/quorvel');
    const text = fs.readFileSync(path.join(doc, 'copyright'), 'utf8');
    assert.match(text, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m);
    const { files, used, defined } = dep5(text);
    assert.equal(files[0], '*');
    assert.equal(used[0], 'LicenseRef-proprietary', 'the shell\'s own licence');
    for (const f of carried) assert.ok(files.includes(f), `no paragraph names ${f}`);
    for (const expression of used) {
      for (const n of expression.replace(/ with .*?(?=,? (?:and|or) |, |$)/g, '').split(/,? (?:and|or) |, /)) {
        assert.ok(defined.has(n), `no text of the licence ${n}`);
      }
    }
    for (const m of text.matchAll(/its copyright file is \/usr\/share\/doc\/quorvel\/licenses\/(\S+)\.$/gm)) {
      assert.ok(fs.statSync(path.join(doc, 'licenses', m[1])).size > 0, m[1]);
    }
    const changelog = execFileSync('gzip', ['-dc', path.join(doc, 'changelog.gz')], { encoding: 'utf8' });
    assert.match(changelog, /^quorvel \(\d+\.\d+\.\d+\) /);
    return text;
  }

  const elfFiles = (root, dir) => fs.readdirSync(path.join(root, dir), { recursive: true })
    .map((f) => path.join(dir, f))
    .filter((f) => fs.lstatSync(path.join(root, f)).isFile())
    .filter((f) => fs.readFileSync(path.join(root, f)).subarray(0, 4).toString('latin1') === '\x7fELF');

  test('licences: the deb\'s copyright names every carried program and library; the rpm marks the same files as licences', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'licences-deb-'));
    await run('dpkg-deb', ['-x', packageFile('.deb'), dir]);
    const programs = elfFiles(dir, 'usr/lib/Quorvel/resources/bin');
    assert.ok(programs.includes('usr/lib/Quorvel/resources/bin/node'), programs.join(' '));
    const libraries = elfFiles(dir, 'usr/lib/Quorvel/lib');
    assert.ok(libraries.some((f) => /^usr\/lib\/Quorvel\/lib\/libicuuc\.so\./.test(f)), libraries.join(' '));
    assertLicences(dir, [...programs, ...libraries]);
    const { stdout } = await run('rpm', ['-qp', '--licensefiles', packageFile('.rpm')]);
    const marked = stdout.split('\n').filter(Boolean);
    assert.ok(marked.includes('/usr/share/doc/quorvel/copyright'), stdout);
    assert.ok(marked.every((f) => f.startsWith('/usr/share/doc/quorvel/')), stdout);
  });

  // ---- the host base ---------------------------------------------------------

  // tools/package/host-base: "host" and "host-first" sonames.
  function hostBase() {
    const lines = fs.readFileSync(path.join(source, 'tools/package/host-base'), 'utf8').split('\n')
      .map((l) => l.replace(/#.*/, '').trim().split(/\s+/));
    const of = (kind) => new Set(lines.filter(([k]) => k === kind).map(([, so]) => so));
    return { host: of('host'), hostFirst: of('host-first') };
  }

  test('the rpm requires only sonames of the host base; the deb carries none of them', async () => {
    const { host, hostFirst } = hostBase();
    const { stdout } = await run('rpm', ['-qp', '--requires', packageFile('.rpm')]);
    const sonames = [...new Set([...stdout.matchAll(/^([^\s()]+\.so[^\s()]*)\(/gm)].map((m) => m[1]))];
    assert.ok(sonames.includes('libwebkit2gtk-4.1.so.0') && sonames.includes('libssl.so.3'), stdout);
    assert.deepEqual(sonames.filter((so) => !host.has(so) && !hostFirst.has(so)), [], 'required, but not in the host base');
    const dir = fs.mkdtempSync(path.join(scratch, 'host-base-deb-'));
    await run('dpkg-deb', ['-x', packageFile('.deb'), dir]);
    const carried = fs.readdirSync(path.join(dir, 'usr/lib/Quorvel/lib'));
    assert.ok(carried.includes('libicuuc.so.72') || carried.some((f) => /^libicuuc\.so\./.test(f)), carried.join(' '));
    assert.deepEqual(carried.filter((so) => host.has(so) || hostFirst.has(so)), [], 'the deb carries host libraries');
  });

  test('the AppImage carries nothing of the host base; the loaders it must have are host-first', async () => {
    const { host, hostFirst } = hostBase();
    const dir = fs.mkdtempSync(path.join(scratch, 'host-base-appimage-'));
    await run(packageFile('.AppImage'), ['--appimage-extract'], { cwd: dir });
    const lib = path.join(dir, 'squashfs-root/usr/lib');
    const carried = fs.readdirSync(lib).filter((f) => /\.so(\.|$)/.test(f));
    for (const tls of ['libssl.so.3', 'libcrypto.so.3', 'libgnutls.so.30', 'libnettle.so.8', 'libhogweed.so.6', 'libp11-kit.so.0']) {
      assert.ok(host.has(tls), `${tls} is in the host base`);
    }
    assert.deepEqual(carried.filter((so) => host.has(so) || hostFirst.has(so)), [], 'carried on the search path');
    const apart = fs.existsSync(path.join(lib, 'host-first'))
      ? fs.readdirSync(path.join(lib, 'host-first')).filter((f) => f !== 'library-path.sh') : [];
    assert.deepEqual(apart.filter((so) => !hostFirst.has(so)), [], 'carried host-first but not a host-first library');
  });

  test('licences: the AppImage\'s copyright names every carried library and the runtime\'s parts', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'licences-appimage-'));
    await run(packageFile('.AppImage'), ['--appimage-extract'], { cwd: dir });
    const root = path.join(dir, 'squashfs-root');
    const carried = [...elfFiles(root, 'usr/lib/Quorvel/resources/bin'), ...elfFiles(root, 'usr/lib')
      .filter((f) => !f.startsWith('usr/lib/Quorvel/'))];
    assert.ok(carried.some((f) => /^usr\/lib\/libavcodec\.so\./.test(f)), carried.join(' '));
    const text = assertLicences(root, carried);
    assert.match(text, /^Files: appimage-runtime\/libfuse3\.a$/m);
  });

  // ---- Node.js ---------------------------------------------------------------

  // config/packaging/node-release: the version, and per architecture the
  // npm package and what check-hardening may miss in its build.
  function nodeRelease() {
    const lines = fs.readFileSync(path.join(source, 'config/packaging/node-release'), 'utf8').split('\n')
      .map((l) => l.replace(/#.*/, '').trim().split(/\s+/));
    const version = lines.find(([k]) => k === 'version')[1];
    const accept = lines.find(([k]) => k === 'accept')?.slice(1) ?? [];
    const pins = lines.filter(([k]) => k === 'node');
    const arches = Object.fromEntries(pins.map(([, arch, pkg]) => [arch, pkg]));
    const sha256 = Object.fromEntries(pins.map(([, arch, , , sum]) => [arch, sum]));
    return { version, accept, arches, sha256 };
  }

  const buildId = async (file) => (await run('readelf', ['-n', file])).stdout.match(/Build ID: ([0-9a-f]+)/)?.[1];

  // A program of another architecture runs under qemu-user over the arm64
  // root's libraries alone: a prefix that links only its library folders,
  // so that nothing of the root's /usr/share (Debian's nodejs files) is seen.
  function runner(arch) {
    if (arch === debArch) return (file, args) => run(file, args);
    const root = path.resolve(process.env.QUORVEL_AARCH64_ROOT ?? path.join(source, 'build/aarch64-root'));
    if (arch !== 'arm64' || !fs.existsSync(path.join(root, 'usr/lib/aarch64-linux-gnu/libc.so.6'))) return null;
    const prefix = fs.mkdtempSync(path.join(scratch, 'arm64-prefix-'));
    fs.mkdirSync(path.join(prefix, 'usr'));
    fs.symlinkSync(path.join(root, 'usr/lib'), path.join(prefix, 'usr/lib'));
    fs.symlinkSync('usr/lib', path.join(prefix, 'lib'));
    return (file, args) => run('qemu-aarch64-static', ['-L', prefix, file, ...args]);
  }

  test('every deb carries the pinned registry build of Node.js for its architecture, hardened, named with its version, and it runs', {
    timeout: 180000,
  }, async () => {
    const { version, accept, arches, sha256 } = nodeRelease();
    const debs = fs.readdirSync(packages).filter((f) => /^quorvel_.*\.deb$/.test(f));
    assert.ok(debs.some((f) => f.endsWith(`_${debArch}.deb`)), debs.join(' '));
    for (const deb of debs) {
      const arch = deb.match(/_([a-z0-9]+)\.deb$/)[1];
      assert.ok(arches[arch], `config/packaging/node-release pins no Node.js for ${arch}`);
      const dir = fs.mkdtempSync(path.join(scratch, `node-${arch}-`));
      await run('dpkg-deb', ['-x', path.join(packages, deb), dir]);
      const node = path.join(dir, 'usr/lib/Quorvel/resources/bin/node');

      // The same build as the registry's (its build id survives stripping),
      // as make-packages fetched it (scripts/fetch-node) and its pin says.
      const pinned = path.join(source, 'build/node', `${version}-${arch}`, 'bin/node');
      assert.equal(crypto.createHash('sha256').update(fs.readFileSync(pinned)).digest('hex'), sha256[arch], pinned);
      assert.ok(await buildId(pinned), `${pinned} has a build id`);
      assert.equal(await buildId(node), await buildId(pinned), `${deb}: the carried node is not ${arches[arch]} ${version}`);

      // check-hardening reads it: it passes, but for what the pin accepts.
      const hardening = path.join(source, 'tools/package/check-hardening');
      await run(hardening, ['--accept', accept.join(' '), node]);
      const strict = await run(hardening, [node]).then(() => 'passes', (err) => err.stderr);
      if (strict !== 'passes') assert.match(strict, new RegExp(`not hardened: ${accept.join(' ')} missing$`, 'm'));

      // Its version, truthfully, in the copyright file and the changelog.
      const doc = path.join(dir, 'usr/share/doc/quorvel');
      const copyright = fs.readFileSync(path.join(doc, 'copyright'), 'utf8');
      const paragraph = copyright.split('\n\n').find((p) => p.startsWith('Files: usr/lib/Quorvel/resources/bin/node\n'));
      assert.ok(paragraph, 'the copyright file has a paragraph of node');
      assert.doesNotMatch(paragraph, /Debian package/);
      assert.match(paragraph, new RegExp(`^Comment: Node\\.js ${version.replace(/\./g, '\\.')}, .* ${arches[arch]} ${version.replace(/\./g, '\\.')} `, 'm'));
      assert.match(fs.readFileSync(path.join(doc, 'licenses/node.copyright'), 'utf8'), /^Node\.js is licensed for use as follows:/);
      const changelog = execFileSync('gzip', ['-dc', path.join(doc, 'changelog.gz')], { encoding: 'utf8' });
      assert.match(changelog.split('\n -- ')[0].replace(/\s+/g, ' '), new RegExp(`Node\\.js ${version.replace(/\./g, '\\.')}[^0-9.]`));

      // It runs JavaScript, not only answers --version, with nothing of a
      // host's nodejs packages: fetch's and the module loader's builtins are
      // its own.
      const exec = runner(arch);
      if (!exec) continue;
      assert.equal((await exec(node, ['--version'])).stdout.trim(), `v${version}`);
      const { stdout } = await exec(node, ['--input-type=module', '-e',
        "const m = await import('data:text/javascript,export default 6*7'); console.log(typeof fetch, m.default, process.version)"]);
      assert.equal(stdout.trim(), `function 42 v${version}`);
    }
  });

  describe('each package\'s shell carries its kind', () => {
    const unpackers = [
      { kind: 'deb', suffix: '.deb', unpack: (file, dir) => run('dpkg-deb', ['-x', file, dir]) },
      {
        kind: 'rpm', suffix: '.rpm',
        unpack: (file, dir) => run('sh', ['-c', 'rpm2cpio "$1" | cpio -idm --quiet', 'sh', file], { cwd: dir }),
      },
      {
        kind: 'appimage', suffix: '.AppImage',
        unpack: async (file, dir) => {
          await run(file, ['--appimage-extract'], { cwd: dir, env: { ...process.env, TMPDIR: dir } });
          fs.renameSync(path.join(dir, 'squashfs-root', 'usr'), path.join(dir, 'usr'));
        },
      },
    ];
    for (const u of unpackers) {
      test(u.kind, async () => {
        const dir = fs.mkdtempSync(path.join(scratch, `${u.kind}-`));
        await u.unpack(packageFile(u.suffix), dir);
        const { stdout } = await run(kindTool, [path.join(dir, 'usr', 'bin', 'quorvel-shell')]);
        assert.equal(stdout.trim(), u.kind);
      });
    }
  });

  test('--appimage-extract gives the AppDir, modes and links kept', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'extract-'));
    const appimage = packageFile('.AppImage');
    await run(appimage, ['--appimage-extract'], { cwd: dir });
    const root = path.join(dir, 'squashfs-root');
    const mode = (f) => (fs.lstatSync(path.join(root, f)).mode & 0o7777).toString(8);
    assert.equal(mode('AppRun'), '755');
    assert.equal(mode('usr/bin/quorvel'), '755');
    assert.equal(mode('usr/bin/quorvel-shell'), '755');
    assert.equal(mode('usr/lib/Quorvel/resources/bin/node'), '755');
    assert.equal(mode('usr/lib/Quorvel/resources/runtime/server.mjs'), '644');
    assert.equal(fs.readlinkSync(path.join(root, '.DirIcon')), 'quorvel.png');
    assert.match(fs.readFileSync(path.join(root, 'fenwold.quorvel.desktop'), 'utf8'), /^Exec=quorvel$/m);
    // The carried ffmpeg runs, on the libraries carried beside it.
    const ffmpeg = path.join(root, 'usr/lib/Quorvel/resources/bin/ffmpeg');
    const { stdout: version } = await run(ffmpeg, ['-hide_banner', '-version']);
    assert.match(version, /^ffmpeg version /);
    const { stdout: libs } = await run('ldd', [ffmpeg]);
    const avcodec = libs.match(/^\s*(libavcodec\.so\.\d+) => (\S+)/m);
    assert.ok(avcodec, libs);
    assert.equal(path.resolve(avcodec[2]), path.join(root, 'usr/lib', avcodec[1]));
    // Every file of the deb is in the AppDir's usr tree, with the same mode,
    // but the deb's carried libraries: the AppImage carries its own set in
    // usr/lib (the host-first loaders too).
    for (const line of notDirs(await debEntries(packageFile('.deb')))) {
      const [perms, file] = line.split(' ');
      if (file.startsWith('/usr/lib/Quorvel/lib/')) continue;
      const st = fs.lstatSync(path.join(root, file));
      assert.equal(st.isSymbolicLink() ? 'l' : '-', perms[0], file);
      assert.equal((st.mode & 0o777).toString(8), modeBits(perms.slice(1)), file);
    }
  });

  function modeBits(perms) {
    let bits = 0;
    for (const [i, c] of [...perms].entries()) if (c !== '-') bits |= 1 << (8 - i);
    return bits.toString(8);
  }

  describe('the AppImage shows the page', () => {
    const cases = [
      { name: 'mounted over FUSE, closed by the user', env: {}, dir: /^\.mount_quorv[A-Za-z0-9]{6}$/, end: 'close' },
      {
        name: 'unpacked (APPIMAGE_EXTRACT_AND_RUN=1), the runtime sent SIGTERM',
        env: { APPIMAGE_EXTRACT_AND_RUN: '1' }, dir: /^\.extract_quorv[A-Za-z0-9]{6}$/, end: 'SIGTERM',
      },
      {
        name: 'mounted, the runtime killed outright: the shell and its server end, the mount goes',
        env: {}, dir: /^\.mount_quorv[A-Za-z0-9]{6}$/, end: 'SIGKILL',
      },
    ];
    for (const c of cases) {
      test(c.name, { timeout: 90000 }, async () => {
        // A copy in a folder of its own: APPIMAGE must name the file started.
        const appimage = path.join(fs.mkdtempSync(path.join(scratch, 'bin-')), 'Quorvel.AppImage');
        fs.copyFileSync(packageFile('.AppImage'), appimage);
        fs.chmodSync(appimage, 0o755);
        const r = launch(appimage, c.env);
        await showsThePage(r, c.end === 'close' ? 'package-appimage.png' : 'package-appimage-unpacked.png');

        const { shell, server } = await findShellAndServer(r.shell.pid);
        const env = environOf(shell.pid);
        assert.equal(env.APPIMAGE, appimage);
        assert.equal(path.dirname(env.APPDIR), r.tmp);
        assert.match(path.basename(env.APPDIR), c.dir);
        assert.equal(shell.exe, path.join(env.APPDIR, 'usr/bin/quorvel-shell'));
        assert.equal(server.exe, path.join(env.APPDIR, 'usr/lib/Quorvel/resources/bin/node'));
        assert.equal(mounted(env.APPDIR), c.end !== 'SIGTERM');

        // The runtime passes SIGTERM on; the shell takes it as a request to
        // exit, and the runtime ends with the shell's status.
        // Killed outright, it has the shell sent SIGTERM, which the shell
        // takes the same way.
        if (c.end === 'close') await closeWindow(display.env, TITLE);
        else r.shell.kill(c.end);
        const status = c.end === 'SIGKILL' ? { code: null, signal: 'SIGKILL' } : { code: 0, signal: null };
        assert.deepEqual(await r.shell.waitForExit(15000), status, r.shell.output());
        await waitForNoProcesses(r.marker, 15000);
        assert.equal(mounted(env.APPDIR), false);
        assert.deepEqual(fs.readdirSync(r.tmp).filter((n) => c.dir.test(n)), [], 'the runtime left its folder behind');
      });
    }

    // The runtime and its FUSE server killed at once: the shell and its
    // server end, and the dead mount stays until the next start, which
    // removes it and shows the page.
    test('mounted, the runtime and its FUSE server killed outright: the next start removes the dead mount', {
      timeout: 120000,
    }, async () => {
      const appimage = path.join(fs.mkdtempSync(path.join(scratch, 'bin-')), 'Quorvel.AppImage');
      fs.copyFileSync(packageFile('.AppImage'), appimage);
      fs.chmodSync(appimage, 0o755);
      const r = launch(appimage);
      await showsThePage(r, 'package-appimage-before-dead-mount.png');
      const { shell } = await findShellAndServer(r.shell.pid);
      const appdir = environOf(shell.pid).APPDIR;
      const fuse = descendants(r.shell.pid).find((p) => readLink(`/proc/${p}/exe`) === appimage);
      assert.ok(fuse, 'no FUSE server');
      // Both at once (see appimage_runtime.test.mjs): the runtime is stopped
      // while its server is killed, so neither takes the mount down.
      process.kill(r.shell.pid, 'SIGSTOP');
      process.kill(fuse, 'SIGKILL');
      process.kill(r.shell.pid, 'SIGKILL');
      await r.shell.waitForExit(15000);
      await waitForNoProcesses(r.marker, 15000);
      assert.ok(mounted(appdir), 'a mount is what is left');
      assert.throws(() => fs.readdirSync(appdir), (err) => ['ENOTCONN', 'ECONNABORTED'].includes(err.code),
        'a dead mount is what is left');

      const next = launch(appimage, { TMPDIR: r.tmp });
      await showsThePage(next, 'package-appimage-after-dead-mount.png');
      assert.equal(mounted(appdir), false, 'the dead mount is still there');
      assert.equal(fs.existsSync(appdir), false, `${appdir} is left`);
      assert.match(next.shell.output(), /removed the dead mount/);
      await closeWindow(display.env, TITLE);
      assert.deepEqual(await next.shell.waitForExit(15000), { code: 0, signal: null }, next.shell.output());
      await waitForNoProcesses(next.marker, 15000);
      assert.equal(fs.readdirSync(r.tmp).filter((n) => n.startsWith('.mount_quorv')).length, 0);
    });
  });

  // ---- packaging settings ------------------------------------------------------

  describe('the tools of the resource directory are packaging settings', () => {
    const cases = [
      {
        name: 'given with their terms: carried, STRICT=1 satisfied',
        tools: (dir) => ({
          WHISPER: fakeTool(dir, 'whisper'), AUDIO_CAPTURE: fakeTool(dir, 'recorder'),
          WHISPER_COPYRIGHT: terms(dir, 'whisper'), AUDIO_CAPTURE_COPYRIGHT: terms(dir, 'recorder'),
        }),
        built: true,
      },
      {
        name: 'given without their terms: refused, nothing built',
        tools: (dir) => ({ WHISPER: fakeTool(dir, 'whisper'), AUDIO_CAPTURE: fakeTool(dir, 'recorder') }),
        built: false,
        said: /no licence known for usr\/lib\/Quorvel\/resources\/bin\/audio-capture .*WHISPER_COPYRIGHT=/s,
      },
      {
        name: 'a Node.js that check-hardening does not pass: refused, nothing built',
        tools: (dir) => ({ NODE: fakeTool(dir, 'node'), NODE_COPYRIGHT: terms(dir, 'node') }),
        built: false,
        said: /Node\.js \(.*node\.sh\) is not built hardened/,
      },
      {
        name: 'missing under STRICT=1: reported, nothing built',
        tools: () => ({ WHISPER: '/nonexistent/whisper-cli', AUDIO_CAPTURE: '/nonexistent/audio-capture' }),
        built: false,
        said: /whisper-cli: not available, left out.*audio-capture: not available, left out/s,
      },
    ];
    for (const c of cases) {
      test(c.name, { timeout: 120000 }, async () => {
        const dir = fs.mkdtempSync(path.join(scratch, 'settings-'));
        const out = path.join(dir, 'out');
        const env = {
          ...process.env, BUILD_DIR: build, OUT: out, KINDS: 'appimage', BUNDLE_LIBS: '0', STRICT: '1', TMPDIR: dir,
          ...c.tools(dir),
        };
        const result = await run(path.join(source, 'tools/package/make-packages'), [], { env })
          .then((r) => ({ code: 0, ...r }), (err) => err);
        const said = `${result.stdout}${result.stderr}`;
        if (!c.built) {
          assert.notEqual(result.code, 0, said);
          assert.match(said, c.said);
          assert.equal(fs.existsSync(out) ? fs.readdirSync(out).length : 0, 0);
          return;
        }
        assert.equal(result.code, 0, said);
        const [appimage] = fs.readdirSync(out).map((f) => path.join(out, f));
        await run(appimage, ['--appimage-extract'], { cwd: dir });
        const bin = path.join(dir, 'squashfs-root/usr/lib/Quorvel/resources/bin');
        assert.deepEqual(fs.readdirSync(bin).sort(), ['audio-capture', 'ffmpeg', 'node', 'whisper-cli']);
        assert.equal((await run(path.join(bin, 'whisper-cli'))).stdout, 'whisper\n');
        const doc = path.join(dir, 'squashfs-root/usr/share/doc/quorvel');
        assert.match(fs.readFileSync(path.join(doc, 'copyright'), 'utf8'),
          /^Files: usr\/lib\/Quorvel\/resources\/bin\/whisper-cli\n(?:.*\n)*?License: LicenseRef-whisper-cli\n/m);
        assert.equal(fs.readFileSync(path.join(doc, 'licenses/whisper-cli.copyright'), 'utf8'), 'whisper terms\n');
      });
    }
  });

  function terms(dir, word) {
    const file = path.join(dir, `${word}.terms`);
    fs.writeFileSync(file, `${word} terms\n`);
    return file;
  }

  function fakeTool(dir, word) {
    const file = path.join(dir, `${word}.sh`);
    fs.writeFileSync(file, `#!/bin/sh\necho ${word}\n`, { mode: 0o755 });
    return file;
  }

  // ---- the deb, installed --------------------------------------------------------

  const canInstall = process.getuid?.() === 0 && !debInstalled();
  test('the deb installs, quorvel runs from PATH and shows the page, and it removes', {
    timeout: 240000,
    skip: !canInstall && (process.getuid?.() !== 0 ? 'dpkg -i needs root' : 'a quorvel package is installed already'),
  }, async () => {
    await dpkg(['-i', packageFile('.deb')]);
    try {
      assert.ok(debInstalled());
      const r = launch('quorvel');
      await showsThePage(r, 'package-deb.png');
      const { shell, server } = await findShellAndServer(r.shell.pid);
      assert.equal(shell.exe, '/usr/bin/quorvel-shell');
      assert.equal(server.exe, `${RESOURCES}/bin/node`);
      assert.equal(readLink(`/proc/${server.pid}/cwd`), `${RESOURCES}/runtime`);
      const env = environOf(server.pid);
      assert.equal(env.FFMPEG_BIN, `${RESOURCES}/bin/ffmpeg`);
      fs.accessSync(env.FFMPEG_BIN, fs.constants.X_OK);
      await closeWindow(display.env, TITLE);
      assert.deepEqual(await r.shell.waitForExit(15000), { code: 0, signal: null }, r.shell.output());
      await waitForNoProcesses(r.marker, 10000);
    } finally {
      await dpkg(['-r', 'quorvel']);
    }
    assert.equal(debInstalled(), false);
    for (const gone of ['/usr/bin/quorvel', '/usr/bin/quorvel-shell', '/usr/lib/Quorvel']) assert.equal(fs.existsSync(gone), false, `${gone} is left`);
  });
});
