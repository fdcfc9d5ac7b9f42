// The Library page: its one game card (built afresh at each navigation to it)
// and the card's render rules.
import { gameReleaseOffered, gameRuns, installed, percentText, signedIn } from './derived';
import { button, h, img, setDisabled, setHidden, setText, toggleClass } from './dom';
import { icon } from './icons';
import type { PageState } from './types';

interface Card {
  root: HTMLElement;
  installation: HTMLElement;
  statusDot: HTMLElement;
  status: HTMLElement;
  percent: HTMLElement;
  open: HTMLButtonElement;
  action: HTMLElement;
  note: HTMLElement;
}

function launchBox(): Omit<Card, 'root' | 'installation'> & { box: HTMLElement } {
  const statusDot = h('span', { id: 'library-status-dot', class: 'library-status-dot', 'aria-hidden': 'true' });
  const status = h('span', { id: 'library-status', role: 'status' });
  const percent = h('span', { id: 'library-percent', hidden: true });
  const action = h('span', { id: 'library-action' });
  const open = button(
    { id: 'library-open', class: 'library-open', 'data-action': 'library-open' },
    action,
    icon('arrow'),
  );
  const note = h('p', { id: 'library-note', class: 'library-note' });
  const box = h(
    'div',
    { class: 'library-launch' },
    h('div', { class: 'library-state' }, statusDot, status, percent),
    open,
    note,
  );
  return { box, statusDot, status, percent, open, action, note };
}

function cardHeading(): HTMLElement {
  return h(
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
  );
}

function libraryTemplate(): Card {
  const installation = h('span', { id: 'library-installation', class: 'library-installation' });
  const { box, ...launch } = launchBox();
  const root = h(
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
          installation,
        ),
        h('div', { class: 'library-details' }, cardHeading(), box),
      ),
    ),
  );
  return { root, installation, ...launch };
}

export function createLibrary() {
  let card: Card | null = null;
  return {
    /** Builds the Library page afresh; the card's references follow it. */
    build(): HTMLElement {
      card = libraryTemplate();
      return card.root;
    },
    render(s: PageState): void {
      if (card) renderCard(card, s);
    },
  };
}

export type Library = ReturnType<typeof createLibrary>;

function renderCard(c: Card, s: PageState): void {
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const inside = signedIn(s);

  setText(c.installation, isInstalled ? 'Installed' : s.installing ? 'Installing' : 'Not installed');

  let status: string;
  if (s.installing) status = s.heldGameStatus ? s.heldGameStatus.message : 'Preparing download...';
  else if (isInstalled && runs) status = 'Currently in game';
  else if (isInstalled && gameReleaseOffered(s)) status = 'Update available';
  else if (isInstalled) status = 'Ready to play';
  else status = 'Game and runtime available';
  setText(c.status, status);

  let action: string;
  if (!inside && !isInstalled) action = 'Sign in to install';
  else if (s.installing) action = 'View installation';
  else if (isInstalled && runs) action = 'View game';
  else if (isInstalled) action = 'Play';
  else action = 'Install';
  setText(c.action, action);

  setText(
    c.note,
    inside ? 'Launch, install, and update your game in Overview.' : 'Sign in to your account to continue.',
  );
  setDisabled(c.open, s.inShell && s.heldStatus === null);
  toggleClass(c.statusDot, 'is-ready', isInstalled);
  toggleClass(c.statusDot, 'is-active', s.installing);
  setHidden(c.percent, !s.installing);
  if (s.installing) setText(c.percent, percentText(s));
}
