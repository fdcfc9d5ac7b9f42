// The busy-wrapped runners: of the commands the player starts that answer the
// player's status, and of the three long operations (game install, uninstall,
// launcher install); and the community links.
import { failureSentence, type Params, type StatusCommand } from './commands';
import type { Page } from './page';
import type { LauncherStatus } from './types';

const OUTSIDE = 'Open the desktop launcher to use this feature.';
const NOT_COMPLETED = 'The operation could not be completed.';

/** A long operation as `runLongOperation` drives it, step by step. */
export interface LongOperation {
  /** The flag it holds beside `busy`, from its start to its end. */
  flag?: 'installing' | 'installingLauncher';
  /** Its own changes of the page state at its start, rendered with the flags. */
  begin?(): void;
  /** Its command; the answer is not used, the status records tell the outcome. */
  call(): Promise<unknown>;
  /** The page's own sentence for a failure that carries none. */
  fallback: string;
  /** Awaited after a failure, before its sentence goes to `errorText`. */
  failed?(sentence: string): Promise<void>;
  /** Awaited in every case while the flags are still held. */
  settle?(): Promise<void>;
  /** Awaited in every case once the flags are cleared; it renders. */
  end(): Promise<void>;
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
      state.errorText = e instanceof Error && e.message ? e.message : failureSentence(e, NOT_COMPLETED);
      return null;
    } finally {
      state.busy = false;
      render();
    }
  }

  /** Runs one long operation; its caller has checked that it may start. */
  async function runLongOperation(op: LongOperation): Promise<void> {
    if (op.flag) state[op.flag] = true;
    state.busy = true;
    state.errorText = '';
    op.begin?.();
    render();
    try {
      await op.call();
    } catch (e) {
      const sentence = failureSentence(e, op.fallback);
      await op.failed?.(sentence);
      state.errorText = sentence;
    } finally {
      await op.settle?.();
      if (op.flag) state[op.flag] = false;
      state.busy = false;
      await op.end();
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

  return { runCommand, runLongOperation, statusAfterLongOperation, openCommunityLink };
}

export type Actions = ReturnType<typeof createActions>;
