// @ts-check
// The core's status records as the page's unit and browser tests build them:
// an idle record of each kind, with the members a test names changed. Plain
// JavaScript so that Node runs it as it is; the types are checked with the page.
/** @import { GameUpdateStatus, LauncherStatus, LauncherUpdateStatus } from '../src/types' */

/**
 * @param {Partial<LauncherStatus>} [over]
 * @returns {LauncherStatus}
 */
export function status(over = {}) {
  return {
    username: null,
    active_run: false,
    can_play: false,
    game_installed: false,
    game_files_present: false,
    runtime_issue: null,
    phase: 'idle',
    message: 'Service message.',
    server: 'auth.example.test',
    security_check_required: false,
    ...over,
  };
}

/**
 * @param {Partial<GameUpdateStatus>} [over]
 * @returns {GameUpdateStatus}
 */
export function gameStatus(over = {}) {
  return { phase: 'idle', message: 'Game message.', downloaded: 0, total: 0, version: null, available: null, ...over };
}

/**
 * @param {Partial<LauncherUpdateStatus>} [over]
 * @returns {LauncherUpdateStatus}
 */
export function updateStatus(over = {}) {
  return {
    current_version: '0.2.8',
    available_version: null,
    notes: '',
    phase: 'current',
    message: 'Up to date.',
    downloaded: 0,
    total: 0,
    ...over,
  };
}

/** The members of a signed-in status, and of one whose game is installed and ready to play. */
export const signedIn = { username: 'mira' };
export const installedReady = { ...signedIn, game_installed: true, game_files_present: true, can_play: true };
