// The launcher page: page state, dialogs, commands, polling and the input
// handlers. One instance drives one document.
import { focusQuietly } from './dom';
import { dialogUp, gameReleaseOffered, gameRuns, installed, render as renderPass, renderUpdate, signedIn, updateOffered } from './render';
import type { GameUpdateStatus, LauncherStatus, LauncherUpdateStatus, PageName, PageState, StartupStatus } from './types';
import { initialState } from './types';
import { authContent, buildFrame, pageTemplate, settingsContent, type Frame } from './views';

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface LauncherEnv {
  app: HTMLElement;
  inShell: boolean;
  invoke: Invoke;
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  /** Wall-clock time in milliseconds. */
  now?: () => number;
}

const OUTSIDE = 'Open the desktop launcher to use this feature.';
const POLL_MS = 2000;
const UPDATE_RULE_MS = 30000;

/** The failure's own sentence when it carries one as a string. */
const failureString = (e: unknown): string => (typeof e === 'string' ? e : '');

function runCommandFailure(e: unknown): string {
  if (typeof e === 'string') return e || 'The operation could not be completed.';
  if (e instanceof Error && e.message) return e.message;
  return 'The operation could not be completed.';
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function createLauncher(env: LauncherEnv) {
  const state: PageState = initialState(env.inShell);
  const frame: Frame = buildFrame(env.app);
  const now = env.now ?? (() => Date.now());
  const byId = (id: string): HTMLElement | null => document.getElementById(id);
  let updateDialogQueued = false;

  const ctx = {
    state,
    frame,
    queueUpdateDialog(): void {
      if (updateDialogQueued) return;
      updateDialogQueued = true;
      queueMicrotask(() => {
        updateDialogQueued = false;
        if (updateOffered(state) && state.heldUpdateStatus?.available_version !== state.deferredVersion) openUpdateDialog();
      });
    },
  };

  const render = (): void => renderPass(ctx);

  function storeStatus(status: unknown): void {
    if (isObject(status)) state.heldStatus = status as unknown as LauncherStatus;
    render();
  }

  function renderPage(): void {
    frame.workspace.replaceChildren(pageTemplate(state.currentPage));
    render();
  }

  function navigate(page: PageName): void {
    if (state.busy && !state.installing) return;
    state.currentPage = page;
    state.errorText = '';
    frame.workspace.scrollTop = 0;
    renderPage();
  }

  // ---- commands -------------------------------------------------------------

  async function runCommand(cmd: string, args: Record<string, unknown> = {}): Promise<LauncherStatus | null> {
    if (state.busy) return null;
    state.busy = true;
    state.errorText = '';
    render();
    try {
      if (!state.inShell) throw OUTSIDE;
      const status = await env.invoke(cmd, args);
      storeStatus(status);
      return isObject(status) ? (status as unknown as LauncherStatus) : null;
    } catch (e) {
      state.errorText = runCommandFailure(e);
      return null;
    } finally {
      state.busy = false;
      render();
    }
  }

  function pollTick(): void {
    if (frame.settingsDialog.open || state.installingLauncher) void refreshUpdateStatus();
    if (state.installing) void refreshGameStatus();
    if (!state.busy && state.heldStatus) {
      if (frame.settingsDialog.open) void refreshStartup();
      if (state.statusPollInFlight) return;
      state.statusPollInFlight = true;
      env.invoke('launcher_status').then(
        (status) => {
          state.statusPollInFlight = false;
          storeStatus(status);
        },
        (e: unknown) => {
          state.statusPollInFlight = false;
          state.errorText = failureString(e) || 'The launcher service disconnected.';
          render();
        },
      );
    }
  }

  async function refreshUpdateStatus(): Promise<void> {
    if (!state.inShell) return;
    try {
      const u = await env.invoke('launcher_update_status');
      if (isObject(u)) state.heldUpdateStatus = u as unknown as LauncherUpdateStatus;
      render();
    } catch {
      // The next poll asks again.
    }
  }

  async function refreshGameStatus(): Promise<void> {
    if (!state.inShell) return;
    try {
      const g = await env.invoke('game_update_status');
      if (isObject(g)) state.heldGameStatus = g as unknown as GameUpdateStatus;
      render();
    } catch {
      // The next poll asks again.
    }
  }

  async function refreshStartup(): Promise<void> {
    if (!state.inShell || state.startupPending) return;
    state.startupPending = true;
    try {
      const s = await env.invoke('startup_status');
      if (isObject(s)) state.heldStartupStatus = s as unknown as StartupStatus;
      state.startupError = '';
    } catch {
      state.startupError = 'Windows startup settings could not be read.';
    } finally {
      state.startupPending = false;
      render();
    }
  }

  async function toggleStartup(): Promise<void> {
    const held = state.heldStartupStatus;
    if (!state.inShell || !held || state.startupPending || state.busy) return;
    state.startupPending = true;
    render();
    try {
      const s = await env.invoke('set_startup', { enabled: !held.enabled });
      if (isObject(s)) state.heldStartupStatus = s as unknown as StartupStatus;
      state.startupError = '';
    } catch {
      state.startupError = 'Windows startup could not be changed. Try again.';
    } finally {
      state.startupPending = false;
      render();
    }
  }

  async function runLauncherCheck(): Promise<void> {
    if (!state.inShell || state.checkingLauncher || state.installingLauncher) return;
    state.lastUpdateCheck = now();
    state.checkingLauncher = true;
    render();
    try {
      const u = await env.invoke('check_launcher_update');
      if (isObject(u)) state.heldUpdateStatus = u as unknown as LauncherUpdateStatus;
    } catch {
      await refreshUpdateStatus();
    } finally {
      state.checkingLauncher = false;
      render();
    }
  }

  function windowShownAndFocused(): boolean {
    return document.visibilityState === 'visible' && document.hasFocus();
  }

  function updateCheckRule(): void {
    if (!windowShownAndFocused() || state.busy || !state.heldStatus || gameRuns(state)) return;
    if (now() - state.lastUpdateCheck >= state.updateCheckInterval) void runLauncherCheck();
    else renderUpdate(ctx);
  }

  async function runGameCheck(): Promise<void> {
    if (!state.inShell || state.checkingGame || state.installing) return;
    state.checkingGame = true;
    render();
    try {
      const g = await env.invoke('check_game_update');
      if (isObject(g)) state.heldGameStatus = g as unknown as GameUpdateStatus;
    } catch (e) {
      if (state.heldGameStatus) {
        state.heldGameStatus = { ...state.heldGameStatus, message: failureString(e) || 'Game update check failed.' };
      }
    } finally {
      state.checkingGame = false;
      render();
    }
  }

  async function statusAfterLongOperation(): Promise<void> {
    try {
      storeStatus(await env.invoke('launcher_status'));
    } catch {
      render();
    }
  }

  async function startInstall(): Promise<void> {
    if (state.busy || !state.inShell || gameRuns(state)) return;
    if (!signedIn(state)) {
      void openAuth();
      return;
    }
    const previous = state.heldGameStatus;
    state.installing = true;
    state.busy = true;
    state.errorText = '';
    state.heldGameStatus = {
      phase: 'verifying',
      message: 'Checking the game catalog...',
      downloaded: 0,
      total: previous ? previous.total : 0,
      version: previous ? previous.version : null,
      available: previous ? previous.available : null,
    };
    render();
    try {
      await env.invoke('install_game');
    } catch (e) {
      state.errorText = failureString(e) || 'Game installation failed. Retry to reuse verified downloads.';
    } finally {
      await refreshGameStatus();
      state.installing = false;
      state.busy = false;
      await statusAfterLongOperation();
      focusQuietly(byId('install-primary'));
    }
  }

  async function confirmUninstall(): Promise<void> {
    if (!frame.uninstallDialog.open || state.busy || !state.inShell || gameRuns(state)) return;
    frame.uninstallDialog.close();
    state.busy = true;
    state.errorText = '';
    if (state.heldGameStatus) state.heldGameStatus = { ...state.heldGameStatus, message: 'Removing game files...' };
    render();
    try {
      await env.invoke('uninstall_game', { confirmed: true });
    } catch (e) {
      state.errorText = failureString(e) || 'Uninstall failed. Close the game and try again.';
    } finally {
      await refreshGameStatus();
      state.busy = false;
      await statusAfterLongOperation();
      focusQuietly(byId('repair-game'));
    }
  }

  async function startLauncherInstall(): Promise<void> {
    if (!state.inShell || !updateOffered(state) || state.busy || gameRuns(state) || state.installingLauncher) return;
    state.installingLauncher = true;
    state.busy = true;
    render();
    try {
      await env.invoke('install_launcher_update');
    } catch (e) {
      await refreshUpdateStatus();
      state.errorText = failureString(e) || 'The launcher update failed. Try again.';
      if (state.heldUpdateStatus) state.heldUpdateStatus = { ...state.heldUpdateStatus, message: state.errorText };
    } finally {
      state.installingLauncher = false;
      state.busy = false;
      render();
    }
  }

  // ---- dialogs --------------------------------------------------------------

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
      status = await runCommand('register', { username, password, confirmation });
    } else {
      status = await runCommand('sign_in', { username, password });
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
    void refreshStartup();
    void runLauncherCheck();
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

  // ---- input handlers -------------------------------------------------------

  function onClick(event: MouseEvent): void {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const link = target.closest<HTMLAnchorElement>('a[data-community]');
    if (link) {
      if (state.inShell) {
        event.preventDefault();
        env.invoke('open_community_link', { link: link.dataset.community ?? '' }).catch(() => {
          state.errorText = 'Your browser could not open this link. Please check your default browser and try again.';
          render();
        });
      }
      return;
    }
    const button = target.closest<HTMLButtonElement>('button');
    if (!button || button.disabled || button.closest('dialog.is-closing')) return;
    const page = button.dataset.page;
    if (page === 'home' || page === 'library') {
      navigate(page);
      return;
    }
    runAction(button.dataset.action, button);
  }

  function runAction(action: string | undefined, button: HTMLElement): void {
    switch (action) {
      case 'library-open': {
        navigate('home');
        const first = [...document.querySelectorAll<HTMLButtonElement>('.install-panel button')].find(
          (b) => !b.disabled && !b.hidden,
        );
        focusQuietly(first);
        if (!installed(state) && !signedIn(state)) void openAuth();
        break;
      }
      case 'install-primary':
        if (!signedIn(state)) void openAuth();
        else if (!installed(state) || gameReleaseOffered(state)) void startInstall();
        else void runCommand('play');
        break;
      case 'install-cancel':
        if (state.inShell) env.invoke('cancel_game_install').catch(() => {});
        break;
      case 'check-game-update':
        void runGameCheck();
        break;
      case 'repair-game':
        void startInstall();
        break;
      case 'uninstall-game':
        openUninstall();
        break;
      case 'cancel-uninstall':
        cancelUninstall();
        break;
      case 'confirm-uninstall':
        void confirmUninstall();
        break;
      case 'stop':
        void runCommand('stop_game');
        break;
      case 'account':
        void openAuth();
        break;
      case 'settings':
        void openSettings();
        break;
      case 'startup-toggle':
        void toggleStartup();
        break;
      case 'check-launcher-update':
        void runLauncherCheck();
        break;
      case 'install-launcher-update':
        void startLauncherInstall();
        break;
      case 'show-launcher-update':
        openUpdateDialog();
        break;
      case 'defer-launcher-update':
        deferUpdate();
        break;
      case 'exit-launcher':
        if (state.inShell && !gameRuns(state)) env.invoke('exit_launcher').catch(() => {});
        break;
      case 'close-settings':
        void closeSettings();
        break;
      case 'folder':
        void runCommand('open_game_folder');
        break;
      case 'dismiss-error':
        state.errorText = '';
        render();
        focusQuietly(
          frame.settingsDialog.open ? frame.settingsDialog.querySelector('[data-action="folder"]') : byId('profile'),
        );
        break;
      case 'security':
        void runCommand('open_security_check');
        break;
      case 'account-setting':
        if (signedIn(state)) void runCommand('sign_out');
        else void openAuth();
        break;
      case 'close-auth':
        void closeAuth();
        break;
      case 'switch-auth':
        switchAuthMode();
        break;
      case 'reveal':
        revealPassword(button);
        break;
      case 'minimize':
        if (state.inShell) env.minimize().catch(() => {});
        break;
      case 'maximize':
        if (state.inShell) env.toggleMaximize().catch(() => {});
        break;
      case 'close':
        if (state.inShell) env.invoke('close_launcher').catch(() => {});
        break;
      default:
        break;
    }
  }

  function onKeyDown(event: KeyboardEvent): void {
    if (event.key !== 'Escape') return;
    if (frame.authDialog.open || frame.settingsDialog.open || frame.updateDialog.open) return;
    if (state.currentPage === 'library' && !state.busy) navigate('home');
  }

  /** Builds and wires the page; inside the shell starts the requests and timers. */
  function start(): void {
    wireDialog(frame.authDialog, closeAuth);
    wireDialog(frame.settingsDialog, closeSettings);
    wireDialog(frame.uninstallDialog, cancelUninstall);
    wireDialog(frame.updateDialog, deferUpdate);
    env.app.addEventListener('click', onClick);
    document.addEventListener('keydown', onKeyDown);
    renderPage();
    if (!state.inShell) return;
    void runCommand('launcher_status');
    void runLauncherCheck();
    void runGameCheck();
    setInterval(pollTick, POLL_MS);
    setInterval(updateCheckRule, UPDATE_RULE_MS);
    window.addEventListener('focus', updateCheckRule);
    document.addEventListener('visibilitychange', updateCheckRule);
  }

  return {
    state,
    frame,
    start,
    render,
    storeStatus,
    navigate,
    renderPage,
    runCommand,
    pollTick,
    updateCheckRule,
    runLauncherCheck,
    runGameCheck,
    startInstall,
    confirmUninstall,
    startLauncherInstall,
    openAuth,
    closeAuth,
    openSettings,
    closeSettings,
    openUninstall,
    cancelUninstall,
    openUpdateDialog,
    deferUpdate,
    dialogUp: () => dialogUp(frame),
  };
}

export type Launcher = ReturnType<typeof createLauncher>;
