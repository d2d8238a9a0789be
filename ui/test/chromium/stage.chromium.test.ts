// @vitest-environment node
// The built page in headless Chromium: a fake core is injected before the page's script, and
// the slide pages come from a loopback server of the test.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];
const UI = fileURLToPath(new URL('../..', import.meta.url));
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function serve(
  handler: (path: string) => { body: string; type: string; delayMs?: number } | null,
): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    const found = handler(new URL(req.url ?? '/', 'http://x').pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    setTimeout(
      () => res.writeHead(200, { 'content-type': found.type, 'cache-control': 'no-store' }).end(found.body),
      found.delayMs ?? 0,
    );
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` })),
  );
}

// A slide page of one colour that records the messages its parent posts to it.
function slidePage(colour: string): string {
  return `<!doctype html><html><body style="margin:0;background:${colour}">
<script>window.received = []; addEventListener('message', (e) => window.received.push(e.data));</script></body></html>`;
}

// The fake core: answers from a table, records calls, lets the test emit events.
const FAKE_CORE = `(() => {
  const handlers = {};
  window.__calls = [];
  window.__answers = { get_activation_state: { status: 'ready', code: 'ABC', name: null } };
  window.__emit = (event, payload) => (handlers[event] || []).forEach((h) => h({ event, payload }));
  window.__ORVANTEEL__ = {
    invoke: (cmd, args) => {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args || {})) });
      return Promise.resolve(window.__answers[cmd] ?? null);
    },
    listen: (event, h) => {
      (handlers[event] = handlers[event] || []).push(h);
      return Promise.resolve(() => { handlers[event] = handlers[event].filter((x) => x !== h); });
    },
  };
})();`;

// Samples slot b's opacity at every animation frame and notes when its frame loaded.
const SAMPLER = `(() => {
  window.__samples = [];
  window.__loadedAt = null;
  document.addEventListener('load', (e) => {
    const t = e.target;
    if (t instanceof HTMLIFrameElement && t.dataset.slot === 'b' && window.__loadedAt === null) window.__loadedAt = performance.now();
  }, true);
  const tick = () => {
    const b = document.querySelector('[data-slot="b"]');
    if (b) window.__samples.push([performance.now(), Number(getComputedStyle(b).opacity)]);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();`;

describe('the built page in Chromium', () => {
  let outDir = '';
  let browser: Browser | undefined;
  let pageServer: { server: Server; origin: string };
  let slideServer: { server: Server; origin: string };
  let otherServer: { server: Server; origin: string };
  let page: Page;

  beforeAll(async () => {
    if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps (Debian's chromium)`);
    outDir = mkdtempSync(join(tmpdir(), 'orv-page-'));
    await build({ root: UI, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
    pageServer = await serve((path) => {
      const file = normalize(join(outDir, path === '/' ? 'index.html' : path));
      if (!file.startsWith(outDir) || !existsSync(file)) return null;
      return { body: readFileSync(file, 'utf8'), type: TYPES[extname(file)] ?? 'application/octet-stream' };
    });
    // /slow/<colour>: a page that takes a second to answer.
    const slides = (path: string) => {
      const m = /^\/(slide|slow)\/(\w+)$/.exec(path);
      return m ? { body: slidePage(m[2]), type: 'text/html', delayMs: m[1] === 'slow' ? 1000 : 0 } : null;
    };
    slideServer = await serve(slides);
    otherServer = await serve(slides);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true });
    page = await browser.newPage({ viewport: { width: 800, height: 450 } });
    await page.addInitScript(FAKE_CORE);
    await page.goto(`${pageServer.origin}/index.html`);
    await page.waitForFunction(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'renderer_ready'));
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    pageServer?.server.close();
    slideServer?.server.close();
    otherServer?.server.close();
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it('cross-fades the next slide after its frame loads, and flips its pages', async () => {
    const first = { id: '1', url: `${slideServer.origin}/slide/red`, kind: 'iframe', duration_ms: 60000 };
    await page.evaluate((s) => {
      const w = window as unknown as { __answers: Record<string, unknown>; __emit: (e: string, p: unknown) => void };
      w.__answers.current_slide = s;
      w.__emit('qv:set-slide', s);
    }, first);
    await page.waitForSelector('iframe[data-slot="a"]');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-slot="a"]')!).opacity === '1');
    await page.evaluate(SAMPLER);

    const second = { id: '2', url: `${slideServer.origin}/slide/blue`, kind: 'iframe', duration_ms: 4000, pages: 2 };
    await page.evaluate((s) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('qv:set-slide', s), second);
    await page.waitForFunction(
      () => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'signal_fade_complete'),
      undefined,
      { timeout: 10000 },
    );
    const { samples, loadedAt, calls } = await page.evaluate(() => {
      const w = window as unknown as { __samples: [number, number][]; __loadedAt: number | null; __calls: unknown[] };
      return { samples: w.__samples, loadedAt: w.__loadedAt, calls: w.__calls };
    });

    expect(loadedAt).not.toBeNull();
    const rising = samples.find(([, o]) => o > 0.01);
    const full = samples.find(([, o]) => o >= 0.999);
    expect(rising && full, JSON.stringify(samples)).toBeTruthy();
    const startDelay = rising![0] - loadedAt!;
    expect(startDelay, 'fade start after the frame load').toBeGreaterThanOrEqual(380);
    expect(startDelay).toBeLessThan(800);
    const fadeTime = full![0] - rising![0];
    expect(fadeTime, 'fade duration').toBeGreaterThan(300);
    expect(fadeTime).toBeLessThan(900);
    console.info(`fade: start ${startDelay.toFixed(0)} ms after load, ${fadeTime.toFixed(0)} ms to opaque`);
    const middle = samples.filter(([, o]) => o > 0.1 && o < 0.9);
    expect(middle.length, 'frames with a blended opacity').toBeGreaterThanOrEqual(3);
    expect(calls).toContainEqual({ cmd: 'signal_fade_complete', args: { id: 2 } });
    // The slide faded out no longer runs: its frame is gone from the page.
    await page.waitForFunction(() => document.querySelector('[data-slot="a"]')?.tagName === 'DIV', undefined, { timeout: 5000 });
    expect(page.frames().some((f) => f.url().endsWith('/slide/red'))).toBe(false);
    const reports = await page.evaluate(() =>
      (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls.filter((c) => c.cmd === 'report_stage').map((c) => c.args),
    );
    expect(reports).toEqual([
      { shown: '1', incoming: null },
      { shown: '1', incoming: '2' },
      { shown: '2', incoming: null },
    ]);

    // 2 pages of 4000 ms: the flip comes 2000 ms after the slide.
    const blue = page.frames().find((f) => f.url().endsWith('/slide/blue'))!;
    await blue.waitForFunction(() => (window as unknown as { received: unknown[] }).received.length > 0, undefined, {
      timeout: 10000,
    });
    expect(await blue.evaluate(() => (window as unknown as { received: unknown[] }).received)).toEqual([
      { type: 'qv-ipc-event', channel: 'nextpage', args: [] },
    ]);
  }, 60000);

  // Follows the test above: slide 2 plays in slot b.
  it('takes "pages" only from the frame of the slide that plays, capped', async () => {
    const calls = () =>
      page.evaluate(() => (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls.filter((c) => c.cmd === 'set_pages'));
    const blue = page.frames().find((f) => f.url().endsWith('/slide/blue'))!;
    // A page framed inside the slide that plays, posting to the player page.
    await blue.evaluate(
      () =>
        new Promise<void>((done) => {
          const inner = document.createElement('iframe');
          inner.srcdoc = "<script>top.postMessage({ type: 'pages', data: 4 }, '*')</" + 'script>';
          inner.onload = () => done();
          document.body.appendChild(inner);
        }),
    );
    await page.waitForTimeout(200);
    expect(await calls()).toEqual([]);
    await blue.evaluate(() => parent.postMessage({ type: 'pages', data: 1e9 }, '*'));
    await page.waitForFunction(() =>
      (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'set_pages'),
    );
    expect(await calls()).toEqual([{ cmd: 'set_pages', args: { id: '2', pagesNumber: 100 } }]);
  }, 30000);

  // Follows the test above. The frame of the slide that plays keeps its window object when it
  // navigates: once it shows another origin's page, its messages retime nothing.
  it('ignores the frame of the slide that plays once it shows another origin', async () => {
    const count = () =>
      page.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.filter((c) => c.cmd === 'set_pages').length);
    const before = await count();
    const nexts = () =>
      page.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.filter((c) => c.cmd === 'next_slide').length);
    const nextsBefore = await nexts();
    const blue = page.frames().find((f) => f.url().endsWith('/slide/blue'))!;
    await blue.evaluate((url) => void (location.href = url), `${otherServer.origin}/slide/green`);
    for (let i = 0; i < 200 && !page.frames().some((f) => f.url().endsWith('/slide/green')); i++) await page.waitForTimeout(50);
    const green = page.frames().find((f) => f.url().endsWith('/slide/green'))!;
    await green.evaluate(() => parent.postMessage({ type: 'pages', data: 3 }, '*'));
    await green.evaluate(() => parent.postMessage({ type: 'qv-module-duration', seconds: 1, id: '2' }, '*'));
    await page.waitForTimeout(1500);
    expect(await count()).toBe(before);
    expect(await nexts()).toBe(nextsBefore);
  }, 30000);

  // Follows the tests above. A slide put in alone (a cut) on a page slow to answer: the slide
  // shown goes at once, and the screen stays black (no slot opaque) until the new page has
  // loaded; then it shows whole at once, without a fade.
  it('keeps a cut slide unseen until its page has loaded, then shows it at once', async () => {
    await page.evaluate(() => {
      const w = window as unknown as { __cut: [number, string][]; __cutLoaded: number | null };
      w.__cut = [];
      w.__cutLoaded = null;
      document.addEventListener('load', (e) => {
        const t = e.target;
        if (t instanceof HTMLIFrameElement && t.title === '3' && w.__cutLoaded === null) w.__cutLoaded = performance.now();
      }, true);
      const tick = () => {
        const opaque = Array.from(document.querySelectorAll<HTMLElement>('.slide-frame'))
          .map((el) => `${el.getAttribute('title') ?? '-'}:${Number(getComputedStyle(el).opacity).toFixed(2)}`)
          .join(' ');
        w.__cut.push([performance.now(), opaque]);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const cut = { id: '3', url: `${slideServer.origin}/slow/green`, kind: 'iframe', duration_ms: 60000, cut: true };
    await page.evaluate((s) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('qv:set-slide', s), cut);
    await page.waitForFunction(
      () => (window as unknown as { __calls: { cmd: string; args: { id?: number } }[] }).__calls.some((c) => c.cmd === 'signal_fade_complete' && c.args.id === 3),
      undefined,
      { timeout: 10000 },
    );
    await page.waitForTimeout(200);
    const { samples, loaded } = await page.evaluate(() => {
      const w = window as unknown as { __cut: [number, string][]; __cutLoaded: number | null };
      return { samples: w.__cut, loaded: w.__cutLoaded };
    });
    expect(loaded).not.toBeNull();
    // From the cut on, no frame of slide 2 and nothing opaque until slide 3's page has loaded.
    const after = samples.filter(([, s]) => !s.includes('2:'));
    expect(after.length).toBeGreaterThan(10);
    const before = after.filter(([t]) => t < loaded!);
    expect(before.length, 'frames sampled while the page loads').toBeGreaterThan(20);
    for (const [, s] of before) expect(s).not.toMatch(/:(?!0\.00)/);
    // Then it shows whole, never part way.
    expect(after.map(([, s]) => s).filter((s) => /3:0\.(?!00)/.test(s))).toEqual([]);
    expect(after.at(-1)![1]).toMatch(/3:1\.00/);
  }, 30000);
});
