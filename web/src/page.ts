// What every part of the launcher page shares: its state, its frame, the
// typed command bridge and the render pass.
import type { Invoke } from './commands';
import type { RenderContext } from './render';
import type { PageState } from './types';
import type { Frame } from './views';

export interface Page extends RenderContext {
  state: PageState;
  frame: Frame;
  invoke: Invoke;
  /** Wall-clock time in milliseconds. */
  now(): number;
  render(): void;
  /** Holds a status answer when it is a record, then renders. */
  storeStatus(status: unknown): void;
}

export const byId = (id: string): HTMLElement | null => document.getElementById(id);

export function windowShownAndFocused(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}
