import { beforeEach, describe, expect, it } from 'vitest';
import { createLauncher, type Launcher } from '../../src/launcher';
import { formatGigabytes, installPercent } from '../../src/derived';
import { profileInitial } from '../../src/frame';
import type { PageState } from '../../src/types';
import { gameStatus, installedReady, signedIn, status, updateStatus } from '../statuses.mjs';

function mount(inShell: boolean): Launcher {
  document.body.replaceChildren();
  const app = document.createElement('div');
  app.id = 'app';
  document.body.append(app);
  const launcher = createLauncher({
    app,
    inShell,
    invoke: () => new Promise(() => {}),
    minimize: async () => null,
    toggleMaximize: async () => null,
  });
  launcher.renderPage();
  return launcher;
}

/** Shows the page with the given state (and the settings content when asked) and renders. */
function show(l: Launcher, state: Partial<PageState>, opts: { page?: 'home' | 'library'; settings?: boolean } = {}) {
  if (opts.page && opts.page !== l.state.currentPage) {
    l.state.currentPage = opts.page;
    l.renderPage();
  }
  if (opts.settings) {
    // Opening starts a start-up read and an update check that never answer here.
    void l.openSettings();
    l.state.startupPending = false;
    l.state.checkingLauncher = false;
  }
  Object.assign(l.state, state);
  l.render();
}

const el = (id: string) => document.getElementById(id) as HTMLElement;
const text = (id: string) => el(id).textContent;
const disabled = (id: string) => (el(id) as HTMLButtonElement).disabled;
const hidden = (id: string) => el(id).hidden;

interface Case {
  name: string;
  inShell?: boolean;
  state: Partial<PageState>;
  page?: 'home' | 'library';
  settings?: boolean;
  texts?: Record<string, string>;
  disabled?: Record<string, boolean>;
  hidden?: Record<string, boolean>;
}

const cases: Case[] = [
  {
    name: 'inside the shell before the first status',
    state: {},
    settings: true,
    texts: {
      'install-label': 'Checking...',
      'installation-badge': 'Checking',
      'installation-state': 'Checking your game installation...',
      'server-name': 'Checking server configuration...',
      'startup-state': 'Checking Windows startup...',
      'settings-user': 'Not signed in',
      'launcher-version': 'Launcher updates',
      'launcher-update-message': 'Updates are delivered through the Torvi Kalde CDN.',
      'game-update-message': 'Game files are delivered through the Torvi Kalde CDN.',
      'game-size': 'Checking download size...',
      'install-heading': 'Install game',
      'install-note': 'Sign in to your account to continue.',
      'profile-name': 'Sign in',
    },
    disabled: { 'install-primary': true, 'startup-toggle': true, 'uninstall-game': true, 'check-game-update': false },
    hidden: { 'profile-initial': true, 'profile-level': true, 'profile-guest-icon': false },
  },
  {
    name: 'library card before the first status',
    state: {},
    page: 'library',
    texts: {
      'library-installation': 'Not installed',
      'library-status': 'Game and runtime available',
      'library-action': 'Sign in to install',
      'library-note': 'Sign in to your account to continue.',
    },
    disabled: { 'library-open': true },
  },
  {
    name: 'in a plain browser',
    inShell: false,
    state: {},
    settings: true,
    texts: { 'install-label': 'Sign in to install', 'startup-state': 'Available in the desktop launcher.' },
    disabled: {
      'install-primary': false,
      'check-launcher-update': true,
      'exit-launcher': true,
      'check-game-update': true,
      'startup-toggle': true,
    },
  },
  {
    name: 'plain browser library card stays usable',
    inShell: false,
    state: {},
    page: 'library',
    disabled: { 'library-open': false },
  },
  {
    name: 'signed in and installed but not playable',
    state: { heldStatus: status({ ...installedReady, can_play: false }) },
    texts: {
      'install-label': 'Play',
      'install-heading': 'Ready to play',
      'install-note': 'All set for your next drop.',
    },
    disabled: { 'install-primary': true },
    hidden: { 'install-facts': true, 'game-stop': true },
  },
  {
    name: 'signed in, installed, update available',
    state: {
      heldStatus: status({ ...installedReady, can_play: false }),
      heldGameStatus: gameStatus({ available: 7, total: 5e8 }),
    },
    texts: { 'install-label': 'Update game', 'install-heading': 'Game update available' },
    disabled: { 'install-primary': false },
  },
  {
    name: 'signed in, not installed, size known',
    state: { heldStatus: status(signedIn), heldGameStatus: gameStatus({ total: 5e8 }) },
    texts: {
      'install-label': 'Install',
      'game-size': '0.50 GB',
      'install-note': 'Downloads are verified before installation.',
      'install-description': 'Download the game and runtime from the Torvi Kalde CDN.',
    },
    hidden: { 'install-facts': false, 'install-transfer': true, 'install-cancel': true },
  },
  {
    name: 'installed but signed out',
    state: { heldStatus: status({ game_installed: true }) },
    texts: { 'install-label': 'Sign in to play', 'install-description': 'Your game and runtime are installed.' },
  },
  {
    name: 'a game runs',
    state: { heldStatus: status({ ...installedReady, active_run: true, message: 'Torvi Kalde is running.' }) },
    settings: true,
    texts: {
      'install-label': 'In game',
      'install-heading': 'See you in game',
      'install-note': 'Torvi Kalde is running.',
    },
    disabled: {
      'install-primary': true,
      'game-stop': false,
      'exit-launcher': true,
      'repair-game': true,
      'uninstall-game': true,
      'account-setting': true,
    },
    hidden: { 'game-stop': false },
  },
  {
    name: 'the game is stopping',
    state: { heldStatus: status({ ...installedReady, active_run: true, phase: 'stopping' }) },
    disabled: { 'game-stop': true },
  },
  {
    name: 'the service reports a failed run',
    state: { heldStatus: status({ ...installedReady, phase: 'failed', message: 'The game could not start.' }) },
    texts: { 'install-note': 'The game could not start.' },
  },
  {
    name: 'a failed game operation comes first',
    state: {
      heldStatus: status({ ...installedReady, phase: 'failed' }),
      heldGameStatus: gameStatus({ phase: 'error', message: 'A file failed verification.' }),
    },
    texts: { 'install-note': 'A file failed verification.' },
  },
  {
    name: 'installing: checking files, total 0',
    state: {
      heldStatus: status(signedIn),
      installing: true,
      busy: true,
      heldGameStatus: gameStatus({ phase: 'verifying', total: 0 }),
    },
    texts: {
      'install-label': 'Installing...',
      'install-heading': 'Installing game',
      'install-description': 'Downloading and verifying your game files.',
      'transfer-title': 'Checking game files',
      'transfer-percent': '0%',
      'transfer-size': '0.00 GB / 0.00 GB',
      'transfer-time': 'Verified files are reused when you retry.',
      'install-note': 'Game message.',
    },
    disabled: { 'install-cancel': false, 'install-primary': true },
    hidden: { 'install-transfer': false, 'install-cancel': false, 'install-facts': true, 'install-icon': true },
  },
  {
    name: 'installing: download past the total stops at 100',
    state: {
      heldStatus: status(signedIn),
      installing: true,
      busy: true,
      heldGameStatus: gameStatus({ phase: 'downloading', downloaded: 3e9, total: 2e9 }),
    },
    texts: {
      'transfer-title': 'Downloading game files',
      'transfer-percent': '100%',
      'transfer-size': '3.00 GB / 2.00 GB',
    },
  },
  {
    name: 'installing: final phase cannot be cancelled',
    state: {
      heldStatus: status(signedIn),
      installing: true,
      busy: true,
      heldGameStatus: gameStatus({ phase: 'installing', downloaded: 1, total: 3 }),
    },
    texts: { 'transfer-title': 'Installing verified files', 'transfer-percent': '33%' },
    disabled: { 'install-cancel': true },
  },
  {
    name: 'installing with no game status yet',
    state: { heldStatus: status(signedIn), installing: true, busy: true, heldGameStatus: null },
    page: 'library',
    texts: {
      'library-installation': 'Installing',
      'library-status': 'Preparing download...',
      'library-action': 'View installation',
      'library-percent': '0%',
    },
    disabled: { 'library-open': false },
    hidden: { 'library-percent': false },
  },
  {
    name: 'library: installed with an update',
    state: { heldStatus: status(installedReady), heldGameStatus: gameStatus({ available: 4 }) },
    page: 'library',
    texts: {
      'library-installation': 'Installed',
      'library-status': 'Update available',
      'library-action': 'Play',
      'library-note': 'Launch, install, and update your game in Overview.',
    },
    hidden: { 'library-percent': true },
  },
  {
    name: 'library: in game',
    state: { heldStatus: status({ ...installedReady, active_run: true }) },
    page: 'library',
    texts: { 'library-status': 'Currently in game', 'library-action': 'View game' },
  },
  {
    name: 'library: signed in, nothing installed',
    state: { heldStatus: status(signedIn) },
    page: 'library',
    texts: {
      'library-status': 'Game and runtime available',
      'library-action': 'Install',
      'library-installation': 'Not installed',
    },
  },
  {
    name: 'settings: signed in, installed, start-up on',
    state: {
      heldStatus: status(installedReady),
      heldStartupStatus: { enabled: true, error: null },
      heldUpdateStatus: updateStatus({ message: 'The launcher is up to date.' }),
      heldGameStatus: gameStatus({ message: 'Your game is up to date.' }),
    },
    settings: true,
    texts: {
      'settings-user': 'mira',
      'settings-account-description': 'Signed in to Torvi Kalde.',
      'installation-state': 'Your installed game files are ready.',
      'installation-badge': 'Installed',
      'server-name': 'auth.example.test',
      'startup-state': 'On — starts in the tray after Windows sign-in.',
      'startup-toggle': 'Disable',
      'launcher-version': 'Launcher 0.2.8',
      'launcher-update-message': 'The launcher is up to date.',
      'game-update-message': 'Your game is up to date.',
      'account-setting': 'Sign out',
      'check-launcher-update': 'Check for updates',
    },
    disabled: { 'startup-toggle': false, 'uninstall-game': false, 'exit-launcher': false, 'account-setting': false },
    hidden: { 'install-launcher-update': true, 'settings-error': true },
  },
  {
    name: 'settings: start-up off, a launcher download running',
    state: {
      heldStatus: status({ ...signedIn, game_installed: false }),
      heldStartupStatus: { enabled: false, error: null },
      heldUpdateStatus: updateStatus({
        available_version: '0.3.0',
        phase: 'downloading',
        message: 'Downloading the update.',
        downloaded: 150,
        total: 100,
      }),
      installingLauncher: true,
      busy: true,
    },
    settings: true,
    texts: {
      'startup-state': 'Off — open the launcher manually.',
      'startup-toggle': 'Enable',
      'launcher-update-message': 'Downloading the update. 150%',
      'install-launcher-update': 'Updating...',
      'installation-state': 'No game installation found on this PC.',
      'installation-badge': 'Not installed',
    },
    disabled: { 'install-launcher-update': true, 'startup-toggle': true },
    hidden: { 'install-launcher-update': false },
  },
  {
    name: 'settings: the page sentence before the core error',
    state: {
      heldStatus: status(),
      heldStartupStatus: { enabled: false, error: 'Registry says no. (0x80070005)' },
      startupError: 'Windows startup could not be changed. Try again.',
      errorText: 'The service went away.',
    },
    settings: true,
    texts: {
      'startup-state': 'Windows startup could not be changed. Try again.',
      'settings-error-text': 'The service went away.',
    },
    hidden: { 'settings-error': false, 'launcher-notice': true },
  },
  {
    name: 'settings: the core start-up error',
    state: { heldStatus: status(), heldStartupStatus: { enabled: true, error: 'Registry says no. (0x80070005)' } },
    settings: true,
    texts: { 'startup-state': 'Registry says no. (0x80070005)', 'account-setting': 'Sign in' },
  },
  {
    name: 'settings: checks in flight',
    state: {
      heldStatus: status(installedReady),
      checkingLauncher: true,
      checkingGame: true,
      startupPending: true,
      heldStartupStatus: { enabled: true, error: null },
    },
    settings: true,
    texts: { 'check-launcher-update': 'Checking...' },
    disabled: {
      'check-launcher-update': true,
      'check-game-update': true,
      'repair-game': true,
      'uninstall-game': true,
      'startup-toggle': true,
    },
  },
  {
    name: 'an error with no dialog up shows in the notice bar',
    state: { heldStatus: status(), errorText: 'The launcher service disconnected.' },
    texts: { 'launcher-error': 'The launcher service disconnected.' },
    hidden: { 'launcher-notice': false },
  },
  {
    name: 'update offered, idle',
    state: {
      heldStatus: status(),
      heldUpdateStatus: updateStatus({
        available_version: '0.3.0',
        notes: 'Faster downloads.\nFixes.',
        phase: 'available',
      }),
    },
    texts: {
      'update-description': 'Torvi Kalde 0.3.0 is ready. You are using 0.2.8.',
      'update-notes': 'Faster downloads.\nFixes.',
      'update-dialog-status': 'Your game files and settings will be kept.',
      'update-now': 'Update and restart',
    },
    disabled: { 'update-now': false, 'update-later': false, 'update-notification': false },
    hidden: { 'update-notification': false, 'update-notes': false, 'launcher-update-progress': true },
  },
  {
    name: 'update offered while a game runs',
    state: {
      heldStatus: status({ active_run: true }),
      heldUpdateStatus: updateStatus({ available_version: '0.3.0' }),
    },
    texts: { 'update-dialog-status': 'Close the game before updating the launcher.' },
    disabled: { 'update-now': true, 'update-notification': true },
  },
  {
    name: 'launcher install running',
    state: {
      heldStatus: status(),
      heldUpdateStatus: updateStatus({
        available_version: '0.3.0',
        phase: 'downloading',
        message: 'Downloading the update.',
      }),
      installingLauncher: true,
      busy: true,
    },
    texts: { 'update-dialog-status': 'Downloading the update.', 'update-now': 'Updating...' },
    disabled: { 'update-later': true, 'update-now': true },
    hidden: { 'launcher-update-progress': false, 'update-notes': true },
  },
  {
    name: 'launcher install failed',
    state: {
      heldStatus: status(),
      heldUpdateStatus: updateStatus({ available_version: '0.3.0', phase: 'error', message: 'The download failed.' }),
    },
    texts: { 'update-dialog-status': 'The download failed.', 'update-now': 'Try again' },
    disabled: { 'update-later': false, 'update-now': false },
  },
  {
    name: 'no update offered',
    state: { heldStatus: status(), heldUpdateStatus: updateStatus() },
    texts: { 'update-description': '' },
    hidden: { 'update-notification': true },
    disabled: { 'update-now': true },
  },
];

describe('render rules', () => {
  it.each(cases)('$name', (c) => {
    const l = mount(c.inShell ?? true);
    show(l, c.state, { page: c.page, settings: c.settings });
    for (const [id, want] of Object.entries(c.texts ?? {})) expect([id, text(id)]).toEqual([id, want]);
    for (const [id, want] of Object.entries(c.disabled ?? {})) expect([id, disabled(id)]).toEqual([id, want]);
    for (const [id, want] of Object.entries(c.hidden ?? {})) expect([id, hidden(id)]).toEqual([id, want]);
  });
});

describe('profile', () => {
  it.each([
    ['mira', 'M'],
    ['_mira', 'M'],
    ['--42x', '4'],
    ['élan', 'É'],
    ['!!!', '?'],
    ['  ', '?'],
  ])('initial of %j is %j', (name, initial) => {
    expect(profileInitial(name)).toBe(initial);
  });

  it('signed in shows the name, the initial and the level chip', () => {
    const l = mount(true);
    show(l, { heldStatus: status({ username: '.Mira Kettu' }) });
    const profile = el('profile');
    expect(profile.classList.contains('is-signed-in')).toBe(true);
    expect(profile.getAttribute('aria-label')).toBe('Account settings for .Mira Kettu, level unavailable');
    expect(profile.getAttribute('title')).toBe('.Mira Kettu - Account settings, level unavailable');
    expect(text('profile-name')).toBe('.Mira Kettu');
    expect(text('profile-initial')).toBe('M');
    expect(text('profile-level-value')).toBe('--');
    expect(hidden('profile-level')).toBe(false);
    expect(hidden('profile-guest-icon')).toBe(true);
  });

  it('a user name is shown as text, never parsed as markup', () => {
    const l = mount(true);
    show(l, { heldStatus: status({ username: '<img src=x onerror=alert(1)>' }) }, { settings: true });
    expect(text('profile-name')).toBe('<img src=x onerror=alert(1)>');
    expect(text('settings-user')).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('#app img[src="x"]')).toBeNull();
  });
});

describe('derived values', () => {
  it.each([
    [5e8, '0.50 GB'],
    [0, '0.00 GB'],
    [1_234_567_890, '1.23 GB'],
    [undefined, '0.00 GB'],
  ])('formatGigabytes(%j) = %j', (bytes, want) => {
    expect(formatGigabytes(bytes)).toBe(want);
  });

  it.each([
    [gameStatus({ downloaded: 5, total: 0 }), 0],
    [gameStatus({ downloaded: 1, total: 4 }), 25],
    [gameStatus({ downloaded: 9, total: 4 }), 100],
    [null, 0],
  ])('installPercent(%j) = %j', (g, want) => {
    expect(installPercent(g)).toBe(want);
  });
});

describe('controls while busy', () => {
  let l: Launcher;
  beforeEach(() => {
    l = mount(true);
  });

  it('only the window buttons stay usable while a command runs', () => {
    show(l, { heldStatus: status(signedIn), busy: true });
    const enabled = [...document.querySelectorAll('button')]
      .filter((b) => !b.disabled && !b.hidden)
      .map((b) => b.dataset.action);
    // "Later" of the update dialog follows only the launcher install.
    expect(enabled.sort()).toEqual(['close', 'defer-launcher-update', 'maximize', 'minimize']);
    expect(el('app').getAttribute('aria-busy')).toBe('true');
  });

  it('navigation, settings and cancel stay usable during an install', () => {
    show(l, {
      heldStatus: status(signedIn),
      busy: true,
      installing: true,
      heldGameStatus: gameStatus({ phase: 'downloading' }),
    });
    const enabled = [...document.querySelectorAll<HTMLButtonElement>('button')]
      .filter((b) => !b.disabled)
      .map((b) => b.dataset.action ?? `page:${b.dataset.page}`);
    expect(enabled.sort()).toEqual(
      [
        'close',
        'defer-launcher-update',
        'install-cancel',
        'maximize',
        'minimize',
        'page:home',
        'page:home',
        'page:home',
        'page:library',
        'settings',
      ].sort(),
    );
  });

  it('the selected menu item follows the current page', () => {
    show(l, { heldStatus: status() }, { page: 'library' });
    const items = [...document.querySelectorAll<HTMLElement>('.nav-item[data-page]')];
    expect(
      items.map((i) => [i.dataset.page, i.classList.contains('selected'), i.getAttribute('aria-current')]),
    ).toEqual([
      ['home', false, 'false'],
      ['library', true, 'page'],
    ]);
    expect(text('page-name')).toBe('Library');
    expect(document.querySelector('.launcher-brand')?.classList.contains('selected')).toBe(false);
  });
});

describe('a render pass over an unchanged state', () => {
  const offered = updateStatus({ available_version: '0.3.0', phase: 'available' });
  it.each<[string, Partial<PageState>, { page?: 'home' | 'library'; settings?: boolean }]>([
    ['before the first status', {}, {}],
    [
      'idle, signed in and installed',
      { heldStatus: status(installedReady), heldGameStatus: gameStatus({ total: 5e8 }) },
      {},
    ],
    [
      'idle with the settings open',
      { heldStatus: status(installedReady), heldUpdateStatus: updateStatus() },
      { settings: true },
    ],
    ['a command runs', { heldStatus: status(signedIn), busy: true }, {}],
    [
      'an install downloads',
      {
        heldStatus: status(signedIn),
        busy: true,
        installing: true,
        heldGameStatus: gameStatus({ phase: 'downloading', downloaded: 1, total: 4 }),
      },
      { settings: true },
    ],
    [
      'the library during an install',
      { heldStatus: status(signedIn), busy: true, installing: true },
      { page: 'library' },
    ],
    [
      'a launcher install runs',
      { heldStatus: status(), heldUpdateStatus: offered, busy: true, installingLauncher: true },
      {},
    ],
    ['a game runs', { heldStatus: status({ ...installedReady, active_run: true }), heldUpdateStatus: offered }, {}],
  ])('changes no element: %s', async (_name, state, opts) => {
    const l = mount(true);
    show(l, state, opts);
    // The update dialog's own opening, queued by the pass, has run.
    await Promise.resolve();
    const observer = new MutationObserver(() => {});
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    l.render();
    const changes = observer.takeRecords().map((r) => {
      const target = r.target instanceof Element ? r.target : r.target.parentElement;
      return `${target?.id || target?.getAttribute('data-action') || target?.tagName} ${r.type} ${r.attributeName ?? ''}`;
    });
    observer.disconnect();
    expect(changes).toEqual([]);
  });
});
