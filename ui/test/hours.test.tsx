import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkDays, HoursDialog, overrideTime } from '../src/HoursDialog';
import type { DayHoursStr, HoursConfigView, HoursStatus } from '../src/types';
import { FakeCore } from './fake_core';
import { byText, click, key, label, queryText, type } from './dom';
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

const WEEK = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const h = (open: string, close: string): DayHoursStr => ({ open, close });
const CONFIG: HoursConfigView = {
  days: [h('08:00', '18:00'), h('08:00', '18:00'), null, h('10:30', '22:15'), h('08:00', '18:00'), null, null],
  mode: 'black',
};
const STATUS: HoursStatus = {
  open: true,
  reason: 'open',
  mode: 'black',
  today_label: 'Mon 08:00-18:00',
  next_change: null,
  override_until: null,
};

const open = async () => {
  page = await mount(<HoursDialog onClose={closed} />);
  await settle();
};
const c = () => page!.container;
const time = (day: string, which: 'open' | 'close') => label(c(), `${day} ${which}`) as HTMLInputElement;
const tick = (day: string) =>
  c().querySelectorAll<HTMLInputElement>('.hours-closed input')[WEEK.indexOf(day)];
const saveButton = () => c().querySelector<HTMLButtonElement>('.btn-primary')!;
const cancelButton = () => byText<HTMLButtonElement>(c(), 'Cancel', 'button');
const error = () => c().querySelector('.hours-error')?.textContent ?? null;
const grid = () =>
  WEEK.map((d) => (tick(d).checked ? null : [time(d, 'open').value, time(d, 'close').value]));

describe('checkDays', () => {
  const week = (over: Record<number, DayHoursStr | null>) =>
    Array.from({ length: 7 }, (_, i) => (i in over ? over[i] : h('09:00', '17:00')));
  it.each<[string, (DayHoursStr | null)[], string | null]>([
    ['a good week', week({ 5: null, 6: null }), null],
    ['a cleared field', week({ 2: h('', '17:00') }), 'Wednesday: times must be HH:MM'],
    ['a one-digit hour', week({ 0: h('9:00', '17:00') }), 'Monday: times must be HH:MM'],
    ['equal times', week({ 3: h('12:00', '12:00') }), 'Thursday: close must be after open'],
    ['past midnight', week({ 6: h('22:00', '02:00') }), 'Sunday: close must be after open'],
    ['Tuesday and Friday failing', week({ 1: h('18:00', '08:00'), 4: h('x', '') }), 'Tuesday: close must be after open'],
    ['a closed day with nothing in it', week({ 0: null, 1: null }), null],
    ['every day closed', Array(7).fill(null), null],
  ])('%s', (_, days, message) => expect(checkDays(days)).toBe(message));
});

describe('HoursDialog', () => {
  it('loads both, then shows the state line, the grid and the mode', async () => {
    let answer!: (v: HoursConfigView) => void;
    core.answer('get_hours_config', () => new Promise((r) => (answer = r))).answer('get_hours_status', STATUS);
    page = await mount(<HoursDialog onClose={closed} />);
    await settle();
    expect(core.names()).toEqual(['get_hours_config', 'get_hours_status']);
    expect(c().querySelector('h2')!.textContent).toBe('Opening hours');
    expect(queryText(c(), 'Loading…')).not.toBeNull();
    await inAct(() => answer(CONFIG));
    expect(queryText(c(), 'Loading…')).toBeNull();
    expect(c().querySelector('.hours-status-line')!.textContent).toBe('Current state: Open — Mon 08:00-18:00');
    expect(c().querySelector('.hours-status-line strong')!.textContent).toBe('Open');
    expect(grid()).toEqual([
      ['08:00', '18:00'],
      ['08:00', '18:00'],
      null,
      ['10:30', '22:15'],
      ['08:00', '18:00'],
      null,
      null,
    ]);
    expect(time('Saturday', 'open').disabled).toBe(true);
    expect(Array.from(c().querySelectorAll('.hours-day-label')).map((e) => e.textContent)).toEqual(WEEK);
    expect(c().querySelector('legend')!.textContent).toBe('Outside opening hours');
    const radios = Array.from(c().querySelectorAll<HTMLInputElement>('input[type="radio"]'));
    expect(radios.map((r) => [r.name, r.value, r.parentElement!.textContent, r.checked])).toEqual([
      ['mode', 'off', 'Show content normally (feature disabled)', false],
      ['mode', 'black', 'Black screen (player keeps updating in the background)', true],
      ['mode', 'sleep', 'Turn off display', false],
    ]);
    expect([cancelButton().textContent, saveButton().textContent]).toEqual(['Cancel', 'Save & restart']);
  });

  it.each<[string, Partial<HoursStatus>, string]>([
    ['closed', { open: false, reason: 'closed' }, 'Current state: Closed — Mon 08:00-18:00'],
    ['feature off', { reason: 'disabled', mode: 'off' }, 'Current state: Open — Mon 08:00-18:00'],
    ['no label', { today_label: '' }, 'Current state: Open'],
    ['override unreadable', { reason: 'override', override_until: 'soon' }, 'Current state: Override (open until soon) — Mon 08:00-18:00'],
    ['override without end', { reason: 'override', override_until: null, today_label: '' }, 'Current state: Override (open until )'],
  ])('the state line: %s', async (_, over, line) => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', { ...STATUS, ...over });
    await open();
    expect(c().querySelector('.hours-status-line')!.textContent).toBe(line);
  });

  it('writes the override end as a local time of day', () => {
    const until = '2026-12-14T18:05:00+01:00';
    const expected = new Date(until).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    expect(overrideTime(until)).toBe(expected);
    expect(overrideTime(until)).toMatch(/\d\d.\d\d/);
  });

  it('does not follow the status after opening', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS);
    await open();
    core.answer('get_hours_status', { ...STATUS, open: false });
    await advance(5_000);
    expect(c().querySelector('.hours-status-line strong')!.textContent).toBe('Open');
  });

  it('reopens a closed day at 09:00–17:30, whatever it had', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS);
    await open();
    await click(tick('Thursday'));
    expect(time('Thursday', 'open').value).toBe('');
    expect(time('Thursday', 'open').disabled).toBe(true);
    await click(tick('Thursday'));
    expect([time('Thursday', 'open').value, time('Thursday', 'close').value]).toEqual(['09:00', '17:30']);
    await click(tick('Sunday'));
    expect([time('Sunday', 'open').value, time('Sunday', 'close').value]).toEqual(['09:00', '17:30']);
  });

  it('saves exactly what the form shows', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS).answer('save_hours_config', () => new Promise(() => {}));
    await open();
    await type(time('Monday', 'close'), '19:45');
    await click(tick('Tuesday'));
    await click(tick('Saturday'));
    await type(time('Saturday', 'open'), '10:00');
    await click(c().querySelector('input[value="sleep"]')!);
    await click(saveButton());
    expect(core.callsOf('save_hours_config')).toEqual([
      {
        req: {
          days: [h('08:00', '19:45'), null, null, h('10:30', '22:15'), h('08:00', '18:00'), h('10:00', '17:30'), null],
          mode: 'sleep',
        },
      },
    ]);
    expect(saveButton().textContent).toBe('Saving & restarting…');
    expect(saveButton().disabled).toBe(true);
    expect(cancelButton().disabled).toBe(true);
  });

  it('a failed check shows the first failing day and sends nothing', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS);
    await open();
    await type(time('Tuesday', 'open'), '');
    await type(time('Friday', 'close'), '07:00');
    await click(saveButton());
    expect(error()).toBe('Tuesday: times must be HH:MM');
    expect(core.callsOf('save_hours_config')).toEqual([]);
    await type(time('Tuesday', 'open'), '08:00');
    await click(saveButton());
    expect(error()).toBe('Friday: close must be after open');
  });

  it('a rejection shows its text and enables the buttons again', async () => {
    let saves = 0;
    core
      .answer('get_hours_config', CONFIG)
      .answer('get_hours_status', STATUS)
      .answer('save_hours_config', () => (++saves === 1 ? Promise.reject('hours: Monday: bad times') : new Promise(() => {})));
    await open();
    await click(saveButton());
    await settle();
    expect(error()).toBe('hours: Monday: bad times');
    expect(saveButton().disabled).toBe(false);
    expect(saveButton().textContent).toBe('Save & restart');
    await click(saveButton());
    expect(error()).toBeNull();
    expect(core.callsOf('save_hours_config')).toHaveLength(2);
  });

  it('a failed load shows its text over a closed week in mode off, and saves that', async () => {
    core.fail('get_hours_config', 'hours: config unreadable').answer('get_hours_status', STATUS);
    await open();
    expect(error()).toBe('hours: config unreadable');
    expect(grid()).toEqual(Array(7).fill(null));
    expect(c().querySelector<HTMLInputElement>('input[value="off"]')!.checked).toBe(true);
    expect(c().querySelector('.hours-status-line')).toBeNull();
    await click(saveButton());
    expect(core.callsOf('save_hours_config')).toEqual([{ req: { days: Array(7).fill(null), mode: 'off' } }]);
  });

  it('stays open while clicked and typed in, and closes 60 s after the last', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS);
    await open();
    await advance(50_000);
    await click(c().querySelector('.hours-dialog')!);
    await advance(50_000);
    await key(time('Monday', 'open'), '1');
    await advance(50_000);
    await click(saveButton()); // a save press counts too, even a refused one
    await type(time('Monday', 'open'), '');
    await click(saveButton());
    expect(closed).not.toHaveBeenCalled();
    await advance(59_999);
    expect(closed).not.toHaveBeenCalled();
    await advance(1);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it('closes 60 s after opening when left alone, keys outside the box count not', async () => {
    core.answer('get_hours_config', CONFIG).answer('get_hours_status', STATUS);
    await open();
    await advance(30_000);
    await key(document.body, 'a');
    await advance(30_000);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it.each(['loading', 'editing', 'saving'])('Cancel and the backdrop close it while %s', async (state) => {
    if (state === 'loading') core.answer('get_hours_config', () => new Promise(() => {}));
    else core.answer('get_hours_config', CONFIG);
    core.answer('get_hours_status', STATUS).answer('save_hours_config', () => new Promise(() => {}));
    await open();
    if (state === 'saving') await click(saveButton());
    await click(c().querySelector('.dialog')!);
    expect(closed).not.toHaveBeenCalled();
    await click(c().querySelector('.dialog-backdrop')!);
    expect(closed).toHaveBeenCalledTimes(1);
    if (state !== 'saving') {
      await click(cancelButton());
      expect(closed).toHaveBeenCalledTimes(2);
    }
  });
});
