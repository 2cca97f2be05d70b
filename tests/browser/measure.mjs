// How long a control change takes to reach the screen: from the slider's
// input event to the frame after the new image is drawn, for a plate of the
// given size, shown to fit (through a proxy), at full size and at 1:1.
// Prints medians; asserts nothing (timings depend on the machine and its load).
//   SPECKWELL_CLI=build/speckwell node measure.mjs [WIDTHxHEIGHT] [changes]
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { rmSync } from 'node:fs';
import { findChromium, launchBrowser, runBounded, scratch, startPreview, waitShown } from './harness.mjs';

const size = process.argv[2] || '1920x1080';
const changes = Number(process.argv[3] || 40);
const [plateW] = size.split('x').map(Number);
const chromium = findChromium();
if (!chromium) throw new Error('chromium is neither in $CHROMIUM nor on the PATH');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(page, label) {
  await page.evaluate(() => { window.speckwellPreview.timings = []; });
  for (let i = 0; i < changes; i += 1) {
    const latest = await page.evaluate(() => window.speckwellPreview.latest);
    await page.$eval('#hue', (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, String(10 + (i % 50)));
    await waitShown(page, latest);
  }
  const timings = await page.evaluate(() => window.speckwellPreview.timings);
  const shown = await page.evaluate(() => window.speckwellPreview.shown);
  // A drag: an input event every 16 ms for a second, then the last one to screen.
  const latest = await page.evaluate(() => window.speckwellPreview.latest);
  const dragged = await page.evaluate(async () => {
    const el = document.getElementById('hue');
    const p = window.speckwellPreview;
    p.timings = [];
    for (let i = 0; i < 60; i += 1) {
      el.value = String(20 + i / 2);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 16));
    }
    return p.latest;
  });
  await waitShown(page, latest);
  const drag = await page.evaluate(() => window.speckwellPreview.timings);
  console.log(`${label}: ${shown.width}x${shown.height} shown` +
              `${shown.params.proxy ? ` (proxy ${shown.params.proxy})` : ''}` +
              `${shown.params.crop ? ` (1:1 crop ${shown.params.crop})` : ''}; ` +
              `control change to screen: median ${median(timings).toFixed(1)} ms over ` +
              `${timings.length} changes (min ${Math.min(...timings).toFixed(1)}, max ` +
              `${Math.max(...timings).toFixed(1)}); a drag of 60 input events in 1 s sent ` +
              `${dragged - latest} requests and drew ${drag.length} frames, median ` +
              `${median(drag).toFixed(1)} ms from change to screen`);
}

const dir = scratch('measure');
const plate = join(dir, 'plate.png');
await runBounded('convert', ['-seed', '3', '-size', size, 'plasma:fractal', '-alpha', 'off',
                             `PNG24:${plate}`]);
const preview = await startPreview(['-i', plate, '--noise', 'smooth', '--lightness', '30']);
console.log(`load average before: ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
for (const [label, width, zoom] of [['fit, 1600-pixel window', 1600, false],
                                    ['full size', plateW + 400, false],
                                    ['1:1, 1600-pixel window', 1600, true]]) {
  const chrome = await launchBrowser(chromium, { width, height: 1200 });
  try {
    const page = await chrome.browser.newPage();
    await page.goto(preview.url);
    await waitShown(page);
    if (zoom) {
      const latest = await page.evaluate(() => window.speckwellPreview.latest);
      await page.click('#zoom');
      await waitShown(page, latest);
    }
    await measure(page, label);
  } finally {
    await chrome.close();
  }
}
console.log(`load average after: ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
await preview.stop();
rmSync(dir, { recursive: true, force: true });
