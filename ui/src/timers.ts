// Timers of the page. Browsers fire a setTimeout whose delay exceeds 2^31 - 1 ms at once, so
// every delay is clamped: a far expiry or a huge duration must wait, not loop or skip.

export const MAX_DELAY_MS = 2 ** 31 - 1;

export function clampDelay(ms: number): number {
  if (!Number.isFinite(ms)) return ms > 0 ? MAX_DELAY_MS : 0;
  return Math.min(Math.max(0, ms), MAX_DELAY_MS);
}

export type TimerId = ReturnType<typeof setTimeout>;

export function later(fn: () => void, ms: number): TimerId {
  return setTimeout(fn, clampDelay(ms));
}

// The page's millisecond clock.
export function now(): number {
  return performance.now();
}
