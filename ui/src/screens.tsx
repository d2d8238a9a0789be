// The screens that stand in the slide stage's place: activation, loading and no content.

import { useEffect, useState } from 'react';
import { cmd, ignore } from './cmd';
import type { ActivationState, BootProgress, PlayerInfoView } from './types';
import { appVersion } from './version';

const HINT = 'Ctrl+E: edit config \u00a0\u00b7\u00a0 Ctrl+R: reset';

// Groups a code from its start in threes: "abcdefg" gives "abc-def-g".
export function groupCode(code: string): string {
  const parts: string[] = [];
  for (let i = 0; i < code.length; i += 3) parts.push(code.slice(i, i + 3));
  return parts.join('-');
}

function NetPill({ online }: { online: boolean | null }) {
  if (online === null) return <span className="net net-checking">checking…</span>;
  return online ? <span className="net net-up">online</span> : <span className="net net-down">offline</span>;
}

function ActivationMessage({ state }: { state: ActivationState }) {
  switch (state?.status) {
    case 'booting':
      return (
        <div className="activation-message">
          <div className="dot dot-blue" />
          <div className="title">Connecting to Orvanteel…</div>
        </div>
      );
    case 'activating':
      return (
        <div className="activation-message">
          <div className="title">Activate this player in the CMS</div>
          <div className="code" aria-label={'Activation code ' + (state.code ?? '')}>
            {state.formatted ?? ''}
          </div>
          <div className="subtitle">{state.name ? 'Player name: ' + state.name : 'Waiting for activation…'}</div>
        </div>
      );
    case 'error':
      return (
        <div className="activation-message">
          <div className="dot dot-red" />
          <div className="title">Connection problem</div>
          <div className="subtitle">{state.message ?? ''}</div>
          {state.code ? (
            <div className="code" aria-label={'Last activation code ' + state.code}>
              <small>{groupCode(state.code)}</small>
            </div>
          ) : null}
        </div>
      );
    default:
      return null;
  }
}

export function ActivationScreen({ state, online }: { state: ActivationState; online: boolean | null }) {
  return (
    <div className="activation-root">
      <div className="activation-header">
        <span className="brand">Orvanteel</span>
        <NetPill online={online} />
      </div>
      <div className="activation-main">
        <ActivationMessage state={state} />
      </div>
      <div className="activation-footer">
        <span>Orvanteel {appVersion()}</span>
        <span className="hint">{HINT}</span>
      </div>
    </div>
  );
}

export function LoadingCard({ progress }: { progress: BootProgress | null }) {
  const [info, setInfo] = useState<PlayerInfoView | null>(null);
  useEffect(() => {
    let alive = true;
    cmd.getPlayerInfo().then((i) => alive && i && setInfo(i), ignore);
    return () => {
      alive = false;
    };
  }, []);

  const label = progress ? progress.label : 'Starting up';
  const percent = progress ? progress.percent : 5;
  const names = info ? [info.player_name, info.customer_name].filter((n): n is string => !!n) : [];
  return (
    <div className="loading-root">
      <div className="loading-card">
        <div className="loading-logo">Orvanteel</div>
        <div className="loading-label">{label}…</div>
        <div className="loading-bar">
          <div className="loading-bar-fill" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
        </div>
        <div className="loading-percent">{percent}%</div>
        {info && (names.length > 0 || info.activation_code) ? (
          <div className="loading-meta">
            {names.length > 0 && <div>{names.join(' — ')}</div>}
            {info.activation_code ? <div className="loading-code">{info.activation_code}</div> : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}

export function NoContentCard({ playerName }: { playerName: string | null }) {
  return (
    <div className="loading-root">
      <div className="no-content-card">
        <div className="no-content-line">This player has no content assigned.</div>
        <div className="no-content-line">Login to the Orvanteel cms to add content.</div>
        {playerName ? <div className="no-content-line no-content-player">Player name: {playerName}</div> : null}
      </div>
    </div>
  );
}
