// The layers over the screen: the blackout while closed, and the offline pill.

import type { HoursStatus } from './types';

export function Blackout({ status }: { status: HoursStatus }) {
  return (
    <div className="hours-blackout" role="status" aria-label="closed">
      <div className="hours-blackout-meta">{status.today_label ? 'Closed — ' + status.today_label : 'Closed'}</div>
    </div>
  );
}

export function OfflinePill() {
  return (
    <div className="offline-pill" role="status">
      <span className="offline-dot" /> no connection
    </div>
  );
}
