import { describe, expect, it } from 'vitest';
import { typedInvoke } from '../../src/commands';
import { createLauncher } from '../../src/launcher';
import { gameStatus, installedReady, status, updateStatus } from '../statuses.mjs';

function mount(inShell: boolean, invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  document.body.replaceChildren();
  const app = document.createElement('div');
  app.id = 'app';
  document.body.append(app);
  const l = createLauncher({ app, inShell, invoke, minimize: async () => null, toggleMaximize: async () => null });
  l.renderPage();
  return l;
}

describe('runCommand failures', () => {
  it.each([
    ['a sentence is shown unchanged', 'Enter a valid username and password.', 'Enter a valid username and password.'],
    ['an error object gives its message', new Error('Bridge went away.'), 'Bridge went away.'],
    ['an empty sentence falls back', '', 'The operation could not be completed.'],
    ['anything else falls back', { code: 5 }, 'The operation could not be completed.'],
    ['nothing falls back', undefined, 'The operation could not be completed.'],
  ])('%s', async (_name, failure, shown) => {
    const l = mount(true, () => Promise.reject(failure));
    expect(await l.runCommand('play')).toBeNull();
    expect(l.state.errorText).toBe(shown);
    expect(l.state.busy).toBe(false);
    expect(document.getElementById('launcher-error')?.textContent).toBe(shown);
  });

  it('outside the shell nothing is called', async () => {
    const calls: string[] = [];
    const l = mount(false, (cmd) => {
      calls.push(cmd);
      return Promise.resolve(null);
    });
    await l.runCommand('sign_in', { username: 'a', password: 'b' });
    expect(calls).toEqual([]);
    expect(l.state.errorText).toBe('Open the desktop launcher to use this feature.');
  });

  it('refuses while busy and sends nothing', async () => {
    const calls: string[] = [];
    const l = mount(true, (cmd) => {
      calls.push(cmd);
      return new Promise(() => {});
    });
    void l.runCommand('play');
    expect(await l.runCommand('stop_game')).toBeNull();
    expect(calls).toEqual(['play']);
  });
});

describe('page fallbacks for long operations', () => {
  it('a failed game check with no game status held shows nothing', async () => {
    const l = mount(true, (cmd) =>
      cmd === 'check_game_update' ? Promise.reject('Catalog unreachable.') : new Promise(() => {}),
    );
    await l.runGameCheck();
    expect(l.state.heldGameStatus).toBeNull();
    expect(l.state.errorText).toBe('');
  });

  it('a failed game check replaces the held message, with a fallback for a bridge failure', async () => {
    let failure: unknown = 'Catalog unreachable.';
    const l = mount(true, (cmd) => (cmd === 'check_game_update' ? Promise.reject(failure) : new Promise(() => {})));
    l.state.heldGameStatus = gameStatus({ message: 'old', total: 10, version: 2 });
    await l.runGameCheck();
    expect(l.state.heldGameStatus?.message).toBe('Catalog unreachable.');
    failure = new Error('bridge');
    await l.runGameCheck();
    expect(l.state.heldGameStatus?.message).toBe('Game update check failed.');
    expect(l.state.heldGameStatus?.total).toBe(10);
  });
});

describe('the long operations', () => {
  type L = ReturnType<typeof mount>;
  const ops: Array<{ name: string; cmd: string; fallback: string; start(l: L): Promise<void> }> = [
    {
      name: 'install',
      cmd: 'install_game',
      fallback: 'Game installation failed. Retry to reuse verified downloads.',
      start: (l) => l.startInstall(),
    },
    {
      name: 'uninstall',
      cmd: 'uninstall_game',
      fallback: 'Uninstall failed. Close the game and try again.',
      start: (l) => {
        l.openUninstall();
        return l.confirmUninstall();
      },
    },
    {
      name: 'launcher install',
      cmd: 'install_launcher_update',
      fallback: 'The launcher update failed. Try again.',
      start: (l) => {
        l.state.heldUpdateStatus = updateStatus({
          available_version: '0.3.0',
          phase: 'available',
          message: 'Version 0.3.0 is available.',
        });
        return l.startLauncherInstall();
      },
    },
  ];

  it.each(ops)('$name clears an earlier error as it starts and shows its own failure', async (op) => {
    for (const [failure, shown] of [
      ['The game folder is in use.', 'The game folder is in use.'],
      [new Error('bridge'), op.fallback],
      ['', op.fallback],
    ] as const) {
      let reject: (e: unknown) => void = () => {};
      const l = mount(true, (cmd) =>
        cmd === op.cmd ? new Promise((_resolve, r) => (reject = r)) : Promise.resolve(null),
      );
      l.state.heldStatus = status(installedReady);
      l.state.errorText = 'An earlier failure.';
      const running = op.start(l);
      expect([l.state.busy, l.state.errorText]).toEqual([true, '']);
      reject(failure);
      await running;
      expect([l.state.busy, l.state.installing, l.state.installingLauncher]).toEqual([false, false, false]);
      expect(l.state.errorText).toBe(shown);
    }
  });
});

describe('typed invoke', () => {
  it('sends an empty object for a command without arguments and its own arguments otherwise', async () => {
    const sent: [string, unknown][] = [];
    const invoke = typedInvoke(async (cmd, args) => {
      sent.push([cmd, args]);
      return null;
    });
    await invoke('launcher_status');
    await invoke('set_startup', { enabled: true });
    expect(sent).toEqual([
      ['launcher_status', {}],
      ['set_startup', { enabled: true }],
    ]);
  });

  it.each([
    ['a record', { enabled: true, error: null }, { enabled: true, error: null }],
    ['null', null, null],
    ['an array', [1], null],
    ['a string', 'x', null],
  ])('answers %s as the record or null', async (_name, answer, expected) => {
    expect(await typedInvoke(async () => answer)('startup_status')).toEqual(expected);
  });
});
