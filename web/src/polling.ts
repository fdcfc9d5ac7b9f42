// What the page asks for by itself: the held records' refreshes, the two
// update checks, the start-up setting, the 2-second poll and the launcher
// update check rule.
import { type CommandName, failureSentence } from './commands';
import { gameRuns } from './derived';
import { type Page, windowShownAndFocused } from './page';
import type { PageState, StartupStatus } from './types';

export const POLL_MS = 2000;
export const UPDATE_RULE_MS = 30000;
/** The core's sentence while a launcher update check runs. */
const LAUNCHER_CHECKING = 'Checking the launcher CDN...';

/** The held record that each refreshed status replaces. */
const REFRESHED = {
  launcher_update_status: 'heldUpdateStatus',
  game_update_status: 'heldGameStatus',
} as const satisfies Partial<Record<CommandName, keyof PageState>>;

/** What the poll and the update check rule look at beyond the page state. */
export interface PollingHooks {
  settingsOpen(): boolean;
  /** The update part of the render pass alone. */
  renderUpdate(): void;
}

export function createPolling(page: Page, hooks: PollingHooks) {
  const { refreshUpdateStatus, refreshGameStatus } = statusRefreshes(page);
  const { refreshStartup, toggleStartup } = startupSetting(page);
  const runLauncherCheck = launcherCheck(page, refreshUpdateStatus);
  const runGameCheck = gameCheck(page);
  const pollTick = statusPoll(page, hooks, { refreshUpdateStatus, refreshGameStatus, refreshStartup });
  const updateCheckRule = launcherUpdateCheckRule(page, hooks, runLauncherCheck);

  /** Starts the poll and the update check rule; they run as long as the page. */
  function startTimers(): void {
    setInterval(pollTick, POLL_MS);
    setInterval(updateCheckRule, UPDATE_RULE_MS);
    window.addEventListener('focus', updateCheckRule);
    document.addEventListener('visibilitychange', updateCheckRule);
  }

  return {
    refreshUpdateStatus,
    refreshGameStatus,
    refreshStartup,
    toggleStartup,
    runLauncherCheck,
    runGameCheck,
    pollTick,
    updateCheckRule,
    startTimers,
  };
}

export type Polling = ReturnType<typeof createPolling>;

/** The refreshes of the two held update records; a failure is left to the next ask. */
function statusRefreshes(page: Page) {
  const { state, invoke, render } = page;

  async function refresh(cmd: keyof typeof REFRESHED): Promise<void> {
    if (!state.inShell) return;
    try {
      const answer = await invoke(cmd);
      if (answer) Object.assign(state, { [REFRESHED[cmd]]: answer });
      render();
    } catch {
      // The next poll asks again.
    }
  }

  return {
    refreshUpdateStatus: (): Promise<void> => refresh('launcher_update_status'),
    refreshGameStatus: (): Promise<void> => refresh('game_update_status'),
  };
}

/** The start-up setting's read and switch. */
function startupSetting(page: Page) {
  const { state, invoke, render } = page;

  /** One start-up request at a time; its answer is held, its failure shown as `failure`. */
  async function askStartup(request: () => Promise<StartupStatus | null>, failure: string): Promise<void> {
    state.startupPending = true;
    render();
    try {
      const s = await request();
      if (s) state.heldStartupStatus = s;
      state.startupError = '';
    } catch {
      state.startupError = failure;
    } finally {
      state.startupPending = false;
      render();
    }
  }

  async function refreshStartup(): Promise<void> {
    if (!state.inShell || state.startupPending) return;
    await askStartup(() => invoke('startup_status'), 'Windows startup settings could not be read.');
  }

  async function toggleStartup(): Promise<void> {
    const held = state.heldStartupStatus;
    if (!state.inShell || !held || state.startupPending || state.busy) return;
    await askStartup(
      () => invoke('set_startup', { enabled: !held.enabled }),
      'Windows startup could not be changed. Try again.',
    );
  }

  return { refreshStartup, toggleStartup };
}

/** The launcher update check; a failed one takes the core's record of it. */
function launcherCheck(page: Page, refreshUpdateStatus: () => Promise<void>) {
  const { state, invoke, render } = page;
  /**
   * A check the player starts shows at once that it runs, as the core's record then says, and
   * then how it ended; the page's own checks leave the outcome of the last update in place.
   */
  return async function runLauncherCheck(byPlayer = false): Promise<void> {
    if (!state.inShell || state.checkingLauncher || state.installingLauncher) return;
    state.lastUpdateCheck = page.now();
    state.checkingLauncher = true;
    if (byPlayer && state.heldUpdateStatus) {
      state.heldUpdateStatus = { ...state.heldUpdateStatus, phase: 'checking', message: LAUNCHER_CHECKING };
    }
    render();
    try {
      const u = await invoke('check_launcher_update', { by_player: byPlayer });
      if (u) state.heldUpdateStatus = u;
    } catch {
      await refreshUpdateStatus();
    } finally {
      state.checkingLauncher = false;
      render();
    }
  };
}

/** The game update check; a failed one puts its sentence in the held game record. */
function gameCheck(page: Page) {
  const { state, invoke, render } = page;
  return async function runGameCheck(): Promise<void> {
    if (!state.inShell || state.checkingGame || state.installing) return;
    state.checkingGame = true;
    render();
    try {
      const g = await invoke('check_game_update');
      if (g) state.heldGameStatus = g;
    } catch (e) {
      if (state.heldGameStatus) {
        state.heldGameStatus = { ...state.heldGameStatus, message: failureSentence(e, 'Game update check failed.') };
      }
    } finally {
      state.checkingGame = false;
      render();
    }
  };
}

/**
 * One tick of the poll: the update record while the settings are open or the launcher
 * installs, the game record during an install, and while idle the start-up setting
 * (settings open) and the launcher status, never two of them at once.
 */
function statusPoll(
  page: Page,
  hooks: PollingHooks,
  refreshes: Record<'refreshUpdateStatus' | 'refreshGameStatus' | 'refreshStartup', () => Promise<void>>,
) {
  const { state, invoke, render } = page;

  function pollLauncherStatus(): void {
    if (state.statusPollInFlight) return;
    state.statusPollInFlight = true;
    invoke('launcher_status').then(
      (status) => {
        state.statusPollInFlight = false;
        page.storeStatus(status);
      },
      (e: unknown) => {
        state.statusPollInFlight = false;
        state.errorText = failureSentence(e, 'The launcher service disconnected.');
        render();
      },
    );
  }

  return function pollTick(): void {
    if (hooks.settingsOpen() || state.installingLauncher) void refreshes.refreshUpdateStatus();
    if (state.installing) void refreshes.refreshGameStatus();
    if (!state.busy && state.heldStatus) {
      if (hooks.settingsOpen()) void refreshes.refreshStartup();
      pollLauncherStatus();
    }
  };
}

/**
 * The launcher update check rule: while the window is shown and focused, nothing runs,
 * a status is held and no game runs, a check once the interval has passed since the
 * last one, else the update part alone renders.
 */
function launcherUpdateCheckRule(page: Page, hooks: PollingHooks, runLauncherCheck: () => Promise<void>) {
  const { state } = page;
  return function updateCheckRule(): void {
    if (!windowShownAndFocused() || state.busy || !state.heldStatus || gameRuns(state)) return;
    if (page.now() - state.lastUpdateCheck >= state.updateCheckInterval) void runLauncherCheck();
    else hooks.renderUpdate();
  };
}
