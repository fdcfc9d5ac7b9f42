// Values derived from the page state, shared by the parts that render them.
import type { GameUpdateStatus, PageState } from './types';

/** A string counts as set when present and not empty, a number when present and not 0. */
export const isSetText = (v: unknown): v is string => typeof v === 'string' && v !== '';
export const isSetNumber = (v: unknown): v is number => typeof v === 'number' && v !== 0;
/** A byte count as a finite number; anything else counts as 0. */
export const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const signedIn = (s: PageState): boolean => isSetText(s.heldStatus?.username);
export const userName = (s: PageState): string => s.heldStatus?.username ?? '';
export const gameRuns = (s: PageState): boolean => s.heldStatus?.active_run === true;
export const installed = (s: PageState): boolean => s.heldStatus?.game_installed === true;
export const updateAvailable = (s: PageState): boolean => installed(s) && isSetNumber(s.heldGameStatus?.available);
export const updateOffered = (s: PageState): boolean => isSetText(s.heldUpdateStatus?.available_version);
export const gameReleaseOffered = (s: PageState): boolean => isSetNumber(s.heldGameStatus?.available);

export function installPercent(game: GameUpdateStatus | null): number {
  if (!game || !isSetNumber(game.total)) return 0;
  return Math.min(100, (100 * count(game.downloaded)) / game.total);
}

/** The install percent as shown in text: a whole number and "%". */
export const percentText = (s: PageState): string => `${Math.floor(installPercent(s.heldGameStatus))}%`;

export function formatGigabytes(bytes: unknown): string {
  return `${(count(bytes) / 1e9).toFixed(2)} GB`;
}
