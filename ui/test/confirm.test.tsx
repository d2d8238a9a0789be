import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QuitDialog, ResetDialog } from '../src/ConfirmDialog';
import { FakeCore } from './fake_core';
import { byText, click, key } from './dom';
import { advance, mount, settle, useFakeClock, type Mounted } from './render';

let core: FakeCore;
let page: Mounted | undefined;

beforeEach(() => {
  useFakeClock();
  core = new FakeCore().install();
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  core.uninstall();
  vi.useRealTimers();
});

const FORMS = [
  {
    name: 'ResetDialog',
    Piece: ResetDialog,
    title: 'Reset this player?',
    paragraphs: [
      'This will request a new activation code from the CMS and delete all downloaded templates and media. The player will restart.',
      'This cannot be undone.',
    ],
    confirm: 'Reset player',
    command: 'confirm_reset',
  },
  {
    name: 'QuitDialog',
    Piece: QuitDialog,
    title: 'Quit Orvanteel?',
    paragraphs: [
      'The player is in kiosk mode. Quitting stops slide playback until someone restarts the app on this machine.',
    ],
    confirm: 'Quit',
    command: 'confirm_quit',
  },
];

describe.each(FORMS)('$name', ({ Piece, title, paragraphs, confirm, command }) => {
  let cancelled: ReturnType<typeof vi.fn>;
  const open = async () => {
    cancelled = vi.fn();
    page = await mount(<Piece onCancel={cancelled} />);
  };
  const q = (sel: string) => page!.container.querySelector<HTMLElement>(sel)!;

  it('shows its words with the focus on Cancel', async () => {
    await open();
    expect(q('h2').textContent).toBe(title);
    expect(Array.from(page!.container.querySelectorAll('p')).map((p) => p.textContent)).toEqual(paragraphs);
    expect(Array.from(page!.container.querySelectorAll('button')).map((b) => b.textContent)).toEqual([
      'Cancel',
      confirm,
    ]);
    expect(document.activeElement?.textContent).toBe('Cancel');
  });

  it('cancels on Cancel, on the backdrop, and not on a click inside', async () => {
    await open();
    await click(q('.dialog'));
    await click(q('p'));
    expect(cancelled).not.toHaveBeenCalled();
    await click(q('.dialog-backdrop'));
    expect(cancelled).toHaveBeenCalledTimes(1);
    await click(byText(page!.container, 'Cancel', 'button'));
    expect(cancelled).toHaveBeenCalledTimes(2);
  });

  it('cancels when Enter is pressed right after opening', async () => {
    await open();
    // The browser turns Enter on the focused button into its click.
    const focused = document.activeElement as HTMLElement;
    await key(focused, 'Enter');
    await click(focused);
    expect(cancelled).toHaveBeenCalledTimes(1);
    expect(core.callsOf(command)).toEqual([]);
  });

  it('cancels 60 s after opening, clicks inside notwithstanding', async () => {
    await open();
    await advance(59_000);
    await click(q('.dialog'));
    await advance(999);
    expect(cancelled).not.toHaveBeenCalled();
    await advance(1);
    expect(cancelled).toHaveBeenCalledTimes(1);
  });

  it('calls its command on each press and stays open when it fails', async () => {
    core.fail(command, 'refused');
    await open();
    const button = byText(page!.container, confirm, 'button');
    await click(button);
    await settle();
    await click(button);
    await settle();
    expect(core.callsOf(command)).toHaveLength(2);
    expect(cancelled).not.toHaveBeenCalled();
    expect(q('.dialog-backdrop')).not.toBeNull();
  });
});
