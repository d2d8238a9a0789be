// The records that cross the page's boundary with the core.

export interface Slide {
  id: string;
  url: string;
  kind: string;
  duration_ms?: number | null;
  pages?: number | null;
  // Put in alone, with a cut: it shared a fault with another slide inside a fade.
  cut?: boolean;
}

export interface ActivationState {
  status: string;
  code?: string | null;
  formatted?: string;
  name?: string | null;
  message?: string;
}

export interface BootProgress {
  phase: string;
  label: string;
  percent: number;
}

export interface HoursStatus {
  open: boolean;
  reason: string;
  mode: string;
  today_label: string;
  next_change: string | null;
  override_until: string | null;
}

export interface NoContent {
  player_name: string | null;
}

export interface SetPages {
  id: number | string;
  pages: number;
}

export interface PowerBiRequest {
  group_id: string;
  item_id: string;
  kind: string;
}

export interface PowerBiEmbed {
  embed_url: string;
  embed_token: string;
  kind: string;
  expires_at: string | null;
}

export interface ShowOptions {
  url: string;
  user_agent?: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ShowResult {
  token: number;
  reused: boolean;
}

export interface DayHoursStr {
  open: string;
  close: string;
}

export interface SaveHoursRequest {
  days: (DayHoursStr | null)[];
  mode: string;
}

export interface HoursConfigView {
  days: (DayHoursStr | null)[];
  mode: string;
}

export interface PlayerInfoView {
  local_dir: string;
  total_memory_mb: number;
  last_update_check: string | null;
  player_version: string;
  player_name: string | null;
  customer_name: string | null;
  session_id: string | null;
  playlist_name: string | null;
  activation_code: string | null;
  ip_address: string | null;
  mac_address: string | null;
}

export interface PlaylistViewItem {
  id: string;
  name: string;
  category: string | null;
  play_all: boolean;
  is_module: boolean;
}

export interface PlaylistView {
  items: PlaylistViewItem[];
  current_index: number;
}

export interface MediaItem {
  url: string;
  cache_seconds?: number | null;
  cachebusting?: boolean | null;
}
