// The rotation timing of the player page: when next_slide is called for the slide that plays,
// when a multi-page slide flips its page, and the changes that slide pages announce.

import { cmd, ignore } from './cmd';
import { later, now, type TimerId } from './timers';
import type { SetPages, Slide } from './types';

const DEFAULT_DURATION_MS = 10000;
const LEAD_MS = 1000;
const MIN_WAIT_MS = 500;
const SET_PAGES_SPLIT_MS = 30000; // inclusive
const PAGES_MESSAGE_SPLIT_MS = 15000; // exclusive
// What a slide page may announce is capped at what a person could mean, so a page cannot hold
// the rotation for days: 100 pages, and a slide of 10 minutes (the bridge script's own limit).
export const MAX_PAGES = 100;
export const MAX_ANNOUNCED_SECONDS = 600;

interface Timing {
  id: string;
  start: number;
  duration: number;
}

function waitFor(ms: number): number {
  return Math.max(MIN_WAIT_MS, ms);
}

// The third line of the stack as seen from the function that calls this one: its caller.
function callerLine(): string {
  const line = new Error().stack?.split('\n')[3];
  return line ? line.trim().slice(0, 80) : '?';
}

// Whether a window message comes from the page the stage gave the slide's frame: the player's
// own server, or the origin of the address the slide names. A frame keeps its window object
// when it navigates elsewhere, so the sender's window alone does not tell.
export const LOCAL_ORIGIN = 'http://127.0.0.1:9443';
export function fromSlidePage(origin: string, slideUrl: string): boolean {
  if (origin === LOCAL_ORIGIN) return true;
  if (!origin || origin === 'null') return false;
  try {
    return new URL(slideUrl).origin === origin;
  } catch {
    return false;
  }
}

function hasId(id: unknown): boolean {
  return id !== undefined && id !== null && id !== '';
}

// Posts the page flip into every frame of the page; one frame that refuses it does not stop
// the others.
export function postNextPage(doc: Document = document): void {
  for (const frame of Array.from(doc.querySelectorAll('iframe'))) {
    try {
      frame.contentWindow?.postMessage({ type: 'qv-ipc-event', channel: 'nextpage', args: [] }, '*');
    } catch {
      // skipped
    }
  }
}

export class Rotation {
  private activeId = '';
  private timing: Timing | null = null;
  private rotationTimer: TimerId | null = null;
  // The next due page flip only: a huge page count must not arm millions of timers at once.
  private flipTimer: TimerId | null = null;

  get activeSlideId(): string {
    return this.activeId;
  }

  get plannedDuration(): number | null {
    return this.timing?.duration ?? null;
  }

  dispose(): void {
    this.cancelRotation();
    this.cancelFlips();
  }

  onSetSlide(slide: Slide): void {
    console.log(`[qv-rot] set-slide id=${slide.id} kind=${slide.kind} duration_ms=${slide.duration_ms}`);
    this.activeId = slide.id;
    this.cancelRotation();
    this.cancelFlips();
    const d = typeof slide.duration_ms === 'number' && slide.duration_ms > 0 ? slide.duration_ms : DEFAULT_DURATION_MS;
    this.timing = { id: slide.id, start: now(), duration: d };
    if (typeof slide.pages === 'number' && slide.pages > 1) this.planFlips(slide.id, d, slide.pages, 0);
    this.startRotation(slide.id, d);
  }

  onSetPages(payload: SetPages | null | undefined): void {
    const t = this.timing;
    if (!t || !payload || t.id !== String(payload.id)) return;
    const pages = Math.min(MAX_PAGES, Number(payload.pages));
    if (!(pages > 1)) return;
    const d = t.duration;
    const e = now() - t.start;
    const perPage = d >= SET_PAGES_SPLIT_MS ? d / pages : d;
    const total = perPage * pages;
    console.log(
      `[qv-page] qv:set-pages id=${payload.id} pages=${payload.pages} — retiming; elapsed=${e}ms, ` +
        `per-page=${Math.round(perPage)}ms, new-full=${Math.round(total)}ms`,
    );
    if (total > d) {
      t.duration = total;
      this.cancelRotation();
      this.rotationTimer = later(() => {
        this.rotationTimer = null;
        cmd.nextSlide().catch(ignore);
      }, waitFor(total - e - LEAD_MS));
    }
    this.planFlips(t.id, total, pages, e);
  }

  // The window message "pages" from a slide page: it names no slide, so it retimes the slide
  // that is timed now.
  onPagesMessage(data: unknown): void {
    const announced = Number(data);
    const t = this.timing;
    if (!Number.isFinite(announced) || !(announced > 1) || !t) return;
    const n = Math.min(MAX_PAGES, announced);
    const d = t.duration;
    const e = now() - t.start;
    const perPage = d > PAGES_MESSAGE_SPLIT_MS ? d / n : d;
    const total = perPage * n;
    console.log(
      `[qv-page] postMessage pages=${n} for slide=${t.id}; elapsed=${e}ms per-page=${Math.round(perPage)}ms ` +
        `new-full=${Math.round(total)}ms`,
    );
    if (total > d) {
      t.duration = total;
      this.cancelRotation();
      const id = t.id;
      this.rotationTimer = later(() => {
        this.rotationTimer = null;
        console.log(`[qv-rot] timer FIRED (from pages postMessage) slide=${id}`);
        cmd.nextSlide().catch(ignore);
      }, waitFor(total - e - LEAD_MS));
    }
    this.planFlips(t.id, total, n, e);
    cmd.setPages(t.id, n).catch(ignore);
  }

  // The window message "qv-module-duration": the slide page's own play time. It counts from the
  // start of the showing, not from the message, so a page that announces it again and again
  // never extends the showing; and no announcement keeps it past MAX_ANNOUNCED_SECONDS.
  onModuleDuration(secondsValue: unknown, id: unknown): void {
    const announced = Number(secondsValue);
    if (!Number.isFinite(announced) || !(announced > 0)) return;
    const s = Math.min(MAX_ANNOUNCED_SECONDS, announced);
    const a = this.activeId;
    if (hasId(id) && a !== '' && id !== a && !a.endsWith(`-${String(id)}`)) {
      console.log(`[qv-duration] ignoring: postMessage id=${String(id)} but active slide=${a}`);
      return;
    }
    console.log(`[qv-duration] applying override: ${s}s (id=${hasId(id) ? String(id) : '?'}, active=${a || '?'})`);
    console.log(`[qv-duration] re-arming live rotationTimer → ${s * 1000}ms (slide=${a})`);
    this.cancelRotation();
    const armed = now();
    const start = this.timing?.start ?? armed;
    const untilCap = Math.max(0, start + MAX_ANNOUNCED_SECONDS * 1000 - armed);
    const w = Math.min(waitFor(start + s * 1000 - LEAD_MS - armed), untilCap);
    this.rotationTimer = later(() => {
      this.rotationTimer = null;
      console.log(
        `[qv-rot] timer FIRED (from qv-duration re-arm) slide=${a} after ${now() - armed}ms (lead=${s * 1000 - w}ms)`,
      );
      console.log('[qv-rot] calling cmd.nextSlide (source: qv-duration re-arm)');
      cmd.nextSlide().catch(ignore);
    }, w);
  }

  private startRotation(id: string, d: number): void {
    console.log(`[qv-rot] startRotation slide=${id} ms=${d} from=${callerLine()}`);
    this.cancelRotation();
    const w = waitFor(d - LEAD_MS);
    const armed = now();
    this.rotationTimer = later(() => {
      this.rotationTimer = null;
      console.log(`[qv-rot] timer FIRED for slide=${id} after ${now() - armed}ms (lead=${d - w}ms)`);
      console.log('[qv-rot] calling cmd.nextSlide (source: startRotation)');
      cmd.nextSlide().catch(ignore);
    }, w);
  }

  // Flips k = 1 .. pages-1 at perPage * k - elapsed from now, skipping those already past.
  private planFlips(id: string, total: number, pages: number, elapsed: number): void {
    this.cancelFlips();
    if (!(pages > 1)) return;
    const perPage = total / pages;
    const planned = now();
    const armFrom = (from: number): void => {
      // The first flip still ahead, found without walking a long run of past ones.
      let k = Math.max(from, Math.floor(elapsed / perPage) + 1);
      while (k <= pages - 1 && perPage * k - elapsed <= 0) ++k;
      if (k > pages - 1) return;
      const delay = perPage * k - elapsed;
      this.flipTimer = later(() => {
        this.flipTimer = null;
        postNextPage();
        console.log(`[qv-page] next-page ${k}/${pages} for slide=${id} at +${Math.round(delay)}ms`);
        armFrom(k + 1);
      }, delay - (now() - planned));
    };
    armFrom(1);
  }

  private cancelRotation(): void {
    if (this.rotationTimer !== null) clearTimeout(this.rotationTimer);
    this.rotationTimer = null;
  }

  private cancelFlips(): void {
    if (this.flipTimer !== null) clearTimeout(this.flipTimer);
    this.flipTimer = null;
  }
}
