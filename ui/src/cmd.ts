// The page's call wrappers, one per core command, and the names of the events it listens to.

import { invoke } from './ipc';
import type {
  ActivationState,
  BootProgress,
  HoursConfigView,
  HoursStatus,
  MediaItem,
  PlayerInfoView,
  PlaylistView,
  PowerBiEmbed,
  PowerBiRequest,
  SaveHoursRequest,
  ShowOptions,
  ShowResult,
  Slide,
} from './types';

export const cmd = {
  openLogLocation: () => invoke<null>('open_log_location'),
  openAppFolder: () => invoke<null>('open_app_folder'),
  setActivationCode: (code: string) => invoke<null>('set_activation_code', { code }),
  sendPlayerInfo: (info: unknown) => invoke<null>('send_player_info', { info }),
  rendererReady: () => invoke<null>('renderer_ready'),
  getDbData: () => invoke<unknown>('get_db_data'),
  getData: (id: string, dataUrl: string) => invoke<unknown>('get_data', { id, dataUrl }),
  cacheMedia: (id: string, media: MediaItem[]) => invoke<unknown>('cache_media', { id, media }),
  getMedia: (id: string, mediaUrl: string, cacheSeconds?: number | null, cachebusting?: boolean | null) =>
    invoke<unknown>('get_media', { id, mediaUrl, cacheSeconds, cachebusting }),
  getFields: (id: string, fields: string[]) => invoke<unknown>('get_fields', { id, fields }),
  setPages: (id: string, pagesNumber: number) => invoke<null>('set_pages', { id, pagesNumber }),
  getJsonSettings: (id: string, isModule: boolean) => invoke<unknown>('get_json_settings', { id, isModule }),
  setJsonSettings: (id: string, isModule: boolean, json: unknown) =>
    invoke<null>('set_json_settings', { id, isModule, json }),
  getSlideDuration: (id: string) => invoke<number | null>('get_slide_duration', { id }),
  currentSlide: () => invoke<Slide | null>('current_slide'),
  nextSlide: () => invoke<null>('next_slide'),
  previousSlide: () => invoke<null>('previous_slide'),
  readyToShowTemplate: () => invoke<null>('ready_to_show_template'),
  getPowerBiEmbed: (req: PowerBiRequest) => invoke<PowerBiEmbed>('get_powerbi_embed', { req }),
  getActivationState: () => invoke<ActivationState>('get_activation_state'),
  confirmReset: () => invoke<null>('confirm_reset'),
  openEnvFile: () => invoke<null>('open_env_file'),
  getPlayerInfo: () => invoke<PlayerInfoView>('get_player_info'),
  getPlaylistView: () => invoke<PlaylistView>('get_playlist_view'),
  confirmQuit: () => invoke<null>('confirm_quit'),
  getMode: () => invoke<string>('get_mode'),
  getOnlineStatus: () => invoke<boolean | null>('get_online_status'),
  getBootProgress: () => invoke<BootProgress | null>('get_boot_progress'),
  getHoursConfig: () => invoke<HoursConfigView>('get_hours_config'),
  getHoursStatus: () => invoke<HoursStatus>('get_hours_status'),
  saveHoursConfig: (req: SaveHoursRequest) => invoke<null>('save_hours_config', { req }),
  overrideHours: () => invoke<null>('override_hours'),
  showExternalWebview: (opts: ShowOptions) => invoke<ShowResult>('show_external_webview', { opts }),
  destroyExternalWebview: () => invoke<null>('destroy_external_webview'),
  reloadExternalWebview: () => invoke<null>('reload_external_webview'),
  getExternalWebviewState: () => invoke<{ shown: boolean } | null>('get_external_webview_state'),
  signalFadeComplete: (id: number) => invoke<null>('signal_fade_complete', { id }),
  reportStage: (shown: string | null, incoming: string | null) => invoke<null>('report_stage', { shown, incoming }),
};

export const EVENTS = {
  setSlide: 'qv:set-slide',
  noContent: 'qv:no-content',
  onlineStatusChange: 'qv:online-status-change',
  setPages: 'qv:set-pages',
  readyToShow: 'qv:ready-to-show',
  debug: 'qv:debug',
  activationState: 'qv:activation-state',
  resetRequest: 'qv:reset-request',
  openEnv: 'qv:open-env',
  playlistOverlay: 'qv:playlist-overlay',
  quitRequest: 'qv:quit-request',
  bootProgress: 'qv:boot-progress',
  hoursState: 'qv:hours-state',
  hoursDialog: 'qv:hours-dialog',
} as const;

// A failed call that the page has nothing to do about.
export function ignore(): void {}
