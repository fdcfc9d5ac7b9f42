// The launcher's commands as the page calls them: each name with its argument
// object and its answer, the one typed `invoke` over the shell's bridge, and
// the sentence a failure shows.
import type { GameUpdateStatus, LauncherStatus, LauncherUpdateStatus, StartupStatus } from './types';

/** A command that takes no page arguments (the bridge still gets an empty object). */
type NoArgs = undefined;

export interface CommandMap {
  launcher_status: { args: NoArgs; answer: LauncherStatus };
  register: { args: { username: string; password: string; confirmation: string }; answer: LauncherStatus };
  sign_in: { args: { username: string; password: string }; answer: LauncherStatus };
  sign_out: { args: NoArgs; answer: LauncherStatus };
  play: { args: NoArgs; answer: LauncherStatus };
  stop_game: { args: NoArgs; answer: LauncherStatus };
  open_game_folder: { args: NoArgs; answer: LauncherStatus };
  open_security_check: { args: NoArgs; answer: LauncherStatus };
  close_launcher: { args: NoArgs; answer: null };
  exit_launcher: { args: NoArgs; answer: null };
  set_startup: { args: { enabled: boolean }; answer: StartupStatus };
  startup_status: { args: NoArgs; answer: StartupStatus };
  open_community_link: { args: { link: string }; answer: null };
  game_update_status: { args: NoArgs; answer: GameUpdateStatus };
  cancel_game_install: { args: NoArgs; answer: null };
  install_game: { args: NoArgs; answer: null };
  check_game_update: { args: NoArgs; answer: GameUpdateStatus };
  uninstall_game: { args: { confirmed: boolean }; answer: null };
  launcher_update_status: { args: NoArgs; answer: LauncherUpdateStatus };
  /** `by_player`: started with the check button, rather than by the page itself. */
  check_launcher_update: { args: { by_player: boolean }; answer: LauncherUpdateStatus };
  install_launcher_update: { args: NoArgs; answer: null };
  // The shell's own window operations that the page is granted.
  'window.minimize': { args: NoArgs; answer: null };
  'window.toggle_maximize': { args: NoArgs; answer: null };
  'window.start_dragging': { args: NoArgs; answer: null };
}

export type CommandName = keyof CommandMap;
export type ArgsOf<C extends CommandName> = CommandMap[C]['args'];
export type AnswerOf<C extends CommandName> = CommandMap[C]['answer'];
export type Params<C extends CommandName> = ArgsOf<C> extends NoArgs ? [] : [args: ArgsOf<C>];

/** Commands whose answer is the player's `LauncherStatus`. */
export type StatusCommand = { [C in CommandName]: AnswerOf<C> extends LauncherStatus ? C : never }[CommandName];

/**
 * Calls one command. Resolves with its record, or null when the command
 * answers none (or answers something that is not a record); rejects with what
 * the bridge rejected with: the command's sentence as a string, or a bridge
 * failure of another kind.
 */
export type Invoke = <C extends CommandName>(cmd: C, ...args: Params<C>) => Promise<AnswerOf<C> | null>;

/** The bridge as the shell offers it: a name and an argument object, any answer. */
export type Transport = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** A failure's sentence: the command's own when it sent one, else the page's `fallback`. */
export const failureSentence = (failure: unknown, fallback: string): string =>
  typeof failure === 'string' && failure !== '' ? failure : fallback;

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

export function typedInvoke(transport: Transport): Invoke {
  return async (cmd, ...args) => {
    const answer = await transport(cmd, args[0] ?? {});
    return isRecord(answer) ? (answer as unknown as AnswerOf<typeof cmd>) : null;
  };
}
