// What the browser tests and the responsiveness script share: the tool and
// its preview started on 127.0.0.1, headless chromium driven by puppeteer,
// and ImageMagick as the independent reader of what the tool writes. Every
// process started here is bounded in time and stopped by its pid.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

const run = promisify(execFile);

export const speckwell = process.env.SPECKWELL_CLI;
if (!speckwell) throw new Error('SPECKWELL_CLI must name the built speckwell tool');

// The servers and browsers started here, ended by their pids however the
// run ends (a failed assertion, or a time limit's SIGTERM).
const started = new Set();
function endStarted() {
  for (const pid of started) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
  }
  started.clear();
}
process.on('exit', endStarted);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    endStarted();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

// chromium from the setting, else from the PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        if (statSync(candidate).isFile()) return candidate;
      } catch { /* not here */ }
    }
  }
  return null;
}

export function scratch(purpose) {
  return mkdtempSync(join(tmpdir(), `speckwell-${purpose}-`));
}

// Runs a program to its end within `seconds`; its stdout as a Buffer.
export async function runBounded(program, args, { cwd, seconds = 120, env } = {}) {
  const { stdout } = await run(program, args, {
    cwd, env: env || process.env, timeout: seconds * 1000, killSignal: 'SIGKILL',
    encoding: 'buffer', maxBuffer: 1 << 30,
  });
  return stdout;
}

// RGBA samples of an image file, as ImageMagick decodes it.
export async function decodeRgba(path) {
  return runBounded('convert', [path, '-depth', '8', 'rgba:-']);
}

// `speckwell preview` with `args`, once it printed its address.
export async function startPreview(args, { seconds = 60 } = {}) {
  const child = spawn(speckwell, ['preview', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  started.add(child.pid);
  child.on('exit', () => started.delete(child.pid));
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address within ${seconds} s: ${err}`)),
                             seconds * 1000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) {
        clearTimeout(timer);
        resolve(line[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`preview ended (${code}): ${err}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    url,
    pid: child.pid,
    stderr: () => err,
    // Ctrl-C, as a user stops it; SIGKILL when it does not end in time.
    async stop(seconds = 30) {
      process.kill(child.pid, 'SIGINT');
      const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), seconds * 1000);
      const end = await exited;
      clearTimeout(timer);
      return end;
    },
  };
}

// Headless chromium with a new empty profile, on a pipe rather than a port.
export async function launchBrowser(executable, { width = 1280, height = 860 } = {}) {
  const profile = scratch('chromium');
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-quic',
                `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
                '--force-device-scale-factor=1'];
  // Chromium's sandbox will not start as root; users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: executable, ignoreDefaultArgs: true, args, pipe: true,
    defaultViewport: null, timeout: 60000, protocolTimeout: 120000,
  });
  const pid = browser.process().pid;
  started.add(pid);
  return {
    browser,
    async close() {
      try {
        await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 10000))]);
      } finally {
        try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
        started.delete(pid);
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

// Waits until the page shows the render of its newest request (or says why
// not); returns what it shows.
export async function waitShown(page, after = 0, seconds = 60) {
  await page.waitForFunction(
    (n) => {
      const p = window.speckwellPreview;
      return p && (p.error || (p.shown && p.shown.gen === p.latest && p.latest > n));
    },
    { timeout: seconds * 1000, polling: 'raf' }, after);
  const state = await page.evaluate(() => window.speckwellPreview);
  if (state.error) throw new Error(`the page says: ${state.error}`);
  return state.shown;
}

// The canvas's RGBA samples, as the page drew them.
export async function canvasRgba(page) {
  const b64 = await page.$eval('#image', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    }
    return btoa(text);
  });
  return Buffer.from(b64, 'base64');
}

// The page's command line, run by a shell in `cwd` with the tool on the PATH.
export async function runPageCommand(page, cwd) {
  const command = await page.$eval('#command', (t) => t.value);
  const dir = speckwell.slice(0, speckwell.lastIndexOf('/'));
  await runBounded('bash', ['-c', command], {
    cwd, env: { ...process.env, PATH: `${dir}${delimiter}${process.env.PATH}` },
  });
  return command;
}
