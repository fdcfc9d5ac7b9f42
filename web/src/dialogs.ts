// The four dialogs: sign-in and registration, settings, uninstall and the
// launcher update, with their keyboard, backdrop and focus rules.
import type { Actions } from './actions';
import { focusQuietly } from './dom';
import { byId, type Page, windowShownAndFocused } from './page';
import type { Polling } from './polling';
import { gameRuns, signedIn, updateOffered } from './derived';
import type { LauncherStatus } from './types';
import { authContent, settingsContent } from './views';

export function createDialogs(page: Page, polling: Polling, actions: Pick<Actions, 'runCommand'>) {
  const { state, frame, render } = page;

  function wireDialog(dialog: HTMLDialogElement, close: () => unknown): void {
    // Escape never closes a dialog by itself: the close operation decides.
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      void close();
    });
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        // Cancelling the key press keeps the browser from closing the dialog
        // on a repeated Escape, which it may do despite a cancelled event.
        event.preventDefault();
        event.stopPropagation();
        void close();
        return;
      }
      if (event.key !== 'Tab') return;
      const candidates = [...dialog.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input')].filter(
        (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
      );
      if (candidates.length === 0) return;
      const first = candidates[0];
      const last = candidates[candidates.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    });
    let pressedOnBackdrop = false;
    const onBackdrop = (event: MouseEvent): boolean => {
      if (event.target !== dialog) return false;
      const box = dialog.getBoundingClientRect();
      return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
    };
    dialog.addEventListener('pointerdown', (event) => {
      pressedOnBackdrop = onBackdrop(event);
    });
    dialog.addEventListener('click', (event) => {
      const close_ = pressedOnBackdrop && onBackdrop(event);
      pressedOnBackdrop = false;
      if (close_) void close();
    });
  }

  async function closeWithAnimation(dialog: HTMLDialogElement, flag: 'authClosing' | 'settingsClosing'): Promise<void> {
    state[flag] = true;
    dialog.classList.add('is-closing');
    if (typeof dialog.getAnimations === 'function') {
      await Promise.allSettled(dialog.getAnimations().map((a) => a.finished));
    }
    dialog.close();
    dialog.replaceChildren();
    dialog.classList.remove('is-closing');
    state[flag] = false;
    state.errorText = '';
    render();
  }

  function buildAuth(username = ''): void {
    const { content, form } = authContent(state.registerMode);
    form.addEventListener('submit', (event) => void submitAuth(event));
    frame.authDialog.replaceChildren(content);
    const field = byId('username') as HTMLInputElement | null;
    if (field) field.value = username;
    render();
    if (frame.authDialog.open) focusQuietly(byId(username !== '' ? 'password' : 'username'));
  }

  async function openAuth(): Promise<void> {
    if (state.busy || state.authClosing || state.settingsClosing || frame.authDialog.open) return;
    if (signedIn(state)) {
      void openSettings();
      return;
    }
    state.authFromSettings = frame.settingsDialog.open;
    let returnTo: HTMLElement | null;
    if (state.authFromSettings) {
      returnTo = state.settingsReturnFocus;
      await closeSettings(false);
    } else {
      returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    }
    state.authReturnFocus = returnTo;
    state.registerMode = false;
    state.errorText = '';
    buildAuth('');
    frame.authDialog.showModal();
    focusQuietly(byId('username'));
    render();
  }

  async function closeAuth(): Promise<void> {
    if (!frame.authDialog.open || state.busy || state.authClosing) return;
    await closeWithAnimation(frame.authDialog, 'authClosing');
    const returnTo = state.authReturnFocus;
    if (state.authFromSettings) {
      state.authFromSettings = false;
      void openSettings(returnTo ?? undefined);
    } else if (returnTo?.isConnected) {
      focusQuietly(returnTo);
    }
    state.authReturnFocus = null;
  }

  function switchAuthMode(): void {
    const field = byId('username') as HTMLInputElement | null;
    const name = field ? field.value : '';
    state.registerMode = !state.registerMode;
    state.errorText = '';
    buildAuth(name);
  }

  function revealPassword(button: HTMLElement): void {
    const field = byId('password') as HTMLInputElement | null;
    if (!field) return;
    const show = field.type === 'password';
    field.type = show ? 'text' : 'password';
    button.setAttribute('aria-label', show ? 'Hide password' : 'Show password');
    button.setAttribute('aria-pressed', show ? 'true' : 'false');
  }

  async function submitAuth(event: Event): Promise<void> {
    event.preventDefault();
    if (state.busy || state.authClosing) return;
    const username = (byId('username') as HTMLInputElement | null)?.value.trim() ?? '';
    const passwordField = byId('password') as HTMLInputElement | null;
    const confirmationField = byId('confirmation') as HTMLInputElement | null;
    const password = passwordField?.value ?? '';
    let status: LauncherStatus | null;
    if (state.registerMode) {
      const confirmation = confirmationField?.value ?? '';
      if (password !== confirmation) {
        state.errorText = 'The passwords do not match.';
        render();
        focusQuietly(confirmationField);
        return;
      }
      status = await actions.runCommand('register', { username, password, confirmation });
    } else {
      status = await actions.runCommand('sign_in', { username, password });
    }
    if (status?.security_check_required !== true) {
      if (passwordField) passwordField.value = '';
      if (confirmationField) confirmationField.value = '';
    }
    if (status && typeof status.username === 'string' && status.username !== '') await closeAuth();
  }

  async function openSettings(returnTo?: HTMLElement): Promise<void> {
    if ((state.busy && !state.installing) || state.settingsClosing || frame.settingsDialog.open || frame.authDialog.open) return;
    state.settingsReturnFocus = returnTo ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    state.errorText = '';
    frame.settingsDialog.replaceChildren(settingsContent());
    render();
    frame.settingsDialog.showModal();
    focusQuietly(byId('settings-title'));
    render();
    void polling.refreshStartup();
    void polling.runLauncherCheck();
  }

  async function closeSettings(refocus = true): Promise<void> {
    if (!frame.settingsDialog.open || (state.busy && !state.installing) || state.settingsClosing) return;
    await closeWithAnimation(frame.settingsDialog, 'settingsClosing');
    const returnTo = state.settingsReturnFocus;
    if (refocus && returnTo?.isConnected) focusQuietly(returnTo);
    state.settingsReturnFocus = null;
  }

  function openUninstall(): void {
    if (state.busy || !state.inShell || gameRuns(state) || state.heldStatus?.game_files_present !== true) return;
    if (frame.uninstallDialog.open) return;
    frame.uninstallDialog.showModal();
    focusQuietly(frame.uninstallDialog.querySelector('[data-action="cancel-uninstall"]'));
  }

  function cancelUninstall(): void {
    if (!frame.uninstallDialog.open) return;
    frame.uninstallDialog.close();
    focusQuietly(byId('uninstall-game'));
  }

  function openUpdateDialog(): void {
    if (
      !state.inShell ||
      !updateOffered(state) ||
      !state.heldStatus ||
      gameRuns(state) ||
      state.busy ||
      !windowShownAndFocused() ||
      frame.updateDialog.open ||
      frame.authDialog.open ||
      frame.settingsDialog.open ||
      frame.uninstallDialog.open ||
      state.authClosing ||
      state.settingsClosing
    ) {
      return;
    }
    state.updateReturnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    frame.updateDialog.showModal();
    focusQuietly(byId('update-now'));
  }

  function deferUpdate(): void {
    if (state.installingLauncher || !frame.updateDialog.open) return;
    state.deferredVersion = state.heldUpdateStatus?.available_version ?? null;
    frame.updateDialog.close();
    const returnTo = state.updateReturnFocus;
    if (returnTo?.isConnected) focusQuietly(returnTo);
    state.updateReturnFocus = null;
    render();
  }

  let updateDialogQueued = false;
  /** The update dialog's own opening check, run once after the current task. */
  function queueUpdateDialog(): void {
    if (updateDialogQueued) return;
    updateDialogQueued = true;
    queueMicrotask(() => {
      updateDialogQueued = false;
      if (updateOffered(state) && state.heldUpdateStatus?.available_version !== state.deferredVersion) openUpdateDialog();
    });
  }

  /** Escape, backdrop clicks and Tab for each dialog. */
  function wireAll(): void {
    wireDialog(frame.authDialog, closeAuth);
    wireDialog(frame.settingsDialog, closeSettings);
    wireDialog(frame.uninstallDialog, cancelUninstall);
    wireDialog(frame.updateDialog, deferUpdate);
  }

  return {
    wireAll,
    openAuth,
    closeAuth,
    switchAuthMode,
    revealPassword,
    openSettings,
    closeSettings,
    openUninstall,
    cancelUninstall,
    openUpdateDialog,
    deferUpdate,
    queueUpdateDialog,
  };
}

export type Dialogs = ReturnType<typeof createDialogs>;
