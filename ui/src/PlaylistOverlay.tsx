// The operator's view of the running playlist around the current slide, refreshed while open.

import { useEffect, useRef, useState } from 'react';
import { cmd, ignore } from './cmd';
import { DIALOG_TIMEOUT_MS } from './ConfirmDialog';
import { later } from './timers';
import type { PlaylistView, PlaylistViewItem } from './types';

const REFRESH_MS = 2000;
const ROWS_BEFORE = 5;
const ROWS_AFTER = 10;

// The indexes shown around the current one, both ends included, without wrapping.
export function visibleRange(current: number, count: number): [number, number] {
  return [Math.max(0, current - ROWS_BEFORE), Math.min(count - 1, current + ROWS_AFTER)];
}

function Row({ item, current }: { item: PlaylistViewItem; current: boolean }) {
  const side = item.is_module ? '(module · ' + item.name + ')' : item.category ? '(' + item.category + ')' : '';
  return (
    <li className={current ? 'current' : undefined}>
      {current && <span className="indicator">»»</span>}
      <span className="name">{item.name + (item.play_all ? ' - all in once' : '')}</span>
      {side && <span className="meta">{side}</span>}
      {current && <span className="indicator indicator-end">««</span>}
    </li>
  );
}

export function PlaylistOverlay({ onClose }: { onClose: () => void }) {
  const [view, setView] = useState<PlaylistView | null>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let alive = true;
    const fetchView = (): void => {
      cmd.getPlaylistView().then((v) => alive && v && setView(v), ignore);
    };
    fetchView();
    const refresh = setInterval(fetchView, REFRESH_MS);
    const t = later(() => close.current(), DIALOG_TIMEOUT_MS);
    return () => {
      alive = false;
      clearInterval(refresh);
      clearTimeout(t);
    };
  }, []);

  const closeButton = (
    <button type="button" className="playlist-overlay-close" aria-label="Close" onClick={onClose}>
      ×
    </button>
  );
  const items = view?.items ?? [];

  let panel;
  if (items.length === 0) {
    panel = (
      <div className="playlist-overlay-panel">
        <div className="playlist-overlay-header">
          <span>Playlist</span>
          {closeButton}
        </div>
        <div className="playlist-overlay-empty">No playlist loaded</div>
      </div>
    );
  } else {
    const current = view!.current_index;
    const [from, to] = visibleRange(current, items.length);
    panel = (
      <div className="playlist-overlay-panel">
        <div className="playlist-overlay-header">
          <span>{'Playlist · slide ' + (current + 1) + ' of ' + items.length}</span>
          {closeButton}
        </div>
        <ul>
          {items.slice(from, to + 1).map((item, k) => (
            <Row key={from + k} item={item} current={from + k === current} />
          ))}
        </ul>
        <div className="playlist-overlay-footer">Closes automatically in 60 s</div>
      </div>
    );
  }
  return <div className="playlist-overlay">{panel}</div>;
}
