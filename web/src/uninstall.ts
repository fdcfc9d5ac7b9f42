// The uninstall dialog (fixed content, built with the frame), opened from the
// settings dialog, and the uninstall that it confirms.
import type { Actions } from './actions';
import { gameRuns } from './derived';
import { dialogShell } from './dialog';
import { button, focusQuietly, h } from './dom';
import type { Page } from './page';
import type { Polling } from './polling';
import type { Settings } from './settings';

function uninstallContent(): { root: HTMLElement; keep: HTMLButtonElement } {
  const keep = button({ class: 'settings-button', 'data-action': 'cancel-uninstall', autofocus: true }, 'Keep game');
  const root = h(
    'div',
    { class: 'settings-content' },
    h('h2', { id: 'uninstall-title' }, 'Uninstall Torvi Kalde?'),
    h(
      'p',
      { id: 'uninstall-description' },
      'This removes the game files, runtime, downloaded updates, and local game settings from this launcher’s installation. Your launcher, account, and server progress are kept.',
    ),
    h(
      'div',
      { class: 'update-actions' },
      keep,
      button({ class: 'settings-button danger-button', 'data-action': 'confirm-uninstall' }, 'Uninstall game'),
    ),
  );
  return { root, keep };
}

export function createUninstall(
  page: Page,
  polling: Pick<Polling, 'refreshGameStatus'>,
  actions: Pick<Actions, 'runLongOperation' | 'statusAfterLongOperation'>,
  settings: Pick<Settings, 'content'>,
) {
  const { state, invoke } = page;
  const dialog = dialogShell('uninstall-dialog', 'uninstall-title', 'uninstall-description');
  const { root, keep } = uninstallContent();
  dialog.appendChild(root);

  function openUninstall(): void {
    if (state.busy || !state.inShell || gameRuns(state) || state.heldStatus?.game_files_present !== true) return;
    if (dialog.open) return;
    dialog.showModal();
    focusQuietly(keep);
  }

  function cancelUninstall(): void {
    if (!dialog.open) return;
    dialog.close();
    focusQuietly(settings.content()?.uninstallGame);
  }

  async function confirmUninstall(): Promise<void> {
    if (!dialog.open || state.busy || !state.inShell || gameRuns(state)) return;
    dialog.close();
    await actions.runLongOperation({
      begin() {
        if (state.heldGameStatus) state.heldGameStatus = { ...state.heldGameStatus, message: 'Removing game files...' };
      },
      call: () => invoke('uninstall_game', { confirmed: true }),
      fallback: 'Uninstall failed. Close the game and try again.',
      settle: polling.refreshGameStatus,
      async end() {
        await actions.statusAfterLongOperation();
        focusQuietly(settings.content()?.repairGame);
      },
    });
  }

  return { dialog, openUninstall, cancelUninstall, confirmUninstall };
}
