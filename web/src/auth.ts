// The sign-in and registration dialog: its content in either mode (built at
// each opening and each switch of mode, removed once closed), its render
// rules, and its opening, closing and submission.
import type { Actions } from './actions';
import { signedIn } from './derived';
import { closeWithAnimation, dialogShell } from './dialog';
import { button, focusedElement, focusQuietly, h, img, setAttr, setDisabled, setHidden, setText } from './dom';
import { icon } from './icons';
import type { Page } from './page';
import type { Settings } from './settings';
import type { LauncherStatus, PageState } from './types';

function passwordInput(registerMode: boolean): HTMLInputElement {
  return h('input', {
    id: 'password',
    name: 'password',
    type: 'password',
    autocomplete: registerMode ? 'new-password' : 'current-password',
    placeholder: 'Enter your password',
    maxlength: '1024',
    required: true,
  });
}

function fields(registerMode: boolean) {
  const username = h('input', {
    id: 'username',
    name: 'username',
    type: 'text',
    autocomplete: 'username',
    autocapitalize: 'none',
    spellcheck: 'false',
    placeholder: 'Enter your username',
    maxlength: '64',
    required: true,
    autofocus: true,
  });
  const password = passwordInput(registerMode);
  const reveal = button(
    { class: 'reveal-password', 'data-action': 'reveal', 'aria-label': 'Show password', 'aria-pressed': 'false' },
    icon('eye'),
  );
  const confirmation = registerMode
    ? h('input', {
        id: 'confirmation',
        name: 'confirmation',
        type: 'password',
        autocomplete: 'new-password',
        placeholder: 'Re-enter your password',
        maxlength: '1024',
        required: true,
      })
    : null;
  const labels = [
    h('label', { class: 'field' }, h('span', {}, 'Username'), username),
    h('label', { class: 'field' }, h('span', {}, 'Password'), h('span', { class: 'password-field' }, password, reveal)),
    confirmation && h('label', { class: 'field' }, h('span', {}, 'Confirm password'), confirmation),
  ];
  return { labels, username, password, reveal, confirmation };
}

function authForm(registerMode: boolean) {
  const { labels, ...inputs } = fields(registerMode);
  const formError = h('p', { id: 'form-error', class: 'form-error', role: 'alert', hidden: true });
  const securityCheck = h(
    'div',
    { id: 'security-check', class: 'security-check', hidden: true },
    h('p', {}, 'Complete the server security check, then submit again.'),
    button(
      { class: 'outline-button', 'data-action': 'security' },
      icon('shield'),
      h('span', {}, 'Open security check'),
    ),
  );
  const submitLabel = h('span', { id: 'auth-submit-label' }, registerMode ? 'Create account' : 'Sign in');
  const form = h(
    'form',
    { id: 'auth-form' },
    ...labels,
    formError,
    securityCheck,
    h('button', { id: 'submit-auth', class: 'primary-button', type: 'submit' }, submitLabel, icon('arrow')),
  );
  return { form, ...inputs, formError, securityCheck, submitLabel };
}

/** The dialog's content in the given mode. */
function authContent(registerMode: boolean) {
  const parts = authForm(registerMode);
  const root = h(
    'div',
    { class: 'auth-content' },
    button(
      { class: 'auth-close icon-button', 'data-action': 'close-auth', 'aria-label': 'Close sign-in' },
      icon('close'),
    ),
    h(
      'header',
      { class: 'auth-header' },
      img('/assets/auth-logo-white.png', 'Torvi Kalde', 'auth-brand'),
      h('h2', { id: 'auth-title' }, registerMode ? 'Create your account' : 'Welcome back'),
      h(
        'p',
        { id: 'auth-description' },
        registerMode ? 'Join Torvi Kalde and get ready to play.' : 'Sign in to your Torvi Kalde account.',
      ),
    ),
    parts.form,
    h(
      'footer',
      { class: 'auth-footer' },
      button(
        { class: 'auth-switch text-button', 'data-action': 'switch-auth' },
        h('span', {}, registerMode ? 'Already have an account?' : 'New here?'),
        h('strong', {}, registerMode ? 'Sign in' : 'Create an account'),
      ),
    ),
  );
  return { root, ...parts };
}

type AuthContent = ReturnType<typeof authContent>;
type AuthSettings = Pick<Settings, 'dialog' | 'openSettings' | 'closeSettings'>;

export function createAuth(page: Page, actions: Pick<Actions, 'runCommand'>, settings: AuthSettings) {
  const { state, render } = page;
  const dialog = dialogShell('auth-dialog', 'auth-title', 'auth-description');
  let content: AuthContent | null = null;

  function buildAuth(username = ''): void {
    const built = authContent(state.registerMode);
    built.form.addEventListener('submit', (event) => void submitAuth(event, built));
    content = built;
    dialog.replaceChildren(built.root);
    built.username.value = username;
    render();
    if (dialog.open) focusQuietly(username !== '' ? built.password : built.username);
  }

  async function openAuth(): Promise<void> {
    if (state.busy || state.authClosing || state.settingsClosing || dialog.open) return;
    if (signedIn(state)) {
      void settings.openSettings();
      return;
    }
    // Opened from the settings dialog, it closes that one first and takes over where its focus returns.
    state.authFromSettings = settings.dialog.open;
    const returnTo = state.authFromSettings ? state.settingsReturnFocus : focusedElement();
    if (state.authFromSettings) await settings.closeSettings(false);
    state.authReturnFocus = returnTo;
    state.registerMode = false;
    state.errorText = '';
    buildAuth('');
    dialog.showModal();
    focusQuietly(content?.username);
    render();
  }

  async function closeAuth(): Promise<void> {
    if (!dialog.open || state.busy || state.authClosing) return;
    await closeWithAnimation(page, dialog, 'authClosing', () => {
      content = null;
    });
    returnFromAuth(state, settings);
  }

  /** Keeps the user name as typed and rebuilds the content in the other mode. */
  function switchAuthMode(): void {
    const name = content ? content.username.value : '';
    state.registerMode = !state.registerMode;
    state.errorText = '';
    buildAuth(name);
  }

  function revealPassword(): void {
    if (content) togglePasswordShown(content);
  }

  async function submitAuth(event: Event, c: AuthContent): Promise<void> {
    event.preventDefault();
    if (state.busy || state.authClosing) return;
    const status = await sendCredentials(page, actions, c);
    if (status && typeof status.username === 'string' && status.username !== '') await closeAuth();
  }

  const renderDialog = (s: PageState): void => renderAuth(dialog, content, s);
  return { dialog, render: renderDialog, openAuth, closeAuth, switchAuthMode, revealPassword };
}

export type Auth = ReturnType<typeof createAuth>;

/** Back to the settings dialog when the dialog was opened from there, else the focus back where it was. */
function returnFromAuth(state: PageState, settings: AuthSettings): void {
  const returnTo = state.authReturnFocus;
  if (state.authFromSettings) {
    state.authFromSettings = false;
    void settings.openSettings(returnTo ?? undefined);
  } else if (returnTo?.isConnected) {
    focusQuietly(returnTo);
  }
  state.authReturnFocus = null;
}

/**
 * Sends the form as a sign-in or, with matching passwords, a registration; the password
 * fields are emptied unless the answer asks for the security check and a second submit.
 */
async function sendCredentials(
  page: Page,
  actions: Pick<Actions, 'runCommand'>,
  c: AuthContent,
): Promise<LauncherStatus | null> {
  const { state } = page;
  const username = c.username.value.trim();
  const password = c.password.value;
  let status: LauncherStatus | null;
  if (state.registerMode) {
    const confirmation = c.confirmation?.value ?? '';
    if (password !== confirmation) {
      state.errorText = 'The passwords do not match.';
      page.render();
      focusQuietly(c.confirmation);
      return null;
    }
    status = await actions.runCommand('register', { username, password, confirmation });
  } else {
    status = await actions.runCommand('sign_in', { username, password });
  }
  if (status?.security_check_required !== true) {
    c.password.value = '';
    if (c.confirmation) c.confirmation.value = '';
  }
  return status;
}

function togglePasswordShown({ password, reveal }: AuthContent): void {
  const show = password.type === 'password';
  password.type = show ? 'text' : 'password';
  reveal.setAttribute('aria-label', show ? 'Hide password' : 'Show password');
  reveal.setAttribute('aria-pressed', show ? 'true' : 'false');
}

function renderAuth(dialog: HTMLDialogElement, content: AuthContent | null, s: PageState): void {
  setAttr(dialog, 'aria-busy', s.busy ? 'true' : 'false');
  if (!content) return;
  setHidden(content.securityCheck, s.heldStatus?.security_check_required !== true);
  setText(content.formError, s.errorText);
  setHidden(content.formError, s.errorText === '');
  for (const input of [content.username, content.password, content.confirmation]) setDisabled(input, s.busy);
  setText(
    content.submitLabel,
    s.busy ? (s.registerMode ? 'Creating account...' : 'Signing in...') : s.registerMode ? 'Create account' : 'Sign in',
  );
}
