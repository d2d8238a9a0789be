import { afterEach, describe, expect, it } from 'vitest';
import { cmd, EVENTS } from '../src/cmd';
import { invoke, listen, Subscriptions } from '../src/ipc';
import { FakeCore } from './fake_core';

let core: FakeCore;
afterEach(() => core?.uninstall());

describe('ipc', () => {
  it('rejects with the error text and resolves with the answer', async () => {
    core = new FakeCore().install().answer('get_mode', 'Kiosk').fail('next_slide', 'Command next_slide not found');
    await expect(invoke('get_mode')).resolves.toBe('Kiosk');
    await expect(invoke('next_slide')).rejects.toBe('Command next_slide not found');
  });

  it('turns a thrown error object into its text', async () => {
    Object.defineProperty(window, '__ORVANTEEL__', {
      configurable: true,
      value: { invoke: () => Promise.reject(new Error('boom')), listen: () => Promise.reject(new Error('no')) },
    });
    await expect(invoke('x')).rejects.toBe('boom');
    await expect(listen('qv:debug', () => {})).rejects.toBe('no');
    core = new FakeCore();
  });

  it('fails without the bridge instead of throwing', async () => {
    core = new FakeCore();
    await expect(invoke('get_mode')).rejects.toMatch(/bridge/);
    await expect(listen('qv:debug', () => {})).rejects.toMatch(/bridge/);
  });

  it('hands the payload alone and unlistens', async () => {
    core = new FakeCore().install();
    const got: unknown[] = [];
    const unlisten = await listen('qv:set-slide', (p) => got.push(p));
    core.emit('qv:set-slide', { id: '1' });
    unlisten();
    core.emit('qv:set-slide', { id: '2' });
    expect(got).toEqual([{ id: '1' }]);
  });

  it('ends a listen that resolves after its subscriptions were closed', async () => {
    core = new FakeCore().install();
    const subs = new Subscriptions();
    const pending = subs.add(listen('qv:debug', () => {}));
    subs.close();
    await pending;
    expect(core.listenerCount('qv:debug')).toBe(0);

    const live = new Subscriptions();
    await live.add(listen('qv:debug', () => {}));
    expect(core.listenerCount('qv:debug')).toBe(1);
    live.close();
    expect(core.listenerCount('qv:debug')).toBe(0);
  });
});

describe('cmd', () => {
  const table: [keyof typeof cmd, unknown[], string, Record<string, unknown>][] = [
    ['openLogLocation', [], 'open_log_location', {}],
    ['openAppFolder', [], 'open_app_folder', {}],
    ['setActivationCode', ['ABC123'], 'set_activation_code', { code: 'ABC123' }],
    ['sendPlayerInfo', [{ a: 1 }], 'send_player_info', { info: { a: 1 } }],
    ['rendererReady', [], 'renderer_ready', {}],
    ['getDbData', [], 'get_db_data', {}],
    ['getData', ['7', 'http://x/d'], 'get_data', { id: '7', dataUrl: 'http://x/d' }],
    ['cacheMedia', ['7', [{ url: 'u' }]], 'cache_media', { id: '7', media: [{ url: 'u' }] }],
    ['getMedia', ['7', 'u', 60, true], 'get_media', { id: '7', mediaUrl: 'u', cacheSeconds: 60, cachebusting: true }],
    ['getFields', ['7', ['a']], 'get_fields', { id: '7', fields: ['a'] }],
    ['setPages', ['7', 3], 'set_pages', { id: '7', pagesNumber: 3 }],
    ['getJsonSettings', ['7', true], 'get_json_settings', { id: '7', isModule: true }],
    ['setJsonSettings', ['7', false, { k: 1 }], 'set_json_settings', { id: '7', isModule: false, json: { k: 1 } }],
    ['getSlideDuration', ['7'], 'get_slide_duration', { id: '7' }],
    ['currentSlide', [], 'current_slide', {}],
    ['nextSlide', [], 'next_slide', {}],
    ['previousSlide', [], 'previous_slide', {}],
    ['readyToShowTemplate', [], 'ready_to_show_template', {}],
    [
      'getPowerBiEmbed',
      [{ group_id: 'g', item_id: 'i', kind: 'report' }],
      'get_powerbi_embed',
      { req: { group_id: 'g', item_id: 'i', kind: 'report' } },
    ],
    ['getActivationState', [], 'get_activation_state', {}],
    ['confirmReset', [], 'confirm_reset', {}],
    ['openEnvFile', [], 'open_env_file', {}],
    ['getPlayerInfo', [], 'get_player_info', {}],
    ['getPlaylistView', [], 'get_playlist_view', {}],
    ['confirmQuit', [], 'confirm_quit', {}],
    ['getMode', [], 'get_mode', {}],
    ['getOnlineStatus', [], 'get_online_status', {}],
    ['getBootProgress', [], 'get_boot_progress', {}],
    ['getHoursConfig', [], 'get_hours_config', {}],
    ['getHoursStatus', [], 'get_hours_status', {}],
    [
      'saveHoursConfig',
      [{ days: [null, null, null, null, null, null, { open: '09:00', close: '17:30' }], mode: 'black' }],
      'save_hours_config',
      { req: { days: [null, null, null, null, null, null, { open: '09:00', close: '17:30' }], mode: 'black' } },
    ],
    ['overrideHours', [], 'override_hours', {}],
    [
      'showExternalWebview',
      [{ url: 'https://e/', x: 0, y: 0, width: 1920, height: 1080 }],
      'show_external_webview',
      { opts: { url: 'https://e/', x: 0, y: 0, width: 1920, height: 1080 } },
    ],
    ['destroyExternalWebview', [], 'destroy_external_webview', {}],
    ['reloadExternalWebview', [], 'reload_external_webview', {}],
    ['getExternalWebviewState', [], 'get_external_webview_state', {}],
    ['signalFadeComplete', [123], 'signal_fade_complete', { id: 123 }],
    ['reportStage', ['7', null], 'report_stage', { shown: '7', incoming: null }],
  ];

  it('has one wrapper per command and no other', () => {
    expect(Object.keys(cmd).sort()).toEqual(table.map((r) => r[0]).sort());
    expect(table).toHaveLength(38);
  });

  it.each(table)('%s calls %s', async (name, args, command, sent) => {
    core = new FakeCore().install();
    await (cmd[name] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(core.calls).toEqual([{ cmd: command, args: sent }]);
  });

  it('names the fourteen events', () => {
    expect(EVENTS).toEqual({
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
    });
  });
});
