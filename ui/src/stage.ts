// The slide stage's machine: two slots, the slide loading into the hidden one, the cross-fade
// and its hand-shake with the core, and the hand-over of external pages to the overlay window.
// The component (SlidePlayer) draws its snapshot.

import { cmd, ignore } from './cmd';
import { later, type TimerId } from './timers';
import type { Slide } from './types';

export type SlotName = 'a' | 'b';

export interface SlotState {
  slide: Slide | null;
  instance: number; // grows with every slide put into the slot: a new element each time
}

export interface StageSnapshot {
  a: SlotState;
  b: SlotState;
  visible: SlotName;
  incoming: SlotName | null;
  incomingShown: boolean;
  started: boolean;
  // The slot of a slide put in alone (a cut, the first slide, one after an empty stage): it
  // waits unseen, over black, until its page has painted, then shows at once, without a fade.
  cut: SlotName | null;
}

export const FALLBACK_MS = 1200;
export const LOAD_SETTLE_MS = 400;
export const SWAP_MS = 550;
// From the swap to the unloading of the slide faded out: the fade in over it has ended by then
// even when its animation frames came late.
export const UNLOAD_MS = 500;

// Slides drawn in a frame: they tell when their page has loaded.
export function isFramed(slide: Slide): boolean {
  return slide.kind !== 'image' && slide.kind !== 'video' && slide.kind !== 'powerbi';
}

function other(slot: SlotName): SlotName {
  return slot === 'a' ? 'b' : 'a';
}

export function pageId(slideId: string): string {
  return slideId.startsWith('module-') ? slideId.slice('module-'.length) : slideId;
}

function viewport(): { width: number; height: number } {
  return { width: window.innerWidth, height: window.innerHeight };
}

export class Stage {
  private snap: StageSnapshot = {
    a: { slide: null, instance: 0 },
    b: { slide: null, instance: 0 },
    visible: 'a',
    incoming: null,
    incomingShown: false,
    started: false,
    cut: null,
  };
  private awaited: string | null = null;
  private fadeStep: (() => void) | null = null;
  // Set while the incoming slide is the first in-page one after an external slide: the overlay
  // goes when its fade ends, early or at the swap.
  private incomingFollowsOverlay = false;
  private swapTimer: TimerId | null = null;
  private fallbackTimer: TimerId | null = null;
  private loadTimer: TimerId | null = null;
  private unloadTimer: TimerId | null = null;
  private frames: number[] = [];
  private fadeGeneration = 0;
  private overlayShown = false;
  // The last slide to arrive went to the overlay: no slot holds the slide that plays.
  private externalPlays = false;
  private manualAdvance = false;
  private disposed = false;

  constructor(private readonly onChange: (s: StageSnapshot) => void) {}

  get snapshot(): StageSnapshot {
    return this.snap;
  }

  // The slot of the slide that plays now (fading in or shown); none while an external page plays
  // or before the first slide.
  get currentSlot(): SlotName | null {
    if (this.disposed || this.externalPlays) return null;
    if (this.snap.incoming) return this.snap.incoming;
    return this.snap.started && this.snap[this.snap.visible].slide ? this.snap.visible : null;
  }

  // An overlay that was up before this page loaded (its web process ended and it loaded again):
  // it goes as if the stage had shown it.
  adoptOverlay(): void {
    if (this.disposed || this.externalPlays) return;
    if (!this.snap.started) this.overlayShown = true;
    else if (this.snap.incoming) this.incomingFollowsOverlay = true;
    else this.destroyOverlay();
  }

  setManualAdvance(): void {
    this.manualAdvance = true;
  }

  async arrive(slide: Slide): Promise<void> {
    if (this.disposed) return;
    this.externalPlays = slide.kind === 'externalwebview';
    if (slide.kind === 'externalwebview') {
      // The overlay is about to show this page: no removal may race with the show.
      this.incomingFollowsOverlay = false;
      this.finishFade();
      const { width, height } = viewport();
      try {
        await cmd.showExternalWebview({ url: slide.url, x: 0, y: 0, width, height });
      } catch (e) {
        console.warn('[ExternalWebView] show failed:', e);
      }
      if (this.disposed) {
        // The stage went while the overlay was coming up: it must not cover what replaced it.
        this.destroyOverlay();
        return;
      }
      this.overlayShown = true;
      this.update({ started: true });
      return;
    }
    let followsOverlay = this.overlayShown;
    this.overlayShown = false;
    if (!this.snap.started) {
      // Only an adopted overlay is up before the first slide; it goes when the slide shows.
      this.putAlone('a', slide, followsOverlay, false);
      return;
    }
    if (this.snap.incoming) followsOverlay = this.finishFade() || followsOverlay;
    const q = other(this.snap.visible);
    const prev = this.snap[q];
    this.awaited = pageId(slide.id);
    // Nothing in page shows (an external page did, or a slide put in alone went unseen): there
    // is nothing to fade from.
    if (slide.cut === true || !this.snap[this.snap.visible].slide) {
      this.putAlone(q, slide, followsOverlay, true);
      return;
    }
    this.incomingFollowsOverlay = followsOverlay;
    const generation = ++this.fadeGeneration;
    this.fadeStep = () => this.runFade(q, generation);
    this.update({ [q]: { slide, instance: prev.instance + 1 }, incoming: q, incomingShown: false, cut: null });
    if (this.manualAdvance) {
      this.manualAdvance = false;
      this.fallbackTimer = later(() => this.fadeStep?.(), 0);
    } else {
      this.fallbackTimer = later(() => this.fadeStep?.(), FALLBACK_MS);
    }
  }

  // The slide goes in alone: the one shown goes in the same change, so the two pages never run
  // together and a fault names one of them. It stays unseen, over black, until its page has
  // painted (its ready signal, or its frame's load and the settle after it; a slide that is no
  // frame at the fallback), so the screen never shows a frame that has not painted (white).
  // The fade-complete signal follows when it shows, as a fade would send it (signal).
  private putAlone(q: SlotName, slide: Slide, followsOverlay: boolean, signal: boolean): void {
    this.cancelTimers();
    const generation = ++this.fadeGeneration;
    this.awaited = pageId(slide.id);
    this.incomingFollowsOverlay = followsOverlay;
    this.update({
      [q]: { slide, instance: this.snap[q].instance + 1 },
      [other(q)]: this.emptied(other(q)),
      visible: other(q),
      incoming: q,
      incomingShown: false,
      started: true,
      cut: q,
    });
    this.fadeStep = () => this.reveal(q, generation, signal);
    const manual = this.manualAdvance;
    this.manualAdvance = false;
    if (!isFramed(slide)) this.fallbackTimer = later(() => this.fadeStep?.(), manual ? 0 : FALLBACK_MS);
  }

  private reveal(q: SlotName, generation: number, signal: boolean): void {
    this.cancelTimers();
    this.fadeStep = null;
    if (generation !== this.fadeGeneration || this.snap.incoming !== q) return;
    this.update({ visible: q, incoming: null, incomingShown: false });
    if (signal) this.signalFadeComplete();
    else this.awaited = null;
    if (this.incomingFollowsOverlay) {
      this.incomingFollowsOverlay = false;
      this.destroyOverlay();
    }
  }

  // qv:ready-to-show: the page id of a slide page that is ready.
  readySignal(payload: unknown): void {
    if (payload === null || payload === undefined || !this.fadeStep || !this.awaited) return;
    if (String(payload) === this.awaited) this.fadeStep();
  }

  // The page of a slot's frame has painted (its bridge script says so, naming the page): a
  // slide put in alone shows at once. Only the element the slot holds now (instance) counts:
  // the one it replaced can still speak until the new one is in the document.
  framePainted(slot: SlotName, instance: number, id: unknown): void {
    if (!this.fadeStep || this.snap.incoming !== slot || this.snap.cut !== slot) return;
    if (this.snap[slot].instance !== instance || typeof id !== 'string' || pageId(id) !== this.awaited) return;
    this.fadeStep();
  }

  // The load event of a slot's element (instance) holding the slide slideId.
  frameLoaded(slot: SlotName, instance: number, slideId: string): void {
    if (!this.fadeStep || this.awaited === null || pageId(slideId) !== this.awaited) return;
    if (this.snap.incoming !== slot || this.snap[slot].instance !== instance) return;
    if (this.loadTimer !== null) clearTimeout(this.loadTimer);
    this.loadTimer = later(() => {
      this.loadTimer = null;
      this.fadeStep?.();
    }, LOAD_SETTLE_MS);
  }

  dispose(): void {
    if (this.disposed) return;
    const overlayUp = this.overlayShown || (this.snap.incoming !== null && this.incomingFollowsOverlay);
    this.disposed = true;
    this.cancelTimers();
    this.fadeStep = null;
    if (overlayUp) this.destroyOverlay();
  }

  private runFade(q: SlotName, generation: number): void {
    if (this.fallbackTimer !== null) clearTimeout(this.fallbackTimer);
    if (this.loadTimer !== null) clearTimeout(this.loadTimer);
    this.fallbackTimer = this.loadTimer = null;
    this.fadeStep = null;
    const first = requestAnimationFrame(() => {
      const second = requestAnimationFrame(() => {
        this.frames = [];
        if (generation === this.fadeGeneration && this.snap.incoming === q) this.update({ incomingShown: true });
      });
      this.frames = [second];
    });
    this.frames = [first];
    this.swapTimer = later(() => {
      this.swapTimer = null;
      if (generation !== this.fadeGeneration) return;
      this.update({ visible: q, incoming: null, incomingShown: false });
      // The slide faded out stops running once the fade has ended: a page of it that blocks
      // later must not stop the player page while another slide is on screen.
      const out = other(q);
      const instance = this.snap[out].instance;
      this.unloadTimer = later(() => {
        this.unloadTimer = null;
        if (this.snap[out].instance === instance && this.snap.visible !== out && this.snap.incoming !== out)
          this.update({ [out]: this.emptied(out) });
      }, UNLOAD_MS);
      this.signalFadeComplete();
      if (this.incomingFollowsOverlay) {
        this.incomingFollowsOverlay = false;
        this.destroyOverlay();
      }
    }, SWAP_MS);
  }

  private signalFadeComplete(): void {
    const id = this.awaited;
    this.awaited = null;
    if (id && id.trim() !== '' && Number.isFinite(Number(id))) cmd.signalFadeComplete(Number(id)).catch(ignore);
  }

  // A new slide while a fade is pending or running: the slide that was fading in shows at once,
  // without the fade-complete signal. One put in alone that has not shown yet goes instead: its
  // page has not painted. Whether the overlay that it was to remove is still up (it stays over
  // the screen for the next slide to remove).
  private finishFade(): boolean {
    this.cancelTimers();
    this.fadeStep = null;
    this.awaited = null;
    ++this.fadeGeneration;
    const shown = this.snap.incoming;
    const overlayUp = this.incomingFollowsOverlay;
    this.incomingFollowsOverlay = false;
    if (shown && shown === this.snap.cut) {
      this.update({ incoming: null, incomingShown: false, cut: null, [shown]: this.emptied(shown) });
      return overlayUp;
    }
    if (shown) this.update({ visible: shown, incoming: null, incomingShown: false, [other(shown)]: this.emptied(other(shown)) });
    if (overlayUp) this.destroyOverlay();
    return false;
  }

  private emptied(slot: SlotName): SlotState {
    return { slide: null, instance: this.snap[slot].instance };
  }

  private destroyOverlay(): void {
    cmd.destroyExternalWebview().catch((e) => console.warn('[ExternalWebView] destroy failed:', e));
  }

  private cancelTimers(): void {
    for (const t of [this.swapTimer, this.fallbackTimer, this.loadTimer, this.unloadTimer]) if (t !== null) clearTimeout(t);
    this.swapTimer = this.fallbackTimer = this.loadTimer = this.unloadTimer = null;
    for (const f of this.frames) cancelAnimationFrame(f);
    this.frames = [];
  }

  private update(change: Partial<StageSnapshot>): void {
    this.snap = { ...this.snap, ...change };
    if (!this.disposed) this.onChange(this.snap);
  }
}
