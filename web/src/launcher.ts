// The launcher page: assembles the page state, commands, polling and dialogs
// for one document and routes its clicks and keys.
import { createActions } from './actions';
import { type Transport, typedInvoke, isRecord } from './commands';
import { createDialogs } from './dialogs';
import { focusQuietly } from './dom';
import { byId, type Page } from './page';
import { createPolling } from './polling';
import { gameReleaseOffered, gameRuns, installed, signedIn } from './derived';
import { dialogUp, render as renderPass } from './render';
import type { LauncherStatus, PageName } from './types';
import { initialState } from './types';
import { buildFrame, pageTemplate } from './views';

export interface LauncherEnv {
  app: HTMLElement;
  inShell: boolean;
  /** The shell's command bridge. */
  invoke: Transport;
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  /** Wall-clock time in milliseconds. */
  now?: () => number;
}

export function createLauncher(env: LauncherEnv) {
  const page: Page = {
    state: initialState(env.inShell),
    frame: buildFrame(env.app),
    invoke: typedInvoke(env.invoke),
    now: env.now ?? (() => Date.now()),
    render: () => renderPass(page),
    storeStatus(status: unknown): void {
      if (isRecord(status)) state.heldStatus = status as unknown as LauncherStatus;
      render();
    },
    queueUpdateDialog: () => dialogs.queueUpdateDialog(),
  };
  const { state, frame, render, storeStatus } = page;
  const polling = createPolling(page);
  const actions = createActions(page, polling, { openAuth: () => dialogs.openAuth() });
  const dialogs = createDialogs(page, polling, actions);
  const { runCommand, startInstall, confirmUninstall, startLauncherInstall } = actions;
  const { runLauncherCheck, runGameCheck, toggleStartup } = polling;
  const { openAuth, closeAuth, openSettings, closeSettings, openUninstall, cancelUninstall, openUpdateDialog, deferUpdate } =
    dialogs;

  function renderPage(): void {
    frame.workspace.replaceChildren(pageTemplate(state.currentPage));
    render();
  }

  function navigate(to: PageName): void {
    if (state.busy && !state.installing) return;
    state.currentPage = to;
    state.errorText = '';
    frame.workspace.scrollTop = 0;
    renderPage();
  }

  // ---- input handlers -------------------------------------------------------

  function onClick(event: MouseEvent): void {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const link = target.closest<HTMLAnchorElement>('a[data-community]');
    if (link) {
      if (state.inShell) {
        event.preventDefault();
        actions.openCommunityLink(link.dataset.community ?? '');
      }
      return;
    }
    const button = target.closest<HTMLButtonElement>('button');
    if (!button || button.disabled || button.closest('dialog.is-closing')) return;
    const pageName = button.dataset.page;
    if (pageName === 'home' || pageName === 'library') {
      navigate(pageName);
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
        if (state.inShell) page.invoke('cancel_game_install').catch(() => {});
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
        if (state.inShell && !gameRuns(state)) page.invoke('exit_launcher').catch(() => {});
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
        dialogs.switchAuthMode();
        break;
      case 'reveal':
        dialogs.revealPassword(button);
        break;
      case 'minimize':
        if (state.inShell) env.minimize().catch(() => {});
        break;
      case 'maximize':
        if (state.inShell) env.toggleMaximize().catch(() => {});
        break;
      case 'close':
        if (state.inShell) page.invoke('close_launcher').catch(() => {});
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
    dialogs.wireAll();
    env.app.addEventListener('click', onClick);
    document.addEventListener('keydown', onKeyDown);
    renderPage();
    if (!state.inShell) return;
    void runCommand('launcher_status');
    void polling.runLauncherCheck();
    void polling.runGameCheck();
    polling.startTimers();
  }

  return {
    state,
    frame,
    start,
    render,
    storeStatus,
    navigate,
    renderPage,
    ...actions,
    ...polling,
    ...dialogs,
    dialogUp: () => dialogUp(frame),
  };
}

export type Launcher = ReturnType<typeof createLauncher>;
