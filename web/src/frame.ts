// The page's frame, built once at load and never rebuilt: the navigation
// rail, the title bar, the workspace and the notice bar, followed by the
// dialogs; and the render rules of what it shows itself.
import { communityLinks } from './config';
import { signedIn, userName } from './derived';
import { button, h, img, setAttr, setDisabled, setHidden, setText, toggleClass } from './dom';
import { icon, type IconName } from './icons';
import type { PageName, PageState } from './types';

export interface Frame {
  workspace: HTMLElement;
  profile: HTMLButtonElement;
  /** The rules of the frame's own elements and of every button's busy state. */
  render(s: PageState, dialogUp: boolean): void;
}

function navItem(page: PageName, iconName: IconName, label: string, ariaLabel?: string): HTMLButtonElement {
  return button(
    { class: 'nav-item', 'data-page': page, 'aria-label': ariaLabel },
    icon(iconName),
    h('span', {}, label),
  );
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

/** The rail and its two menu items, which show the current page. */
function rail(): { root: HTMLElement; navItems: HTMLButtonElement[] } {
  const navItems = [navItem('home', 'home', 'Overview'), navItem('library', 'grid', 'Library', 'Your games')];
  const root = h(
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
      ...navItems,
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
  return { root, navItems };
}

interface Profile {
  button: HTMLButtonElement;
  guestIcon: HTMLElement;
  initial: HTMLElement;
  name: HTMLElement;
  level: HTMLElement;
  levelValue: HTMLElement;
}

function profileButton(): Profile {
  const guestIcon = h('span', { id: 'profile-guest-icon', class: 'profile-guest-icon' }, icon('user'));
  const initial = h('span', { id: 'profile-initial', class: 'profile-initial', hidden: true });
  const name = h('span', { id: 'profile-name', class: 'profile-name' });
  const levelValue = h('strong', { id: 'profile-level-value' });
  const level = h(
    'span',
    { id: 'profile-level', class: 'profile-level', hidden: true },
    h('span', {}, 'LVL'),
    levelValue,
  );
  const root = button(
    { id: 'profile', class: 'profile', 'data-action': 'account', 'aria-haspopup': 'dialog' },
    h('span', { class: 'profile-avatar', 'aria-hidden': 'true' }, guestIcon, initial),
    h('span', { class: 'profile-copy' }, name, level),
    h('span', { class: 'profile-arrow', 'aria-hidden': 'true' }, icon('chevron')),
  );
  return { button: root, guestIcon, initial, name, level, levelValue };
}

/** The title bar; the launcher update's button sits before the profile. */
function topbar(pageName: HTMLElement, updateNotification: HTMLButtonElement, profile: HTMLButtonElement): HTMLElement {
  return h(
    'header',
    { class: 'topbar', 'data-drag-region': true },
    h('div', { class: 'header-heading', 'data-drag-region': true }, pageName),
    h(
      'div',
      { class: 'window-actions' },
      updateNotification,
      profile,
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

/** Fills the root element with the frame and, after it, the given dialogs. */
export function buildFrame(
  app: HTMLElement,
  parts: { updateNotification: HTMLButtonElement; dialogs: HTMLDialogElement[] },
): Frame {
  const { root: railRoot, navItems } = rail();
  const pageName = h('strong', { id: 'page-name', 'data-drag-region': true });
  const profile = profileButton();
  const workspace = h('main', { id: 'workspace', class: 'workspace' });
  const noticeText = h('p', { id: 'launcher-error', role: 'alert' });
  const notice = h(
    'div',
    { id: 'launcher-notice', class: 'launcher-notice', hidden: true },
    noticeText,
    button({ class: 'icon-button', 'data-action': 'dismiss-error', 'aria-label': 'Dismiss message' }, icon('close')),
  );
  app.replaceChildren(
    h(
      'div',
      { class: 'launcher' },
      railRoot,
      topbar(pageName, parts.updateNotification, profile.button),
      workspace,
      notice,
    ),
    ...parts.dialogs,
  );

  function render(s: PageState, dialogUp: boolean): void {
    setAttr(app, 'aria-busy', s.busy ? 'true' : 'false');
    renderProfile(profile, s);
    setText(pageName, s.currentPage === 'library' ? 'Library' : 'Overview');
    setHidden(notice, s.errorText === '' || dialogUp);
    setText(noticeText, dialogUp ? '' : s.errorText);
    for (const item of navItems) {
      const selected = item.dataset.page === s.currentPage;
      toggleClass(item, 'selected', selected);
      setAttr(item, 'aria-current', selected ? 'page' : 'false');
    }
    renderBusyButtons(s);
  }

  return { workspace, profile: profile.button, render };
}

/** First letter or digit of any script, upper-cased; "?" when there is none. */
export function profileInitial(name: string): string {
  const match = /[\p{L}\p{Nd}]/u.exec(name);
  return match ? match[0].toLocaleUpperCase() : '?';
}

function renderProfile(p: Profile, s: PageState): void {
  const inside = signedIn(s);
  const name = userName(s);
  toggleClass(p.button, 'is-signed-in', inside);
  setAttr(p.button, 'aria-label', inside ? `Account settings for ${name}, level unavailable` : 'Sign in');
  setAttr(p.button, 'title', inside ? `${name} - Account settings, level unavailable` : 'Sign in');
  setHidden(p.guestIcon, inside);
  setHidden(p.initial, !inside);
  if (inside) setText(p.initial, profileInitial(name));
  setHidden(p.level, !inside);
  setText(p.levelValue, '--');
  setText(p.name, inside ? name : 'Sign in');
}

/**
 * Every button of the document is disabled while busy, but the window buttons
 * and, during an install, navigation and the settings dialog's opening and
 * closing; the parts rendered after this set their own buttons' states.
 */
function renderBusyButtons(s: PageState): void {
  for (const b of document.querySelectorAll<HTMLButtonElement>('button')) {
    const action = b.dataset.action;
    let disabled = s.busy;
    if (action === 'minimize' || action === 'maximize' || action === 'close') disabled = false;
    else if (s.installing && (b.dataset.page !== undefined || action === 'settings' || action === 'close-settings')) {
      disabled = false;
    }
    setDisabled(b, disabled);
  }
}
