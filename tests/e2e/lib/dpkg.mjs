// The system's package manager, for the tests that install a real package.

import { execFile, execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

// True when the package NAME is installed.
export function debInstalled(name = 'quorvel') {
  try {
    return execFileSync('dpkg-query', ['-W', '-f=${db:Status-Status}', name],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }) === 'installed';
  } catch {
    return false;
  }
}

// dpkg with ARGS; it refuses at once while another dpkg or apt holds its
// lock, so that is waited out (two minutes at most).
export async function dpkg(args) {
  const deadline = Date.now() + 120000;
  for (;;) {
    try {
      return await run('dpkg', args);
    } catch (err) {
      if (!/lock/i.test(err.stderr ?? '') || Date.now() > deadline) throw err;
      await sleep(1000);
    }
  }
}
