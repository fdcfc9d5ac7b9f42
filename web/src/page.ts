// What every part of the launcher page shares: its state, the typed command
// bridge and the render pass.
import type { Invoke } from './commands';
import type { PageState } from './types';

export interface Page {
  state: PageState;
  invoke: Invoke;
  /** Wall-clock time in milliseconds. */
  now(): number;
  render(): void;
  /** Holds a status answer when it is a record, then renders. */
  storeStatus(status: unknown): void;
}

export function windowShownAndFocused(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}
