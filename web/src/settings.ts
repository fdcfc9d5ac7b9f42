// The settings dialog: its content (built at each opening, removed once
// closed), its render rules, and its opening and closing.
import { count, gameRuns, installed, isSetText, signedIn, updateOffered, userName } from './derived';
import { closeWithAnimation, dialogShell } from './dialog';
import { button, focusedElement, focusQuietly, h, setAttr, setDisabled, setHidden, setText, toggleClass } from './dom';
import { icon, type IconName } from './icons';
import type { Page } from './page';
import type { Polling } from './polling';
import type { PageState } from './types';

function section(titleId: string, title: string, ...children: Node[]): HTMLElement {
  return h(
    'section',
    { class: 'settings-section', 'aria-labelledby': titleId },
    h('h3', { id: titleId }, title),
    ...children,
  );
}

const symbol = (name: IconName, extra = ''): HTMLElement =>
  h('span', { class: `settings-symbol${extra}`, 'aria-hidden': 'true' }, icon(name));

function launcherUpdates() {
  const version = h('strong', { id: 'launcher-version' });
  const message = h('p', { id: 'launcher-update-message', role: 'status' });
  const check = button(
    { id: 'check-launcher-update', class: 'settings-button', 'data-action': 'check-launcher-update' },
    'Check for updates',
  );
  const install = button(
    { id: 'install-launcher-update', class: 'settings-button', 'data-action': 'install-launcher-update', hidden: true },
    'Update and restart',
  );
  const root = section(
    'updates-section-title',
    'Launcher updates',
    h(
      'div',
      { class: 'settings-card files-card' },
      h('div', { class: 'settings-row' }, symbol('download'), h('div', { class: 'settings-copy' }, version, message)),
      h('div', { class: 'update-actions' }, check, install),
    ),
  );
  return { root, launcherVersion: version, launcherMessage: message, checkLauncher: check, installLauncher: install };
}

function account() {
  const user = h('strong', { id: 'settings-user' });
  const description = h('p', { id: 'settings-account-description' });
  const setting = button({ id: 'account-setting', class: 'settings-button', 'data-action': 'account-setting' });
  const root = section(
    'account-section-title',
    'Account',
    h(
      'div',
      { class: 'settings-card account-card' },
      symbol('user', ' account-symbol'),
      h('div', { class: 'settings-copy' }, user, description),
      setting,
    ),
  );
  return { root, user, accountDescription: description, accountSetting: setting };
}

function gameFiles() {
  const badge = h('span', { id: 'installation-badge', class: 'settings-badge' });
  const installationState = h('p', { id: 'installation-state' });
  const gameMessage = h('p', { id: 'game-update-message' });
  const checkGame = button(
    { id: 'check-game-update', class: 'settings-button', 'data-action': 'check-game-update' },
    'Check game updates',
  );
  const repairGame = button(
    { id: 'repair-game', class: 'settings-button', 'data-action': 'repair-game' },
    'Install / Repair',
  );
  const uninstallGame = button(
    { id: 'uninstall-game', class: 'settings-button danger-button', 'data-action': 'uninstall-game' },
    'Uninstall game',
  );
  const folder = button(
    { class: 'settings-button', 'data-action': 'folder' },
    h('span', {}, 'Open game folder'),
    icon('arrow'),
  );
  const root = section(
    'files-section-title',
    'Game files',
    h(
      'div',
      { class: 'settings-card files-card' },
      h(
        'div',
        { class: 'settings-row' },
        symbol('folder'),
        h('div', { class: 'settings-copy' }, h('strong', {}, 'Torvi Kalde'), h('p', {}, 'Windows PC')),
        badge,
      ),
      h(
        'div',
        { class: 'files-details' },
        installationState,
        gameMessage,
        h('div', { class: 'update-actions' }, checkGame, repairGame, uninstallGame),
        folder,
      ),
    ),
  );
  return { root, badge, installationState, gameMessage, checkGame, repairGame, uninstallGame, folder };
}

function connection() {
  const serverName = h('strong', { id: 'server-name' });
  const root = section(
    'connection-section-title',
    'Connection',
    h(
      'div',
      { class: 'settings-card connection-card' },
      symbol('shield'),
      h('div', { class: 'settings-copy' }, serverName, h('p', {}, 'Authentication server')),
      h('span', { class: 'settings-badge' }, 'HTTPS'),
    ),
  );
  return { root, serverName };
}

function startup() {
  const startupState = h('p', { id: 'startup-state' });
  const startupToggle = button({ id: 'startup-toggle', class: 'settings-button', 'data-action': 'startup-toggle' });
  const root = section(
    'startup-section-title',
    'Windows startup',
    h(
      'div',
      { class: 'settings-card connection-card' },
      symbol('settings'),
      h('div', { class: 'settings-copy' }, h('strong', {}, 'Start with Windows'), startupState),
      startupToggle,
    ),
    h(
      'p',
      { class: 'tray-description' },
      'Closing the window keeps Torvi Kalde in the taskbar notification area. Use Exit launcher to stop it.',
    ),
  );
  return { root, startupState, startupToggle };
}

function settingsContent() {
  const title = h('h2', { id: 'settings-title', tabindex: '-1' }, 'Settings');
  const { root: updatesRoot, ...updates } = launcherUpdates();
  const { root: accountRoot, ...accountParts } = account();
  const { root: filesRoot, ...files } = gameFiles();
  const { root: connectionRoot, ...connectionParts } = connection();
  const { root: startupRoot, ...startupParts } = startup();
  const errorText = h('p', { id: 'settings-error-text', role: 'alert' });
  const error = h(
    'div',
    { id: 'settings-error', class: 'settings-error', hidden: true },
    errorText,
    button({ class: 'icon-button', 'data-action': 'dismiss-error', 'aria-label': 'Dismiss message' }, icon('close')),
  );
  const exitLauncher = button(
    { id: 'exit-launcher', class: 'settings-button', 'data-action': 'exit-launcher' },
    'Exit launcher',
  );
  const root = h(
    'div',
    { class: 'settings-content' },
    button(
      { class: 'modal-close icon-button', 'data-action': 'close-settings', 'aria-label': 'Close settings' },
      icon('close'),
    ),
    h(
      'header',
      { class: 'settings-header' },
      title,
      h('p', { id: 'settings-description' }, 'Your account, game files, and connection.'),
    ),
    h('div', { class: 'settings-sections' }, updatesRoot, accountRoot, filesRoot, connectionRoot, startupRoot),
    error,
    h(
      'footer',
      { class: 'settings-footer' },
      exitLauncher,
      button({ class: 'settings-done', 'data-action': 'close-settings' }, 'Done'),
    ),
  );
  return {
    root,
    title,
    ...updates,
    ...accountParts,
    ...files,
    ...connectionParts,
    ...startupParts,
    error,
    errorText,
    exitLauncher,
  };
}

export type SettingsContent = ReturnType<typeof settingsContent>;

export function createSettings(
  page: Page,
  polling: Pick<Polling, 'refreshStartup' | 'runLauncherCheck'>,
  authOpen: () => boolean,
) {
  const { state, render } = page;
  const dialog = dialogShell('settings-dialog', 'settings-title', 'settings-description');
  let content: SettingsContent | null = null;

  async function openSettings(returnTo?: HTMLElement): Promise<void> {
    if ((state.busy && !state.installing) || state.settingsClosing || dialog.open || authOpen()) return;
    state.settingsReturnFocus = returnTo ?? focusedElement();
    state.errorText = '';
    const built = settingsContent();
    content = built;
    dialog.replaceChildren(built.root);
    render();
    dialog.showModal();
    focusQuietly(built.title);
    render();
    void polling.refreshStartup();
    void polling.runLauncherCheck();
  }

  async function closeSettings(refocus = true): Promise<void> {
    if (!dialog.open || (state.busy && !state.installing) || state.settingsClosing) return;
    await closeWithAnimation(page, dialog, 'settingsClosing', () => {
      content = null;
    });
    const returnTo = state.settingsReturnFocus;
    if (refocus && returnTo?.isConnected) focusQuietly(returnTo);
    state.settingsReturnFocus = null;
  }

  return {
    dialog,
    /** The content's elements while the dialog has content. */
    content: (): SettingsContent | null => content,
    render(s: PageState): void {
      if (content) renderSettings(content, s);
      setAttr(dialog, 'aria-busy', s.busy ? 'true' : 'false');
    },
    openSettings,
    closeSettings,
  };
}

export type Settings = ReturnType<typeof createSettings>;

export function launcherDownloadSuffix(s: PageState): string {
  const u = s.heldUpdateStatus;
  if (!u || u.phase !== 'downloading' || !(count(u.total) > 0)) return '';
  return ` ${Math.floor((100 * count(u.downloaded)) / u.total)}%`;
}

function renderSettings(c: SettingsContent, s: PageState): void {
  renderAccountAndFiles(c, s);
  renderStartup(c, s);
  setDisabled(c.exitLauncher, s.busy || gameRuns(s) || !s.inShell);
  renderUpdates(c, s);
  setHidden(c.error, s.errorText === '');
  setText(c.errorText, s.errorText);
  const inside = signedIn(s);
  setText(c.accountSetting, inside ? 'Sign out' : 'Sign in');
  toggleClass(c.accountSetting, 'sign-out', inside);
  setDisabled(c.accountSetting, s.busy || gameRuns(s));
}

function renderAccountAndFiles(c: SettingsContent, s: PageState): void {
  const inside = signedIn(s);
  const held = s.heldStatus !== null;
  const isInstalled = installed(s);
  setText(c.user, inside ? userName(s) : 'Not signed in');
  setText(c.accountDescription, inside ? 'Signed in to Torvi Kalde.' : 'Sign in to your Torvi Kalde account.');
  setText(
    c.installationState,
    isInstalled
      ? 'Your installed game files are ready.'
      : held
        ? 'No game installation found on this PC.'
        : 'Checking your game installation...',
  );
  setText(c.badge, isInstalled ? 'Installed' : held ? 'Not installed' : 'Checking');
  toggleClass(c.badge, 'is-ready', isInstalled);
  setText(c.serverName, held ? (s.heldStatus?.server ?? '') : 'Checking server configuration...');
}

function renderStartup(c: SettingsContent, s: PageState): void {
  const startup = s.heldStartupStatus;
  const outside = !s.inShell;
  let startupText: string;
  if (outside) startupText = 'Available in the desktop launcher.';
  else if (s.startupError !== '') startupText = s.startupError;
  else if (startup && isSetText(startup.error)) startupText = startup.error;
  else if (startup)
    startupText = startup.enabled
      ? 'On — starts in the tray after Windows sign-in.'
      : 'Off — open the launcher manually.';
  else startupText = 'Checking Windows startup...';
  setText(c.startupState, startupText);
  setDisabled(c.startupToggle, s.busy || s.startupPending || outside || !startup);
  setText(c.startupToggle, startup?.enabled ? 'Disable' : 'Enable');
  setAttr(c.startupToggle, 'aria-label', startup?.enabled ? 'Disable start with Windows' : 'Enable start with Windows');
}

/** The launcher update card and the game files' buttons. */
function renderUpdates(c: SettingsContent, s: PageState): void {
  const runs = gameRuns(s);
  const outside = !s.inShell;
  const u = s.heldUpdateStatus;
  setText(c.launcherVersion, u ? `Launcher ${u.current_version}` : 'Launcher updates');
  setText(
    c.launcherMessage,
    u ? `${u.message ?? ''}${launcherDownloadSuffix(s)}` : 'Updates are delivered through the Torvi Kalde CDN.',
  );
  setDisabled(c.checkLauncher, s.busy || s.checkingLauncher || s.installingLauncher || outside);
  setText(c.checkLauncher, s.checkingLauncher ? 'Checking...' : 'Check for updates');
  setHidden(c.installLauncher, !updateOffered(s));
  setDisabled(c.installLauncher, s.busy || runs || s.installingLauncher || outside);
  setText(c.installLauncher, s.installingLauncher ? 'Updating...' : 'Update and restart');

  setText(
    c.gameMessage,
    s.heldGameStatus ? s.heldGameStatus.message : 'Game files are delivered through the Torvi Kalde CDN.',
  );
  const gameBlocked = s.busy || s.checkingGame || runs || outside;
  setDisabled(c.checkGame, gameBlocked);
  setDisabled(c.repairGame, gameBlocked);
  setDisabled(c.uninstallGame, gameBlocked || s.heldStatus?.game_files_present !== true);
}
