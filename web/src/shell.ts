// Page-side interface to the desktop shell: the in-shell flag, the command
// bridge and the three window operations the shell grants to the page.
import type { CommandName } from './commands';

type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

interface ShellFlag {
  bridge: string;
  /** Resolves with the answer's envelope as JSON text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<string>;
}

declare global {
  interface Window {
    __TORVI_SHELL__?: ShellFlag;
  }
}

/** True when the page is shown by the desktop shell; read once at load. */
export const inShell: boolean = Boolean(window.__TORVI_SHELL__);

/**
 * The bridge's transport: sends one call (a launcher command or a granted
 * window operation). Resolves with the command's result; rejects with the
 * shell's sentence as a bare string, or passes a bridge failure on unchanged.
 * The envelope comes as JSON text and is parsed here, so records keep the
 * order of their members.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = window.__TORVI_SHELL__;
  if (!shell) throw new Error('The command bridge is not available.');
  const reply = await shell.invoke(cmd, args);
  const envelope: unknown = typeof reply === 'string' ? JSON.parse(reply) : undefined;
  if (envelope && typeof envelope === 'object' && 'ok' in envelope) {
    const e = envelope as Envelope;
    if (e.ok) return e.value as T;
    throw typeof e.error === 'string' ? e.error : undefined;
  }
  throw new Error('The command bridge gave no answer.');
}

const windowOperation = (op: Extract<CommandName, `window.${string}`>): Promise<unknown> => invoke(op);

export const currentWindow = {
  minimize: (): Promise<unknown> => windowOperation('window.minimize'),
  toggleMaximize: (): Promise<unknown> => windowOperation('window.toggle_maximize'),
  startDragging: (): Promise<unknown> => windowOperation('window.start_dragging'),
};

/** Starts moving the window on a primary-button press on a marked element itself. */
export function installDragRegion(doc: Document = document): void {
  doc.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || event.detail !== 1) return;
    if (!(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    currentWindow.startDragging().catch(() => {});
  });
}
