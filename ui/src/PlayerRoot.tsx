import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { cmd, EVENTS, ignore } from './cmd';
import { listen, Subscriptions } from './ipc';
import { fromSlidePage, Rotation } from './rotation';
import { MANUAL_ADVANCE_EVENT, SlidePlayer, type StageProbe } from './SlidePlayer';
import { QuitDialog, ResetDialog } from './ConfirmDialog';
import { HoursDialog } from './HoursDialog';
import { Blackout, OfflinePill } from './overlays';
import { PlayerInfoDialog } from './PlayerInfoDialog';
import { PlaylistOverlay } from './PlaylistOverlay';
import { ActivationScreen, LoadingCard, NoContentCard } from './screens';
import { later, type TimerId } from './timers';
import type { ActivationState, BootProgress, HoursStatus, NoContent, SetPages, Slide } from './types';

const CURSOR_HIDE_MS = 5000;
// Until the core has answered or announced it: the screen is then no reason to act.
const NOT_YET_KNOWN: ActivationState = { status: 'booting' };

export function PlayerRoot() {
  const [activation, setActivation] = useState<ActivationState>(NOT_YET_KNOWN);
  const [online, setOnline] = useState<boolean | null>(null);
  const [progress, setProgress] = useState<BootProgress | null>(null);
  const [hours, setHours] = useState<HoursStatus | null>(null);
  const [noContent, setNoContent] = useState<NoContent | null>(null);
  const [hasSlide, setHasSlide] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [quitOpen, setQuitOpen] = useState(false);
  const [infoOpen, setInfoOpen] = useState(false);
  const [hoursOpen, setHoursOpen] = useState(false);
  const [playlistOpen, setPlaylistOpen] = useState(false);
  const stage = useRef<StageProbe | null>(null);
  // The overlay was up when the page loaded (its web process ended while an external page played).
  const [strayOverlay, setStrayOverlay] = useState(false);
  const overlayTaken = useCallback(() => setStrayOverlay(false), []);

  // Before the first paint: the core hears from the page as early as it can.
  useLayoutEffect(() => {
    let alive = true;
    const rotation = new Rotation();

    // 1. The cursor: hidden, shown for a while after each move.
    let cursorTimer: TimerId | null = null;
    document.body.style.cursor = 'none';
    const onMouseMove = (): void => {
      document.body.style.cursor = 'default';
      if (cursorTimer !== null) clearTimeout(cursorTimer);
      cursorTimer = later(() => {
        cursorTimer = null;
        document.body.style.cursor = 'none';
      }, CURSOR_HIDE_MS);
    };
    window.addEventListener('mousemove', onMouseMove);

    cmd.getExternalWebviewState().then((s) => alive && s?.shown === true && setStrayOverlay(true), ignore);

    // 2. The subscriptions, in this order.
    const subs = new Subscriptions();
    const on = <T,>(event: string, handler: (payload: T) => void): Promise<void> =>
      subs.add(listen<T>(event, handler));
    const activationSub = on<ActivationState>(EVENTS.activationState, (s) => setActivation(s));
    const onlineSub = on<boolean>(EVENTS.onlineStatusChange, (v) => setOnline(v));
    const dialogSubs = [
      on(EVENTS.resetRequest, () => setResetOpen(true)),
      on(EVENTS.quitRequest, () => setQuitOpen(true)),
      on(EVENTS.openEnv, () => void cmd.openEnvFile().catch(ignore)),
      on(EVENTS.debug, () => setInfoOpen((o) => !o)),
      on(EVENTS.playlistOverlay, () => setPlaylistOpen((o) => !o)),
    ];
    const progressSub = on<BootProgress>(EVENTS.bootProgress, (p) => setProgress(p));
    const hoursSub = on<HoursStatus>(EVENTS.hoursState, (s) => setHours(s));
    const laterSubs = [
      on(EVENTS.hoursDialog, () => setHoursOpen((o) => !o)),
      on<NoContent>(EVENTS.noContent, (p) => setNoContent(p ?? { player_name: null })),
      on<Slide>(EVENTS.setSlide, (s) => {
        if (!s || typeof s !== 'object') return;
        rotation.onSetSlide(s);
        setHasSlide(true);
        setNoContent(null);
      }),
      on<SetPages>(EVENTS.setPages, (p) => rotation.onSetPages(p)),
    ];
    const all = [activationSub, onlineSub, ...dialogSubs, progressSub, hoursSub, ...laterSubs];

    // 3. Each query once its event is heard (or refused), not awaited: a change announced before
    // the subscription is in the answer, and every later one comes as an event.
    const afterSub = (sub: Promise<void>, query: () => void): void => {
      const run = (): void => {
        if (alive) query();
      };
      sub.then(run, run);
    };
    afterSub(activationSub, () => cmd.getActivationState().then((s) => alive && setActivation(s), ignore));
    afterSub(onlineSub, () =>
      cmd.getOnlineStatus().then((v) => alive && v !== null && v !== undefined && setOnline(v), ignore),
    );
    afterSub(progressSub, () =>
      cmd.getBootProgress().then((p) => alive && p !== null && p !== undefined && setProgress(p), ignore),
    );
    afterSub(hoursSub, () => cmd.getHoursStatus().then((s) => alive && setHours(s), ignore));

    // 4. renderer_ready once every subscription is in place.
    Promise.all(all).then(() => {
      if (alive) cmd.rendererReady().catch(ignore);
    }, ignore);

    // 5. Window messages from the slide page that plays: another frame (the slide fading out, a
    // page framed inside a slide), or that frame once it has navigated elsewhere, must not
    // retime it.
    const onMessage = (ev: MessageEvent): void => {
      const data = ev.data as Record<string, unknown> | null;
      if (!data || typeof data !== 'object') return;
      if (data.type !== 'pages' && data.type !== 'qv-module-duration') return;
      const current = stage.current?.currentFrame();
      if (!current || ev.source !== current.window || current.slideId !== rotation.activeSlideId) return;
      if (!fromSlidePage(ev.origin, current.url)) return;
      if (data.type === 'pages') rotation.onPagesMessage(data.data);
      else if (data.type === 'qv-module-duration') rotation.onModuleDuration(data.seconds, data.id);
    };
    window.addEventListener('message', onMessage);

    // 6. The arrow keys, on every screen, unless an input field has them.
    const onKeyDown = (ev: KeyboardEvent): void => {
      if (ev.target instanceof HTMLInputElement) return;
      if (ev.key === 'ArrowRight') {
        window.dispatchEvent(new Event(MANUAL_ADVANCE_EVENT));
        cmd.nextSlide().catch(ignore);
      } else if (ev.key === 'ArrowLeft') {
        window.dispatchEvent(new Event(MANUAL_ADVANCE_EVENT));
        cmd.previousSlide().catch(ignore);
      }
    };
    document.addEventListener('keydown', onKeyDown);

    return () => {
      alive = false;
      subs.close();
      rotation.dispose();
      window.removeEventListener('mousemove', onMouseMove);
      window.removeEventListener('message', onMessage);
      document.removeEventListener('keydown', onKeyDown);
      if (cursorTimer !== null) clearTimeout(cursorTimer);
    };
  }, []);

  const choice = activation?.status !== 'ready' ? 'activation' : noContent ? 'no-content' : hasSlide ? 'stage' : 'loading';

  // A stray overlay would cover a screen that shows no slide; the stage takes it over instead.
  useEffect(() => {
    if (!strayOverlay || activation === NOT_YET_KNOWN || (choice !== 'activation' && choice !== 'no-content')) return;
    setStrayOverlay(false);
    cmd.destroyExternalWebview().catch((e) => console.warn('[ExternalWebView] destroy failed:', e));
  }, [strayOverlay, choice, activation]);

  let screen;
  if (choice === 'activation') screen = <ActivationScreen state={activation} online={online} />;
  else if (choice === 'no-content') screen = <NoContentCard playerName={noContent?.player_name ?? null} />;
  else if (choice === 'stage')
    screen = <SlidePlayer probe={stage} strayOverlay={strayOverlay} onOverlayTaken={overlayTaken} />;
  else screen = <LoadingCard progress={progress} />;

  return (
    <div className="player-root">
      {screen}
      {resetOpen && <ResetDialog onCancel={() => setResetOpen(false)} />}
      {quitOpen && <QuitDialog onCancel={() => setQuitOpen(false)} />}
      {infoOpen && <PlayerInfoDialog onClose={() => setInfoOpen(false)} />}
      {hoursOpen && <HoursDialog onClose={() => setHoursOpen(false)} />}
      {hours && hours.open === false && hours.mode === 'black' && <Blackout status={hours} />}
      {playlistOpen && <PlaylistOverlay onClose={() => setPlaylistOpen(false)} />}
      {online === false && activation?.status === 'ready' && <OfflinePill />}
    </div>
  );
}
