import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hoursText, PlayerInfoDialog } from '../src/PlayerInfoDialog';
import type { HoursStatus, PlayerInfoView } from '../src/types';
import { FakeCore } from './fake_core';
import { byText, click, label, type } from './dom';
import { advance, inAct, mount, settle, useFakeClock, type Mounted } from './render';

let core: FakeCore;
let page: Mounted | undefined;
let closed: ReturnType<typeof vi.fn>;

beforeEach(() => {
  useFakeClock();
  core = new FakeCore().install();
  closed = vi.fn();
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  core.uninstall();
  vi.useRealTimers();
});

const INFO: PlayerInfoView = {
  local_dir: '/home/kiosk/.local/share/orvanteel',
  total_memory_mb: 7861,
  last_update_check: '2026-12-13T22:00:00+01:00',
  player_version: '1.78.8',
  player_name: 'Lobby',
  customer_name: null,
  session_id: 's-42',
  playlist_name: 'Morning',
  activation_code: 'K7Q2M9',
  ip_address: '10.0.0.7',
  mac_address: null,
};

const status = (over: Partial<HoursStatus>): HoursStatus => ({
  open: true,
  reason: 'open',
  mode: 'black',
  today_label: 'Mon 09:00-17:00',
  next_change: null,
  override_until: null,
  ...over,
});

const open = async () => {
  page = await mount(<PlayerInfoDialog onClose={closed} />);
  await settle();
};
const rows = () =>
  Array.from(page!.container.querySelectorAll('tbody tr')).map((tr) =>
    Array.from(tr.children).map((td) => td.textContent),
  );
const field = () => label(page!.container, 'Activation Code') as HTMLInputElement;
const setButton = () => page!.container.querySelector<HTMLButtonElement>('.info-input-row button')!;

describe('PlayerInfoDialog', () => {
  it('shows the rows in order, "—" for what is not known', async () => {
    core.answer('get_player_info', INFO).answer('get_hours_status', status({ open: false, reason: 'closed' }));
    await open();
    expect(page!.container.querySelector('.info-title')!.textContent).toBe('Player Info');
    expect(label(page!.container, 'Close').textContent).toBe('×');
    expect(Array.from(page!.container.querySelectorAll('th')).map((t) => t.textContent)).toEqual(['Name', 'Value']);
    expect(rows()).toEqual([
      ['Open Log Folder', 'Show'],
      ['Open App Location', 'Show'],
      ['Activation Code', 'Set'],
      ['Local Directory', '/home/kiosk/.local/share/orvanteel'],
      ['Total Memory', '7861 MB'],
      ['Update Check', '2026-12-13T22:00:00+01:00'],
      ['Orvanteel version', '1.78.8'],
      ['Customer', '—'],
      ['Player', 'Lobby'],
      ['Session Info', 's-42'],
      ['Playlist Info', 'Morning'],
      ['Hours', 'Closed — Mon 09:00-17:00'],
      ['IP Address', '10.0.0.7'],
      ['MAC Address', '—'],
    ]);
    expect(field().value).toBe('K7Q2M9');
  });

  it('leaves "—" everywhere, "Total Memory" too, when the queries fail', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    core.fail('get_player_info', 'no database').fail('get_hours_status', 'no hours');
    await open();
    expect(warn).toHaveBeenCalledWith('getPlayerInfo:', 'no database');
    expect(rows().slice(3).map((r) => r[1])).toEqual(Array(11).fill('—'));
    expect(field().value).toBe('');
  });

  it('"Total Memory" reads its number once the information has come, 0 too', async () => {
    core.answer('get_player_info', { ...INFO, total_memory_mb: 0, activation_code: null });
    await open();
    expect(rows()[4]).toEqual(['Total Memory', '0 MB']);
    expect(field().value).toBe('');
  });

  it.each<[string, HoursStatus | null, string]>([
    ['no status', null, '—'],
    ['feature off', status({ reason: 'disabled', mode: 'off' }), '24/7 (feature off)'],
    ['override', status({ reason: 'override', override_until: '2026-12-14T02:00:00+01:00' }), 'Override (open)'],
    ['open', status({}), 'Open — Mon 09:00-17:00'],
    ['closed', status({ open: false, reason: 'closed', today_label: 'Sun closed' }), 'Closed — Sun closed'],
  ])('the hours text: %s', (_, s, text) => expect(hoursText(s)).toBe(text));

  it('"Show" opens the log and the app folder, failures ignored', async () => {
    core.fail('open_log_location', 'no file manager');
    await open();
    const [log, app] = Array.from(page!.container.querySelectorAll<HTMLButtonElement>('tbody button')).filter(
      (b) => b.textContent === 'Show',
    );
    await click(log);
    await click(app);
    await settle();
    expect(core.names().filter((n) => n.startsWith('open_'))).toEqual(['open_log_location', 'open_app_folder']);
    expect(closed).not.toHaveBeenCalled();
  });

  it('sets the code through saving, error and idle', async () => {
    let reject!: (e: string) => void;
    core.answer('get_player_info', INFO).answer('set_activation_code', () => new Promise((_, r) => (reject = r)));
    await open();
    await type(field(), '  NEW-CODE \t');
    expect(setButton().textContent).toBe('Set');
    await click(setButton());
    expect(core.callsOf('set_activation_code')).toEqual([{ code: 'NEW-CODE' }]);
    expect(setButton().textContent).toBe('Restarting…');
    expect(setButton().disabled).toBe(true);
    expect(field().disabled).toBe(true);
    expect(rows()[3]).toEqual(['Wiping caches and respawning the player with the new activation code…']);

    await inAct(() => reject('code: unknown to the CMS'));
    expect(setButton().textContent).toBe('Try again');
    expect(setButton().disabled).toBe(false);
    expect(rows()[3]).toEqual(["Couldn't set activation code: code: unknown to the CMS"]);

    await type(field(), 'NEW-CODE2');
    expect(setButton().textContent).toBe('Set');
    expect(rows()[3][0]).toBe('Local Directory');
  });

  it('sends an emptied field as empty text and shows the refusal', async () => {
    core.answer('get_player_info', INFO).fail('set_activation_code', 'activation code is empty');
    await open();
    await type(field(), '   ');
    await click(setButton());
    await settle();
    expect(core.callsOf('set_activation_code')).toEqual([{ code: '' }]);
    expect(rows()[3]).toEqual(["Couldn't set activation code: activation code is empty"]);
  });

  it('closes 60 s after opening while the operator types', async () => {
    core.answer('get_player_info', INFO);
    await open();
    for (let i = 0; i < 5; i++) {
      await advance(10_000);
      await type(field(), `CODE${i}`);
    }
    await advance(9_999);
    expect(closed).not.toHaveBeenCalled();
    await advance(1);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it('does not close while saving; after a refusal it closes 60 s later', async () => {
    let reject!: (e: string) => void;
    core.answer('get_player_info', INFO).answer('set_activation_code', () => new Promise((_, r) => (reject = r)));
    await open();
    await advance(30_000);
    await click(setButton());
    await advance(120_000);
    expect(closed).not.toHaveBeenCalled();
    await inAct(() => reject('refused'));
    await advance(59_999);
    expect(closed).not.toHaveBeenCalled();
    await advance(1);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it('returning to idle starts the countdown afresh', async () => {
    core.answer('get_player_info', INFO).fail('set_activation_code', 'refused');
    await open();
    await click(setButton());
    await settle();
    await advance(50_000);
    await type(field(), 'X');
    await advance(59_999);
    expect(closed).not.toHaveBeenCalled();
    await advance(1);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it.each(['idle', 'saving', 'error'])('"×" and the backdrop close it while %s', async (state) => {
    core.answer('get_player_info', INFO);
    if (state === 'saving') core.answer('set_activation_code', () => new Promise(() => {}));
    if (state === 'error') core.fail('set_activation_code', 'refused');
    await open();
    if (state !== 'idle') await click(setButton());
    await settle();
    await click(page!.container.querySelector('.info-box')!);
    expect(closed).not.toHaveBeenCalled();
    await click(label(page!.container, 'Close'));
    await click(page!.container.querySelector('.info-backdrop')!);
    expect(closed).toHaveBeenCalledTimes(2);
  });

  it('shows the CMS names as text', async () => {
    core.answer('get_player_info', { ...INFO, player_name: '<img src=x onerror=alert(1)>' });
    await open();
    expect(byText(page!.container, '<img src=x onerror=alert(1)>', 'td')).toBeTruthy();
    expect(page!.container.querySelector('img')).toBeNull();
  });
});
