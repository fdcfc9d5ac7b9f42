// The launcher update as the player sees it: the title bar's "Update
// available" button and the update dialog (fixed content, built with the
// frame), their render rules, the dialog's opening once per version, and the
// install that it starts.
import type { Actions } from './actions';
import { count, gameRuns, isSetNumber, updateOffered } from './derived';
import { dialogShell } from './dialog';
import { button, focusedElement, focusQuietly, h, setAttr, setDisabled, setHidden, setText } from './dom';
import { icon } from './icons';
import { type Page, windowShownAndFocused } from './page';
import type { Polling } from './polling';
import type { PageState } from './types';

function notificationButton(): HTMLButtonElement {
  return button(
    {
      id: 'update-notification',
      class: 'settings-button update-notification',
      'data-action': 'show-launcher-update',
      'aria-haspopup': 'dialog',
      hidden: true,
    },
    icon('download'),
    h('span', {}, 'Update available'),
  );
}

function updateContent() {
  const description = h('p', { id: 'update-description' });
  const notes = h('p', { id: 'update-notes', class: 'update-notes', hidden: true });
  const status = h('p', { id: 'update-dialog-status', role: 'status', 'aria-live': 'polite' });
  const progress = h('progress', {
    id: 'launcher-update-progress',
    max: '100',
    value: '0',
    'aria-label': 'Launcher update progress',
    hidden: true,
  });
  const later = button(
    { id: 'update-later', class: 'settings-button', 'data-action': 'defer-launcher-update' },
    'Later',
  );
  const now = button(
    { id: 'update-now', class: 'settings-done', 'data-action': 'install-launcher-update' },
    'Update and restart',
  );
  const root = h(
    'div',
    { class: 'settings-content' },
    h('span', { class: 'update-symbol', 'aria-hidden': 'true' }, icon('download')),
    h('h2', { id: 'update-title' }, 'Launcher update available'),
    description,
    notes,
    status,
    progress,
    h('div', { class: 'update-actions' }, later, now),
  );
  return { root, description, notes, status, progress, later, now };
}

type UpdateContent = ReturnType<typeof updateContent>;

export function createLauncherUpdate(
  page: Page,
  polling: Pick<Polling, 'refreshUpdateStatus'>,
  actions: Pick<Actions, 'runLongOperation'>,
  /** The other dialogs, none of which may be open when this one opens by itself. */
  otherDialogs: HTMLDialogElement[],
) {
  const { state } = page;
  const notification = notificationButton();
  const dialog = dialogShell('update-dialog', 'update-title', 'update-description');
  const content = updateContent();
  dialog.appendChild(content.root);

  function openUpdateDialog(): void {
    if (!updateDialogMayOpen(state, [dialog, ...otherDialogs])) return;
    state.updateReturnFocus = focusedElement();
    dialog.showModal();
    focusQuietly(content.now);
  }

  function deferUpdate(): void {
    if (state.installingLauncher || !dialog.open) return;
    state.deferredVersion = state.heldUpdateStatus?.available_version ?? null;
    dialog.close();
    const returnTo = state.updateReturnFocus;
    if (returnTo?.isConnected) focusQuietly(returnTo);
    state.updateReturnFocus = null;
    page.render();
  }

  let updateDialogQueued = false;
  /** The update dialog's own opening check, run once after the current task. */
  function queueUpdateDialog(): void {
    if (updateDialogQueued) return;
    updateDialogQueued = true;
    queueMicrotask(() => {
      updateDialogQueued = false;
      if (updateOffered(state) && state.heldUpdateStatus?.available_version !== state.deferredVersion)
        openUpdateDialog();
    });
  }

  /** The update button and the update dialog; may queue the dialog's own opening. */
  function renderUpdate(): void {
    renderButtonAndDialog(page, notification, dialog, content);
    if (updateOffered(state) && state.heldUpdateStatus?.available_version !== state.deferredVersion)
      queueUpdateDialog();
  }

  return {
    notification,
    dialog,
    render: renderUpdate,
    openUpdateDialog,
    deferUpdate,
    queueUpdateDialog,
    startLauncherInstall: () => installLauncherUpdate(page, polling, actions),
  };
}

export type LauncherUpdate = ReturnType<typeof createLauncherUpdate>;

/**
 * The dialog opens inside the shell while an update is offered, a status is held, nothing
 * runs, no game runs, the window is shown and focused and no dialog is open or closing.
 */
function updateDialogMayOpen(state: PageState, dialogs: HTMLDialogElement[]): boolean {
  return (
    state.inShell &&
    updateOffered(state) &&
    Boolean(state.heldStatus) &&
    !gameRuns(state) &&
    !state.busy &&
    windowShownAndFocused() &&
    !dialogs.some((d) => d.open) &&
    !state.authClosing &&
    !state.settingsClosing
  );
}

async function installLauncherUpdate(
  page: Page,
  polling: Pick<Polling, 'refreshUpdateStatus'>,
  actions: Pick<Actions, 'runLongOperation'>,
): Promise<void> {
  const { state } = page;
  if (!state.inShell || !updateOffered(state) || state.busy || gameRuns(state) || state.installingLauncher) return;
  // On success the launcher ends itself, and the page with it.
  await actions.runLongOperation({
    flag: 'installingLauncher',
    call: () => page.invoke('install_launcher_update'),
    fallback: 'The launcher update failed. Try again.',
    // The core's record says "error"; the settings line and the dialog show the failure itself.
    async failed(sentence) {
      await polling.refreshUpdateStatus();
      if (state.heldUpdateStatus) state.heldUpdateStatus = { ...state.heldUpdateStatus, message: sentence };
    },
    end: async () => page.render(),
  });
}

function renderButtonAndDialog(
  page: Page,
  notification: HTMLButtonElement,
  dialog: HTMLDialogElement,
  c: UpdateContent,
): void {
  const { state: s } = page;
  const offered = updateOffered(s);
  const runs = gameRuns(s);
  const u = s.heldUpdateStatus;

  setHidden(notification, !offered);
  setDisabled(notification, s.busy || runs);
  setAttr(notification, 'title', runs ? 'Close the game before updating the launcher.' : 'View launcher update');

  setText(
    c.description,
    offered && u ? `Torvi Kalde ${u.available_version} is ready. You are using ${u.current_version}.` : '',
  );
  const notesText = u && typeof u.notes === 'string' ? u.notes : '';
  setText(c.notes, notesText);
  setHidden(c.notes, notesText === '');

  setHidden(c.progress, !s.installingLauncher);
  if (u && isSetNumber(u.total)) {
    const value = Math.min(100, (100 * count(u.downloaded)) / u.total);
    if (!c.progress.hasAttribute('value') || c.progress.value !== value) c.progress.value = value;
  } else if (c.progress.hasAttribute('value')) {
    c.progress.removeAttribute('value');
  }

  let status: string;
  if (s.installingLauncher || u?.phase === 'error') status = u ? u.message : 'Preparing the update...';
  else status = runs ? 'Close the game before updating the launcher.' : 'Your game files and settings will be kept.';
  setText(c.status, status);

  setDisabled(c.now, s.busy || s.heldStatus === null || runs || !offered || !s.inShell);
  setText(c.now, s.installingLauncher ? 'Updating...' : u?.phase === 'error' ? 'Try again' : 'Update and restart');
  setDisabled(c.later, s.installingLauncher);
  setAttr(dialog, 'aria-busy', s.installingLauncher ? 'true' : 'false');
}
