// A small stand-in for the agent runtime's application code. It does what Velmo Desktop relies
// on and nothing more:
//   auth status --json           one progress line, then one JSON line: signed in exactly when
//                                the access key of the active server is a file
//   daemon start-sync [--takeover]
//                                stays up until SIGTERM or SIGINT, logging to standard output
//   --version                    the runtime version
// Its settings come from the environment the background service gives it.

import { statSync } from 'node:fs';
import { join } from 'node:path';

const VERSION = '0.2.12';
const args = process.argv.slice(2);
const env = process.env;

function accessKeyPath() {
  const home = env.KESTRIN_HOME_DIR;
  if (!home) return null;
  return join(home, 'servers', env.KESTRIN_ACTIVE_SERVER_ID || 'velmo', 'access.key');
}

function signedIn() {
  const path = accessKeyPath();
  if (!path) return false;
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

function authStatus() {
  console.log('Checking the account of this computer…');
  if (signedIn()) {
    console.log(JSON.stringify({ ok: true, data: { authenticated: true } }));
  } else {
    console.log(JSON.stringify({
      ok: false,
      error: { code: 'not_authenticated', message: 'This computer is not signed in.' },
    }));
  }
  return 0;
}

function daemon(flags) {
  const log = (message) => console.log(`${new Date().toISOString()} ${message}`);
  log(`kestrin ${VERSION} daemon started (pid ${process.pid}${flags.includes('--takeover') ? ', takeover' : ''})`);
  log(`server ${env.KESTRIN_SERVER_URL || '(none)'}; codex home ${env.CODEX_HOME || '(none)'}`);
  if (!signedIn() && env.KESTRIN_DAEMON_WAIT_FOR_AUTH === '1') log('waiting for an access key');
  const timer = setInterval(() => {}, 60 * 60 * 1000);
  const stop = (signal) => {
    log(`stopping on ${signal}`);
    clearInterval(timer);
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  return null;
}

function main() {
  if (args[0] === '--version') {
    console.log(VERSION);
    return 0;
  }
  if (args[0] === 'auth' && args[1] === 'status' && args.includes('--json')) return authStatus();
  if (args[0] === 'daemon' && args[1] === 'start-sync') return daemon(args.slice(2));
  console.error(`kestrin: unknown command: ${args.join(' ')}`);
  return 2;
}

const code = main();
if (code !== null) process.exitCode = code;
