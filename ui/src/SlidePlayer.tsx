import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type MutableRefObject } from 'react';
import { cmd, EVENTS, ignore } from './cmd';
import { listen, Subscriptions } from './ipc';
import { SlideFrame } from './SlideFrame';
import { Stage, type SlotName, type StageSnapshot } from './stage';
import type { Slide } from './types';

export const MANUAL_ADVANCE_EVENT = 'qv:manual-advance';

const EMPTY: StageSnapshot = {
  a: { slide: null, instance: 0 },
  b: { slide: null, instance: 0 },
  visible: 'a',
  incoming: null,
  incomingShown: false,
  started: false,
  cut: null,
};

function slotStyle(s: StageSnapshot, slot: SlotName): CSSProperties {
  if (!s[slot].slide) return { opacity: 0, zIndex: s.incoming === slot ? 2 : s.visible === slot ? 1 : 0 };
  if (s.incoming === slot) return { opacity: s.incomingShown ? 1 : 0, zIndex: 2 };
  // A slide put in alone shows at once: its page has painted, there is nothing to fade from.
  if (s.visible === slot) return { opacity: s.started ? 1 : 0, zIndex: 1, ...(s.cut === slot ? { transition: 'none' } : {}) };
  return { opacity: 0, zIndex: 0 };
}

// The slides whose elements exist, and so run, in the slots, as a fade from one to the other:
// the one on screen and the one being put in, or, until it is unloaded, the one faded out and
// the one now on screen.
function runningSlides(s: StageSnapshot): [string | null, string | null] {
  const shown = s.started ? (s[s.visible].slide?.id ?? null) : null;
  // One put in alone runs alone from the start, seen or not.
  if (s.incoming && s.incoming === s.cut) return [s[s.incoming].slide?.id ?? null, null];
  if (s.incoming) return [shown, s[s.incoming].slide?.id ?? null];
  const leaving = s[s.visible === 'a' ? 'b' : 'a'].slide;
  return leaving ? [leaving.id, shown] : [shown, null];
}

// What the root asks of the stage: the frame of the slide that plays now, the only one whose
// window messages may retime it, and the address the stage gave it.
export interface StageProbe {
  currentFrame(): { window: Window; slideId: string; url: string } | null;
}

// The slide stage: two stacked slots that cross-fade.
interface Props {
  probe?: MutableRefObject<StageProbe | null>;
  // An overlay found up when the page loaded: the stage takes it over and calls onOverlayTaken.
  strayOverlay?: boolean;
  onOverlayTaken?: () => void;
}

export function SlidePlayer({ probe, strayOverlay = false, onOverlayTaken }: Props = {}) {
  const [snap, setSnap] = useState<StageSnapshot>(EMPTY);
  const stageRef = useRef<Stage | null>(null);
  const stackRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const stage = new Stage(setSnap);
    stageRef.current = stage;
    const ownProbe: StageProbe = {
      currentFrame() {
        const slot = stage.currentSlot;
        const slide = slot ? stage.snapshot[slot].slide : null;
        const frame = slot ? stackRef.current?.querySelector<HTMLIFrameElement>(`iframe[data-slot="${slot}"]`) : null;
        return slide && frame?.contentWindow ? { window: frame.contentWindow, slideId: slide.id, url: slide.url } : null;
      },
    };
    if (probe) probe.current = ownProbe;
    const onManual = (): void => stage.setManualAdvance();
    window.addEventListener(MANUAL_ADVANCE_EVENT, onManual);
    // "qv-painted" from a slot's own frame: its page's first frame is on screen. The element
    // that sent it is named (its instance): until a change is in the document, a slot's element
    // is still the one it replaced.
    const onMessage = (ev: MessageEvent): void => {
      const data = ev.data as { type?: unknown; id?: unknown } | null;
      if (!data || typeof data !== 'object' || data.type !== 'qv-painted' || !ev.source) return;
      for (const slot of ['a', 'b'] as const) {
        const frame = stackRef.current?.querySelector<HTMLIFrameElement>(`iframe[data-slot="${slot}"]`);
        if (frame?.contentWindow === ev.source) stage.framePainted(slot, Number(frame.dataset.instance), data.id);
      }
    };
    window.addEventListener('message', onMessage);
    const subs = new Subscriptions();
    // The query follows the subscription at once: the core answers the subscription first, and
    // the slide is taken only after it, so one announced in between is not missed.
    const subscribed = subs.add(
      listen<Slide>(EVENTS.setSlide, (s) => s && typeof s === 'object' && void stage.arrive(s)),
    );
    const current = cmd.currentSlide();
    current.catch(() => {});
    subscribed
      .then(() => current)
      .then((s) => {
        if (s && typeof s === 'object' && !subs.isClosed) void stage.arrive(s);
      })
      .catch(() => {});
    subs.add(listen<unknown>(EVENTS.readyToShow, (p) => stage.readySignal(p))).catch(() => {});
    return () => {
      window.removeEventListener(MANUAL_ADVANCE_EVENT, onManual);
      window.removeEventListener('message', onMessage);
      subs.close();
      stage.dispose();
      if (stageRef.current === stage) stageRef.current = null;
      if (probe?.current === ownProbe) probe.current = null;
    };
  }, []);

  useEffect(() => {
    if (!strayOverlay || !stageRef.current) return;
    stageRef.current.adoptOverlay();
    onOverlayTaken?.();
  }, [strayOverlay, onOverlayTaken]);

  // The core is told which slides run after every change is in the document, before a page
  // put in can run a script: when the player page stops answering, the core holds out a slide
  // that ran then, never one that was only announced.
  const reported = useRef<string>('[null,null]');
  useLayoutEffect(() => {
    const [shown, incoming] = runningSlides(snap);
    const key = JSON.stringify([shown, incoming]);
    if (key === reported.current) return;
    reported.current = key;
    cmd.reportStage(shown, incoming).catch(ignore);
  }, [snap]);
  useLayoutEffect(
    () => () => {
      if (reported.current !== '[null,null]') cmd.reportStage(null, null).catch(ignore);
    },
    [],
  );

  const onFrameLoad = (slot: SlotName, instance: number, id: string): void =>
    stageRef.current?.frameLoaded(slot, instance, id);
  return (
    <div className="slide-stack" ref={stackRef}>
      {(['a', 'b'] as const).map((slot) => (
        <SlideFrame
          key={`${slot}-${snap[slot].instance}`}
          slot={slot}
          instance={snap[slot].instance}
          slide={snap[slot].slide}
          style={slotStyle(snap, slot)}
          onFrameLoad={onFrameLoad}
        />
      ))}
    </div>
  );
}
