import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SlidePlayer } from '../src/SlidePlayer';
import type { Slide } from '../src/types';
import { FakeCore } from './fake_core';
import { advance, inAct, mount, settle, useFakeClock, type Mounted } from './render';

let core: FakeCore;
let stage: Mounted;
let warnings: unknown[][];

beforeEach(() => {
  useFakeClock();
  core = new FakeCore().install();
  warnings = [];
  vi.spyOn(console, 'warn').mockImplementation((...a: unknown[]) => void warnings.push(a));
});
afterEach(() => {
  stage?.unmount();
  core.uninstall();
  vi.useRealTimers();
});

const iframe = (id: string, extra: Partial<Slide> = {}): Slide => ({
  id,
  url: `http://127.0.0.1:9443/slide/${id}`,
  kind: 'iframe',
  duration_ms: 10000,
  ...extra,
});
const external = (url: string): Slide => ({ id: 'x', url, kind: 'externalwebview', duration_ms: 10000 });

function slot(name: 'a' | 'b'): HTMLElement {
  return stage.container.querySelector(`[data-slot="${name}"]`)!;
}
function look(name: 'a' | 'b') {
  const el = slot(name);
  return { opacity: el.style.opacity, z: el.style.zIndex, src: el.getAttribute('src') };
}
const fades = () => core.callsOf('signal_fade_complete');

// Mounts the stage on its first slide; shown: once its page has painted.
async function start(first: Slide = iframe('100'), shown = true): Promise<void> {
  core.answer('current_slide', first);
  stage = await mount(<SlidePlayer />);
  await settle();
  if (!shown || first.kind === 'externalwebview') return;
  if (first.kind === 'iframe') await inAct(() => core.emit('qv:ready-to-show', first.id));
  else await advance(1200);
}
async function arrive(s: Slide): Promise<void> {
  await inAct(() => core.emit('qv:set-slide', s));
}
function loadFrame(name: 'a' | 'b'): Promise<void> {
  return inAct(() => slot(name).dispatchEvent(new Event('load')));
}

describe('the slide stage', () => {
  it('shows the current slide once painted, without a fade or a signal', async () => {
    await start(iframe('100'), false);
    expect(look('a')).toMatchObject({ opacity: '0', src: 'http://127.0.0.1:9443/slide/100' });
    await loadFrame('a');
    await advance(400);
    expect(look('a')).toEqual({ opacity: '1', z: '1', src: 'http://127.0.0.1:9443/slide/100' });
    expect(look('b').opacity).toBe('0');
    await advance(5000);
    expect(fades()).toEqual([]);
  });

  it('takes slides only after its subscription is in place', async () => {
    await start(iframe('100'));
    const order = core.names().filter((n) => n === 'current_slide');
    expect(order).toEqual(['current_slide']);
    expect(core.listens.slice(0, 2)).toEqual(['qv:set-slide', 'qv:ready-to-show']);
  });

  it('fades the next slide in on its ready signal and signals the swap', async () => {
    await start();
    await arrive(iframe('123'));
    expect(look('b')).toMatchObject({ opacity: '0', z: '2' });
    await inAct(() => core.emit('qv:ready-to-show', 999));
    await inAct(() => core.emit('qv:ready-to-show', null));
    await advance(1000);
    expect(look('b').opacity).toBe('0');
    await inAct(() => core.emit('qv:ready-to-show', 123));
    await advance(40); // two animation frames
    expect(look('b')).toMatchObject({ opacity: '1', z: '2' });
    expect(fades()).toEqual([]);
    await advance(510);
    expect(fades()).toEqual([{ id: 123 }]);
    expect(look('b')).toMatchObject({ opacity: '1', z: '1' });
    expect(look('a')).toMatchObject({ opacity: '0', z: '0' });
    // The signal came once; the fallback does nothing more.
    await advance(2000);
    expect(fades()).toEqual([{ id: 123 }]);
  });

  it('fades 400 ms after the frame loads, or 1200 ms after the slide came', async () => {
    await start();
    await arrive(iframe('7'));
    await advance(100);
    await loadFrame('b');
    await advance(399);
    expect(look('b').opacity).toBe('0');
    await advance(40);
    expect(look('b').opacity).toBe('1');
    await advance(600);

    await arrive({ id: '8', url: 'http://x/i.png', kind: 'image', duration_ms: 5000 });
    expect(slot('a').tagName).toBe('IMG');
    await advance(1199);
    await advance(0);
    expect(look('a').opacity).toBe('0');
    await advance(40);
    expect(look('a').opacity).toBe('1');
    await advance(600);
    expect(fades()).toEqual([{ id: 7 }, { id: 8 }]);
  });

  it('a manual advance fades the next slide on the next turn', async () => {
    await start();
    await inAct(() => window.dispatchEvent(new Event('qv:manual-advance')));
    await arrive(iframe('9'));
    await advance(40);
    expect(look('b').opacity).toBe('1');
    await advance(600);
    expect(fades()).toEqual([{ id: 9 }]);
    // Used up: the next slide waits again.
    await arrive(iframe('10'));
    await advance(1000);
    expect(look('a').opacity).toBe('0');
  });

  it('a slide that comes mid-fade finishes the fade at once, without its signal', async () => {
    await start();
    await arrive(iframe('11'));
    await loadFrame('b');
    await advance(100);
    await arrive(iframe('12'));
    // 11 shows at once; 12 waits in "a" for its own signal; the load timer of 11 is gone.
    expect(look('b')).toMatchObject({ opacity: '1', z: '1' });
    expect(look('a')).toMatchObject({ opacity: '0', z: '2', src: 'http://127.0.0.1:9443/slide/12' });
    await advance(1000);
    expect(look('a').opacity).toBe('0');
    await inAct(() => core.emit('qv:ready-to-show', 12));
    await advance(600);
    expect(fades()).toEqual([{ id: 12 }]);

    // Also while running: the swap of the slide before does not come.
    await arrive(iframe('13'));
    await inAct(() => core.emit('qv:ready-to-show', '13'));
    await advance(100);
    await arrive(iframe('14'));
    await advance(1800);
    expect(fades()).toEqual([{ id: 12 }, { id: 14 }]);
  });

  it('unloads the slide faded out, and tells the core which slides run', async () => {
    const running = () => core.callsOf('report_stage').map((a) => [a.shown, a.incoming]);
    await start(iframe('100'));
    expect(running()).toEqual([['100', null]]);
    await arrive(iframe('11'));
    expect(running().at(-1)).toEqual(['100', '11']);
    // Through the fade the slide going out still shows and runs under the one coming in.
    await inAct(() => core.emit('qv:ready-to-show', 11));
    await advance(1000);
    expect(slot('a').tagName).toBe('IFRAME');
    expect(running().at(-1)).toEqual(['100', '11']);
    await advance(100);
    expect(slot('a').tagName).toBe('DIV');
    expect(stage.container.querySelectorAll('iframe')).toHaveLength(1);
    expect(running().at(-1)).toEqual(['11', null]);

    // A slide that comes mid-fade: the one fading in shows, the one under it goes at once.
    await arrive(iframe('12'));
    await arrive(iframe('13'));
    expect([slot('a').getAttribute('title'), slot('b').getAttribute('title')]).toEqual(['12', '13']);
    expect(running().slice(-2)).toEqual([
      ['11', '12'],
      ['12', '13'],
    ]);
    stage.unmount();
    expect(running().at(-1)).toEqual([null, null]);
    stage = await mount(<div />);
  });

  it('puts a slide marked cut in alone: the one shown goes at once, the cut one shows once painted', async () => {
    const running = () => core.callsOf('report_stage').map((a) => [a.shown, a.incoming]);
    await start(iframe('100'));
    await arrive(iframe('11', { cut: true }));
    // Black until its page has painted: never its frame unpainted (white), never beside 100.
    expect(look('b')).toMatchObject({ opacity: '0', src: 'http://127.0.0.1:9443/slide/11' });
    expect(slot('a').tagName).toBe('DIV');
    expect(stage.container.querySelectorAll('iframe')).toHaveLength(1);
    expect(running()).toEqual([
      ['100', null],
      ['11', null],
    ]);
    // No fallback shows a frame that has not loaded.
    await advance(5000);
    expect(look('b').opacity).toBe('0');
    expect(fades()).toEqual([]);
    await inAct(() => core.emit('qv:ready-to-show', 11));
    expect(look('b')).toMatchObject({ opacity: '1', z: '1' });
    expect(slot('b').style.transition).toBe('none');
    expect(fades()).toEqual([{ id: 11 }]);
    // Mid-fade: the one fading in is dropped with the one under it, and the cut one runs alone.
    await arrive(iframe('12'));
    expect(running().at(-1)).toEqual(['11', '12']);
    await arrive(iframe('13', { cut: true }));
    expect(running().at(-1)).toEqual(['13', null]);
    expect(stage.container.querySelectorAll('iframe')).toHaveLength(1);
    // Its frame's load shows it after the settle.
    await loadFrame('b');
    await advance(399);
    expect(look('b').opacity).toBe('0');
    await advance(1);
    expect(look('b').opacity).toBe('1');
    expect(fades()).toEqual([{ id: 11 }, { id: 13 }]);
    expect(running()).toEqual([
      ['100', null],
      ['11', null],
      ['11', '12'],
      ['13', null],
    ]);
  });

  it('a slide put in alone that has not painted gives way to the next, and black stays until one paints', async () => {
    await start(iframe('100'), false);
    expect(look('a')).toMatchObject({ opacity: '0', src: 'http://127.0.0.1:9443/slide/100' });
    await advance(5000);
    expect(look('a').opacity).toBe('0');
    // The next slide comes before the first painted: the first goes, unseen; with nothing shown
    // there is nothing to fade from, so the next one too waits unseen until it paints.
    await arrive(iframe('101'));
    expect(stage.container.querySelectorAll('iframe')).toHaveLength(1);
    const shown = () => ['a', 'b'].filter((n) => look(n as 'a' | 'b').opacity === '1');
    expect(shown()).toEqual([]);
    await advance(5000);
    expect(shown()).toEqual([]);
    await inAct(() => core.emit('qv:ready-to-show', 100));
    expect(shown()).toEqual([]);
    await inAct(() => core.emit('qv:ready-to-show', 101));
    expect(shown()).toHaveLength(1);
    expect(stage.container.querySelector<HTMLElement>('[style*="opacity: 1"]')!.getAttribute('title')).toBe('101');
    // Only the first slide of a stage goes without its fade-complete signal.
    expect(fades()).toEqual([{ id: 101 }]);
    // From a slide shown, the next fades again.
    await arrive(iframe('102'));
    await advance(1200 + 40);
    expect(shown()).toHaveLength(2);
  });

  it('a slide put in alone shows once its frame says its page has painted', async () => {
    await start(iframe('100'));
    await arrive(iframe('11', { cut: true }));
    const frame = slot('b') as HTMLIFrameElement;
    const post = (source: MessageEventSource | null, data: unknown = { type: 'qv-painted', id: '11' }) =>
      inAct(() => window.dispatchEvent(new MessageEvent('message', { data, source })));
    // From elsewhere (the page itself, another frame), or another message: nothing.
    const other = document.createElement('iframe');
    document.body.appendChild(other);
    await post(other.contentWindow);
    other.remove();
    await post(window);
    await post(frame.contentWindow, { type: 'pages', data: 2 });
    expect(look('b').opacity).toBe('0');
    await post(frame.contentWindow);
    expect(look('b')).toMatchObject({ opacity: '1', z: '1' });
    expect(fades()).toEqual([{ id: 11 }]);
    // A fade waits for its own signals as before.
    await arrive(iframe('12'));
    await post((slot('a') as HTMLIFrameElement).contentWindow);
    await advance(100);
    expect(look('a').opacity).toBe('0');
  });

  // The old frame of a slot can still speak after the slot got a new slide, before the new
  // element is in the document: nothing from it may show the new one, which has not painted.
  const painted = (id: string) => ({ type: 'qv-painted', id });
  it.each([
    ['a message naming its own slide', '12', painted('11')],
    ['a message naming the new slide', '12', painted('12')],
    ['its load, the same slide put in again', '11', 'load'],
  ])('a cut replacing an unshown cut is not shown by the old frame: %s', async (_, next, said) => {
    await start(iframe('100'));
    await arrive(iframe('11', { cut: true }));
    const old = slot('b') as HTMLIFrameElement;
    await inAct(() => {
      core.emit('qv:set-slide', iframe(next, { cut: true }));
      if (said === 'load') old.dispatchEvent(new Event('load'));
      else window.dispatchEvent(new MessageEvent('message', { data: said, source: old.contentWindow }));
    });
    await advance(400);
    expect(slot('b')).not.toBe(old);
    expect(look('b').opacity).toBe('0');
    expect(fades()).toEqual([]);
    // Its own frame, naming the slide it holds, shows it; naming another does not.
    const own = (slot('b') as HTMLIFrameElement).contentWindow;
    await inAct(() => window.dispatchEvent(new MessageEvent('message', { data: painted('13'), source: own })));
    expect(look('b').opacity).toBe('0');
    await inAct(() => window.dispatchEvent(new MessageEvent('message', { data: painted(next), source: own })));
    expect(look('b').opacity).toBe('1');
    expect(fades()).toEqual([{ id: Number(next) }]);
  });

  it('a cut put in before the slide faded out is unloaded is not shown by that slide', async () => {
    await start(iframe('100'));
    await arrive(iframe('101'));
    await inAct(() => core.emit('qv:ready-to-show', 101));
    await advance(550);
    const leaving = slot('a') as HTMLIFrameElement;
    expect(leaving.getAttribute('title')).toBe('100');
    await inAct(() => {
      core.emit('qv:set-slide', iframe('21', { cut: true }));
      window.dispatchEvent(new MessageEvent('message', { data: painted('100'), source: leaving.contentWindow }));
    });
    expect(look('a')).toMatchObject({ opacity: '0', src: 'http://127.0.0.1:9443/slide/21' });
    expect(fades()).toEqual([{ id: 101 }]);
  });

  it('a first slide that is no frame shows at the fallback', async () => {
    await start({ id: '5', url: 'http://x/p.png', kind: 'image' }, false);
    await advance(1199);
    expect(look('a').opacity).toBe('0');
    await advance(1);
    expect(look('a')).toMatchObject({ opacity: '1', z: '1' });
    expect(fades()).toEqual([]);
  });

  it('always puts a new element into the slot, even for the same slide', async () => {
    await start(iframe('1'));
    const first = slot('a');
    await arrive(iframe('1'));
    await advance(2000);
    await arrive(iframe('1'));
    expect(slot('a')).not.toBe(first);
    expect(stage.container.querySelectorAll('.slide-frame')).toHaveLength(2);
  });

  it.each([
    ['module-7', 7, [{ id: 7 }]],
    ['module-7', '7', [{ id: 7 }]],
    ['abc', 'abc', []],
  ])('slide %s is started by %j and signals %j', async (id, payload, signals) => {
    await start();
    await arrive(iframe(id));
    await inAct(() => core.emit('qv:ready-to-show', payload));
    await advance(600);
    expect(look('b').opacity).toBe('1');
    expect(fades()).toEqual(signals);
  });

  it('an empty id never matches a ready signal, but its load does', async () => {
    await start();
    await arrive(iframe(''));
    await inAct(() => core.emit('qv:ready-to-show', ''));
    await advance(100);
    expect(look('b').opacity).toBe('0');
    await loadFrame('b');
    await advance(440);
    expect(look('b').opacity).toBe('1');
    await advance(200);
    expect(fades()).toEqual([]);
  });

  it('draws each kind', async () => {
    await start({ id: '1', url: 'http://x/v.mp4', kind: 'video' });
    const v = slot('a') as HTMLVideoElement;
    expect(v.tagName).toBe('VIDEO');
    expect(v.autoplay && v.loop && v.muted).toBe(true);
    await arrive({ id: '2', url: 'http://x/p.png', kind: 'image' });
    expect(slot('b').tagName).toBe('IMG');
    expect(slot('b').getAttribute('alt')).toBe('');
    await advance(2000);
    await arrive({ id: '3', url: 'http://x/t', kind: 'whatever' });
    expect(slot('a').tagName).toBe('IFRAME');
    expect(slot('a').getAttribute('title')).toBe('3');
    await advance(2000);
    await arrive({ id: '4', url: 'powerbi://g/report', kind: 'powerbi' });
    expect(slot('b').textContent).toBe('bad powerbi url: powerbi://g/report');
    for (const el of Array.from(stage.container.querySelectorAll('[data-slot]'))) expect(el.classList).toContain('slide-frame');
  });
});

describe('external slides', () => {
  beforeEach(() => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1920 });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 1080 });
  });

  it('hands them to the overlay and removes it at the swap of the next in-page slide', async () => {
    await start();
    await arrive(external('https://a.example/'));
    await arrive(external('https://b.example/'));
    expect(core.callsOf('show_external_webview')).toEqual([
      { opts: { url: 'https://a.example/', x: 0, y: 0, width: 1920, height: 1080 } },
      { opts: { url: 'https://b.example/', x: 0, y: 0, width: 1920, height: 1080 } },
    ]);
    expect(look('a').opacity).toBe('1'); // the last in-page slide stays under the overlay
    await arrive(iframe('20'));
    await advance(1200 + 40);
    expect(core.callsOf('destroy_external_webview')).toEqual([]);
    await advance(600);
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
  });

  it('a first slide that is external starts the stage; the next fades into "b"', async () => {
    await start(external('https://a.example/'));
    expect(core.callsOf('show_external_webview')).toHaveLength(1);
    await arrive(iframe('21'));
    expect(look('b')).toMatchObject({ z: '2', src: 'http://127.0.0.1:9443/slide/21' });
    await inAct(() => core.emit('qv:ready-to-show', 21));
    await advance(600);
    expect(look('b').opacity).toBe('1');
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
  });

  it('warns when the overlay fails and still counts it as shown', async () => {
    core.fail('show_external_webview', 'main window missing').fail('destroy_external_webview', 'nope');
    await start();
    await arrive(external('https://a.example/'));
    expect(warnings).toEqual([['[ExternalWebView] show failed:', 'main window missing']]);
    await arrive(iframe('22'));
    await advance(2000);
    expect(warnings[1]).toEqual(['[ExternalWebView] destroy failed:', 'nope']);
  });

  it('removes the overlay when the in-page slide after it has its fade finished early', async () => {
    await start();
    await arrive(external('https://a.example/'));
    await arrive(iframe('23'));
    await arrive(iframe('24'));
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
    await advance(2000);
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
  });

  it('an external slide mid-fade keeps the overlay for itself', async () => {
    await start();
    await arrive(external('https://a.example/'));
    await arrive(iframe('25'));
    await arrive(external('https://b.example/'));
    await advance(3000);
    expect(core.callsOf('show_external_webview')).toHaveLength(2);
    expect(core.callsOf('destroy_external_webview')).toEqual([]);
  });

  it('removes the overlay when the stage goes while it shows', async () => {
    await start();
    await arrive(external('https://a.example/'));
    stage.unmount();
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
    stage = await mount(<div />);
  });

  it('removes the overlay when the stage has gone before the overlay came up', async () => {
    let show!: (v: unknown) => void;
    core.answer('show_external_webview', () => new Promise((r) => (show = r)));
    await start();
    await arrive(external('https://a.example/'));
    stage.unmount();
    expect(core.callsOf('destroy_external_webview')).toHaveLength(0);
    await inAct(() => show({ token: 1, reused: false }));
    expect(core.callsOf('destroy_external_webview')).toHaveLength(1);
    stage = await mount(<div />);
  });

  it('ends its subscriptions and timers when it goes', async () => {
    await start();
    await arrive(iframe('30'));
    stage.unmount();
    expect(core.listenerCount('qv:set-slide')).toBe(0);
    expect(core.listenerCount('qv:ready-to-show')).toBe(0);
    await advance(3000);
    expect(fades()).toEqual([]);
    stage = await mount(<div />);
  });
});
