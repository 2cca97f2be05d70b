// The preview page in a real browser: each control moved, the image read
// back through the canvas and compared, byte for byte, with what the page's
// own command line makes `speckwell render` write (decoded by ImageMagick),
// and the served PNG with the written file.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  canvasRgba, decodeRgba, findChromium, launchBrowser, runBounded, runPageCommand, scratch,
  startPreview, waitShown,
} from './harness.mjs';

const chromium = findChromium();
let chrome = null;
let dir = null;

before(async () => {
  assert.ok(chromium, 'chromium is neither in $CHROMIUM nor on the PATH');
  dir = scratch('browser');
  chrome = await launchBrowser(chromium);
});

after(async () => {
  if (chrome) await chrome.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// An opaque plate (the canvas keeps every sample exactly only where alpha is 255).
async function makePlate(path, seed, size) {
  await runBounded('convert', ['-seed', String(seed), '-size', size, 'plasma:fractal',
                               '-alpha', 'off', `PNG24:${path}`]);
}

// Moves one control as a user does and waits for its render on screen.
async function move(page, [kind, selector, value]) {
  const latest = await page.evaluate(() => window.speckwellPreview.latest);
  if (kind === 'select') {
    await page.select(selector, value);
  } else if (kind === 'click') {
    await page.click(selector);
  } else {
    // A slider fires input while it moves; a number field fires change.
    await page.$eval(selector, (el, v, event) => {
      el.value = v;
      el.dispatchEvent(new Event(event, { bubbles: true }));
    }, value, kind === 'slider' ? 'input' : 'change');
  }
  return waitShown(page, latest);
}

// What the server sent for the render on screen, asked for again.
async function servedBytes(url, shown) {
  const address = new URL(url);
  const query = new URLSearchParams({ ...shown.params, client: 'test', gen: '1',
                                      token: address.searchParams.get('token') });
  const res = await fetch(`${address.origin}/render?${query}`);
  assert.equal(res.status, 200, await res.clone().text());
  return Buffer.from(await res.arrayBuffer());
}

function sameBytes(got, expected, what) {
  assert.equal(got.length, expected.length, `${what}: ${got.length} bytes, expected ${expected.length}`);
  assert.ok(got.equals(expected), `${what}: the bytes differ`);
}

test('every control of a still renders what its command line writes', async () => {
  const plate = join(dir, 'plate.png');
  await makePlate(plate, 7, '360x240');
  const preview = await startPreview(['-i', plate, '--hue', '20', '--lightness', '10']);
  const page = await chrome.browser.newPage();
  try {
    await page.goto(preview.url);
    let shown = await waitShown(page);
    const steps = [
      ['select', '#noise', 'smooth'],
      ['slider', '#hue', '45'],
      ['slider', '#lightness', '30'],
      ['slider', '#saturation', '12.5'],
      ['field', '#grain-n', '2.75'],
      ['slider', '#phase', '-90'],
      ['select', '#variant', 'fixed'],
      ['field', '#phase-n', '1234.5'],
      ['select', '#noise', 'grain'],
    ];
    for (const [n, step] of steps.entries()) {
      shown = await move(page, step);
      assert.equal(shown.params.proxy, undefined, 'a plate that fits is shown at full size');
      const cwd = join(dir, `still-${n}`);
      mkdirSync(cwd);
      const command = await runPageCommand(page, cwd);
      const written = join(cwd, 'speckwell-preview.png');
      sameBytes(await canvasRgba(page), await decodeRgba(written), `${step.join(' ')} (${command})`);
      sameBytes(await servedBytes(preview.url, shown), readFileSync(written),
                `the served PNG after ${step.join(' ')}`);
    }

    // Before: the plate itself.
    await move(page, ['click', '#before']);
    sameBytes(await canvasRgba(page), await decodeRgba(plate), 'before');
    await move(page, ['click', '#before']);

    // Animate plays the phase; once stopped, the command line follows it.
    const phase = await page.$eval('#phase-n', (el) => el.value);
    const latest = await page.evaluate(() => window.speckwellPreview.latest);
    await page.click('#animate');
    await page.waitForFunction((n) => window.speckwellPreview.shown.gen > n + 3,
                               { timeout: 60000 }, latest);
    await page.click('#animate');
    shown = await waitShown(page);
    assert.notEqual(await page.$eval('#phase-n', (el) => el.value), phase);
    const cwd = join(dir, 'animated');
    mkdirSync(cwd);
    await runPageCommand(page, cwd);
    sameBytes(await canvasRgba(page), await decodeRgba(join(cwd, 'speckwell-preview.png')),
              'after animating');
    if (process.env.SPECKWELL_SCREENSHOT) {
      await move(page, ['slider', '#hue', '60']);
      await page.screenshot({ path: process.env.SPECKWELL_SCREENSHOT });
    }
  } finally {
    await page.close();
    const end = await preview.stop();
    assert.deepEqual(end, { code: 0, signal: null }, preview.stderr());
  }
});

test('a large sequence: proxy to fit, frames with their phase, 1:1 tiles', async () => {
  for (let f = 1; f <= 3; f += 1) await makePlate(join(dir, `seq.000${f}.png`), f, '1600x1000');
  const preview = await startPreview(['-i', join(dir, 'seq.####.png'), '--noise', 'cubic',
                                      '--lightness', '40', '--hue', '10', '--phase-step', '15']);
  const page = await chrome.browser.newPage();
  try {
    await page.goto(preview.url);
    let shown = await waitShown(page);
    assert.match(shown.params.proxy, /^1\/\d+$/, 'a plate larger than the window is reduced');
    shown = await move(page, ['slider', '#frame', '2']);
    assert.equal(shown.frame, '3');
    const proxied = join(dir, 'proxied');
    mkdirSync(proxied);
    const command = await page.$eval('#command', (t) => t.value);
    assert.match(command, /--phase-step 15/);
    // The page's command, reduced as the page shows it.
    await page.$eval('#command', (t, proxy) => { t.value += ` --proxy ${proxy}`; },
                     shown.params.proxy);
    await runPageCommand(page, proxied);
    sameBytes(await canvasRgba(page), await decodeRgba(join(proxied, 'speckwell-preview.0003.png')),
              `frame 3 at proxy ${shown.params.proxy}`);
    sameBytes(await servedBytes(preview.url, shown),
              readFileSync(join(proxied, 'speckwell-preview.0003.png')), 'the served proxy');

    // 1:1: a tile of the whole frame, as the full render has it there.
    shown = await move(page, ['click', '#zoom']);
    const [x, y, w, h] = shown.params.crop.split(',').map(Number);
    assert.ok(w > 0 && h > 0 && x + w <= 1600 && y + h <= 1000, shown.params.crop);
    const full = join(dir, 'full');
    mkdirSync(full);
    await runPageCommand(page, full);
    const tile = await runBounded('convert', [join(full, 'speckwell-preview.0003.png'), '-crop',
                                              `${w}x${h}+${x}+${y}`, '+repage', '-depth', '8',
                                              'rgba:-']);
    sameBytes(await canvasRgba(page), tile, `the 1:1 view at ${shown.params.crop}`);
  } finally {
    await page.close();
    const end = await preview.stop();
    assert.deepEqual(end, { code: 0, signal: null }, preview.stderr());
  }
});
