import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlayerRoot } from '../src/PlayerRoot';
import { ActivationScreen, groupCode, LoadingCard, NoContentCard } from '../src/screens';
import type { ActivationState, PlayerInfoView } from '../src/types';
import { FakeCore } from './fake_core';
import { advance, inAct, mount, settle, useFakeClock, type Mounted } from './render';

let core: FakeCore;
let page: Mounted | undefined;

beforeEach(() => {
  useFakeClock();
  core = new FakeCore().install();
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  core.uninstall();
  vi.useRealTimers();
});

const q = (sel: string) => page!.container.querySelector<HTMLElement>(sel);
const texts = (sel: string) => Array.from(page!.container.querySelectorAll(sel)).map((e) => e.textContent);

const info = (over: Partial<PlayerInfoView> = {}): PlayerInfoView => ({
  local_dir: '/data',
  total_memory_mb: 4096,
  last_update_check: null,
  player_version: '1.78.8',
  player_name: 'Lobby',
  customer_name: 'Acme',
  session_id: null,
  playlist_name: null,
  activation_code: 'K7Q2M9',
  ip_address: null,
  mac_address: null,
  ...over,
});

describe('ActivationScreen', () => {
  it.each<[string, ActivationState, string[], [string, string] | null]>([
    ['booting', { status: 'booting' }, ['Connecting to Orvanteel…'], null],
    [
      'activating without a name',
      { status: 'activating', code: 'ABCDEFG', formatted: 'ABC DEF G', name: null },
      ['Activate this player in the CMS', 'ABC DEF G', 'Waiting for activation…'],
      ['Activation code ABCDEFG', 'ABC DEF G'],
    ],
    [
      'activating with an empty name',
      { status: 'activating', code: 'X1', formatted: 'X1', name: '' },
      ['Activate this player in the CMS', 'X1', 'Waiting for activation…'],
      ['Activation code X1', 'X1'],
    ],
    [
      'activating with a name',
      { status: 'activating', code: 'X1', formatted: 'X-1', name: 'Lobby <b>' },
      ['Activate this player in the CMS', 'X-1', 'Player name: Lobby <b>'],
      ['Activation code X1', 'X-1'],
    ],
    [
      'error with a seven-character code',
      { status: 'error', message: 'No route to host', code: 'abcdefg' },
      ['Connection problem', 'No route to host', 'abc-def-g'],
      ['Last activation code abcdefg', 'abc-def-g'],
    ],
    ['error with an empty code', { status: 'error', message: 'm', code: '' }, ['Connection problem', 'm'], null],
    ['error with a null code', { status: 'error', message: 'm', code: null }, ['Connection problem', 'm'], null],
    ['an unknown status', { status: 'paused' }, [], null],
  ])('%s', async (_, state, lines, code) => {
    page = await mount(<ActivationScreen state={state} online={true} />);
    expect(texts('.activation-message > *').filter((t) => t !== '')).toEqual(lines);
    if (code) {
      const el = q('.code')!;
      expect([el.getAttribute('aria-label'), el.textContent]).toEqual(code);
    } else {
      expect(q('.code')).toBeNull();
    }
    // The dots: blue while booting, red on error, none otherwise.
    expect(q('.dot-blue') !== null).toBe(state.status === 'booting');
    expect(q('.dot-red') !== null).toBe(state.status === 'error');
    // Header and footer stay whatever the status.
    expect(q('.brand')!.textContent).toBe('Orvanteel');
    expect(texts('.activation-footer > *')).toEqual([
      'Orvanteel 1.78.8',
      'Ctrl+E: edit config \u00a0·\u00a0 Ctrl+R: reset',
    ]);
    // Names from the CMS are text, never markup.
    expect(q('b')).toBeNull();
  });

  it('shows the version that the page host wrote into the page, else the one it was built with', async () => {
    const meta = document.createElement('meta');
    meta.name = 'orvanteel-version';
    meta.content = '__ORV_VERSION__';
    document.head.appendChild(meta);
    try {
      page = await mount(<ActivationScreen state={{ status: 'booting' }} online={true} />);
      expect(texts('.activation-footer > *')[0]).toBe('Orvanteel 1.78.8');
      page.unmount();
      meta.content = '2.0.1';
      page = await mount(<ActivationScreen state={{ status: 'booting' }} online={true} />);
      expect(texts('.activation-footer > *')[0]).toBe('Orvanteel 2.0.1');
    } finally {
      meta.remove();
    }
  });

  it.each([
    [null, 'checking…', 'net-checking'],
    [true, 'online', 'net-up'],
    [false, 'offline', 'net-down'],
  ])('the pill for %s reads %s', async (online, text, cls) => {
    page = await mount(<ActivationScreen state={{ status: 'booting' }} online={online} />);
    expect(q('.net')!.textContent).toBe(text);
    expect(q('.net')!.classList.contains(cls)).toBe(true);
  });

  it.each([
    ['abcdefg', 'abc-def-g'],
    ['abcdef', 'abc-def'],
    ['ab', 'ab'],
    ['', ''],
  ])('groups %s as %s', (code, grouped) => expect(groupCode(code)).toBe(grouped));
});

describe('LoadingCard', () => {
  it('shows "Starting up" and 5 % without a stage, the stage when it comes', async () => {
    core.fail('get_player_info', 'no info');
    page = await mount(<LoadingCard progress={null} />);
    await settle();
    expect(q('.loading-logo')!.textContent).toBe('Orvanteel');
    expect(q('.loading-label')!.textContent).toBe('Starting up…');
    expect(q('.loading-percent')!.textContent).toBe('5%');
    expect(q('.loading-bar-fill')!.style.width).toBe('5%');
    expect(q('.loading-meta')).toBeNull();
    page.unmount();
    page = await mount(<LoadingCard progress={{ phase: 'db', label: 'Opening the database', percent: 40 }} />);
    expect(q('.loading-label')!.textContent).toBe('Opening the database…');
    expect(q('.loading-percent')!.textContent).toBe('40%');
    expect(q('.loading-bar-fill')!.style.width).toBe('40%');
  });

  it.each<[string, Partial<PlayerInfoView>, string[]]>([
    ['both names and a code', {}, ['Lobby — Acme', 'K7Q2M9']],
    ['only the customer', { player_name: null }, ['Acme', 'K7Q2M9']],
    ['empty names, a code', { player_name: '', customer_name: null }, ['K7Q2M9']],
    ['names, no code', { activation_code: '' }, ['Lobby — Acme']],
    ['nothing', { player_name: null, customer_name: '', activation_code: null }, []],
  ])('the lines under the bar with %s', async (_, over, lines) => {
    core.answer('get_player_info', info(over));
    page = await mount(<LoadingCard progress={null} />);
    await settle();
    expect(texts('.loading-meta > div')).toEqual(lines);
    expect(q('.loading-meta') !== null).toBe(lines.length > 0);
    expect(core.callsOf('get_player_info')).toHaveLength(1);
  });

  it('drops an answer that comes after it has gone', async () => {
    let answer!: (v: PlayerInfoView) => void;
    core.answer('get_player_info', () => new Promise((r) => (answer = r)));
    const errors = vi.spyOn(console, 'error');
    page = await mount(<LoadingCard progress={null} />);
    page.unmount();
    page = undefined;
    await inAct(() => answer(info()));
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('NoContentCard', () => {
  it.each([
    [null, ['This player has no content assigned.', 'Login to the Orvanteel cms to add content.']],
    ['', ['This player has no content assigned.', 'Login to the Orvanteel cms to add content.']],
    [
      'Lobby',
      ['This player has no content assigned.', 'Login to the Orvanteel cms to add content.', 'Player name: Lobby'],
    ],
  ])('with the name %s', async (name, lines) => {
    page = await mount(<NoContentCard playerName={name} />);
    expect(texts('.no-content-line')).toEqual(lines);
  });
});

describe('the blackout and the offline pill in the page', () => {
  const closed = (mode: string, today_label = 'Mon 09:00-17:00') => ({
    open: false,
    reason: 'closed',
    mode,
    today_label,
    next_change: null,
    override_until: null,
  });

  it.each<[string, object, string | null]>([
    ['closed, black', closed('black'), 'Closed — Mon 09:00-17:00'],
    ['closed, black, no label', closed('black', ''), 'Closed'],
    ['closed, sleep', closed('sleep'), null],
    ['closed, off', closed('off'), null],
    ['open, black', { ...closed('black'), open: true, reason: 'open' }, null],
  ])('%s', async (_, status, text) => {
    core.answer('get_activation_state', { status: 'ready' }).answer('get_hours_status', status);
    page = await mount(<PlayerRoot />);
    await settle();
    const layer = q('.hours-blackout');
    if (text === null) {
      expect(layer).toBeNull();
      return;
    }
    expect(layer!.getAttribute('role')).toBe('status');
    expect(layer!.getAttribute('aria-label')).toBe('closed');
    expect(q('.hours-blackout-meta')!.textContent).toBe(text);
  });

  it.each<[string, boolean | null, string]>([
    ['ready and offline', false, 'ready'],
    ['ready, online unknown', null, 'ready'],
    ['ready and online', true, 'ready'],
    ['activating and offline', false, 'activating'],
  ])('the offline pill when %s', async (what, online, status) => {
    core.answer('get_activation_state', { status, code: 'A', formatted: 'A' }).answer('get_online_status', online);
    page = await mount(<PlayerRoot />);
    await advance(10);
    const pill = q('.offline-pill');
    expect(pill !== null).toBe(what === 'ready and offline');
    if (pill) {
      expect(pill.getAttribute('role')).toBe('status');
      expect(pill.textContent).toBe(' no connection');
      expect(q('.offline-pill .offline-dot')).not.toBeNull();
    }
  });
});
