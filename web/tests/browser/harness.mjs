// Serves the built page on loopback and drives it in Debian's Chromium with a
// fake command bridge standing in for the desktop shell.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const webDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const distDir = join(webDir, '..', 'dist');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// The production policy the shell sends with the page (the command bridge is
// not an HTTP origin here, so connect-src stays closed).
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "connect-src 'none'",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-src 'none'",
  "form-action 'none'",
].join('; ');

export function ensureBuilt() {
  if (!existsSync(join(distDir, 'index.html'))) {
    execFileSync('npm', ['run', 'build'], { cwd: webDir, stdio: 'inherit' });
  }
}

export function serveDist() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(distDir, path === '/' ? 'index.html' : path);
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (file.endsWith('.html')) headers['content-security-policy'] = CSP;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function launchBrowser() {
  // Playwright starts Chromium on a fresh temporary profile; each test gets
  // its own context on top of it.
  const browser = await chromium.launch({
    executablePath: process.env.TORVI_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    close: async () => {
      await browser.close();
    },
  };
}

/**
 * Runs in the page before its script: defines the in-shell flag (unless told
 * not to) and a command bridge whose answers the test controls. Each command
 * either answers at once from `auto` or waits until the test settles it.
 */
function installFakeShell(config) {
  const calls = [];
  const pending = [];
  const auto = config.auto ?? {};
  const fake = {
    calls,
    auto,
    pendingCount: (cmd) => pending.filter((p) => p.cmd === cmd).length,
    settle(cmd, envelope) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}`);
      const [p] = pending.splice(i, 1);
      if (envelope && envelope.bridgeFailure) p.reject(new Error(envelope.bridgeFailure));
      else p.resolve(envelope);
    },
  };
  window.__fake = fake;
  // The shell answers with the envelope as JSON text.
  const invoke = (cmd, args) => {
    calls.push({ cmd, args, at: Date.now() });
    return new Promise((resolve, reject) => {
      const answer = (envelope) => resolve(JSON.stringify(envelope));
      const rule = auto[cmd];
      if (rule === undefined || rule === 'manual') {
        pending.push({ cmd, resolve: answer, reject });
      } else if (rule.bridgeFailure) {
        reject(new Error(rule.bridgeFailure));
      } else {
        answer(rule);
      }
    });
  };
  if (config.inShell !== false) {
    Object.defineProperty(window, '__TORVI_SHELL__', {
      value: Object.freeze({ bridge: 'torvi', invoke }),
      enumerable: false,
      configurable: false,
      writable: false,
    });
  }
}

export const ok = (value) => ({ ok: true, value });
export const fail = (error) => ({ ok: false, error });

/** Opens the page in a new tab with the fake shell and a fake clock. */
export async function openPage(browser, serverUrl, config = {}) {
  const context = await browser.browser.newContext({
    viewport: { width: 1200, height: 760 },
    ...(config.context ?? {}),
  });
  // Nothing leaves the machine: only the test server answers.
  const origin = new URL(serverUrl).origin;
  await context.route(
    (url) => url.origin !== origin,
    (route) => route.abort(),
  );
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  // The page's timers run only when a test moves the clock on.
  const start = Date.parse('2025-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.addInitScript(installFakeShell, config);
  await page.goto(serverUrl);
  await page.waitForSelector('#install-label');
  return {
    page,
    errors,
    calls: () => page.evaluate(() => window.__fake.calls.map((c) => c.cmd)),
    callArgs: () => page.evaluate(() => window.__fake.calls.map((c) => ({ cmd: c.cmd, args: c.args }))),
    pending: (cmd) => page.evaluate((c) => window.__fake.pendingCount(c), cmd),
    settle: (cmd, envelope) => page.evaluate(([c, e]) => window.__fake.settle(c, e), [cmd, envelope]),
    setAuto: (cmd, rule) =>
      page.evaluate(
        ([c, r]) => {
          window.__fake.auto[c] = r;
        },
        [cmd, rule],
      ),
    clearCalls: () =>
      page.evaluate(() => {
        window.__fake.calls.length = 0;
      }),
    text: (sel) => page.locator(sel).textContent(),
    tick: (ms) => page.clock.runFor(ms),
    close: () => context.close(),
  };
}
