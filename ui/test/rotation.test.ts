import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fromSlidePage, LOCAL_ORIGIN, MAX_ANNOUNCED_SECONDS, MAX_PAGES, Rotation } from '../src/rotation';
import { MAX_DELAY_MS } from '../src/timers';
import { FakeCore } from './fake_core';
import { useFakeClock } from './render';

let core: FakeCore;
let rotation: Rotation;
let log: string[];

beforeEach(() => {
  useFakeClock();
  core = new FakeCore().install();
  rotation = new Rotation();
  log = [];
  vi.spyOn(console, 'log').mockImplementation((...a: unknown[]) => void log.push(a.join(' ')));
});
afterEach(() => {
  rotation.dispose();
  core.uninstall();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

const nexts = () => core.callsOf('next_slide').length;

// next_slide is called ms from now, not a millisecond earlier.
async function expectNextSlideAt(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms - 1);
  expect(nexts(), `next_slide before ${ms} ms`).toBe(0);
  await vi.advanceTimersByTimeAsync(1);
  expect(nexts(), `next_slide at ${ms} ms`).toBe(1);
}

// A frame whose flips are recorded with the time they came.
function frame(): number[] {
  const f = document.createElement('iframe');
  document.body.appendChild(f);
  const at: number[] = [];
  vi.spyOn(f.contentWindow!, 'postMessage').mockImplementation((msg: unknown, origin?: unknown) => {
    expect(msg).toEqual({ type: 'qv-ipc-event', channel: 'nextpage', args: [] });
    expect(origin).toBe('*');
    at.push(performance.now());
  });
  return at;
}

describe('rotation timing', () => {
  it.each([
    [undefined, 9000],
    [null, 9000],
    [0, 9000],
    [-1, 9000],
    [30000, 29000],
    [1600, 600],
    [1500, 500],
    [200, 500],
  ])('duration_ms %s calls next_slide after %i ms', async (duration, wait) => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: duration as number });
    await expectNextSlideAt(wait);
    await vi.advanceTimersByTimeAsync(100000);
    expect(nexts()).toBe(1);
  });

  it('writes the set-slide, arming and firing lines', async () => {
    rotation.onSetSlide({ id: '42', url: 'u', kind: 'image', duration_ms: 1600 });
    await vi.advanceTimersByTimeAsync(600);
    expect(log[0]).toBe('[qv-rot] set-slide id=42 kind=image duration_ms=1600');
    expect(log[1]).toMatch(/^\[qv-rot\] startRotation slide=42 ms=1600 from=.{1,80}$/);
    expect(log[1]).toContain('onSetSlide');
    expect(log[2]).toBe('[qv-rot] timer FIRED for slide=42 after 600ms (lead=1000ms)');
    expect(log[3]).toBe('[qv-rot] calling cmd.nextSlide (source: startRotation)');
  });

  it('a new slide replaces the pending timer', async () => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 5000 });
    await vi.advanceTimersByTimeAsync(3000);
    rotation.onSetSlide({ id: '2', url: 'u', kind: 'iframe', duration_ms: 5000 });
    await expectNextSlideAt(4000);
  });

  it('flips the pages of a slide that has them', async () => {
    const at = frame();
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 30000, pages: 3 });
    await vi.advanceTimersByTimeAsync(30000);
    expect(at).toEqual([10000, 20000]);
    expect(log).toContain('[qv-page] next-page 1/3 for slide=1 at +10000ms');
    expect(log).toContain('[qv-page] next-page 2/3 for slide=1 at +20000ms');
  });

  it('a frame that refuses the flip does not keep it from the others', async () => {
    const bad = document.createElement('iframe');
    document.body.appendChild(bad);
    vi.spyOn(bad.contentWindow!, 'postMessage').mockImplementation(() => {
      throw new Error('gone');
    });
    const at = frame();
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 20000, pages: 2 });
    await vi.advanceTimersByTimeAsync(10000);
    expect(at).toEqual([10000]);
  });
});

describe('qv:set-pages', () => {
  it('two events with 2 pages on 10000 ms plan 20000, then 40000 ms', async () => {
    rotation.onSetSlide({ id: '5', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onSetPages({ id: 5, pages: 2 });
    expect(rotation.plannedDuration).toBe(20000);
    rotation.onSetPages({ id: 5, pages: 2 });
    expect(rotation.plannedDuration).toBe(40000);
    await expectNextSlideAt(39000);
  });

  it('D 10000, 3 pages at 2000 ms: next_slide 27000 ms later, flips 8000 and 18000 ms later', async () => {
    const at = frame();
    rotation.onSetSlide({ id: '5', url: 'u', kind: 'iframe', duration_ms: 10000 });
    await vi.advanceTimersByTimeAsync(2000);
    rotation.onSetPages({ id: 5, pages: 3 });
    expect(log).toContain(
      '[qv-page] qv:set-pages id=5 pages=3 — retiming; elapsed=2000ms, per-page=10000ms, new-full=30000ms',
    );
    await expectNextSlideAt(27000);
    expect(at).toEqual([10000, 20000]);
  });

  it('splits from 30000 ms on: the rotation stays and the flips divide it', async () => {
    const at = frame();
    rotation.onSetSlide({ id: '5', url: 'u', kind: 'iframe', duration_ms: 30000 });
    rotation.onSetPages({ id: 5, pages: 3 });
    expect(rotation.plannedDuration).toBe(30000);
    await expectNextSlideAt(29000);
    expect(at).toEqual([10000, 20000]);
  });

  it('does not split below 30000 ms', () => {
    rotation.onSetSlide({ id: '5', url: 'u', kind: 'iframe', duration_ms: 29999 });
    rotation.onSetPages({ id: 5, pages: 2 });
    expect(rotation.plannedDuration).toBe(59998);
  });

  it.each([
    [{ id: 6, pages: 3 }, 'another slide'],
    [{ id: 5, pages: 1 }, 'one page'],
    [null, 'no payload'],
  ])('ignores %j (%s)', (payload, _why) => {
    rotation.onSetSlide({ id: '5', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onSetPages(payload as never);
    expect(rotation.plannedDuration).toBe(10000);
    expect(log.some((l) => l.startsWith('[qv-page]'))).toBe(false);
  });
});

describe('the window message "pages"', () => {
  it.each([
    ['3', true],
    [3, true],
    [1, false],
    [0, false],
    ['x', false],
    [null, false],
  ])('data %j taken: %s', (data, taken) => {
    rotation.onSetSlide({ id: '9', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onPagesMessage(data);
    expect(core.callsOf('set_pages')).toEqual(taken ? [{ id: '9', pagesNumber: 3 }] : []);
    expect(rotation.plannedDuration).toBe(taken ? 30000 : 10000);
  });

  it('splits above 15000 ms only', () => {
    rotation.onSetSlide({ id: '9', url: 'u', kind: 'iframe', duration_ms: 15000 });
    rotation.onPagesMessage(2);
    expect(rotation.plannedDuration).toBe(30000);
    rotation.onSetSlide({ id: '9', url: 'u', kind: 'iframe', duration_ms: 15001 });
    rotation.onPagesMessage(2);
    expect(rotation.plannedDuration).toBe(15001);
  });

  it('re-arms with its own line', async () => {
    rotation.onSetSlide({ id: '9', url: 'u', kind: 'iframe', duration_ms: 10000 });
    await vi.advanceTimersByTimeAsync(1000);
    rotation.onPagesMessage(2);
    expect(log).toContain('[qv-page] postMessage pages=2 for slide=9; elapsed=1000ms per-page=10000ms new-full=20000ms');
    await expectNextSlideAt(18000);
    expect(log).toContain('[qv-rot] timer FIRED (from pages postMessage) slide=9');
  });

  it('is ignored before any slide', () => {
    rotation.onPagesMessage(3);
    expect(core.calls).toEqual([]);
  });
});

describe('qv-module-duration', () => {
  it.each([
    ['module-7', 7, true],
    ['module-7', '7', true],
    ['123', '123', true],
    ['123', 123, false],
    ['123', '124', false],
    ['123', '', true],
    ['123', undefined, true],
    ['', '55', true],
  ])('active %j, message id %j: accepted %s', async (active, id, accepted) => {
    if (active) rotation.onSetSlide({ id: active, url: 'u', kind: 'iframe', duration_ms: 60000 });
    log.length = 0;
    rotation.onModuleDuration(5, id);
    expect(log[0].startsWith(accepted ? '[qv-duration] applying override: 5s' : '[qv-duration] ignoring:')).toBe(true);
    await expectNextSlideAt(accepted ? 4000 : 59000);
  });

  it('writes its lines', async () => {
    rotation.onSetSlide({ id: 'module-7', url: 'u', kind: 'iframe', duration_ms: 60000 });
    log.length = 0;
    rotation.onModuleDuration('2.5', 7);
    rotation.onModuleDuration(1, 8);
    await vi.advanceTimersByTimeAsync(1500);
    expect(log).toEqual([
      '[qv-duration] applying override: 2.5s (id=7, active=module-7)',
      '[qv-duration] re-arming live rotationTimer → 2500ms (slide=module-7)',
      '[qv-duration] ignoring: postMessage id=8 but active slide=module-7',
      '[qv-rot] timer FIRED (from qv-duration re-arm) slide=module-7 after 1500ms (lead=1000ms)',
      '[qv-rot] calling cmd.nextSlide (source: qv-duration re-arm)',
    ]);
  });

  it('without an active slide writes "?"', () => {
    rotation.onModuleDuration(3, undefined);
    expect(log[0]).toBe('[qv-duration] applying override: 3s (id=?, active=?)');
  });

  it.each([[0], [-2], ['x'], [null], [Infinity]])('seconds %j are ignored', async (s) => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onModuleDuration(s, '1');
    await expectNextSlideAt(9000);
  });

  it('0.4 s calls next_slide 500 ms later', async () => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onModuleDuration(0.4, '1');
    await expectNextSlideAt(500);
  });
});

describe('an announced duration counts from the start of the showing', () => {
  // Posts seconds at `first` ms and again every `every` ms; next_slide must come at `end` ms.
  it.each([
    ['600 s re-posted every 300 s', 600, 0, 300000, 599000],
    ['20 s re-posted every 10 s from 3 s on', 20, 3000, 10000, 19000],
    ['5 s re-posted every 2.5 s from 1 s on', 5, 1000, 2500, 4000],
  ])('%s ends at the first announcement\'s end', async (_name, seconds, first, every, end) => {
    rotation.onSetSlide({ id: 'module-7', url: 'u', kind: 'iframe', duration_ms: 30000 });
    let at = 0;
    for (let post = first; post < end; post += every) {
      await vi.advanceTimersByTimeAsync(post - at);
      at = post;
      expect(nexts(), `next_slide before the post at ${post} ms`).toBe(0);
      rotation.onModuleDuration(seconds, 7);
    }
    await vi.advanceTimersByTimeAsync(end - 1 - at);
    expect(nexts(), `next_slide before ${end} ms`).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(nexts()).toBe(1);
  });

  it('a later message sets another duration, still from the start', async () => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onModuleDuration(20, '1');
    await vi.advanceTimersByTimeAsync(5000);
    rotation.onModuleDuration(40, '1');
    await expectNextSlideAt(34000); // 40 s from the start, less the lead
    rotation.onSetSlide({ id: '2', url: 'u', kind: 'iframe', duration_ms: 60000 });
    await vi.advanceTimersByTimeAsync(10000);
    rotation.onModuleDuration(5, '2'); // already over: as soon as the rotation waits at all
    await vi.advanceTimersByTimeAsync(499);
    expect(nexts()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(nexts()).toBe(2);
  });

  // [ms after the start, seconds announced]; next_slide comes at `end` ms, not earlier.
  it.each([
    ['600 s, then 10^9 every 100 s', [[0, 600], [100000, 1e9], [200000, 1e9], [300000, 1e9], [500000, 1e9]], 599000],
    ['10^9 s at the start', [[0, 1e9]], 599000],
    ['600 s first announced 0.2 s before the cap', [[599800, 600]], 600000],
    ['1 s just before the cap', [[599900, 1]], 600000],
  ])('no showing passes the cap: %s', async (_name, posts, end) => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 2000000 });
    let at = 0;
    for (const [post, seconds] of posts as [number, number][]) {
      await vi.advanceTimersByTimeAsync(post - at);
      at = post;
      rotation.onModuleDuration(seconds, '1');
    }
    await vi.advanceTimersByTimeAsync(end - 1 - at);
    expect(nexts(), `next_slide before ${end} ms`).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(nexts()).toBe(1);
    expect(end).toBeLessThanOrEqual(MAX_ANNOUNCED_SECONDS * 1000);
  });
});

describe('window messages count only from the page the stage gave the frame', () => {
  it.each([
    [LOCAL_ORIGIN, 'http://127.0.0.1:9443/12/12.html?id=12', true],
    [LOCAL_ORIGIN, 'http://other.test:8080/page', true],
    ['http://127.0.0.1:41234', 'http://127.0.0.1:41234/slide/red', true],
    ['https://elsewhere.example', 'http://127.0.0.1:9443/12/12.html', false],
    ['http://127.0.0.1:9444', 'http://127.0.0.1:9443/12/12.html', false],
    ['null', 'about:blank', false],
    ['', 'http://127.0.0.1:9443/12/12.html', false],
    ['http://127.0.0.1:9443', 'not a url', true],
    ['http://a.test', 'not a url', false],
  ])('origin %j, slide %j: %s', (origin, url, taken) => {
    expect(fromSlidePage(origin, url)).toBe(taken);
  });
});

describe('mends', () => {
  it('a page count of 10^9 arms one flip at a time', async () => {
    const at = frame();
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onPagesMessage(1e9);
    expect(vi.getTimerCount()).toBe(2); // the rotation timer and the next flip
    rotation.onSetPages({ id: '1', pages: 1e9 });
    expect(vi.getTimerCount()).toBe(2);
    await vi.advanceTimersByTimeAsync(20000);
    expect(at.length).toBeGreaterThan(0);
  });

  it('caps what a slide page announces: pages at 100, seconds at 600', async () => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onPagesMessage(1e9);
    expect(core.callsOf('set_pages')).toEqual([{ id: '1', pagesNumber: MAX_PAGES }]);
    expect(rotation.plannedDuration).toBe(10000 * MAX_PAGES);
    rotation.onSetSlide({ id: '2', url: 'u', kind: 'iframe', duration_ms: 10000 });
    rotation.onSetPages({ id: '2', pages: 1e9 });
    expect(rotation.plannedDuration).toBe(10000 * MAX_PAGES);
    rotation.onModuleDuration(1e9, '2');
    await expectNextSlideAt(MAX_ANNOUNCED_SECONDS * 1000 - 1000);
  });

  it('a huge duration waits instead of firing at once', async () => {
    rotation.onSetSlide({ id: '1', url: 'u', kind: 'iframe', duration_ms: 2 ** 40 });
    await vi.advanceTimersByTimeAsync(60000);
    expect(nexts()).toBe(0);
    await vi.advanceTimersByTimeAsync(MAX_DELAY_MS);
    expect(nexts()).toBe(1);
  });
});
