// The browser test bench: the real page, the real bridge object, Debian's Chromium.
//
// Every page test (tests/page/<area>.test.mjs, run by `node --test`, registered with CTest as
// page_<area>) uses these helpers:
//
//   const b = await openPage(options)      start a test host and open the page in Chromium
//     options.files     {relPath: text | Buffer}  files of the temporary root folder (folders made)
//     options.settings  a record written to settings.json in the state folder before start
//     options.session   a record written to session.json (merged by the host as at start-up)
//     options.stateFiles {name: text}  further raw files in the state folder (e.g. broken JSON)
//     options.init      relPath (or absolute path) of the first document (__INIT__), or nothing
//     options.values    {tree|init|settings|session: value, or a string of raw script text}:
//                       start-up values written into the page instead of the host's own
//     options.bridge    'now' (default: the bridge exists before the page script runs),
//                       'late' (call b.installBridge() to provide it and fire lumarel-ready),
//                       'none'
//     options.viewport  {width, height}, default 1240 x 900
//     options.colorScheme 'light' | 'dark' (default light)
//     options.wait      false: do not wait for the end of boot (default: wait until the first
//                       set_session call has arrived, or 2 s when there is no bridge)
//   b.page            the playwright Page
//   b.host            the host (below); b.root, b.stateDir: its temporary folders
//   b.errors          page errors and console errors seen so far (strings)
//   b.dialogs         alert/confirm/prompt texts the page opened (auto-dismissed)
//   b.violations()    Content-Security-Policy violations the page reported (a promise)
//   b.installBridge() for options.bridge 'late'
//   b.reload()        reload the page (the host composes it anew)
//   b.close()         close the page, the browser context and the host
//
//   const h = await startHost(options)     the test host alone (files, settings, session, init)
//   h.url, h.root, h.stateDir, h.home
//   h.call(method, ...args)   a bridge call as the page makes it: resolves with the value,
//                             rejects with Error(error) for a rejected call
//   h.calls()                 every bridge call so far: [{method, args, done}] in arrival order
//                             (done: the host has answered it)
//   h.callsOf(method)         the args lists of one method's calls
//   h.waitForCall(method, n)  resolves with callsOf(method) once n calls of it (default 1) have
//                             been answered; {arrived: true} as 3rd argument: once they arrived
//   h.reset()                 forget calls, queued dialog answers, overrides and delays
//   h.dialog({answer: 'path'|'cancel'|'error', path, error})  queue one dialog answer
//   h.dialogsAsked()          the dialogs the bridge asked for: [{kind, folder, name, filters}]
//   h.opened()                open_default / reveal requests: [{kind: 'open'|'reveal', target}]
//   h.failNextOpen(error), h.failNextReveal(error)
//   h.delay(method, ms)       later calls of `method` wait ms before they run (late answers)
//   h.setValues(values)       as options.values, for the next page load
//   h.session()               the host's in-memory session
//   h.readState(name)         a file of the state folder as text (null when missing)
//   h.stop()
//
//   await launchBrowser()     the shared headless Chromium of this test file (closed at exit)
//   await settle(page)        waits for two animation frames
//
// The host is tests/page/host (LUMAREL_PAGE_HOST names the binary). Chromium is started by
// playwright-core with a fresh temporary profile of its own, headless, without background
// networking, component updates, first-run or sync.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { after } from 'node:test';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.LUMAREL_SOURCE_DIR || path.resolve(here, '../..');
const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const HOST = process.env.LUMAREL_PAGE_HOST ||
  ['build-D', 'build/test', 'build'].map((b) => path.join(SOURCE_DIR, b, 'tests/page/host/lumarel_page_host'))
    .find((p) => existsSync(p));

const CHROMIUM = process.env.LUMAREL_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  '--disable-gpu',
  '--font-render-hinting=none',
];

async function writeTree(base, files) {
  for (const [rel, content] of Object.entries(files || {})) {
    const p = path.join(base, rel);
    await mkdir(path.dirname(p), { recursive: true });
    await writeFile(p, content);
  }
}

// Hosts still running when the test process ends (a test that never closed its page).
const liveHosts = new Set();
process.on('exit', () => {
  for (const p of liveHosts) p.kill('SIGKILL');
});

export async function startHost(options = {}) {
  if (!HOST) throw new Error('test host not found: set LUMAREL_PAGE_HOST');
  const base = await mkdtemp(path.join(tmpdir(), 'lumarel-page-'));
  const root = path.join(base, 'root');
  const home = path.join(base, 'home');
  const local = path.join(base, 'local');
  const stateDir = path.join(local, 'tarnvale');
  await mkdir(root, { recursive: true });
  await mkdir(home, { recursive: true });
  await mkdir(stateDir, { recursive: true });
  await writeTree(root, options.files);
  if (options.settings !== undefined) {
    await writeFile(path.join(stateDir, 'settings.json'), JSON.stringify(options.settings, null, 2));
  }
  if (options.session !== undefined) {
    await writeFile(path.join(stateDir, 'session.json'), JSON.stringify(options.session, null, 2));
  }
  await writeTree(stateDir, options.stateFiles);

  const args = ['--root', root];
  if (options.init) args.push('--init', path.isAbsolute(options.init) ? options.init : path.join(root, options.init));
  const env = { ...process.env, LOCALAPPDATA: local, HOME: home, XDG_STATE_HOME: path.join(home, 'state') };
  const proc = spawn(HOST, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  liveHosts.add(proc);
  proc.once('exit', () => liveHosts.delete(proc));
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    rl.once('line', (line) => resolve(line.trim()));
    proc.once('exit', (code) => reject(new Error(`test host exited (${code}): ${stderr}`)));
  });

  const post = async (what, body) => {
    const r = await fetch(new URL('/__test/' + what, url), { method: 'POST', body: JSON.stringify(body ?? {}) });
    if (!r.ok) throw new Error(`host /__test/${what}: ${await r.text()}`);
    return r.json();
  };
  const host = {
    url, root, home, stateDir, base, proc,
    get stderr() { return stderr; },
    async call(method, ...callArgs) {
      const r = await fetch(new URL('/__bridge/' + method, url), { method: 'POST', body: JSON.stringify(callArgs) });
      const a = await r.json();
      if (!a.ok) throw new Error(a.error);
      return a.value;
    },
    calls: () => post('calls'),
    async callsOf(method) {
      return (await post('calls')).filter((c) => c.method === method).map((c) => c.args);
    },
    async waitForCall(method, n = 1, { arrived = false, timeout = 5000 } = {}) {
      const end = Date.now() + timeout;
      for (;;) {
        const all = (await post('calls')).filter((c) => c.method === method);
        const got = all.map((c) => c.args);
        if ((arrived ? all : all.filter((c) => c.done)).length >= n) return got;
        if (Date.now() > end) throw new Error(`${method} called ${got.length} times, waited for ${n}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    reset: () => post('reset'),
    dialog: (answer) => post('dialog', answer),
    dialogsAsked: () => post('dialogs'),
    opened: () => post('opened'),
    failNextOpen: (error) => post('fail-open', { error }),
    failNextReveal: (error) => post('fail-reveal', { error }),
    delay: (method, ms) => post('delay', { method, ms }),
    setValues: (values) => post('page', values),
    session: () => post('session'),
    async readState(name) {
      try {
        return await readFile(path.join(stateDir, name), 'utf8');
      } catch {
        return null;
      }
    },
    async stop() {
      if (proc.exitCode === null) {
        const gone = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await gone;
      }
      await rm(base, { recursive: true, force: true });
    },
  };
  if (options.values) await host.setValues(options.values);
  return host;
}

// One browser per test file, closed when the file's tests are done (registered while the
// module loads, so on the file's root test and not on whichever suite launches it first).
let browserPromise = null;
after(async () => {
  if (browserPromise) await (await browserPromise).close();
});
export function launchBrowser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  }
  return browserPromise;
}

export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export async function openPage(options = {}) {
  const host = await startHost(options);
  const browser = await launchBrowser();
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1240, height: 900 },
    colorScheme: options.colorScheme || 'light',
  });
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(String(e && e.stack ? e.stack : e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push('console: ' + m.text());
  });
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });

  // CSP violations are recorded by the page itself, before any of its scripts run.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const bridgeMode = options.bridge || 'now';
  if (bridgeMode !== 'none') {
    const script = await (await fetch(new URL('/__bridge.js', host.url))).text();
    await page.addInitScript(
      bridgeMode === 'late' ? `window.__installBridge = () => { ${script}\n };` : script,
    );
  }

  const load = async () => {
    const before = (await host.callsOf('set_session')).length;
    await page.goto(host.url);
    if (options.wait === false) return;
    if (bridgeMode === 'now') await host.waitForCall('set_session', before + 1);
    else await settle(page);
    await settle(page);
  };
  await load();

  return {
    page, host, context, errors, dialogs,
    root: host.root,
    stateDir: host.stateDir,
    violations: () => page.evaluate(() => window.__violations),
    installBridge: () => page.evaluate(() => window.__installBridge()),
    reload: load,
    async close() {
      await context.close();
      await host.stop();
    },
  };
}
