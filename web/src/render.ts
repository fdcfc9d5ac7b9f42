// The render pass: everything the page shows follows from the page state, in
// one pass that may run any number of times.
import {
  count,
  formatGigabytes,
  gameReleaseOffered,
  gameRuns,
  installed,
  installPercent,
  isSetNumber,
  isSetText,
  percentText,
  signedIn,
  updateAvailable,
  updateOffered,
  userName,
} from './derived';
import { setAttr, setDisabled, setHidden, setText, toggleClass } from './dom';
import { icon, type IconName } from './icons';
import type { Frame } from './views';
import type { PageState } from './types';

export interface RenderContext {
  state: PageState;
  frame: Frame;
  /** Queues the update dialog's own opening check after the current task. */
  queueUpdateDialog(): void;
}

export function launcherDownloadSuffix(s: PageState): string {
  const u = s.heldUpdateStatus;
  if (!u || u.phase !== 'downloading' || !(count(u.total) > 0)) return '';
  return ` ${Math.floor((100 * count(u.downloaded)) / u.total)}%`;
}

/** First letter or digit of any script, upper-cased; "?" when there is none. */
export function profileInitial(name: string): string {
  const match = /[\p{L}\p{Nd}]/u.exec(name);
  return match ? match[0].toLocaleUpperCase() : '?';
}

const byId = (id: string): HTMLElement | null => document.getElementById(id);

export function dialogUp(f: Frame): boolean {
  return f.authDialog.open || f.settingsDialog.open || f.updateDialog.open;
}

export function render(ctx: RenderContext): void {
  const { state: s, frame: f } = ctx;
  const app = byId('app');
  if (app) setAttr(app, 'aria-busy', s.busy ? 'true' : 'false');

  renderProfile(s);
  setText(byId('page-name'), s.currentPage === 'library' ? 'Library' : 'Overview');

  const up = dialogUp(f);
  setHidden(byId('launcher-notice'), s.errorText === '' || up);
  setText(byId('launcher-error'), up ? '' : s.errorText);

  for (const item of document.querySelectorAll<HTMLElement>('.nav-item[data-page]')) {
    const selected = item.dataset.page === s.currentPage;
    toggleClass(item, 'selected', selected);
    setAttr(item, 'aria-current', selected ? 'page' : 'false');
  }

  for (const b of document.querySelectorAll<HTMLButtonElement>('button')) {
    const action = b.dataset.action;
    let disabled = s.busy;
    if (action === 'minimize' || action === 'maximize' || action === 'close') disabled = false;
    else if (s.installing && (b.dataset.page !== undefined || action === 'settings' || action === 'close-settings')) {
      disabled = false;
    }
    setDisabled(b, disabled);
  }

  if (f.authDialog.firstElementChild) {
    setHidden(byId('security-check'), s.heldStatus?.security_check_required !== true);
    const formError = byId('form-error');
    setText(formError, s.errorText);
    setHidden(formError, s.errorText === '');
  }

  if (f.settingsDialog.firstElementChild) renderSettings(s);

  setAttr(f.settingsDialog, 'aria-busy', s.busy ? 'true' : 'false');
  setAttr(f.authDialog, 'aria-busy', s.busy ? 'true' : 'false');
  for (const input of f.authDialog.querySelectorAll('input')) setDisabled(input, s.busy);
  setText(
    byId('auth-submit-label'),
    s.busy ? (s.registerMode ? 'Creating account...' : 'Signing in...') : s.registerMode ? 'Create account' : 'Sign in',
  );

  if (s.currentPage === 'library') renderLibrary(s);
  if (s.currentPage === 'home') renderInstallPanel(s);
  renderUpdate(ctx);
}

function renderProfile(s: PageState): void {
  const profile = byId('profile');
  const inside = signedIn(s);
  const name = userName(s);
  toggleClass(profile, 'is-signed-in', inside);
  setAttr(profile, 'aria-label', inside ? `Account settings for ${name}, level unavailable` : 'Sign in');
  setAttr(profile, 'title', inside ? `${name} - Account settings, level unavailable` : 'Sign in');
  setHidden(byId('profile-guest-icon'), inside);
  const initial = byId('profile-initial');
  setHidden(initial, !inside);
  if (inside) setText(initial, profileInitial(name));
  setHidden(byId('profile-level'), !inside);
  setText(byId('profile-level-value'), '--');
  setText(byId('profile-name'), inside ? name : 'Sign in');
}

function renderSettings(s: PageState): void {
  const inside = signedIn(s);
  const held = s.heldStatus !== null;
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const outside = !s.inShell;

  setText(byId('settings-user'), inside ? userName(s) : 'Not signed in');
  setText(
    byId('settings-account-description'),
    inside ? 'Signed in to Torvi Kalde.' : 'Sign in to your Torvi Kalde account.',
  );
  setText(
    byId('installation-state'),
    isInstalled
      ? 'Your installed game files are ready.'
      : held
        ? 'No game installation found on this PC.'
        : 'Checking your game installation...',
  );
  const badge = byId('installation-badge');
  setText(badge, isInstalled ? 'Installed' : held ? 'Not installed' : 'Checking');
  toggleClass(badge, 'is-ready', isInstalled);
  setText(byId('server-name'), held ? (s.heldStatus?.server ?? '') : 'Checking server configuration...');

  const startup = s.heldStartupStatus;
  let startupText: string;
  if (outside) startupText = 'Available in the desktop launcher.';
  else if (s.startupError !== '') startupText = s.startupError;
  else if (startup && isSetText(startup.error)) startupText = startup.error;
  else if (startup) startupText = startup.enabled ? 'On — starts in the tray after Windows sign-in.' : 'Off — open the launcher manually.';
  else startupText = 'Checking Windows startup...';
  setText(byId('startup-state'), startupText);
  const toggle = byId('startup-toggle');
  setDisabled(toggle, s.busy || s.startupPending || outside || !startup);
  setText(toggle, startup?.enabled ? 'Disable' : 'Enable');
  setAttr(toggle, 'aria-label', startup?.enabled ? 'Disable start with Windows' : 'Enable start with Windows');

  setDisabled(byId('exit-launcher'), s.busy || runs || outside);

  const u = s.heldUpdateStatus;
  setText(byId('launcher-version'), u ? `Launcher ${u.current_version}` : 'Launcher updates');
  setText(
    byId('launcher-update-message'),
    u ? `${u.message ?? ''}${launcherDownloadSuffix(s)}` : 'Updates are delivered through the Torvi Kalde CDN.',
  );
  const check = byId('check-launcher-update');
  setDisabled(check, s.busy || s.checkingLauncher || s.installingLauncher || outside);
  setText(check, s.checkingLauncher ? 'Checking...' : 'Check for updates');
  const install = byId('install-launcher-update');
  setHidden(install, !updateOffered(s));
  setDisabled(install, s.busy || runs || s.installingLauncher || outside);
  setText(install, s.installingLauncher ? 'Updating...' : 'Update and restart');

  setText(
    byId('game-update-message'),
    s.heldGameStatus ? s.heldGameStatus.message : 'Game files are delivered through the Torvi Kalde CDN.',
  );
  const gameBlocked = s.busy || s.checkingGame || runs || outside;
  setDisabled(byId('check-game-update'), gameBlocked);
  setDisabled(byId('repair-game'), gameBlocked);
  setDisabled(byId('uninstall-game'), gameBlocked || s.heldStatus?.game_files_present !== true);

  const error = byId('settings-error');
  setHidden(error, s.errorText === '');
  setText(byId('settings-error-text'), s.errorText);

  const account = byId('account-setting');
  setText(account, inside ? 'Sign out' : 'Sign in');
  toggleClass(account, 'sign-out', inside);
  setDisabled(account, s.busy || runs);
}

function renderLibrary(s: PageState): void {
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const inside = signedIn(s);

  setText(byId('library-installation'), isInstalled ? 'Installed' : s.installing ? 'Installing' : 'Not installed');

  let status: string;
  if (s.installing) status = s.heldGameStatus ? s.heldGameStatus.message : 'Preparing download...';
  else if (isInstalled && runs) status = 'Currently in game';
  else if (isInstalled && gameReleaseOffered(s)) status = 'Update available';
  else if (isInstalled) status = 'Ready to play';
  else status = 'Game and runtime available';
  setText(byId('library-status'), status);

  let action: string;
  if (!inside && !isInstalled) action = 'Sign in to install';
  else if (s.installing) action = 'View installation';
  else if (isInstalled && runs) action = 'View game';
  else if (isInstalled) action = 'Play';
  else action = 'Install';
  setText(byId('library-action'), action);

  setText(
    byId('library-note'),
    inside ? 'Launch, install, and update your game in Overview.' : 'Sign in to your account to continue.',
  );
  setDisabled(byId('library-open'), s.inShell && s.heldStatus === null);
  const dot = byId('library-status-dot');
  toggleClass(dot, 'is-ready', isInstalled);
  toggleClass(dot, 'is-active', s.installing);
  const percent = byId('library-percent');
  setHidden(percent, !s.installing);
  if (s.installing) setText(percent, percentText(s));
}

function renderInstallPanel(s: PageState): void {
  const inside = signedIn(s);
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const update = updateAvailable(s);
  const held = s.heldStatus !== null;
  const game = s.heldGameStatus;

  let label: string;
  if (s.installing) label = 'Installing...';
  else if (s.inShell && !held) label = 'Checking...';
  else if (inside && update) label = 'Update game';
  else if (inside && isInstalled && runs) label = 'In game';
  else if (inside && isInstalled) label = 'Play';
  else if (inside) label = 'Install';
  else if (isInstalled) label = 'Sign in to play';
  else label = 'Sign in to install';
  setText(byId('install-label'), label);

  let heading: string;
  if (s.installing) heading = 'Installing game';
  else if (update) heading = 'Game update available';
  else if (isInstalled && runs) heading = 'See you in game';
  else if (isInstalled) heading = 'Ready to play';
  else heading = 'Install game';
  setText(byId('install-heading'), heading);

  setText(
    byId('install-description'),
    s.installing
      ? 'Downloading and verifying your game files.'
      : isInstalled
        ? 'Your game and runtime are installed.'
        : 'Download the game and runtime from the Torvi Kalde CDN.',
  );

  let note: string;
  if (s.installing) note = game ? game.message : 'Preparing download...';
  else if (inside && game?.phase === 'error') note = game.message;
  else if (inside && (runs || s.heldStatus?.phase === 'failed')) note = s.heldStatus?.message ?? '';
  else if (inside && isInstalled) note = 'All set for your next drop.';
  else if (inside) note = 'Downloads are verified before installation.';
  else note = 'Sign in to your account to continue.';
  setText(byId('install-note'), note);

  const sizeText = byId('game-size')?.querySelector('.fact-text');
  setText(sizeText, game && isSetNumber(game.total) ? formatGigabytes(game.total) : 'Checking download size...');

  setDisabled(
    byId('install-primary'),
    s.busy ||
      (s.inShell && !held) ||
      runs ||
      (isInstalled && inside && s.heldStatus?.can_play !== true && !update),
  );

  const iconBox = byId('install-icon');
  if (iconBox) {
    setHidden(iconBox, s.installing);
    const name: IconName = !inside ? 'user' : isInstalled && !update ? 'play' : 'download';
    if (iconBox.dataset.icon !== name) {
      iconBox.replaceChildren(icon(name));
      iconBox.dataset.icon = name;
    }
  }

  setHidden(byId('install-facts'), isInstalled || s.installing);
  setHidden(byId('install-transfer'), !s.installing);
  const cancel = byId('install-cancel');
  setHidden(cancel, !s.installing);
  setDisabled(cancel, game?.phase === 'installing');

  const stop = byId('game-stop');
  setHidden(stop, !runs);
  setDisabled(stop, s.busy || s.heldStatus?.phase === 'stopping');

  if (s.installing) {
    setText(
      byId('transfer-title'),
      game?.phase === 'installing'
        ? 'Installing verified files'
        : game?.phase === 'verifying'
          ? 'Checking game files'
          : 'Downloading game files',
    );
    setText(byId('transfer-percent'), percentText(s));
    setText(byId('transfer-size'), `${formatGigabytes(game?.downloaded)} / ${formatGigabytes(game?.total)}`);
    setText(byId('transfer-time'), 'Verified files are reused when you retry.');
    const progress = byId('install-progress') as HTMLProgressElement | null;
    const value = installPercent(game);
    if (progress && progress.value !== value) progress.value = value;
  }
}

/** Step 12 of the render pass: the update button and the update dialog. */
export function renderUpdate(ctx: RenderContext): void {
  const { state: s, frame: f } = ctx;
  const offered = updateOffered(s);
  const runs = gameRuns(s);
  const u = s.heldUpdateStatus;

  const notification = byId('update-notification');
  setHidden(notification, !offered);
  setDisabled(notification, s.busy || runs);
  setAttr(notification, 'title', runs ? 'Close the game before updating the launcher.' : 'View launcher update');

  setText(byId('update-description'), offered && u ? `Torvi Kalde ${u.available_version} is ready. You are using ${u.current_version}.` : '');
  const notes = byId('update-notes');
  const notesText = u && typeof u.notes === 'string' ? u.notes : '';
  setText(notes, notesText);
  setHidden(notes, notesText === '');

  const progress = byId('launcher-update-progress') as HTMLProgressElement | null;
  setHidden(progress, !s.installingLauncher);
  if (progress) {
    if (u && isSetNumber(u.total)) {
      const value = Math.min(100, (100 * count(u.downloaded)) / u.total);
      if (!progress.hasAttribute('value') || progress.value !== value) progress.value = value;
    } else if (progress.hasAttribute('value')) {
      progress.removeAttribute('value');
    }
  }

  let status: string;
  if (s.installingLauncher || u?.phase === 'error') status = u ? u.message : 'Preparing the update...';
  else status = runs ? 'Close the game before updating the launcher.' : 'Your game files and settings will be kept.';
  setText(byId('update-dialog-status'), status);

  const now = byId('update-now');
  setDisabled(now, s.busy || s.heldStatus === null || runs || !offered || !s.inShell);
  setText(now, s.installingLauncher ? 'Updating...' : u?.phase === 'error' ? 'Try again' : 'Update and restart');
  setDisabled(byId('update-later'), s.installingLauncher);
  setAttr(f.updateDialog, 'aria-busy', s.installingLauncher ? 'true' : 'false');

  if (offered && u?.available_version !== s.deferredVersion) ctx.queueUpdateDialog();
}
