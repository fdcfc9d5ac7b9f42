// What the four dialogs share: the element itself, the keyboard, backdrop and
// focus rules, and the closing animation of the two whose content is built at
// each opening.
import { h } from './dom';
import type { Page } from './page';

/** An empty modal dialog labelled and described by elements of its content. */
export function dialogShell(id: string, labelledBy: string, describedBy: string): HTMLDialogElement {
  return h('dialog', {
    id,
    class: `launcher-dialog ${id}`,
    'aria-labelledby': labelledBy,
    'aria-describedby': describedBy,
  });
}

/** Escape, backdrop clicks and Tab for one dialog; `close` decides whether it closes. */
export function wireDialog(dialog: HTMLDialogElement, close: () => unknown): void {
  // Escape never closes a dialog by itself: the close operation decides.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    void close();
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      // Cancelling the key press keeps the browser from closing the dialog
      // on a repeated Escape, which it may do despite a cancelled event.
      event.preventDefault();
      event.stopPropagation();
      void close();
      return;
    }
    if (event.key === 'Tab') trapFocus(dialog, event);
  });
  let pressedOnBackdrop = false;
  const onBackdrop = (event: MouseEvent): boolean => {
    if (event.target !== dialog) return false;
    const box = dialog.getBoundingClientRect();
    return (
      event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom
    );
  };
  dialog.addEventListener('pointerdown', (event) => {
    pressedOnBackdrop = onBackdrop(event);
  });
  dialog.addEventListener('click', (event) => {
    const close_ = pressedOnBackdrop && onBackdrop(event);
    pressedOnBackdrop = false;
    if (close_) void close();
  });
}

/** Tab on the last usable control goes to the first, Shift+Tab on the first to the last. */
function trapFocus(dialog: HTMLDialogElement, event: KeyboardEvent): void {
  const candidates = [...dialog.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input')].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
  if (candidates.length === 0) return;
  const first = candidates[0];
  const last = candidates[candidates.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Plays the closing animation, then closes the dialog and removes its content
 * (`emptied` then forgets the references into it), clears the error and renders.
 */
export async function closeWithAnimation(
  page: Page,
  dialog: HTMLDialogElement,
  flag: 'authClosing' | 'settingsClosing',
  emptied: () => void,
): Promise<void> {
  const { state } = page;
  state[flag] = true;
  dialog.classList.add('is-closing');
  if (typeof dialog.getAnimations === 'function') {
    await Promise.allSettled(dialog.getAnimations().map((a) => a.finished));
  }
  dialog.close();
  dialog.replaceChildren();
  emptied();
  dialog.classList.remove('is-closing');
  state[flag] = false;
  state.errorText = '';
  page.render();
}
