// Records the core answers (only the members the page reads are typed as used).

export interface LauncherStatus {
  username: string | null;
  active_run: boolean;
  can_play: boolean;
  game_installed: boolean;
  game_files_present: boolean;
  runtime_issue: string | null;
  phase: string;
  message: string;
  server: string;
  security_check_required: boolean;
}

export interface GameUpdateStatus {
  phase: string;
  message: string;
  downloaded: number;
  total: number;
  version: number | null;
  available: number | null;
}

export interface LauncherUpdateStatus {
  current_version: string;
  available_version: string | null;
  notes: string;
  phase: string;
  message: string;
  downloaded: number;
  total: number;
}

export interface StartupStatus {
  enabled: boolean;
  error: string | null;
}

export type PageName = 'home' | 'library';

export interface PageState {
  heldStatus: LauncherStatus | null;
  heldGameStatus: GameUpdateStatus | null;
  heldUpdateStatus: LauncherUpdateStatus | null;
  heldStartupStatus: StartupStatus | null;
  startupError: string;
  startupPending: boolean;
  checkingLauncher: boolean;
  installingLauncher: boolean;
  checkingGame: boolean;
  installing: boolean;
  busy: boolean;
  errorText: string;
  currentPage: PageName;
  registerMode: boolean;
  authClosing: boolean;
  settingsClosing: boolean;
  authFromSettings: boolean;
  authReturnFocus: HTMLElement | null;
  settingsReturnFocus: HTMLElement | null;
  updateReturnFocus: HTMLElement | null;
  deferredVersion: string | null;
  lastUpdateCheck: number;
  updateCheckInterval: number;
  inShell: boolean;
  /** A polled launcher_status is still unanswered; the poll sends no second one. */
  statusPollInFlight: boolean;
}

export function initialState(inShell: boolean): PageState {
  return {
    heldStatus: null,
    heldGameStatus: null,
    heldUpdateStatus: null,
    heldStartupStatus: null,
    startupError: '',
    startupPending: false,
    checkingLauncher: false,
    installingLauncher: false,
    checkingGame: false,
    installing: false,
    busy: false,
    errorText: '',
    currentPage: 'home',
    registerMode: false,
    authClosing: false,
    settingsClosing: false,
    authFromSettings: false,
    authReturnFocus: null,
    settingsReturnFocus: null,
    updateReturnFocus: null,
    deferredVersion: null,
    lastUpdateCheck: 0,
    updateCheckInterval: 300000,
    inShell,
    statusPollInFlight: false,
  };
}
