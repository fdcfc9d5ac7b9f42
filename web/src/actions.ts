// The commands the player starts that answer the player's status, through the
// one busy-wrapped runner, and the community links.
import type { Params, StatusCommand } from './commands';
import type { Page } from './page';
import type { LauncherStatus } from './types';

const OUTSIDE = 'Open the desktop launcher to use this feature.';

function runCommandFailure(e: unknown): string {
  if (typeof e === 'string') return e || 'The operation could not be completed.';
  if (e instanceof Error && e.message) return e.message;
  return 'The operation could not be completed.';
}

export function createActions(page: Page) {
  const { state, invoke, render } = page;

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

  /** The status asked for at the end of an install or an uninstall; a failure only renders. */
  async function statusAfterLongOperation(): Promise<void> {
    try {
      page.storeStatus(await invoke('launcher_status'));
    } catch {
      render();
    }
  }

  function openCommunityLink(link: string): void {
    invoke('open_community_link', { link }).catch(() => {
      state.errorText = 'Your browser could not open this link. Please check your default browser and try again.';
      render();
    });
  }

  return { runCommand, statusAfterLongOperation, openCommunityLink };
}

export type Actions = ReturnType<typeof createActions>;
