import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlaylistOverlay, visibleRange } from '../src/PlaylistOverlay';
import type { PlaylistView, PlaylistViewItem } from '../src/types';
import { FakeCore } from './fake_core';
import { click, label } from './dom';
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

const item = (i: number, over: Partial<PlaylistViewItem> = {}): PlaylistViewItem => ({
  id: `s${i}`,
  name: `Slide ${i}`,
  category: null,
  play_all: false,
  is_module: false,
  ...over,
});
const view = (n: number, current: number): PlaylistView => ({
  items: Array.from({ length: n }, (_, i) => item(i)),
  current_index: current,
});

const open = async () => {
  page = await mount(<PlaylistOverlay onClose={closed} />);
  await settle();
};
const c = () => page!.container;
const header = () => c().querySelector('.playlist-overlay-header span')!.textContent;
const names = () => Array.from(c().querySelectorAll('li .name')).map((e) => e.textContent);
const rows = () => Array.from(c().querySelectorAll('li')).map((li) => li.textContent);
const footer = () => c().querySelector('.playlist-overlay-footer')?.textContent ?? null;

describe('PlaylistOverlay', () => {
  it.each<[string, number, number, number, number, string]>([
    ['the first of 20', 20, 0, 0, 10, 'Playlist · slide 1 of 20'],
    ['the fourth of 30', 30, 3, 0, 13, 'Playlist · slide 4 of 30'],
    ['the middle of 30', 30, 15, 10, 25, 'Playlist · slide 16 of 30'],
    ['the last of 20', 20, 19, 14, 19, 'Playlist · slide 20 of 20'],
    ['the only one', 1, 0, 0, 0, 'Playlist · slide 1 of 1'],
  ])('lists the rows around %s', async (_, n, current, from, to, title) => {
    core.answer('get_playlist_view', view(n, current));
    await open();
    expect(visibleRange(current, n)).toEqual([from, to]);
    expect(header()).toBe(title);
    expect(names()).toEqual(Array.from({ length: to - from + 1 }, (_, k) => `Slide ${from + k}`));
    expect(c().querySelectorAll('li.current')).toHaveLength(1);
    expect(c().querySelector('li.current .name')!.textContent).toBe(`Slide ${current}`);
    expect(footer()).toBe('Closes automatically in 60 s');
    expect(label(c(), 'Close').textContent).toBe('×');
  });

  it.each<[string, PlaylistView | null]>([
    ['no view', null],
    ['no items', { items: [], current_index: 0 }],
  ])('shows "No playlist loaded" without a footer for %s', async (_, v) => {
    core.answer('get_playlist_view', v);
    await open();
    expect(header()).toBe('Playlist');
    expect(c().querySelector('.playlist-overlay-empty')!.textContent).toBe('No playlist loaded');
    expect(footer()).toBeNull();
    expect(c().querySelector('ul')).toBeNull();
  });

  it('writes the side texts and the markers', async () => {
    core.answer('get_playlist_view', {
      items: [
        item(0, { name: 'Weather', is_module: true, category: 'Modules' }),
        item(1, { name: 'Menu', category: 'Food', play_all: true }),
        item(2, { name: 'Plain' }),
        item(3, { name: '<i>Promo</i>', category: '' }),
      ],
      current_index: 1,
    });
    await open();
    expect(rows()).toEqual([
      'Weather(module · Weather)',
      '»»Menu - all in once(Food)««',
      'Plain',
      '<i>Promo</i>',
    ]);
    expect(Array.from(c().querySelectorAll('li .meta')).map((e) => e.textContent)).toEqual([
      '(module · Weather)',
      '(Food)',
    ]);
    expect(c().querySelector('i')).toBeNull();
  });

  it('asks every 2 s without waiting and shows the last answer; a failure keeps the view', async () => {
    const pending: ((v: PlaylistView) => void)[] = [];
    core.answer('get_playlist_view', () => new Promise((r) => pending.push(r)));
    await open();
    await advance(2_000);
    await advance(2_000);
    expect(core.callsOf('get_playlist_view')).toHaveLength(3);
    await inAct(() => pending[2](view(5, 2)));
    expect(header()).toBe('Playlist · slide 3 of 5');
    await inAct(() => pending[0](view(5, 4)));
    expect(header()).toBe('Playlist · slide 5 of 5');
    core.fail('get_playlist_view', 'no playlist');
    await advance(2_000);
    expect(header()).toBe('Playlist · slide 5 of 5');
  });

  it('drops an answer that comes after closing', async () => {
    let answer!: (v: PlaylistView) => void;
    core.answer('get_playlist_view', () => new Promise((r) => (answer = r)));
    const errors = vi.spyOn(console, 'error');
    await open();
    page!.unmount();
    page = undefined;
    await inAct(() => answer(view(3, 0)));
    await advance(10_000);
    expect(core.callsOf('get_playlist_view')).toHaveLength(1);
    expect(errors).not.toHaveBeenCalled();
  });

  it('closes after 60 s, clicks notwithstanding; a click beside the panel does nothing', async () => {
    core.answer('get_playlist_view', view(3, 0));
    await open();
    await click(c().querySelector('.playlist-overlay')!);
    await advance(30_000);
    await click(c().querySelector('.playlist-overlay-panel')!);
    await advance(29_999);
    expect(closed).not.toHaveBeenCalled();
    await advance(1);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it('closes on its "×"', async () => {
    await open();
    await click(label(c(), 'Close'));
    expect(closed).toHaveBeenCalledTimes(1);
  });
});
