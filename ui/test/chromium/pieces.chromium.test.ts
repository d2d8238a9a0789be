// @vitest-environment node
// The screens, dialogs and overlays of the built page in headless Chromium, against a fake
// core: what the eye would check, and a screenshot of each under build/ to look at.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'];
const UI = fileURLToPath(new URL('../..', import.meta.url));
const SHOTS = process.env.ORV_BUILD_DIR ?? join(UI, '..', 'build');
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const W = 1280;
const H = 720;

const FAKE_CORE = (answers: Record<string, unknown>) => `(() => {
  const handlers = {};
  window.__calls = [];
  window.__answers = ${JSON.stringify(answers)};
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

const CLOSED_BLACK = {
  open: false,
  reason: 'closed',
  mode: 'black',
  today_label: 'Mon 09:00-17:00',
  next_change: null,
  override_until: null,
};

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

describe('the pieces of the built page in Chromium', () => {
  let outDir = '';
  let browser: Browser | undefined;
  let server: Server | undefined;
  let origin = '';
  let page: Page | undefined;

  beforeAll(async () => {
    if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/install-deps (Debian's chromium)`);
    mkdirSync(SHOTS, { recursive: true });
    outDir = mkdtempSync(join(tmpdir(), 'orv-pieces-'));
    await build({ root: UI, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
    server = createServer((req, res) => {
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const file = normalize(join(outDir, path === '/' ? 'index.html' : path));
      if (!file.startsWith(outDir) || !existsSync(file)) return void res.writeHead(404).end();
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
    });
    await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true });
  }, 120000);

  afterEach(async () => {
    await page?.context().close();
    page = undefined;
  });

  afterAll(async () => {
    await browser?.close();
    server?.close();
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  async function open(answers: Record<string, unknown>, reducedMotion: 'reduce' | 'no-preference' = 'no-preference') {
    const context = await browser!.newContext({ viewport: { width: W, height: H }, reducedMotion });
    page = await context.newPage();
    await page.addInitScript(FAKE_CORE(answers));
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'renderer_ready'));
    return page;
  }
  const emit = (event: string, payload: unknown = null) =>
    page!.evaluate(([e, p]) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit(e as string, p), [event, payload]);
  const style = (selector: string, prop: string) =>
    page!.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p as string), prop);
  const box = (selector: string): Promise<Box> =>
    page!.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
  // The class of the topmost piece at a point, found by walking up from what it hits.
  const topAt = (x: number, y: number) =>
    page!.evaluate(
      ([px, py]) => {
        let el = document.elementFromPoint(px, py);
        while (el && !/^(dialog|info-box|playlist-overlay-panel|hours-blackout|offline-pill)/.test(el.className)) el = el.parentElement;
        return el ? el.className : null;
      },
      [x, y],
    );
  const shot = (name: string) => page!.screenshot({ path: join(SHOTS, `player_page_${name}.png`) });

  it('activation screens: dark, a code in large figures, the error screen', async () => {
    await open({
      get_activation_state: { status: 'activating', code: 'K7Q2M9A', formatted: 'K7Q 2M9 A', name: null },
      get_online_status: true,
    });
    await page!.waitForSelector('.activation-message .code');
    await shot('activating');
    expect(await style('.activation-root', 'background-color')).toBe('rgb(11, 18, 32)');
    expect(await style('.net', 'color')).toBe('rgb(74, 222, 128)');
    expect(parseFloat(await style('.activation-message .code', 'font-size'))).toBeCloseTo(H * 0.18, 0);
    expect(await style('.brand', 'text-transform')).toBe('uppercase');
    const main = await box('.activation-message');
    expect(Math.abs((main.left + main.right) / 2 - W / 2)).toBeLessThan(2);

    await emit('qv:activation-state', { status: 'error', message: 'No route to host <b>x</b>', code: 'K7Q2M9A' });
    await page!.waitForSelector('.dot-red');
    await shot('error');
    expect(await page!.$eval('.activation-message', (e) => (e as HTMLElement).innerText)).toContain('No route to host <b>x</b>');
    expect(await page!.$eval('.code small', (e) => e.textContent)).toBe('K7Q-2M9-A');
    expect(await style('.dot-red', 'background-color')).toBe('rgb(248, 113, 113)');
    expect(await page!.$eval('.activation-footer', (e) => (e as HTMLElement).innerText)).toMatch(/Orvanteel \d+\.\d+\.\d+/);
  }, 60000);

  it('cards: the loading bar fills its share, the no-content card', async () => {
    await open({
      get_activation_state: { status: 'ready' },
      get_player_info: { player_name: 'Lobby', customer_name: 'Acme', activation_code: 'K7Q2M9' },
    });
    await page!.waitForSelector('.loading-code');
    await emit('qv:boot-progress', { phase: 'sync', label: 'Syncing content', percent: 40 });
    await page!.waitForFunction(() => document.querySelector('.loading-bar-fill')!.getBoundingClientRect().width > 143);
    await shot('loading');
    expect(await style('.loading-root', 'background-color')).toBe('rgb(11, 18, 32)');
    expect((await box('.loading-bar-fill')).right - (await box('.loading-bar')).left).toBeCloseTo(144, 0);
    expect(await style('.loading-bar-fill', 'transition-duration')).toBe('0.4s');
    expect(await page!.$eval('.loading-card', (e) => (e as HTMLElement).innerText)).toContain('Lobby — Acme');

    await emit('qv:no-content', { player_name: 'Lobby' });
    await page!.waitForSelector('.no-content-card');
    await shot('no_content');
    expect(await style('.no-content-player', 'color')).toBe('rgb(148, 163, 184)');
    const card = await box('.no-content-card');
    expect(Math.abs((card.top + card.bottom) / 2 - H / 2)).toBeLessThan(2);
  }, 60000);

  it('dialogs: above the blackout, stacked in order, Enter cancels a confirmation', async () => {
    await open({
      get_activation_state: { status: 'ready' },
      get_hours_status: CLOSED_BLACK,
      get_hours_config: { days: [{ open: '09:00', close: '17:00' }, null, null, null, null, null, null], mode: 'black' },
    });
    await page!.waitForSelector('.hours-blackout');
    await emit('qv:reset-request');
    await page!.waitForSelector('[data-piece="reset"] .dialog');
    expect(await page!.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
    expect(await topAt(W / 2, H / 2)).toBe('dialog');
    expect(await style('.dialog', 'background-color')).toBe('rgb(26, 35, 50)');
    expect(await style('.dialog-backdrop', 'cursor')).toBe('default');
    expect(await style('.btn-danger', 'cursor')).toBe('pointer');
    await shot('reset');
    await page!.keyboard.press('Enter');
    await page!.waitForSelector('[data-piece="reset"]', { state: 'detached' });
    expect(await page!.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'confirm_reset'))).toBe(false);

    await emit('qv:debug');
    await emit('qv:hours-dialog');
    await page!.waitForSelector('.hours-row');
    await shot('hours');
    // The hours dialog, the last of the dialogs, lies over the information dialog.
    const hours = await box('.hours-dialog');
    expect(await topAt((hours.left + hours.right) / 2, hours.top + 10)).toBe('dialog hours-dialog');
    expect(await style('.btn-primary', 'background-color')).not.toBe(await style('.btn-secondary', 'background-color'));
    expect(await style('.hours-row input[type="time"]:disabled', 'opacity')).toBe('0.35');

    await page!.mouse.click(5, 5);
    await page!.waitForSelector('.hours-dialog', { state: 'detached' });
    await page!.waitForSelector('.info-box');
    await shot('info');
    expect(await topAt(W / 2, H / 2)).toBe('info-box');
  }, 60000);

  it('overlays: the blackout text walks the corners, the pill and the playlist above the blackout', async () => {
    await open({
      get_activation_state: { status: 'ready' },
      get_online_status: false,
      get_hours_status: CLOSED_BLACK,
      get_playlist_view: {
        items: Array.from({ length: 12 }, (_, i) => ({ id: `${i}`, name: `Slide ${i}`, category: i % 2 ? 'News' : null, play_all: false, is_module: i === 3 })),
        current_index: 2,
      },
    });
    await page!.waitForSelector('.hours-blackout-meta');
    await page!.waitForSelector('.offline-pill');
    expect(await style('.hours-blackout', 'background-color')).toBe('rgb(0, 0, 0)');
    expect(await style('.hours-blackout', 'pointer-events')).toBe('none');
    expect(await page!.$eval('.hours-blackout-meta', (e) => e.textContent)).toBe('Closed — Mon 09:00-17:00');
    // The pill lies above the blackout, 16 px from the bottom right.
    const pill = await box('.offline-pill');
    expect([W - pill.right, H - pill.bottom]).toEqual([16, 16]);
    // Pointer input passes through both, so their order shows in the sheet, not by hit-testing.
    expect(await style('.offline-pill', 'pointer-events')).toBe('none');
    expect(Number(await style('.offline-pill', 'z-index'))).toBeGreaterThan(Number(await style('.hours-blackout', 'z-index')));
    await shot('blackout');

    const corners: string[] = [];
    for (const seconds of [10, 130, 250, 370, 490]) {
      await page!.$eval(
        '.hours-blackout-meta',
        (el, ms) => el.getAnimations().forEach((a) => {
          a.pause();
          a.currentTime = ms as number;
        }),
        seconds * 1000,
      );
      const b = await box('.hours-blackout-meta');
      const near = (v: number) => Math.abs(v - 12) < 1;
      corners.push(
        (near(H - b.bottom) ? 'bottom' : near(b.top) ? 'top' : '?') + ' ' + (near(b.left) ? 'left' : near(W - b.right) ? 'right' : '?'),
      );
    }
    expect(corners).toEqual(['bottom left', 'top right', 'bottom right', 'top left', 'bottom left']);

    await emit('qv:playlist-overlay');
    await page!.waitForSelector('li.current');
    await shot('playlist');
    expect(await topAt(W / 2, H / 2)).toBe('playlist-overlay-panel');
    expect(await style('.playlist-overlay', 'z-index')).toBe('250');
    await page!.mouse.click(5, 5);
    expect(await page!.$('.playlist-overlay')).not.toBeNull();

    await page!.context().close();
    await open({ get_activation_state: { status: 'ready' }, get_hours_status: CLOSED_BLACK }, 'reduce');
    await page!.waitForSelector('.hours-blackout-meta');
    expect(await page!.$eval('.hours-blackout-meta', (e) => e.getAnimations().length)).toBe(0);
    const still = await box('.hours-blackout-meta');
    expect([Math.round(still.left), Math.round(H - still.bottom)]).toEqual([12, 12]);
  }, 60000);
});
