// The page's markup: the frame (built once), the two page templates and the
// dialog contents. Everything here is fixed text; state-dependent text is
// written later by the render pass.
import { communityLinks } from './config';
import { h } from './dom';
import { icon, type IconName } from './icons';
import type { PageName } from './types';

const img = (src: string, alt: string, cls?: string): HTMLImageElement =>
  h('img', { src, alt, class: cls, draggable: 'false' });

const button = (attrs: Record<string, string | boolean | undefined>, ...children: Array<Node | string>): HTMLButtonElement =>
  h('button', { type: 'button', ...attrs }, ...children);

function navItem(page: PageName, iconName: IconName, label: string, ariaLabel?: string): HTMLButtonElement {
  return button({ class: 'nav-item', 'data-page': page, 'aria-label': ariaLabel }, icon(iconName), h('span', {}, label));
}

const COMMUNITY: Array<[keyof typeof communityLinks, string, string, IconName]> = [
  ['website', 'Website', 'Open the Torvi Kalde website in your browser', 'globe'],
  ['page', 'Facebook page', 'Open our Facebook page in your browser', 'facebook'],
  ['group', 'Facebook group', 'Open our Facebook group in your browser', 'users'],
  ['android', 'Download Android', 'Download the Torvi Kalde Android APK in your browser', 'download'],
];

function communityLink([kind, label, title, lead]: (typeof COMMUNITY)[number]): HTMLAnchorElement {
  return h(
    'a',
    {
      class: 'nav-item',
      href: communityLinks[kind],
      'data-community': kind,
      title,
      target: '_blank',
      rel: 'noopener noreferrer',
    },
    icon(lead),
    h('span', {}, label),
    icon('external'),
  );
}

function windowControl(action: string, label: string, iconName: IconName, extra = ''): HTMLButtonElement {
  return button(
    { class: `icon-button window-control${extra}`, 'data-action': action, 'aria-label': label, title: label },
    icon(iconName),
  );
}

function rail(): HTMLElement {
  return h(
    'aside',
    { class: 'rail', 'aria-label': 'Launcher navigation' },
    button(
      { class: 'launcher-brand', 'data-page': 'home', 'aria-label': 'Torvi Kalde home' },
      img('/assets/sidebar-logo.png', 'Torvi Kalde'),
    ),
    h(
      'nav',
      { class: 'nav-pill' },
      h('span', { class: 'nav-caption' }, 'Menu'),
      navItem('home', 'home', 'Overview'),
      navItem('library', 'grid', 'Library', 'Your games'),
      h('span', { class: 'nav-caption games-caption' }, 'Your games'),
      button(
        { class: 'sidebar-game', 'data-page': 'home' },
        img('/assets/game-logo-white.png', '', 'game-tile'),
        h('span', { class: 'game-name' }, h('span', {}, 'Torvi Kalde'), h('small', {}, 'Battle royale')),
        icon('chevron'),
      ),
    ),
    h(
      'div',
      { class: 'rail-bottom' },
      h(
        'nav',
        { class: 'community-links', 'aria-label': 'Torvi Kalde community' },
        h('span', { class: 'nav-caption' }, 'Community'),
        ...COMMUNITY.map(communityLink),
      ),
      button(
        { id: 'settings-trigger', class: 'nav-item', 'data-action': 'settings', 'aria-haspopup': 'dialog' },
        icon('settings'),
        h('span', {}, 'Settings'),
      ),
    ),
  );
}

function topbar(): HTMLElement {
  return h(
    'header',
    { class: 'topbar', 'data-drag-region': true },
    h('div', { class: 'header-heading', 'data-drag-region': true }, h('strong', { id: 'page-name', 'data-drag-region': true })),
    h(
      'div',
      { class: 'window-actions' },
      button(
        {
          id: 'update-notification',
          class: 'settings-button update-notification',
          'data-action': 'show-launcher-update',
          'aria-haspopup': 'dialog',
          hidden: true,
        },
        icon('download'),
        h('span', {}, 'Update available'),
      ),
      button(
        { id: 'profile', class: 'profile', 'data-action': 'account', 'aria-haspopup': 'dialog' },
        h(
          'span',
          { class: 'profile-avatar', 'aria-hidden': 'true' },
          h('span', { id: 'profile-guest-icon', class: 'profile-guest-icon' }, icon('user')),
          h('span', { id: 'profile-initial', class: 'profile-initial', hidden: true }),
        ),
        h(
          'span',
          { class: 'profile-copy' },
          h('span', { id: 'profile-name', class: 'profile-name' }),
          h(
            'span',
            { id: 'profile-level', class: 'profile-level', hidden: true },
            h('span', {}, 'LVL'),
            h('strong', { id: 'profile-level-value' }),
          ),
        ),
        h('span', { class: 'profile-arrow', 'aria-hidden': 'true' }, icon('chevron')),
      ),
      h(
        'div',
        { class: 'window-controls' },
        windowControl('minimize', 'Minimize', 'minus'),
        windowControl('maximize', 'Maximize', 'maximize'),
        windowControl('close', 'Close', 'close', ' close-control'),
      ),
    ),
  );
}

function dialog(id: string, labelledBy: string, describedBy: string): HTMLDialogElement {
  return h('dialog', {
    id,
    class: `launcher-dialog ${id}`,
    'aria-labelledby': labelledBy,
    'aria-describedby': describedBy,
  });
}

function updateContent(): HTMLElement {
  return h(
    'div',
    { class: 'settings-content' },
    h('span', { class: 'update-symbol', 'aria-hidden': 'true' }, icon('download')),
    h('h2', { id: 'update-title' }, 'Launcher update available'),
    h('p', { id: 'update-description' }),
    h('p', { id: 'update-notes', class: 'update-notes', hidden: true }),
    h('p', { id: 'update-dialog-status', role: 'status', 'aria-live': 'polite' }),
    h('progress', {
      id: 'launcher-update-progress',
      max: '100',
      value: '0',
      'aria-label': 'Launcher update progress',
      hidden: true,
    }),
    h(
      'div',
      { class: 'update-actions' },
      button({ id: 'update-later', class: 'settings-button', 'data-action': 'defer-launcher-update' }, 'Later'),
      button({ id: 'update-now', class: 'settings-done', 'data-action': 'install-launcher-update' }, 'Update and restart'),
    ),
  );
}

function uninstallContent(): HTMLElement {
  return h(
    'div',
    { class: 'settings-content' },
    h('h2', { id: 'uninstall-title' }, 'Uninstall Torvi Kalde?'),
    h(
      'p',
      { id: 'uninstall-description' },
      'This removes the game files, runtime, downloaded updates, and local game settings from this launcher’s installation. Your launcher, account, and server progress are kept.',
    ),
    h(
      'div',
      { class: 'update-actions' },
      button({ class: 'settings-button', 'data-action': 'cancel-uninstall', autofocus: true }, 'Keep game'),
      button({ class: 'settings-button danger-button', 'data-action': 'confirm-uninstall' }, 'Uninstall game'),
    ),
  );
}

export interface Frame {
  workspace: HTMLElement;
  authDialog: HTMLDialogElement;
  settingsDialog: HTMLDialogElement;
  updateDialog: HTMLDialogElement;
  uninstallDialog: HTMLDialogElement;
}

/** Fills the root element with the frame and the four dialogs. */
export function buildFrame(app: HTMLElement): Frame {
  const workspace = h('main', { id: 'workspace', class: 'workspace' });
  const notice = h(
    'div',
    { id: 'launcher-notice', class: 'launcher-notice', hidden: true },
    h('p', { id: 'launcher-error', role: 'alert' }),
    button({ class: 'icon-button', 'data-action': 'dismiss-error', 'aria-label': 'Dismiss message' }, icon('close')),
  );
  const authDialog = dialog('auth-dialog', 'auth-title', 'auth-description');
  const settingsDialog = dialog('settings-dialog', 'settings-title', 'settings-description');
  const updateDialog = dialog('update-dialog', 'update-title', 'update-description');
  updateDialog.appendChild(updateContent());
  const uninstallDialog = dialog('uninstall-dialog', 'uninstall-title', 'uninstall-description');
  uninstallDialog.appendChild(uninstallContent());
  app.replaceChildren(
    h('div', { class: 'launcher' }, rail(), topbar(), workspace, notice),
    authDialog,
    settingsDialog,
    updateDialog,
    uninstallDialog,
  );
  return { workspace, authDialog, settingsDialog, updateDialog, uninstallDialog };
}

function homeTemplate(): HTMLElement {
  return h(
    'section',
    { class: 'home', 'aria-label': 'Torvi Kalde' },
    h(
      'div',
      { class: 'game-panel' },
      h(
        'div',
        { class: 'game-hero' },
        h('div', { class: 'hero-shade', 'aria-hidden': 'true' }),
        h(
          'section',
          { class: 'install-panel', 'aria-label': 'Game installation' },
          h('div', { class: 'install-brand' }, img('/assets/install-logo.png', 'Torvi Kalde')),
          h('h2', { id: 'install-heading' }),
          h('p', { id: 'install-description', class: 'install-description' }),
          h(
            'div',
            { id: 'install-facts', class: 'install-facts' },
            h('span', { id: 'game-size' }, icon('drive'), h('span', { class: 'fact-text' })),
            h('span', {}, 'Windows PC'),
          ),
          h(
            'div',
            { id: 'install-transfer', class: 'install-transfer', hidden: true },
            h(
              'div',
              { class: 'transfer-heading' },
              h('span', { id: 'transfer-title', role: 'status', 'aria-live': 'polite' }),
              h('strong', { id: 'transfer-percent' }),
            ),
            h('progress', { id: 'install-progress', max: '100', value: '0', 'aria-label': 'Game installation progress' }),
            h('div', { class: 'transfer-meta' }, h('span', { id: 'transfer-size' })),
            h('span', { id: 'transfer-time', class: 'transfer-time' }),
          ),
          h(
            'div',
            { class: 'install-actions' },
            button(
              { id: 'install-primary', class: 'install-button', 'data-action': 'install-primary' },
              h('span', { id: 'install-icon', 'aria-hidden': 'true' }),
              h('span', { id: 'install-label' }),
            ),
            button(
              {
                id: 'install-cancel',
                class: 'install-cancel icon-button',
                'data-action': 'install-cancel',
                'aria-label': 'Cancel download',
                title: 'Cancel download',
                hidden: true,
              },
              icon('close'),
            ),
          ),
          h('p', { id: 'install-note', class: 'install-note' }),
          button(
            { id: 'game-stop', class: 'text-button', 'data-action': 'stop', hidden: true },
            icon('stop'),
            h('span', {}, 'Stop game'),
          ),
        ),
      ),
    ),
  );
}

function libraryTemplate(): HTMLElement {
  return h(
    'section',
    { class: 'library page-enter', 'aria-labelledby': 'library-title' },
    h(
      'header',
      { class: 'library-heading' },
      h('div', {}, h('h1', { id: 'library-title' }, 'Your library'), h('p', {}, 'Your games. Your next adventure.')),
      h('span', { class: 'library-count' }, icon('grid'), h('strong', {}, '01'), h('span', {}, 'game')),
    ),
    h(
      'div',
      { class: 'library-collection' },
      h('h2', {}, 'All games', h('span', {}, '1')),
      h('span', {}, 'PC collection'),
    ),
    h(
      'div',
      { class: 'library-grid' },
      h(
        'article',
        { class: 'library-card', 'aria-labelledby': 'library-game-title' },
        h(
          'div',
          { class: 'library-art' },
          img('/assets/hero.png', ''),
          h('div', { class: 'library-art-shade', 'aria-hidden': 'true' }),
          h('span', { id: 'library-installation', class: 'library-installation' }),
        ),
        h(
          'div',
          { class: 'library-details' },
          h(
            'div',
            { class: 'library-card-heading' },
            h(
              'div',
              {},
              h('h2', { id: 'library-game-title' }, 'Torvi Kalde'),
              h('p', { class: 'library-genre' }, 'Battle royale', h('span', { 'aria-hidden': 'true' }, '\u00b7'), 'Windows PC'),
            ),
            button(
              {
                class: 'icon-button library-settings',
                'data-action': 'settings',
                'aria-label': 'Game settings',
                title: 'Game settings',
                'aria-haspopup': 'dialog',
              },
              icon('settings'),
            ),
          ),
          h(
            'div',
            { class: 'library-launch' },
            h(
              'div',
              { class: 'library-state' },
              h('span', { id: 'library-status-dot', class: 'library-status-dot', 'aria-hidden': 'true' }),
              h('span', { id: 'library-status', role: 'status' }),
              h('span', { id: 'library-percent', hidden: true }),
            ),
            button(
              { id: 'library-open', class: 'library-open', 'data-action': 'library-open' },
              h('span', { id: 'library-action' }),
              icon('arrow'),
            ),
            h('p', { id: 'library-note', class: 'library-note' }),
          ),
        ),
      ),
    ),
  );
}

export function pageTemplate(page: PageName): HTMLElement {
  return page === 'library' ? libraryTemplate() : homeTemplate();
}

/** The sign-in dialog's content in the given mode. */
export function authContent(registerMode: boolean): { content: HTMLElement; form: HTMLFormElement } {
  const passwordField = h('input', {
    id: 'password',
    name: 'password',
    type: 'password',
    autocomplete: registerMode ? 'new-password' : 'current-password',
    placeholder: 'Enter your password',
    maxlength: '1024',
    required: true,
  });
  const form = h(
    'form',
    { id: 'auth-form' },
    h(
      'label',
      { class: 'field' },
      h('span', {}, 'Username'),
      h('input', {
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
      }),
    ),
    h(
      'label',
      { class: 'field' },
      h('span', {}, 'Password'),
      h(
        'span',
        { class: 'password-field' },
        passwordField,
        button(
          {
            class: 'reveal-password',
            'data-action': 'reveal',
            'aria-label': 'Show password',
            'aria-pressed': 'false',
          },
          icon('eye'),
        ),
      ),
    ),
    registerMode &&
      h(
        'label',
        { class: 'field' },
        h('span', {}, 'Confirm password'),
        h('input', {
          id: 'confirmation',
          name: 'confirmation',
          type: 'password',
          autocomplete: 'new-password',
          placeholder: 'Re-enter your password',
          maxlength: '1024',
          required: true,
        }),
      ),
    h('p', { id: 'form-error', class: 'form-error', role: 'alert', hidden: true }),
    h(
      'div',
      { id: 'security-check', class: 'security-check', hidden: true },
      h('p', {}, 'Complete the server security check, then submit again.'),
      button({ class: 'outline-button', 'data-action': 'security' }, icon('shield'), h('span', {}, 'Open security check')),
    ),
    h(
      'button',
      { id: 'submit-auth', class: 'primary-button', type: 'submit' },
      h('span', { id: 'auth-submit-label' }, registerMode ? 'Create account' : 'Sign in'),
      icon('arrow'),
    ),
  );
  const content = h(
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
    form,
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
  return { content, form };
}

function section(titleId: string, title: string, ...children: Node[]): HTMLElement {
  return h('section', { class: 'settings-section', 'aria-labelledby': titleId }, h('h3', { id: titleId }, title), ...children);
}

const symbol = (name: IconName, extra = ''): HTMLElement =>
  h('span', { class: `settings-symbol${extra}`, 'aria-hidden': 'true' }, icon(name));

/** The settings dialog's content. */
export function settingsContent(): HTMLElement {
  return h(
    'div',
    { class: 'settings-content' },
    button(
      { class: 'modal-close icon-button', 'data-action': 'close-settings', 'aria-label': 'Close settings' },
      icon('close'),
    ),
    h(
      'header',
      { class: 'settings-header' },
      h('h2', { id: 'settings-title', tabindex: '-1' }, 'Settings'),
      h('p', { id: 'settings-description' }, 'Your account, game files, and connection.'),
    ),
    h(
      'div',
      { class: 'settings-sections' },
      section(
        'updates-section-title',
        'Launcher updates',
        h(
          'div',
          { class: 'settings-card files-card' },
          h(
            'div',
            { class: 'settings-row' },
            symbol('download'),
            h(
              'div',
              { class: 'settings-copy' },
              h('strong', { id: 'launcher-version' }),
              h('p', { id: 'launcher-update-message', role: 'status' }),
            ),
          ),
          h(
            'div',
            { class: 'update-actions' },
            button(
              { id: 'check-launcher-update', class: 'settings-button', 'data-action': 'check-launcher-update' },
              'Check for updates',
            ),
            button(
              {
                id: 'install-launcher-update',
                class: 'settings-button',
                'data-action': 'install-launcher-update',
                hidden: true,
              },
              'Update and restart',
            ),
          ),
        ),
      ),
      section(
        'account-section-title',
        'Account',
        h(
          'div',
          { class: 'settings-card account-card' },
          symbol('user', ' account-symbol'),
          h(
            'div',
            { class: 'settings-copy' },
            h('strong', { id: 'settings-user' }),
            h('p', { id: 'settings-account-description' }),
          ),
          button({ id: 'account-setting', class: 'settings-button', 'data-action': 'account-setting' }),
        ),
      ),
      section(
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
            h('span', { id: 'installation-badge', class: 'settings-badge' }),
          ),
          h(
            'div',
            { class: 'files-details' },
            h('p', { id: 'installation-state' }),
            h('p', { id: 'game-update-message' }),
            h(
              'div',
              { class: 'update-actions' },
              button(
                { id: 'check-game-update', class: 'settings-button', 'data-action': 'check-game-update' },
                'Check game updates',
              ),
              button({ id: 'repair-game', class: 'settings-button', 'data-action': 'repair-game' }, 'Install / Repair'),
              button(
                { id: 'uninstall-game', class: 'settings-button danger-button', 'data-action': 'uninstall-game' },
                'Uninstall game',
              ),
            ),
            button(
              { class: 'settings-button', 'data-action': 'folder' },
              h('span', {}, 'Open game folder'),
              icon('arrow'),
            ),
          ),
        ),
      ),
      section(
        'connection-section-title',
        'Connection',
        h(
          'div',
          { class: 'settings-card connection-card' },
          symbol('shield'),
          h(
            'div',
            { class: 'settings-copy' },
            h('strong', { id: 'server-name' }),
            h('p', {}, 'Authentication server'),
          ),
          h('span', { class: 'settings-badge' }, 'HTTPS'),
        ),
      ),
      section(
        'startup-section-title',
        'Windows startup',
        h(
          'div',
          { class: 'settings-card connection-card' },
          symbol('settings'),
          h(
            'div',
            { class: 'settings-copy' },
            h('strong', {}, 'Start with Windows'),
            h('p', { id: 'startup-state' }),
          ),
          button({ id: 'startup-toggle', class: 'settings-button', 'data-action': 'startup-toggle' }),
        ),
        h(
          'p',
          { class: 'tray-description' },
          'Closing the window keeps Torvi Kalde in the taskbar notification area. Use Exit launcher to stop it.',
        ),
      ),
    ),
    h(
      'div',
      { id: 'settings-error', class: 'settings-error', hidden: true },
      h('p', { id: 'settings-error-text', role: 'alert' }),
      button({ class: 'icon-button', 'data-action': 'dismiss-error', 'aria-label': 'Dismiss message' }, icon('close')),
    ),
    h(
      'footer',
      { class: 'settings-footer' },
      button({ id: 'exit-launcher', class: 'settings-button', 'data-action': 'exit-launcher' }, 'Exit launcher'),
      button({ class: 'settings-done', 'data-action': 'close-settings' }, 'Done'),
    ),
  );
}
