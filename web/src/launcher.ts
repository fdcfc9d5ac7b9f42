// The launcher page: assembles the page state, the commands, the polling, the
// frame and the parts that build and render themselves for one document, runs
// the render pass over them, and routes the page's clicks and keys.
import { type Actions, createActions } from './actions';
import { createAuth } from './auth';
import { type Transport, typedInvoke, isRecord } from './commands';
import { gameRuns, installed, gameReleaseOffered, signedIn } from './derived';
import { wireDialog } from './dialog';
import { focusQuietly, inOnePass } from './dom';
import { buildFrame } from './frame';
import { createInstallPanel } from './install-panel';
import { createLauncherUpdate } from './launcher-update';
import { createLibrary } from './library';
import type { Page } from './page';
import { createPolling } from './polling';
import { createSettings } from './settings';
import type { LauncherStatus, PageName, PageState } from './types';
import { initialState } from './types';
import { createUninstall } from './uninstall';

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
  const state = initialState(env.inShell);
  // The render pass exists once the parts do; nothing renders while they are made.
  const page = pageOf(state, env, () => render());
  const parts = assembleParts(page, env.app);
  const { auth, settings, update } = parts;
  const dialogUp = (): boolean => auth.dialog.open || settings.dialog.open || update.dialog.open;
  const render = renderPass(state, parts, dialogUp);
  const { renderPage, navigate } = navigation(state, parts, render);
  const onClick = clickRouting(state, parts.actions, actionTable(env, page, parts, navigate), navigate);
  const onKeyDown = keyRouting(state, dialogUp, navigate);

  /** Builds and wires the page; inside the shell starts the requests and timers. */
  function start(): void {
    wireDialogs(parts);
    env.app.addEventListener('click', onClick);
    document.addEventListener('keydown', onKeyDown);
    renderPage();
    if (state.inShell) startUpCalls(parts);
  }

  const { storeStatus } = page;
  const { frame } = parts;
  return { state, frame, start, render, storeStatus, navigate, renderPage, ...partOperations(parts), dialogUp };
}

export type Launcher = ReturnType<typeof createLauncher>;

function pageOf(state: PageState, env: LauncherEnv, render: () => void): Page {
  return {
    state,
    invoke: typedInvoke(env.invoke),
    now: env.now ?? (() => Date.now()),
    render,
    storeStatus(status: unknown): void {
      if (isRecord(status)) state.heldStatus = status as unknown as LauncherStatus;
      render();
    },
  };
}

/**
 * The parts, created in the order in which they need one another; the forward
 * references (the poll to the settings dialog and the update part, the settings
 * dialog to the sign-in dialog) are only called once the page runs.
 */
function assembleParts(page: Page, app: HTMLElement) {
  const polling = createPolling(page, {
    settingsOpen: () => settings.dialog.open,
    renderUpdate: () => update.render(),
  });
  const actions = createActions(page);
  const settings = createSettings(page, polling, () => auth.dialog.open);
  const auth = createAuth(page, actions, settings);
  const uninstall = createUninstall(page, polling, actions, settings);
  const update = createLauncherUpdate(page, polling, actions, [auth.dialog, settings.dialog, uninstall.dialog]);
  const installPanel = createInstallPanel(page, polling, actions, auth.openAuth);
  const library = createLibrary();
  const frame = buildFrame(app, {
    updateNotification: update.notification,
    dialogs: [auth.dialog, settings.dialog, update.dialog, uninstall.dialog],
  });
  return { polling, actions, settings, auth, uninstall, update, installPanel, library, frame };
}

type Parts = ReturnType<typeof assembleParts>;

/**
 * The render pass: each part's rules in a fixed order, the busy state of every
 * button first; each element changes once at most, and only when its state does.
 */
function renderPass(state: PageState, parts: Parts, dialogUp: () => boolean): () => void {
  const { frame, auth, settings, library, installPanel, update } = parts;
  return () =>
    inOnePass(() => {
      frame.render(state, dialogUp());
      auth.render(state);
      settings.render(state);
      if (state.currentPage === 'library') library.render(state);
      if (state.currentPage === 'home') installPanel.render(state);
      update.render();
    });
}

/** The workspace shows the current page, built anew at each change of page. */
function navigation(state: PageState, { frame, library, installPanel }: Parts, render: () => void) {
  function renderPage(): void {
    frame.workspace.replaceChildren(state.currentPage === 'library' ? library.build() : installPanel.build());
    render();
  }

  function navigate(to: PageName): void {
    if (state.busy && !state.installing) return;
    state.currentPage = to;
    state.errorText = '';
    frame.workspace.scrollTop = 0;
    renderPage();
  }

  return { renderPage, navigate };
}

/** The effect of each data-action value. */
function actionTable(
  env: LauncherEnv,
  page: Page,
  parts: Parts,
  navigate: (to: PageName) => void,
): Record<string, () => unknown> {
  const { state } = page;
  const { actions, polling, settings, auth, uninstall, update, installPanel, frame } = parts;
  return {
    'library-open': () => {
      navigate('home');
      focusQuietly(installPanel.firstUsableButton());
      if (!installed(state) && !signedIn(state)) void auth.openAuth();
    },
    'install-primary': () => {
      if (!signedIn(state)) void auth.openAuth();
      else if (!installed(state) || gameReleaseOffered(state)) void installPanel.startInstall();
      else void actions.runCommand('play');
    },
    'install-cancel': () => {
      if (state.inShell) page.invoke('cancel_game_install').catch(() => {});
    },
    'check-game-update': () => polling.runGameCheck(),
    'repair-game': () => installPanel.startInstall(),
    'uninstall-game': () => uninstall.openUninstall(),
    'cancel-uninstall': () => uninstall.cancelUninstall(),
    'confirm-uninstall': () => uninstall.confirmUninstall(),
    stop: () => actions.runCommand('stop_game'),
    account: () => auth.openAuth(),
    settings: () => settings.openSettings(),
    'startup-toggle': () => polling.toggleStartup(),
    'check-launcher-update': () => polling.runLauncherCheck(true),
    'install-launcher-update': () => update.startLauncherInstall(),
    'show-launcher-update': () => update.openUpdateDialog(),
    'defer-launcher-update': () => update.deferUpdate(),
    'exit-launcher': () => {
      if (state.inShell && !gameRuns(state)) page.invoke('exit_launcher').catch(() => {});
    },
    'close-settings': () => settings.closeSettings(),
    folder: () => actions.runCommand('open_game_folder'),
    'dismiss-error': () => {
      state.errorText = '';
      page.render();
      focusQuietly(settings.dialog.open ? settings.content()?.folder : frame.profile);
    },
    security: () => actions.runCommand('open_security_check'),
    'account-setting': () => (signedIn(state) ? actions.runCommand('sign_out') : auth.openAuth()),
    'close-auth': () => auth.closeAuth(),
    'switch-auth': () => auth.switchAuthMode(),
    reveal: () => auth.revealPassword(),
    minimize: () => {
      if (state.inShell) env.minimize().catch(() => {});
    },
    maximize: () => {
      if (state.inShell) env.toggleMaximize().catch(() => {});
    },
    close: () => {
      if (state.inShell) page.invoke('close_launcher').catch(() => {});
    },
  };
}

/**
 * A click on a community link goes through the launcher inside the shell; one on
 * a usable button leads to its page or runs its action.
 */
function clickRouting(
  state: PageState,
  actions: Pick<Actions, 'openCommunityLink'>,
  table: Record<string, () => unknown>,
  navigate: (to: PageName) => void,
): (event: MouseEvent) => void {
  return (event) => {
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
    const action = button.dataset.action;
    if (action !== undefined && Object.hasOwn(table, action)) void table[action]();
  };
}

/** Escape leads home from the library while no dialog is up and nothing runs. */
function keyRouting(
  state: PageState,
  dialogUp: () => boolean,
  navigate: (to: PageName) => void,
): (event: KeyboardEvent) => void {
  return (event) => {
    if (event.key !== 'Escape') return;
    if (dialogUp()) return;
    if (state.currentPage === 'library' && !state.busy) navigate('home');
  };
}

/** Each dialog's keys, backdrop and focus, with the operation that decides whether it closes. */
function wireDialogs({ auth, settings, uninstall, update }: Parts): void {
  wireDialog(auth.dialog, auth.closeAuth);
  wireDialog(settings.dialog, settings.closeSettings);
  wireDialog(uninstall.dialog, uninstall.cancelUninstall);
  wireDialog(update.dialog, update.deferUpdate);
}

/** What the page asks for as it starts inside the shell, together, then the timers. */
function startUpCalls({ actions, polling }: Parts): void {
  void actions.runCommand('launcher_status');
  void polling.runLauncherCheck();
  void polling.runGameCheck();
  polling.startTimers();
}

/** The operations of the parts that the launcher offers as its own. */
function partOperations({ actions, polling, installPanel, auth, settings, uninstall, update }: Parts) {
  const { openAuth, closeAuth, switchAuthMode, revealPassword } = auth;
  const { openSettings, closeSettings } = settings;
  const { openUninstall, cancelUninstall, confirmUninstall } = uninstall;
  const { openUpdateDialog, deferUpdate, queueUpdateDialog, startLauncherInstall } = update;
  return {
    ...actions,
    ...polling,
    startInstall: installPanel.startInstall,
    openAuth,
    closeAuth,
    switchAuthMode,
    revealPassword,
    openSettings,
    closeSettings,
    openUninstall,
    cancelUninstall,
    confirmUninstall,
    openUpdateDialog,
    deferUpdate,
    queueUpdateDialog,
    startLauncherInstall,
  };
}
