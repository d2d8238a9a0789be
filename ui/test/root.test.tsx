import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlayerRoot } from '../src/PlayerRoot';
import { FakeCore } from './fake_core';
import { advance, inAct, mount, settle, useFakeClock, type Mounted } from './render';

const SUBSCRIPTIONS = [
  'qv:activation-state',
  'qv:online-status-change',
  'qv:reset-request',
  'qv:quit-request',
  'qv:open-env',
  'qv:debug',
  'qv:playlist-overlay',
  'qv:boot-progress',
  'qv:hours-state',
  'qv:hours-dialog',
  'qv:no-content',
  'qv:set-slide',
  'qv:set-pages',
];

let core: FakeCore;
let page: Mounted;

beforeEach(() => {
  useFakeClock();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  core = new FakeCore().install().answer('get_activation_state', { status: 'ready', code: 'ABC', name: null });
});
afterEach(() => {
  page?.unmount();
  core.uninstall();
  vi.useRealTimers();
});

const slide = (id: string, duration_ms = 10000) => ({ id, url: `http://127.0.0.1:9443/s/${id}`, kind: 'iframe', duration_ms });
const has = (cls: string) => page.container.querySelector(`.${cls}`) !== null;
const emit = (event: string, payload: unknown = null) => inAct(() => core.emit(event, payload));

describe('mount', () => {
  it('subscribes in order, queries each state after its subscription, then calls renderer_ready', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    expect(document.body.style.cursor).toBe('none');
    expect(core.names()).toEqual([
      'get_external_webview_state',
      'get_activation_state',
      'get_online_status',
      'get_boot_progress',
      'get_hours_status',
      'renderer_ready',
      // the loading card's own, once the state reads ready
      'get_player_info',
    ]);
    expect(core.listens).toEqual(SUBSCRIPTIONS);
  });

  // A change that the core announces while the page is not yet listening is in the answer of the
  // query that follows the subscription.
  const closedHours = { open: false, reason: 'closed', mode: 'black', today_label: '', next_change: null, override_until: null };
  it.each([
    ['activation', 'qv:activation-state', 'get_activation_state', { status: 'activating', code: 'K', formatted: 'K', name: null }, { status: 'ready', code: 'K', name: null }, () => has('loading-root')],
    ['online', 'qv:online-status-change', 'get_online_status', null, false, () => has('offline-pill')],
    ['boot progress', 'qv:boot-progress', 'get_boot_progress', null, { phase: 'sync', label: 'Syncing content', percent: 40 }, () => page.container.textContent!.includes('Syncing content')],
    ['hours', 'qv:hours-state', 'get_hours_status', null, closedHours, () => has('hours-blackout')],
  ])('shows the %s change announced between load and subscription', async (_, event, query, before, after, shown) => {
    core.answer(query, before);
    const release = core.holdListen(event);
    page = await mount(<PlayerRoot />);
    await settle();
    // The core's state changes and is announced before the page listens: the event is not heard.
    core.answer(query, after);
    await emit(event, after);
    await inAct(release);
    await settle();
    expect(shown()).toBe(true);
  });

  it('waits for the last subscription before renderer_ready', async () => {
    const release = core.holdListen('qv:set-pages');
    page = await mount(<PlayerRoot />);
    await settle();
    expect(core.callsOf('renderer_ready')).toEqual([]);
    await inAct(release);
    expect(core.callsOf('renderer_ready')).toHaveLength(1);
  });

  it('calls renderer_ready once under StrictMode', async () => {
    page = await mount(
      <StrictMode>
        <PlayerRoot />
      </StrictMode>,
    );
    await settle();
    expect(core.callsOf('renderer_ready')).toHaveLength(1);
    for (const e of SUBSCRIPTIONS) expect(core.listenerCount(e), e).toBe(1);
  });

  it('makes no renderer_ready call when a subscription fails; the others still work', async () => {
    core.failListen('qv:hours-dialog');
    page = await mount(<PlayerRoot />);
    await settle();
    expect(core.callsOf('renderer_ready')).toEqual([]);
    await emit('qv:set-slide', slide('1'));
    expect(has('slide-stack')).toBe(true);
  });

  it('applies the answers of the queries, but not a null one', async () => {
    core
      .answer('get_online_status', null)
      .answer('get_boot_progress', null)
      .answer('get_hours_status', { open: false, reason: 'closed', mode: 'black', today_label: 'Mon closed', next_change: null, override_until: null });
    page = await mount(<PlayerRoot />);
    await settle();
    expect(has('loading-root')).toBe(true);
    expect(has('hours-blackout')).toBe(true);
    expect(has('offline-pill')).toBe(false);
    await emit('qv:online-status-change', false);
    expect(has('offline-pill')).toBe(true);
  });
});

describe('screens', () => {
  it('activation, loading, stage; no content and back; activation again while rotation runs on', async () => {
    core.answer('get_activation_state', { status: 'activating', code: 'ABCDEF', formatted: 'ABC-DEF', name: null });
    page = await mount(<PlayerRoot />);
    await settle();
    expect(has('activation-root')).toBe(true);
    expect(page.container.textContent).toContain('Orvanteel 1.78.8');
    await emit('qv:activation-state', { status: 'ready', code: 'ABCDEF', name: null });
    expect(has('loading-root')).toBe(true);

    core.answer('current_slide', slide('1'));
    await emit('qv:set-slide', slide('1'));
    expect(has('slide-stack')).toBe(true);
    expect(core.callsOf('current_slide')).toHaveLength(1);

    await emit('qv:no-content', { player_name: 'Lobby' });
    expect(has('no-content-card')).toBe(true);
    expect(has('slide-stack')).toBe(false);

    // A new stage shows the current slide, over black until its page has painted.
    core.answer('current_slide', slide('2'));
    await emit('qv:set-slide', slide('2'));
    expect(core.callsOf('current_slide')).toHaveLength(2);
    const a = page.container.querySelector<HTMLElement>('[data-slot="a"]')!;
    expect(a.getAttribute('src')).toBe('http://127.0.0.1:9443/s/2');
    expect(a.style.opacity).toBe('0');
    await emit('qv:ready-to-show', 2);
    expect(a.style.opacity).toBe('1');

    await emit('qv:activation-state', { status: 'error', message: 'down', code: null });
    expect(has('activation-root')).toBe(true);
    expect(has('slide-stack')).toBe(false);
    await advance(9000);
    expect(core.callsOf('next_slide')).toHaveLength(1);
  });

  it('opens, toggles and closes the dialogs and overlays', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    await emit('qv:reset-request');
    await emit('qv:reset-request');
    expect(page.container.querySelectorAll('[data-piece="reset"]')).toHaveLength(1);
    await emit('qv:quit-request');
    expect(page.container.querySelector('[data-piece="quit"]')).not.toBeNull();
    await emit('qv:debug');
    expect(has('info-backdrop')).toBe(true);
    await emit('qv:debug');
    expect(has('info-backdrop')).toBe(false);
    await emit('qv:hours-dialog');
    expect(page.container.querySelector('[data-piece="hours"]')).not.toBeNull();
    await emit('qv:playlist-overlay');
    expect(has('playlist-overlay')).toBe(true);
    await emit('qv:playlist-overlay');
    expect(has('playlist-overlay')).toBe(false);
    await emit('qv:open-env');
    expect(core.callsOf('open_env_file')).toHaveLength(1);
    // Draw order: reset, quit, hours, in that order.
    const layers = Array.from(page.container.querySelector('.player-root')!.children).map(
      (e) => e.getAttribute('data-piece') ?? e.className,
    );
    expect(layers).toEqual(['loading-root', 'reset', 'quit', 'hours']);
  });

  it('shows the blackout only for a closed black status, and the offline pill only when ready and offline', async () => {
    core.answer('get_activation_state', { status: 'booting' }).answer('get_online_status', false);
    page = await mount(<PlayerRoot />);
    await settle();
    expect(has('offline-pill')).toBe(false);
    await emit('qv:activation-state', { status: 'ready', code: 'A', name: null });
    expect(has('offline-pill')).toBe(true);
    const hours = { open: false, reason: 'closed', mode: 'sleep', today_label: '', next_change: null, override_until: null };
    await emit('qv:hours-state', hours);
    expect(has('hours-blackout')).toBe(false);
    await emit('qv:hours-state', { ...hours, mode: 'black' });
    expect(has('hours-blackout')).toBe(true);
    await emit('qv:hours-state', { ...hours, mode: 'black', open: true });
    expect(has('hours-blackout')).toBe(false);
  });
});

describe('an overlay already up when the page loads', () => {
  const external = { id: 'x', url: 'https://example.com/', kind: 'externalwebview', duration_ms: 60000 };
  const destroys = () => core.callsOf('destroy_external_webview').length;

  it.each([
    ['an in-page slide shows', 'qv:set-slide', slide('1')],
    ['no content', 'qv:no-content', { player_name: 'Lobby' }],
  ])('is removed when %s', async (_, event, payload) => {
    core.answer('get_external_webview_state', { shown: true }).answer('current_slide', payload);
    page = await mount(<PlayerRoot />);
    await settle();
    expect(destroys()).toBe(0);
    await emit(event, payload);
    // A slide's page must paint first: until then the overlay covers the black under it.
    if (event === 'qv:set-slide') {
      expect(destroys()).toBe(0);
      await emit('qv:ready-to-show', 1);
    }
    expect(destroys()).toBe(1);
  });

  it('is removed when the activation screen shows', async () => {
    core.answer('get_external_webview_state', { shown: true }).answer('get_activation_state', { status: 'error', message: 'x', code: null });
    page = await mount(<PlayerRoot />);
    await settle();
    expect(destroys()).toBe(1);
  });

  it('stays for an external slide, and goes when the in-page slide after it shows', async () => {
    core.answer('get_external_webview_state', { shown: true }).answer('current_slide', external);
    page = await mount(<PlayerRoot />);
    await settle();
    await emit('qv:set-slide', external);
    expect(core.callsOf('show_external_webview')).toHaveLength(1);
    await emit('qv:set-slide', slide('2'));
    await advance(1200 + 550);
    expect(destroys()).toBe(0);
    await emit('qv:ready-to-show', 2);
    expect(destroys()).toBe(1);
  });

  it('is left alone when none is up', async () => {
    core.answer('get_external_webview_state', { shown: false }).answer('current_slide', slide('1'));
    page = await mount(<PlayerRoot />);
    await settle();
    await emit('qv:set-slide', slide('1'));
    await emit('qv:no-content', { player_name: null });
    expect(destroys()).toBe(0);
  });
});

describe('input', () => {
  it('arrow keys advance manually; not from an input field', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    const manual = vi.fn();
    window.addEventListener('qv:manual-advance', manual);
    await inAct(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' })));
    await inAct(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' })));
    await inAct(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })));
    const input = document.createElement('input');
    document.body.appendChild(input);
    await inAct(() => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true })));
    input.remove();
    window.removeEventListener('qv:manual-advance', manual);
    expect(manual).toHaveBeenCalledTimes(2);
    expect(core.callsOf('next_slide')).toHaveLength(1);
    expect(core.callsOf('previous_slide')).toHaveLength(1);
  });

  it('shows the cursor for 5 s after a move', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    await inAct(() => window.dispatchEvent(new MouseEvent('mousemove')));
    expect(document.body.style.cursor).toBe('default');
    await advance(4000);
    await inAct(() => window.dispatchEvent(new MouseEvent('mousemove')));
    await advance(4999);
    expect(document.body.style.cursor).toBe('default');
    await advance(1);
    expect(document.body.style.cursor).toBe('none');
  });

  const frameOf = (slot: string) => page.container.querySelector<HTMLIFrameElement>(`iframe[data-slot="${slot}"]`)!.contentWindow!;
  const post = (data: unknown, source: Window | null, origin = 'http://127.0.0.1:9443') =>
    inAct(() => window.dispatchEvent(new MessageEvent('message', { data, source, origin })));

  it('takes the window messages of the slide pages', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    core.answer('current_slide', slide('module-7', 60000));
    await emit('qv:set-slide', slide('module-7', 60000));
    const current = frameOf('a');
    await post({ type: 'qv-module-duration', seconds: 3, id: 7 }, current);
    await post(null, current);
    await post({ type: 'pages', data: '2' }, current);
    expect(core.callsOf('set_pages')).toEqual([{ id: 'module-7', pagesNumber: 2 }]);
    await advance(2000);
    expect(core.callsOf('next_slide')).toHaveLength(1);
  });

  it('takes them only from the frame of the slide that plays', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    core.answer('current_slide', slide('1', 60000));
    await emit('qv:set-slide', slide('1', 60000));
    await emit('qv:ready-to-show', 1);
    const first = frameOf('a');
    // Another frame, the page itself, no source.
    const other = document.createElement('iframe');
    document.body.appendChild(other);
    await post({ type: 'pages', data: 5 }, other.contentWindow);
    other.remove();
    await post({ type: 'pages', data: 5 }, window);
    await post({ type: 'pages', data: 5 }, null);
    expect(core.callsOf('set_pages')).toEqual([]);

    // The next slide fades in over the first: the first no longer speaks for the rotation.
    await emit('qv:set-slide', slide('2', 60000));
    await post({ type: 'pages', data: 5 }, first);
    await post({ type: 'qv-module-duration', seconds: 1 }, first);
    expect(core.callsOf('set_pages')).toEqual([]);
    await post({ type: 'pages', data: 3 }, frameOf('b'));
    expect(core.callsOf('set_pages')).toEqual([{ id: '2', pagesNumber: 3 }]);

    // While an external page plays in the overlay, no frame of the stage does.
    await emit('qv:set-slide', { id: 'x', url: 'https://example.com/', kind: 'externalwebview', duration_ms: 60000 });
    await post({ type: 'qv-module-duration', seconds: 1 }, frameOf('b'));
    await advance(1000);
    expect(core.callsOf('next_slide')).toEqual([]);
  });

  it('ignores the frame of the slide once it shows a page of another origin', async () => {
    page = await mount(<PlayerRoot />);
    await settle();
    const own = { id: '4', url: 'http://127.0.0.1:9443/4/4.html?id=4', kind: 'iframe', duration_ms: 60000 };
    core.answer('current_slide', own);
    await emit('qv:set-slide', own);
    const frame = frameOf('a');
    // The same window object, navigated away: its messages no longer speak for the slide.
    await post({ type: 'qv-module-duration', seconds: 2, id: '4' }, frame, 'https://elsewhere.example');
    await post({ type: 'pages', data: 3 }, frame, 'http://127.0.0.1:9444');
    await post({ type: 'qv-module-duration', seconds: 2 }, frame, 'null');
    await advance(30000);
    expect(core.callsOf('next_slide')).toEqual([]);
    expect(core.callsOf('set_pages')).toEqual([]);

    // The page the stage gave it still does.
    await post({ type: 'qv-module-duration', seconds: 40, id: '4' }, frame);
    await advance(9000);
    expect(core.callsOf('next_slide')).toHaveLength(1);
  });
});
