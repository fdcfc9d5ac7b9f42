// Small DOM builder. Text is always added as text nodes, never parsed as markup.

export type Child = Node | string | null | undefined | false;
export type Attrs = Record<string, string | number | boolean | null | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

/** A button that never submits a form. */
export const button = (attrs: Attrs, ...children: Child[]): HTMLButtonElement =>
  h('button', { type: 'button', ...attrs }, ...children);

/** An image that cannot be dragged out of the window. */
export const img = (src: string, alt: string, cls?: string): HTMLImageElement =>
  h('img', { src, alt, class: cls, draggable: 'false' });

export function append(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
}

/** Replaces the element's text only when it differs, so live regions stay quiet. */
export function setText(el: Element | null | undefined, text: string): void {
  if (el && el.textContent !== text) el.textContent = text;
}

export function setHidden(el: HTMLElement | null | undefined, hidden: boolean): void {
  if (el && el.hidden !== hidden) el.hidden = hidden;
}

/** The disabled states asked for in the render pass under way (see `inOnePass`). */
let passDisabled: Map<HTMLButtonElement, boolean> | null = null;

function applyDisabled(el: HTMLButtonElement, disabled: boolean): void {
  if (el.disabled !== disabled) el.disabled = disabled;
}

/** Sets the disabled state; inside `inOnePass` the last one asked for is set as the pass ends. */
export function setDisabled(el: Element | null | undefined, disabled: boolean): void {
  if (!el || !('disabled' in el)) return;
  if (passDisabled) passDisabled.set(el as HTMLButtonElement, disabled);
  else applyDisabled(el as HTMLButtonElement, disabled);
}

/**
 * Runs `draw` as one render pass: a rule that a later one overrides (the busy
 * state of every button, then a part's own rule) changes no element, and a pass
 * over an unchanged state changes nothing at all.
 */
export function inOnePass(draw: () => void): void {
  if (passDisabled) {
    draw();
    return;
  }
  const asked = new Map<HTMLButtonElement, boolean>();
  passDisabled = asked;
  try {
    draw();
  } finally {
    passDisabled = null;
    for (const [el, disabled] of asked) applyDisabled(el, disabled);
  }
}

export function setAttr(el: Element | null | undefined, name: string, value: string): void {
  if (el && el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function toggleClass(el: Element | null | undefined, name: string, on: boolean): void {
  if (el && el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

export function focusQuietly(el: Element | null | undefined): void {
  if (el instanceof HTMLElement && el.isConnected) el.focus({ preventScroll: true });
}

/** The element that has the focus now, to give it back later. */
export function focusedElement(): HTMLElement | null {
  return document.activeElement instanceof HTMLElement ? document.activeElement : null;
}
