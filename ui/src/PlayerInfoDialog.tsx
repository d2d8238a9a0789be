// The operator's information dialog: what the player knows about itself, the log and app
// folders, and a new activation code.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { cmd, ignore } from './cmd';
import { DIALOG_TIMEOUT_MS } from './ConfirmDialog';
import { later, type TimerId } from './timers';
import type { HoursStatus, PlayerInfoView } from './types';

const UNKNOWN = '—';

type SaveState = { kind: 'idle' } | { kind: 'saving' } | { kind: 'error'; message: string };

export function hoursText(status: HoursStatus | null): string {
  if (!status) return UNKNOWN;
  if (status.reason === 'disabled') return '24/7 (feature off)';
  if (status.reason === 'override') return 'Override (open)';
  return (status.open ? 'Open' : 'Closed') + ' — ' + status.today_label;
}

const show = (v: string | null | undefined): string => (v === null || v === undefined ? UNKNOWN : v);

export function PlayerInfoDialog({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<PlayerInfoView | null>(null);
  const [hours, setHours] = useState<HoursStatus | null>(null);
  const [code, setCode] = useState('');
  const [save, setSave] = useState<SaveState>({ kind: 'idle' });
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let alive = true;
    cmd.getPlayerInfo().then(
      (i) => {
        if (!alive || !i) return;
        setInfo(i);
        setCode(i.activation_code ?? '');
      },
      (e) => console.warn('getPlayerInfo:', e),
    );
    cmd.getHoursStatus().then((s) => alive && s && setHours(s), ignore);
    return () => {
      alive = false;
    };
  }, []);

  // The countdown runs while idle or in error, afresh on entering either; saving stops it.
  const saving = save.kind === 'saving';
  useEffect(() => {
    if (saving) return;
    const t: TimerId = later(() => close.current(), DIALOG_TIMEOUT_MS);
    return () => clearTimeout(t);
  }, [save.kind]); // eslint-disable-line react-hooks/exhaustive-deps

  const submit = (): void => {
    setSave({ kind: 'saving' });
    cmd.setActivationCode(code.trim()).catch((e) => setSave({ kind: 'error', message: String(e) }));
  };

  const mono = (v: string | null | undefined) => <td className="mono">{show(v)}</td>;
  const row = (name: string, value: ReactNode) => (
    <tr>
      <td>{name}</td>
      {value}
    </tr>
  );
  const button = { idle: 'Set', saving: 'Restarting…', error: 'Try again' }[save.kind];

  return (
    <div
      className="info-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="info-box" role="dialog" aria-modal="true" aria-label="Player Info">
        <div className="info-header">
          <span className="info-title">Player Info</span>
          <button type="button" className="info-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <table className="info-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Value</th>
            </tr>
          </thead>
          <tbody>
            {row(
              'Open Log Folder',
              <td>
                <button type="button" onClick={() => void cmd.openLogLocation().catch(ignore)}>
                  Show
                </button>
              </td>,
            )}
            {row(
              'Open App Location',
              <td>
                <button type="button" onClick={() => void cmd.openAppFolder().catch(ignore)}>
                  Show
                </button>
              </td>,
            )}
            {row(
              'Activation Code',
              <td>
                <div className="info-input-row">
                  <input
                    type="text"
                    aria-label="Activation Code"
                    value={code}
                    disabled={saving}
                    spellCheck={false}
                    onChange={(e) => {
                      setCode(e.target.value);
                      if (save.kind === 'error') setSave({ kind: 'idle' });
                    }}
                  />
                  <button type="button" disabled={saving} onClick={submit}>
                    {button}
                  </button>
                </div>
              </td>,
            )}
            {save.kind === 'saving' && (
              <tr>
                <td colSpan={2} className="info-status info-status-saving">
                  Wiping caches and respawning the player with the new activation code…
                </td>
              </tr>
            )}
            {save.kind === 'error' && (
              <tr>
                <td colSpan={2} className="info-status info-status-error">
                  {"Couldn't set activation code: " + save.message}
                </td>
              </tr>
            )}
            {row('Local Directory', mono(info?.local_dir))}
            {row('Total Memory', <td>{info ? `${info.total_memory_mb} MB` : UNKNOWN}</td>)}
            {row('Update Check', mono(info?.last_update_check))}
            {row('Orvanteel version', <td>{show(info?.player_version)}</td>)}
            {row('Customer', <td>{show(info?.customer_name)}</td>)}
            {row('Player', <td>{show(info?.player_name)}</td>)}
            {row('Session Info', mono(info?.session_id))}
            {row('Playlist Info', <td>{show(info?.playlist_name)}</td>)}
            {row('Hours', <td>{hoursText(hours)}</td>)}
            {row('IP Address', mono(info?.ip_address))}
            {row('MAC Address', mono(info?.mac_address))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
