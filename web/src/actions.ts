// The commands the player starts: the busy-wrapped status commands and the
// three long operations.
import type { Params, StatusCommand } from './commands';
import { focusQuietly } from './dom';
import { byId, type Page } from './page';
import { failureString, type Polling } from './polling';
import { gameRuns, signedIn, updateOffered } from './derived';
import type { LauncherStatus } from './types';

const OUTSIDE = 'Open the desktop launcher to use this feature.';

function runCommandFailure(e: unknown): string {
  if (typeof e === 'string') return e || 'The operation could not be completed.';
  if (e instanceof Error && e.message) return e.message;
  return 'The operation could not be completed.';
}

export function createActions(page: Page, polling: Polling, dialogs: { openAuth(): Promise<void> }) {
  const { state, frame, invoke, render } = page;

  async function runCommand<C extends StatusCommand>(cmd: C, ...args: Params<C>): Promise<LauncherStatus | null> {
    if (state.busy) return null;
    state.busy = true;
    state.errorText = '';
    render();
    try {
      if (!state.inShell) throw OUTSIDE;
      const status = (await invoke(cmd, ...args)) as LauncherStatus | null;
      page.storeStatus(status);
      return status;
    } catch (e) {
      state.errorText = runCommandFailure(e);
      return null;
    } finally {
      state.busy = false;
      render();
    }
  }

  async function statusAfterLongOperation(): Promise<void> {
    try {
      page.storeStatus(await invoke('launcher_status'));
    } catch {
      render();
    }
  }

  async function startInstall(): Promise<void> {
    if (state.busy || !state.inShell || gameRuns(state)) return;
    if (!signedIn(state)) {
      void dialogs.openAuth();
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
      await invoke('install_game');
    } catch (e) {
      state.errorText = failureString(e) || 'Game installation failed. Retry to reuse verified downloads.';
    } finally {
      await polling.refreshGameStatus();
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
      await invoke('uninstall_game', { confirmed: true });
    } catch (e) {
      state.errorText = failureString(e) || 'Uninstall failed. Close the game and try again.';
    } finally {
      await polling.refreshGameStatus();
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
      await invoke('install_launcher_update');
    } catch (e) {
      await polling.refreshUpdateStatus();
      state.errorText = failureString(e) || 'The launcher update failed. Try again.';
      if (state.heldUpdateStatus) state.heldUpdateStatus = { ...state.heldUpdateStatus, message: state.errorText };
    } finally {
      state.installingLauncher = false;
      state.busy = false;
      render();
    }
  }

  function openCommunityLink(link: string): void {
    invoke('open_community_link', { link }).catch(() => {
      state.errorText = 'Your browser could not open this link. Please check your default browser and try again.';
      render();
    });
  }

  return {
    runCommand,
    startInstall,
    confirmUninstall,
    startLauncherInstall,
    openCommunityLink,
  };
}

export type Actions = ReturnType<typeof createActions>;
