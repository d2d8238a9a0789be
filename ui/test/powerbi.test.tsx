import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { embedConfig, parsePowerBiUrl, PowerBiSlide } from '../src/PowerBiSlide';
import { SlideFrame } from '../src/SlideFrame';
import { FakeCore } from './fake_core';
import { advance, mount, settle, useFakeClock, type Mounted } from './render';

const embeds: unknown[] = [];
vi.mock('powerbi-client-react', () => ({
  PowerBIEmbed: (props: { embedConfig: { accessToken: string }; cssClassName: string }) => {
    embeds.push(props.embedConfig);
    return <div className={props.cssClassName} data-token={props.embedConfig.accessToken} />;
  },
}));

let core: FakeCore;
let slide: Mounted;

beforeEach(() => {
  useFakeClock();
  vi.setSystemTime(new Date('2026-12-13T12:00:00Z'));
  core = new FakeCore().install();
  embeds.length = 0;
});
afterEach(() => {
  slide?.unmount();
  core.uninstall();
  vi.useRealTimers();
});

describe('the Power BI URL', () => {
  it.each([
    ['powerbi://g1/report/r1', { groupId: 'g1', kind: 'report', itemId: 'r1' }],
    ['POWERBI://g1/Dashboard/d1?x=1#y', { groupId: 'g1', kind: 'dashboard', itemId: 'd1' }],
    ['powerbi://g1/report/r1/more', { groupId: 'g1', kind: 'report', itemId: 'r1' }],
    ['powerbi://g1/report', null],
    ['powerbi://g1/report/', null],
    ['powerbi://g1/tile/t1', null],
    ['x powerbi://g1/report/r1', null],
  ])('%s', (url, parsed) => {
    expect(parsePowerBiUrl(url)).toEqual(parsed);
  });

  it('builds the embed configuration', () => {
    const cfg = embedConfig(
      { groupId: 'g', kind: 'dashboard', itemId: 'd' },
      { embed_url: 'https://e/', embed_token: 'tok', kind: 'dashboard', expires_at: null },
    );
    expect(JSON.parse(JSON.stringify(cfg))).toEqual({
      type: 'dashboard',
      id: 'd',
      embedUrl: 'https://e/',
      accessToken: 'tok',
      tokenType: 1, // Embed
      settings: { panes: { filters: { visible: false }, pageNavigation: { visible: false } }, background: 1 }, // Transparent
    });
  });
});

describe('PowerBiSlide', () => {
  const answer = (token: string, expires_at: string | null) => ({ embed_url: 'https://e/', embed_token: token, kind: 'report', expires_at });

  it('loads, embeds and refetches 60 s before expiry', async () => {
    let n = 0;
    core.answer('get_powerbi_embed', () => answer(`t${++n}`, '2026-12-13T13:00:00Z'));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    await settle();
    expect(core.callsOf('get_powerbi_embed')).toEqual([{ req: { group_id: 'g', item_id: 'r', kind: 'report' } }]);
    expect(slide.container.querySelector('.pbi-embed')!.getAttribute('data-token')).toBe('t1');
    await advance(3540000 - 1);
    expect(core.callsOf('get_powerbi_embed')).toHaveLength(1);
    await advance(1);
    expect(slide.container.querySelector('.pbi-embed')!.getAttribute('data-token')).toBe('t2');
  });

  it('is a black block while the answer has not come', async () => {
    core.answer('get_powerbi_embed', () => new Promise(() => {}));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    expect(slide.container.innerHTML).toBe('<div class="pbi-loading"></div>');
  });

  it.each([['2026-12-13T12:00:30Z'], [null], ['soon']])('expires_at %j arms no refresh', async (exp) => {
    core.answer('get_powerbi_embed', answer('t', exp));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    await advance(10 * 3600 * 1000);
    expect(core.callsOf('get_powerbi_embed')).toHaveLength(1);
  });

  it('a refresh failure replaces the report with the error text', async () => {
    let n = 0;
    core.answer('get_powerbi_embed', () => (++n === 1 ? answer('t', '2026-12-13T12:05:00Z') : Promise.reject('relay: HTTP 500')));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    await settle();
    expect(slide.container.querySelector('.pbi-embed')).not.toBeNull();
    await advance(240000);
    expect(slide.container.querySelector('.pbi-embed')).toBeNull();
    expect(slide.container.querySelector('.pbi-error')!.textContent).toBe('PowerBI: relay: HTTP 500');
    await advance(3600000);
    expect(core.callsOf('get_powerbi_embed')).toHaveLength(2);
  });

  it('a token far ahead waits instead of refetching in a loop', async () => {
    core.answer('get_powerbi_embed', answer('t', '2027-06-13T12:00:00Z'));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    await advance(3600000);
    expect(core.callsOf('get_powerbi_embed')).toHaveLength(1);
  });

  it('drops answers and the refresh when it goes', async () => {
    core.answer('get_powerbi_embed', answer('t', '2026-12-13T13:00:00Z'));
    slide = await mount(<PowerBiSlide groupId="g" kind="report" itemId="r" />);
    slide.unmount();
    await advance(4 * 3600 * 1000);
    expect(core.callsOf('get_powerbi_embed')).toHaveLength(1);
    slide = await mount(<div />);
  });
});

describe('a Power BI slide in a slot', () => {
  it('loads the embed library with the slide and embeds it', async () => {
    core.answer('get_powerbi_embed', () => ({ embed_url: 'https://e/', embed_token: 't', kind: 'report', expires_at: null }));
    const slideOf = { id: '5', kind: 'powerbi', url: 'powerbi://g/Report/r' };
    slide = await mount(<SlideFrame slot="a" instance={1} slide={slideOf} style={{}} onFrameLoad={() => {}} />);
    await act(async () => {
      await import('../src/PowerBiSlide');
    });
    await settle();
    expect(core.callsOf('get_powerbi_embed')).toEqual([{ req: { group_id: 'g', item_id: 'r', kind: 'report' } }]);
    expect(slide.container.querySelector('.pbi-embed')!.getAttribute('data-token')).toBe('t');
  });
});
