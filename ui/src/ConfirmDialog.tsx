// The reset and quit confirmations: one form, different words and command.

import { useEffect, useRef, type ReactNode } from 'react';
import { cmd, ignore } from './cmd';
import { later } from './timers';

export const DIALOG_TIMEOUT_MS = 60_000;

interface ConfirmProps {
  piece: string;
  title: string;
  text: ReactNode;
  confirmLabel: string;
  confirm: () => Promise<unknown>;
  onCancel: () => void;
}

function ConfirmDialog({ piece, title, text, confirmLabel, confirm, onCancel }: ConfirmProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    cancelRef.current?.focus();
    const t = later(() => cancel.current(), DIALOG_TIMEOUT_MS);
    return () => clearTimeout(t);
  }, []);

  return (
    <div
      className="dialog-backdrop"
      data-piece={piece}
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {text}
        <div className="dialog-buttons">
          <button type="button" className="btn-secondary" ref={cancelRef} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn-danger" onClick={() => void confirm().catch(ignore)}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ResetDialog({ onCancel }: { onCancel: () => void }) {
  return (
    <ConfirmDialog
      piece="reset"
      title="Reset this player?"
      text={
        <>
          <p>
            This will request a new activation code from the CMS and delete all downloaded templates and media. The
            player will restart.
          </p>
          <p>This cannot be undone.</p>
        </>
      }
      confirmLabel="Reset player"
      confirm={cmd.confirmReset}
      onCancel={onCancel}
    />
  );
}

export function QuitDialog({ onCancel }: { onCancel: () => void }) {
  return (
    <ConfirmDialog
      piece="quit"
      title="Quit Orvanteel?"
      text={
        <p>
          The player is in kiosk mode. Quitting stops slide playback until someone restarts the app on this machine.
        </p>
      }
      confirmLabel="Quit"
      confirm={cmd.confirmQuit}
      onCancel={onCancel}
    />
  );
}
