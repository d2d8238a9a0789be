// Placeholders for the screens, dialogs and overlays until they are built: each carries its
// piece's root class and takes the inputs that PlayerRoot hands to the piece.

import { APP_VERSION } from './version';
import type { ActivationState, BootProgress, HoursStatus } from './types';

export function ActivationScreen(_: { state: ActivationState; online: boolean | null }) {
  return (
    <div className="activation-root">
      <div className="activation-footer">Orvanteel {APP_VERSION}</div>
    </div>
  );
}

export function LoadingCard(_: { progress: BootProgress | null }) {
  return <div className="loading-root" />;
}

export function NoContentCard(_: { playerName: string | null }) {
  return <div className="no-content-card" />;
}

export function ResetDialog(_: { onCancel: () => void }) {
  return <div className="dialog-backdrop" data-piece="reset" />;
}

export function QuitDialog(_: { onCancel: () => void }) {
  return <div className="dialog-backdrop" data-piece="quit" />;
}

export function PlayerInfoDialog(_: { onClose: () => void }) {
  return <div className="info-backdrop" />;
}

export function HoursDialog(_: { onClose: () => void }) {
  return <div className="dialog-backdrop" data-piece="hours" />;
}

export function PlaylistOverlay(_: { onClose: () => void }) {
  return <div className="playlist-overlay" />;
}

export function Blackout(_: { status: HoursStatus }) {
  return <div className="hours-blackout" role="status" aria-label="closed" />;
}

export function OfflinePill() {
  return <div className="offline-pill" role="status" />;
}
