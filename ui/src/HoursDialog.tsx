// The opening-hours editor: seven days, the mode outside the hours, save and restart.

import { useEffect, useRef, useState } from 'react';
import { cmd } from './cmd';
import { DIALOG_TIMEOUT_MS } from './ConfirmDialog';
import { later, type TimerId } from './timers';
import type { DayHoursStr, HoursStatus } from './types';

export const DAY_LABELS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const REOPENED: DayHoursStr = { open: '09:00', close: '17:30' };
const MODES: [string, string][] = [
  ['off', 'Show content normally (feature disabled)'],
  ['black', 'Black screen (player keeps updating in the background)'],
  ['sleep', 'Turn off display'],
];
const HHMM = /^\d{2}:\d{2}$/;

type Days = (DayHoursStr | null)[];

// The first open day, Monday first, whose hours cannot be saved; null when all can.
export function checkDays(days: Days): string | null {
  for (let i = 0; i < DAY_LABELS.length; i++) {
    const d = days[i];
    if (!d) continue;
    if (!HHMM.test(d.open) || !HHMM.test(d.close)) return DAY_LABELS[i] + ': times must be HH:MM';
    if (!(d.open < d.close)) return DAY_LABELS[i] + ': close must be after open';
  }
  return null;
}

// The override's end as a local time of day, or the text as received when it is unreadable.
export function overrideTime(until: string | null | undefined): string {
  if (!until) return '';
  const t = new Date(until);
  if (Number.isNaN(t.getTime())) return until;
  try {
    return t.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  } catch {
    return until;
  }
}

function StatusLine({ status }: { status: HoursStatus }) {
  const state =
    status.reason === 'override'
      ? 'Override (open until ' + overrideTime(status.override_until) + ')'
      : status.open
        ? 'Open'
        : 'Closed';
  return (
    <p className="hours-status-line">
      Current state: <strong>{state}</strong>
      {status.today_label ? <span className="hours-today">{' — ' + status.today_label}</span> : null}
    </p>
  );
}

export function HoursDialog({ onClose }: { onClose: () => void }) {
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [days, setDays] = useState<Days>(() => Array(7).fill(null));
  const [mode, setMode] = useState('off');
  const [status, setStatus] = useState<HoursStatus | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const timer = useRef<TimerId | null>(null);

  const restartCountdown = (): void => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = later(() => close.current(), DIALOG_TIMEOUT_MS);
  };

  useEffect(() => {
    let alive = true;
    restartCountdown();
    Promise.all([cmd.getHoursConfig(), cmd.getHoursStatus()]).then(
      ([config, s]) => {
        if (!alive) return;
        const loaded = Array.from({ length: 7 }, (_, i) => config?.days?.[i] ?? null);
        setDays(loaded);
        setMode(config?.mode ?? 'off');
        setStatus(s ?? null);
        setLoading(false);
      },
      (e) => {
        if (!alive) return;
        setError(String(e));
        setLoading(false);
      },
    );
    return () => {
      alive = false;
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const setDay = (i: number, d: DayHoursStr | null): void => setDays((all) => all.map((x, j) => (j === i ? d : x)));

  const onSave = (): void => {
    const failure = checkDays(days);
    if (failure) {
      setError(failure);
      return;
    }
    setError(null);
    setSaving(true);
    cmd.saveHoursConfig({ days, mode }).catch((e) => {
      setError(String(e));
      setSaving(false);
    });
  };

  return (
    <div
      className="dialog-backdrop"
      data-piece="hours"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className="dialog hours-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Opening hours"
        onClickCapture={restartCountdown}
        onKeyDownCapture={restartCountdown}
      >
        <h2>Opening hours</h2>
        {loading ? (
          <p>Loading…</p>
        ) : (
          <>
            {status && <StatusLine status={status} />}
            <div className="hours-grid">
              {DAY_LABELS.map((label, i) => {
                const d = days[i];
                return (
                  <div className="hours-row" key={label}>
                    <span className="hours-day-label">{label}</span>
                    <input
                      type="time"
                      aria-label={label + ' open'}
                      value={d?.open ?? ''}
                      disabled={!d}
                      onChange={(e) => d && setDay(i, { ...d, open: e.target.value })}
                    />
                    <span className="hours-sep">–</span>
                    <input
                      type="time"
                      aria-label={label + ' close'}
                      value={d?.close ?? ''}
                      disabled={!d}
                      onChange={(e) => d && setDay(i, { ...d, close: e.target.value })}
                    />
                    <label className="hours-closed">
                      <input
                        type="checkbox"
                        checked={!d}
                        onChange={(e) => setDay(i, e.target.checked ? null : { ...REOPENED })}
                      />
                      closed
                    </label>
                  </div>
                );
              })}
            </div>
            <fieldset className="hours-mode">
              <legend>Outside opening hours</legend>
              {MODES.map(([value, text]) => (
                <label key={value}>
                  <input
                    type="radio"
                    name="mode"
                    value={value}
                    checked={mode === value}
                    onChange={() => setMode(value)}
                  />
                  {text}
                </label>
              ))}
            </fieldset>
          </>
        )}
        {error !== null && <div className="hours-error">{error}</div>}
        <div className="dialog-buttons">
          <button type="button" className="btn-secondary" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={onSave}>
            {saving ? 'Saving & restarting…' : 'Save & restart'}
          </button>
        </div>
      </div>
    </div>
  );
}
