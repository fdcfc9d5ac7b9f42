// The Overview page and its install panel: the template (built afresh at each
// navigation to it), its render rules, and the game install, repair and
// update that its main button starts.
import type { Actions } from './actions';
import {
  formatGigabytes,
  gameRuns,
  installed,
  installPercent,
  isSetNumber,
  percentText,
  signedIn,
  updateAvailable,
} from './derived';
import { button, focusQuietly, h, img, setDisabled, setHidden, setText } from './dom';
import { icon, type IconName } from './icons';
import type { Page } from './page';
import type { Polling } from './polling';
import type { PageState } from './types';

interface Panel {
  root: HTMLElement;
  /** The panel's buttons in document order. */
  buttons: HTMLButtonElement[];
  heading: HTMLElement;
  description: HTMLElement;
  facts: HTMLElement;
  sizeText: HTMLElement;
  transfer: HTMLElement;
  transferTitle: HTMLElement;
  transferPercent: HTMLElement;
  progress: HTMLProgressElement;
  transferSize: HTMLElement;
  transferTime: HTMLElement;
  primary: HTMLButtonElement;
  iconBox: HTMLElement;
  label: HTMLElement;
  cancel: HTMLButtonElement;
  note: HTMLElement;
  stop: HTMLButtonElement;
}

function transferBlock(): Pick<
  Panel,
  'transfer' | 'transferTitle' | 'transferPercent' | 'progress' | 'transferSize' | 'transferTime'
> {
  const transferTitle = h('span', { id: 'transfer-title', role: 'status', 'aria-live': 'polite' });
  const transferPercent = h('strong', { id: 'transfer-percent' });
  const progress = h('progress', {
    id: 'install-progress',
    max: '100',
    value: '0',
    'aria-label': 'Game installation progress',
  });
  const transferSize = h('span', { id: 'transfer-size' });
  const transferTime = h('span', { id: 'transfer-time', class: 'transfer-time' });
  const transfer = h(
    'div',
    { id: 'install-transfer', class: 'install-transfer', hidden: true },
    h('div', { class: 'transfer-heading' }, transferTitle, transferPercent),
    progress,
    h('div', { class: 'transfer-meta' }, transferSize),
    transferTime,
  );
  return { transfer, transferTitle, transferPercent, progress, transferSize, transferTime };
}

function panelTemplate(): Panel {
  const heading = h('h2', { id: 'install-heading' });
  const description = h('p', { id: 'install-description', class: 'install-description' });
  const sizeText = h('span', { class: 'fact-text' });
  const facts = h(
    'div',
    { id: 'install-facts', class: 'install-facts' },
    h('span', { id: 'game-size' }, icon('drive'), sizeText),
    h('span', {}, 'Windows PC'),
  );
  const transfer = transferBlock();
  const iconBox = h('span', { id: 'install-icon', 'aria-hidden': 'true' });
  const label = h('span', { id: 'install-label' });
  const primary = button(
    { id: 'install-primary', class: 'install-button', 'data-action': 'install-primary' },
    iconBox,
    label,
  );
  const cancel = button(
    {
      id: 'install-cancel',
      class: 'install-cancel icon-button',
      'data-action': 'install-cancel',
      'aria-label': 'Cancel download',
      title: 'Cancel download',
      hidden: true,
    },
    icon('close'),
  );
  const note = h('p', { id: 'install-note', class: 'install-note' });
  const stop = button(
    { id: 'game-stop', class: 'text-button', 'data-action': 'stop', hidden: true },
    icon('stop'),
    h('span', {}, 'Stop game'),
  );
  const panel = h(
    'section',
    { class: 'install-panel', 'aria-label': 'Game installation' },
    h('div', { class: 'install-brand' }, img('/assets/install-logo.png', 'Torvi Kalde')),
    heading,
    description,
    facts,
    transfer.transfer,
    h('div', { class: 'install-actions' }, primary, cancel),
    note,
    stop,
  );
  const root = h(
    'section',
    { class: 'home', 'aria-label': 'Torvi Kalde' },
    h(
      'div',
      { class: 'game-panel' },
      h('div', { class: 'game-hero' }, h('div', { class: 'hero-shade', 'aria-hidden': 'true' }), panel),
    ),
  );
  const buttons = [primary, cancel, stop];
  return {
    root,
    buttons,
    heading,
    description,
    facts,
    sizeText,
    ...transfer,
    primary,
    iconBox,
    label,
    cancel,
    note,
    stop,
  };
}

export function createInstallPanel(
  page: Page,
  polling: Pick<Polling, 'refreshGameStatus'>,
  actions: Pick<Actions, 'runLongOperation' | 'statusAfterLongOperation'>,
  openAuth: () => Promise<void>,
) {
  const { state, invoke } = page;
  let panel: Panel | null = null;

  /** Builds the Overview page afresh; the panel's references follow it. */
  function build(): HTMLElement {
    panel = panelTemplate();
    return panel.root;
  }

  /** The panel's first button that is neither disabled nor hidden. */
  const firstUsableButton = (): HTMLButtonElement | undefined => panel?.buttons.find((b) => !b.disabled && !b.hidden);

  async function startInstall(): Promise<void> {
    if (state.busy || !state.inShell || gameRuns(state)) return;
    if (!signedIn(state)) {
      void openAuth();
      return;
    }
    await actions.runLongOperation({
      flag: 'installing',
      begin() {
        const previous = state.heldGameStatus;
        state.heldGameStatus = {
          phase: 'verifying',
          message: 'Checking the game catalog...',
          downloaded: 0,
          total: previous ? previous.total : 0,
          version: previous ? previous.version : null,
          available: previous ? previous.available : null,
        };
      },
      call: () => invoke('install_game'),
      fallback: 'Game installation failed. Retry to reuse verified downloads.',
      settle: polling.refreshGameStatus,
      async end() {
        await actions.statusAfterLongOperation();
        focusQuietly(panel?.primary);
      },
    });
  }

  return {
    build,
    render: (s: PageState): void => {
      if (panel) renderPanel(panel, s);
    },
    firstUsableButton,
    startInstall,
  };
}

export type InstallPanel = ReturnType<typeof createInstallPanel>;

function renderPanel(p: Panel, s: PageState): void {
  renderTexts(p, s);
  renderStates(p, s);
  if (s.installing) renderTransfer(p, s);
}

function renderTexts(p: Panel, s: PageState): void {
  const inside = signedIn(s);
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const update = updateAvailable(s);
  const game = s.heldGameStatus;

  let label: string;
  if (s.installing) label = 'Installing...';
  else if (s.inShell && s.heldStatus === null) label = 'Checking...';
  else if (inside && update) label = 'Update game';
  else if (inside && isInstalled && runs) label = 'In game';
  else if (inside && isInstalled) label = 'Play';
  else if (inside) label = 'Install';
  else if (isInstalled) label = 'Sign in to play';
  else label = 'Sign in to install';
  setText(p.label, label);

  let heading: string;
  if (s.installing) heading = 'Installing game';
  else if (update) heading = 'Game update available';
  else if (isInstalled && runs) heading = 'See you in game';
  else if (isInstalled) heading = 'Ready to play';
  else heading = 'Install game';
  setText(p.heading, heading);

  setText(
    p.description,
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
  setText(p.note, note);

  setText(p.sizeText, game && isSetNumber(game.total) ? formatGigabytes(game.total) : 'Checking download size...');
}

function renderStates(p: Panel, s: PageState): void {
  const inside = signedIn(s);
  const isInstalled = installed(s);
  const runs = gameRuns(s);
  const update = updateAvailable(s);
  const held = s.heldStatus !== null;
  const game = s.heldGameStatus;

  setDisabled(
    p.primary,
    s.busy || (s.inShell && !held) || runs || (isInstalled && inside && s.heldStatus?.can_play !== true && !update),
  );

  setHidden(p.iconBox, s.installing);
  const name: IconName = !inside ? 'user' : isInstalled && !update ? 'play' : 'download';
  if (p.iconBox.dataset.icon !== name) {
    p.iconBox.replaceChildren(icon(name));
    p.iconBox.dataset.icon = name;
  }

  setHidden(p.facts, isInstalled || s.installing);
  setHidden(p.transfer, !s.installing);
  setHidden(p.cancel, !s.installing);
  setDisabled(p.cancel, game?.phase === 'installing');

  setHidden(p.stop, !runs);
  setDisabled(p.stop, s.busy || s.heldStatus?.phase === 'stopping');
}

/** The transfer block, filled only while an install runs. */
function renderTransfer(p: Panel, s: PageState): void {
  const game = s.heldGameStatus;
  setText(
    p.transferTitle,
    game?.phase === 'installing'
      ? 'Installing verified files'
      : game?.phase === 'verifying'
        ? 'Checking game files'
        : 'Downloading game files',
  );
  setText(p.transferPercent, percentText(s));
  setText(p.transferSize, `${formatGigabytes(game?.downloaded)} / ${formatGigabytes(game?.total)}`);
  setText(p.transferTime, 'Verified files are reused when you retry.');
  const value = installPercent(game);
  if (p.progress.value !== value) p.progress.value = value;
}
