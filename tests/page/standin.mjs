// The Ollama and cloud stand-in (tests/support/ollama_standin) for page tests: a loopback
// server whose answers a test scripts (see install_ollama_routes in tests/support).
//
//   const s = await startStandin(script)   s.url, s.port
//   await s.script(script)                 replace the answers
//   await s.requests()                     [{method, target, body}] received so far
//   s.stop()
//   installProgram(local, port, scriptFile) puts an `ollama` program under LOCALAPPDATA that
//                                          starts the stand-in on `port` when run with `serve`,
//                                          answering from the JSON script file
//   freePort(), deadUrl()
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, writeFile, chmod, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { SOURCE_DIR } from './bench.mjs';

export const STANDIN = process.env.LUMAREL_STANDIN ||
  [process.env.LUMAREL_PAGE_HOST && path.resolve(process.env.LUMAREL_PAGE_HOST, '../../../support/ollama_standin'),
    ...['build/test', 'build-lead', 'build'].map((b) => path.join(SOURCE_DIR, b, 'tests/support/ollama_standin'))]
    .filter(Boolean).find((p) => existsSync(p));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function deadUrl() {
  return `http://127.0.0.1:${await freePort()}`;
}

const running = new Set();
process.on('exit', () => { for (const p of running) p.kill('SIGKILL'); });

export async function startStandin(script = {}) {
  const port = await freePort();
  const proc = spawn(STANDIN, ['serve'], {
    env: { ...process.env, LUMAREL_STANDIN_PORT: String(port), LUMAREL_STANDIN_LIFETIME: '600' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  running.add(proc);
  proc.once('exit', () => running.delete(proc));
  await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`stand-in exited (${code})`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const s = {
    url,
    port,
    async script(next) {
      const r = await fetch(url + '/__script', { method: 'POST', body: JSON.stringify(next) });
      if (!r.ok) throw new Error('stand-in script refused');
    },
    async requests() {
      const all = await (await fetch(url + '/__requests')).json();
      return all.filter((r) => !r.target.startsWith('/__'));
    },
    stop() { proc.kill('SIGTERM'); },
  };
  await s.script(script);
  return s;
}

// An installed-but-stopped local server: LOCALAPPDATA/Programs/Ollama/ollama runs the stand-in
// on `port`, writing its process id beside itself so the test can stop it.
export async function installProgram(local, port, scriptFile = '') {
  const dir = path.join(local, 'Programs', 'Ollama');
  await mkdir(dir, { recursive: true });
  const prog = path.join(dir, 'ollama');
  const pidfile = path.join(dir, 'pid');
  await writeFile(prog, `#!/bin/sh\nLUMAREL_STANDIN_PORT=${port} LUMAREL_STANDIN_PIDFILE='${pidfile}' ` +
    `LUMAREL_STANDIN_SCRIPT='${scriptFile}' LUMAREL_STANDIN_LIFETIME=120 exec '${STANDIN}' "$@"\n`);
  await chmod(prog, 0o755);
  return {
    async stop() {
      try {
        process.kill(Number((await readFile(pidfile, 'utf8')).trim()), 'SIGTERM');
      } catch {
        // never started
      }
    },
  };
}
