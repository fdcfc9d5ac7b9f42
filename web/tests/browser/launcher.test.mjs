// The built page in Chromium with a fake shell: start-up, polling, dialogs,
// long operations and keyboard use.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ensureBuilt, fail, launchBrowser, ok, openPage, serveDist } from './harness.mjs';
import { gameStatus, installedReady, signedIn, status, updateStatus } from '../statuses.mjs';

let server;
let browser;

before(async () => {
  ensureBuilt();
  server = await serveDist();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** Answers for an idle page; tests override single commands. */
function answers(over = {}) {
  return {
    launcher_status: ok(status()),
    check_launcher_update: ok(updateStatus()),
    check_game_update: ok(gameStatus({ total: 4e9 })),
    launcher_update_status: ok(updateStatus()),
    game_update_status: ok(gameStatus({ total: 4e9 })),
    startup_status: ok({ enabled: false, error: null }),
    ...over,
  };
}

// Generous: the suite shares the machine with builds and other suites.
async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

async function withPage(config, body) {
  const t = await openPage(browser, server.url, config);
  try {
    await body(t);
    assert.deepEqual(t.errors, [], 'no script errors or policy violations');
  } finally {
    await t.close();
  }
}

const count = (list, cmd) => list.filter((c) => c === cmd).length;
const isOpen = (t, id) => t.page.evaluate((i) => document.getElementById(i).open, id);
const activeId = (t) =>
  t.page.evaluate(() => document.activeElement?.id || document.activeElement?.dataset.action || '');

describe('start-up and polling', () => {
  it('sends the three start requests together and stays busy until the status answers', async () => {
    await withPage(
      { auto: { launcher_status: 'manual', check_launcher_update: 'manual', check_game_update: 'manual' } },
      async (t) => {
        assert.deepEqual(await t.calls(), ['launcher_status', 'check_launcher_update', 'check_game_update']);
        assert.equal(await t.page.getAttribute('#app', 'aria-busy'), 'true');
        assert.equal(await t.text('#install-label'), 'Checking...');
        assert.equal(await t.page.isDisabled('#install-primary'), true);
        await t.settle('launcher_status', ok(status(signedIn)));
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        assert.equal(await t.text('#install-label'), 'Install');
        assert.equal(await t.text('#profile-name'), 'mira');
      },
    );
  });

  it('polls only launcher_status while idle, and never two at once', async () => {
    await withPage({ auto: answers() }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.clearCalls();
      await t.tick(2000);
      await until(async () => (await t.calls()).length === 1, 'one poll');
      assert.deepEqual(await t.calls(), ['launcher_status']);

      await t.setAuto('launcher_status', 'manual');
      await t.clearCalls();
      await t.tick(6000);
      assert.deepEqual(await t.calls(), ['launcher_status'], 'a slow answer holds back the next polled request');
      await t.settle('launcher_status', ok(status()));
      await t.tick(2000);
      await until(async () => (await t.calls()).length === 2, 'poll resumes after the answer');
    });
  });

  it('with the settings dialog open asks for the start-up setting and the update status too', async () => {
    await withPage({ auto: answers() }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.click('#settings-trigger');
      await until(() => isOpen(t, 'settings-dialog'), 'settings open');
      await t.clearCalls();
      await t.tick(4000);
      await until(async () => (await t.calls()).length === 6, 'two ticks');
      const calls = await t.calls();
      assert.equal(count(calls, 'launcher_update_status'), 2);
      assert.equal(count(calls, 'startup_status'), 2);
      assert.equal(count(calls, 'launcher_status'), 2);
    });
  });

  it('after a failed first status shows the sentence, polls nothing, and sign-in still supplies a status', async () => {
    await withPage(
      { auto: answers({ launcher_status: fail('The launcher service is not installed.'), sign_in: 'manual' }) },
      async (t) => {
        await until(
          async () => (await t.text('#launcher-error')) === 'The launcher service is not installed.',
          'notice',
        );
        assert.equal(await t.page.isVisible('#launcher-notice'), true);
        assert.equal(await t.text('#install-label'), 'Checking...');
        assert.equal(await t.page.isDisabled('#install-primary'), true);
        await t.clearCalls();
        await t.tick(6000);
        assert.deepEqual(await t.calls(), []);

        await t.page.click('#profile');
        await until(() => isOpen(t, 'auth-dialog'), 'sign-in dialog');
        await t.page.fill('#username', 'mira');
        await t.page.fill('#password', 'secret');
        await t.page.click('#submit-auth');
        await t.settle('sign_in', ok(status(signedIn)));
        await until(async () => !(await isOpen(t, 'auth-dialog')), 'dialog closed');
        await t.clearCalls();
        await t.tick(2000);
        await until(async () => (await t.calls()).includes('launcher_status'), 'poll resumes');
      },
    );
  });

  it('a failed poll shows the sentence unchanged, or the page fallback for a bridge failure', async () => {
    await withPage({ auto: answers() }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.setAuto('launcher_status', fail('The service stopped answering.'));
      await t.tick(2000);
      await until(async () => (await t.text('#launcher-error')) === 'The service stopped answering.', 'sentence');
      await t.setAuto('launcher_status', { bridgeFailure: 'socket closed' });
      await t.tick(2000);
      await until(async () => (await t.text('#launcher-error')) === 'The launcher service disconnected.', 'fallback');
      await t.page.click('#launcher-notice [data-action="dismiss-error"]');
      assert.equal(await t.page.isVisible('#launcher-notice'), false);
      assert.equal(await activeId(t), 'profile');
    });
  });
});

describe('sign-in and registration', () => {
  it('signs in with a trimmed name, is busy meanwhile, shows failures and the security check', async () => {
    await withPage({ auto: answers({ sign_in: 'manual' }) }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.click('#profile');
      await until(() => isOpen(t, 'auth-dialog'), 'sign-in dialog');
      assert.equal(await activeId(t), 'username');
      assert.equal(await t.text('#auth-title'), 'Welcome back');

      await t.page.fill('#username', '  mira  ');
      await t.page.fill('#password', 'pw one');
      await t.page.click('#submit-auth');
      assert.equal(await t.text('#auth-submit-label'), 'Signing in...');
      assert.equal(await t.page.isDisabled('#username'), true);
      assert.equal(await t.page.isDisabled('.auth-close'), true);
      await t.page.click('#submit-auth', { force: true });
      await t.page.keyboard.press('Escape');
      await t.tick(4000);
      assert.equal(count(await t.calls(), 'launcher_status'), 1, 'no poll while a command runs');
      assert.equal(await isOpen(t, 'auth-dialog'), true, 'Escape while signing in leaves the dialog open');
      const args = await t.callArgs();
      assert.deepEqual(
        args.filter((c) => c.cmd === 'sign_in'),
        [{ cmd: 'sign_in', args: { username: 'mira', password: 'pw one' } }],
      );

      await t.settle('sign_in', fail('Enter a valid username and password.'));
      await until(async () => (await t.text('#form-error')) === 'Enter a valid username and password.', 'form error');
      assert.equal(await t.page.isVisible('#launcher-notice'), false);
      assert.equal(await t.page.inputValue('#password'), '');
      assert.equal(await t.text('#auth-submit-label'), 'Sign in');

      await t.page.fill('#password', 'pw two');
      await t.page.click('#submit-auth');
      await t.settle('sign_in', ok(status({ security_check_required: true })));
      await until(() => t.page.isVisible('#security-check'), 'security check');
      assert.equal(await t.text('#security-check p'), 'Complete the server security check, then submit again.');
      assert.equal(await t.page.inputValue('#password'), 'pw two', 'the password stays for the second submit');
      await t.setAuto('open_security_check', ok(status({ security_check_required: true })));
      await t.page.click('[data-action="security"]');
      await until(async () => (await t.calls()).includes('open_security_check'), 'security check opened');

      await until(async () => !(await t.page.isDisabled('#submit-auth')), 'idle again');
      await t.page.click('#submit-auth');
      await t.settle('sign_in', ok(status(signedIn)));
      await until(async () => !(await isOpen(t, 'auth-dialog')), 'dialog closed');
      assert.equal(await t.page.evaluate(() => document.getElementById('auth-dialog').childElementCount), 0);
      assert.equal(await t.text('#profile-name'), 'mira');
      assert.equal(await activeId(t), 'profile', 'focus returns to the profile button');
    });
  });

  it('switching to registration keeps the name; mismatched passwords send nothing', async () => {
    await withPage({ auto: answers({ register: 'manual' }) }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.click('#profile');
      await until(() => isOpen(t, 'auth-dialog'), 'sign-in dialog');
      await t.page.fill('#username', ' new player');
      await t.page.fill('#password', 'typed');
      await t.page.click('[data-action="switch-auth"]');
      assert.equal(await t.text('#auth-title'), 'Create your account');
      assert.equal(await t.page.inputValue('#username'), ' new player');
      assert.equal(await t.page.inputValue('#password'), '');
      assert.equal(await activeId(t), 'password');
      assert.equal(await t.page.getAttribute('#password', 'autocomplete'), 'new-password');

      await t.page.click('[data-action="reveal"]');
      assert.equal(await t.page.getAttribute('#password', 'type'), 'text');
      assert.equal(await t.page.getAttribute('[data-action="reveal"]', 'aria-label'), 'Hide password');
      assert.equal(await t.page.getAttribute('[data-action="reveal"]', 'aria-pressed'), 'true');

      await t.page.fill('#password', 'one');
      await t.page.fill('#confirmation', 'two');
      await t.page.click('#submit-auth');
      assert.equal(await t.text('#form-error'), 'The passwords do not match.');
      assert.equal(await activeId(t), 'confirmation');
      assert.equal(count(await t.calls(), 'register'), 0);

      await t.page.fill('#confirmation', 'one');
      await t.page.click('#submit-auth');
      assert.equal(await t.text('#auth-submit-label'), 'Creating account...');
      const reg = (await t.callArgs()).find((c) => c.cmd === 'register');
      assert.deepEqual(reg.args, { username: 'new player', password: 'one', confirmation: 'one' });
      await t.settle('register', ok(status({ username: 'new player' })));
      await until(async () => !(await isOpen(t, 'auth-dialog')), 'dialog closed');
    });
  });

  it('signing in from the settings dialog returns to it, then to where the focus was', async () => {
    await withPage({ auto: answers() }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.focus('#settings-trigger');
      await t.page.keyboard.press('Enter');
      await until(() => isOpen(t, 'settings-dialog'), 'settings open');
      assert.equal(await activeId(t), 'settings-title');
      await t.page.click('#account-setting');
      await until(() => isOpen(t, 'auth-dialog'), 'sign-in dialog');
      assert.equal(await isOpen(t, 'settings-dialog'), false);
      await t.page.keyboard.press('Escape');
      await until(() => isOpen(t, 'settings-dialog'), 'settings reopened');
      await t.page.click('.settings-done');
      await until(async () => !(await isOpen(t, 'settings-dialog')), 'settings closed');
      assert.equal(await activeId(t), 'settings-trigger');
    });
  });
});

describe('settings dialog', () => {
  it('reads and switches the start-up setting, with the page sentences on failure', async () => {
    await withPage(
      { auto: answers({ launcher_status: ok(status(installedReady)), set_startup: 'manual' }) },
      async (t) => {
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        await t.page.click('#settings-trigger');
        await until(
          async () => (await t.text('#startup-state')) === 'Off — open the launcher manually.',
          'start-up read',
        );
        assert.equal(await t.text('#startup-toggle'), 'Enable');
        assert.equal(await t.page.getAttribute('#startup-toggle', 'aria-label'), 'Enable start with Windows');
        await t.page.click('#startup-toggle');
        assert.equal(await t.page.isDisabled('#startup-toggle'), true);
        const set = (await t.callArgs()).find((c) => c.cmd === 'set_startup');
        assert.deepEqual(set.args, { enabled: true });
        await t.settle('set_startup', ok({ enabled: true, error: null }));
        await until(async () => (await t.text('#startup-toggle')) === 'Disable', 'switched on');
        assert.equal(await t.text('#startup-state'), 'On — starts in the tray after Windows sign-in.');

        await t.page.click('#startup-toggle');
        await t.settle('set_startup', fail('Access is denied. (0x80070005)'));
        await until(
          async () => (await t.text('#startup-state')) === 'Windows startup could not be changed. Try again.',
          'change failed',
        );

        await t.setAuto('startup_status', fail('nope'));
        await t.tick(2000);
        await until(
          async () => (await t.text('#startup-state')) === 'Windows startup settings could not be read.',
          'read failed',
        );
      },
    );
  });

  it("a check started with the button shows that it runs and how it ended; the page's own checks keep the last outcome", async () => {
    const updated = updateStatus({ phase: 'current', message: 'Launcher updated to 0.2.9.' });
    await withPage(
      { auto: answers({ check_launcher_update: ok(updated), launcher_update_status: ok(updated) }) },
      async (t) => {
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        await t.page.click('#settings-trigger');
        await until(async () => !(await t.page.isDisabled('#check-launcher-update')), 'the check at opening done');
        assert.equal(await t.text('#launcher-update-message'), 'Launcher updated to 0.2.9.');
        const checks = async () =>
          (await t.callArgs()).filter((c) => c.cmd === 'check_launcher_update').map((c) => c.args);
        assert.deepEqual(await checks(), [{ by_player: false }, { by_player: false }], 'at load and at opening');

        await t.setAuto('check_launcher_update', 'manual');
        await t.page.click('#check-launcher-update');
        assert.equal(await t.text('#launcher-update-message'), 'Checking the launcher CDN...');
        assert.equal(await t.text('#check-launcher-update'), 'Checking...');
        assert.deepEqual((await checks()).at(-1), { by_player: true });
        await t.settle('check_launcher_update', ok(updateStatus({ message: 'Your launcher is up to date.' })));
        await until(
          async () => (await t.text('#launcher-update-message')) === 'Your launcher is up to date.',
          'the outcome',
        );

        const unreachable = 'Could not reach the launcher CDN. Try again later.';
        await t.setAuto('check_launcher_update', fail(unreachable));
        await t.setAuto('launcher_update_status', ok(updateStatus({ phase: 'error', message: unreachable })));
        await t.page.click('#check-launcher-update');
        await until(async () => (await t.text('#launcher-update-message')) === unreachable, 'the failure');
      },
    );
  });

  it('offers Exit launcher only while no game runs', async () => {
    await withPage(
      {
        auto: answers({
          launcher_status: ok(status({ ...installedReady, active_run: true })),
          exit_launcher: ok(null),
        }),
      },
      async (t) => {
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        await t.page.click('#settings-trigger');
        await until(() => isOpen(t, 'settings-dialog'), 'settings open');
        assert.equal(await t.page.isDisabled('#exit-launcher'), true);
        await t.setAuto('launcher_status', ok(status(installedReady)));
        await t.tick(2000);
        await until(async () => !(await t.page.isDisabled('#exit-launcher')), 'exit offered');
        await t.page.click('#exit-launcher');
        await until(async () => (await t.calls()).includes('exit_launcher'), 'exit asked');
      },
    );
  });

  it('keeps the focus inside the dialog and closes on the backdrop only for a full click there', async () => {
    await withPage({ auto: answers() }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.click('#settings-trigger');
      await until(() => isOpen(t, 'settings-dialog'), 'settings open');
      await t.page.focus('.settings-done');
      await t.page.keyboard.press('Tab');
      assert.equal(await activeId(t), 'close-settings', 'Tab on the last control wraps to the first');
      await t.page.keyboard.press('Shift+Tab');
      assert.equal(await t.page.evaluate(() => document.activeElement.classList.contains('settings-done')), true);

      const box = await t.page.locator('#settings-dialog').boundingBox();
      await t.page.mouse.move(box.x + 40, box.y + 40);
      await t.page.mouse.down();
      await t.page.mouse.move(5, 5);
      await t.page.mouse.up();
      assert.equal(await isOpen(t, 'settings-dialog'), true, 'a press inside released on the backdrop keeps it open');
      await t.page.mouse.click(5, 5);
      await until(async () => !(await isOpen(t, 'settings-dialog')), 'closed by the backdrop');
      assert.equal(await t.page.evaluate(() => document.getElementById('settings-dialog').childElementCount), 0);
    });
  });
});

describe('long operations', () => {
  it('installs: polls the game status, keeps navigation, and refreshes at the end', async () => {
    await withPage(
      {
        auto: answers({ launcher_status: ok(status(signedIn)), install_game: 'manual', cancel_game_install: ok(null) }),
      },
      async (t) => {
        await until(async () => (await t.text('#install-label')) === 'Install', 'ready to install');
        await t.page.click('#install-primary');
        assert.equal(await t.text('#install-label'), 'Installing...');
        assert.equal(await t.text('#install-note'), 'Checking the game catalog...');
        assert.equal(await t.page.isVisible('#install-transfer'), true);
        await t.clearCalls();
        await t.setAuto(
          'game_update_status',
          ok(gameStatus({ phase: 'downloading', message: 'Downloading game files...', downloaded: 1e9, total: 4e9 })),
        );
        await t.tick(4000);
        await until(async () => count(await t.calls(), 'game_update_status') === 2, 'game status polled');
        assert.equal(count(await t.calls(), 'launcher_status'), 0);
        assert.equal(await t.text('#transfer-percent'), '25%');
        assert.equal(await t.text('#transfer-size'), '1.00 GB / 4.00 GB');

        await t.page.click('#install-cancel');
        await until(async () => (await t.calls()).includes('cancel_game_install'), 'cancel asked');

        await t.page.click('.nav-item[data-page="library"]');
        assert.equal(await t.text('#page-name'), 'Library');
        assert.equal(await t.text('#library-status'), 'Downloading game files...');
        await t.page.keyboard.press('Escape');
        assert.equal(await t.text('#page-name'), 'Library', 'Escape does nothing while busy');
        await t.page.click('.nav-item[data-page="home"]');

        await t.setAuto('launcher_status', ok(status({ ...installedReady })));
        await t.setAuto(
          'game_update_status',
          ok(gameStatus({ phase: 'idle', message: 'Installed.', downloaded: 4e9, total: 4e9, version: 3 })),
        );
        await t.clearCalls();
        await t.settle('install_game', fail('The download was cancelled.'));
        await until(async () => (await t.text('#install-label')) === 'Play', 'finished');
        assert.deepEqual(await t.calls(), ['game_update_status', 'launcher_status']);
        assert.equal(await t.text('#launcher-error'), 'The download was cancelled.');
        assert.equal(await activeId(t), 'install-primary');
      },
    );
  });

  it('uninstalls after confirmation, from the settings dialog', async () => {
    await withPage(
      { auto: answers({ launcher_status: ok(status(installedReady)), uninstall_game: 'manual' }) },
      async (t) => {
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        await t.page.click('#settings-trigger');
        await until(() => isOpen(t, 'settings-dialog'), 'settings open');
        await t.page.click('#uninstall-game');
        assert.equal(await isOpen(t, 'uninstall-dialog'), true);
        assert.equal(await activeId(t), 'cancel-uninstall');
        await t.page.keyboard.press('Escape');
        assert.equal(await isOpen(t, 'uninstall-dialog'), false);
        assert.equal(await isOpen(t, 'settings-dialog'), true);
        assert.equal(await activeId(t), 'uninstall-game');

        await t.page.click('#uninstall-game');
        await t.page.click('[data-action="confirm-uninstall"]');
        assert.equal(await isOpen(t, 'uninstall-dialog'), false);
        assert.equal(await t.text('#game-update-message'), 'Removing game files...');
        const call = (await t.callArgs()).find((c) => c.cmd === 'uninstall_game');
        assert.deepEqual(call.args, { confirmed: true });
        await t.setAuto('launcher_status', ok(status(signedIn)));
        await t.clearCalls();
        await t.settle('uninstall_game', { bridgeFailure: 'gone' });
        await until(
          async () => (await t.text('#settings-error-text')) === 'Uninstall failed. Close the game and try again.',
          'fallback',
        );
        assert.deepEqual(await t.calls(), ['game_update_status', 'launcher_status']);
        assert.equal(await activeId(t), 'repair-game');
        assert.equal(await t.page.isDisabled('#uninstall-game'), true, 'no game files any more');
      },
    );
  });

  it('the launcher update dialog opens once per version and shows the install', async () => {
    const offered = updateStatus({
      available_version: '0.3.0',
      notes: 'Faster.\n<b>not bold</b>',
      phase: 'available',
      message: 'Torvi Kalde 0.3.0 is available.',
    });
    await withPage(
      {
        auto: answers({
          check_launcher_update: ok(offered),
          launcher_update_status: ok(offered),
          install_launcher_update: 'manual',
        }),
      },
      async (t) => {
        await until(() => isOpen(t, 'update-dialog'), 'dialog opens by itself');
        assert.equal(await t.text('#update-description'), 'Torvi Kalde 0.3.0 is ready. You are using 0.2.8.');
        assert.equal(await t.text('#update-notes'), 'Faster.\n<b>not bold</b>');
        assert.equal(await activeId(t), 'update-now');
        await t.page.click('#update-later');
        assert.equal(await isOpen(t, 'update-dialog'), false);
        await t.tick(30000);
        assert.equal(await isOpen(t, 'update-dialog'), false, 'a put-off version does not open by itself');
        assert.equal(await t.page.isVisible('#update-notification'), true);

        await t.page.click('#update-notification');
        assert.equal(await isOpen(t, 'update-dialog'), true);
        await t.page.click('#update-now');
        assert.equal(await t.page.isDisabled('#update-later'), true);
        assert.equal(await t.text('#update-now'), 'Updating...');
        await t.page.keyboard.press('Escape');
        assert.equal(await isOpen(t, 'update-dialog'), true, 'cannot be put off while installing');
        assert.equal(
          await t.page.evaluate(() => document.getElementById('launcher-update-progress').hasAttribute('value')),
          false,
        );

        await t.setAuto(
          'launcher_update_status',
          ok({
            ...offered,
            phase: 'downloading',
            message: 'Downloading the launcher update...',
            downloaded: 30,
            total: 60,
          }),
        );
        await t.tick(2000);
        await until(
          async () => (await t.page.evaluate(() => document.getElementById('launcher-update-progress').value)) === 50,
          'progress',
        );
        assert.equal(await t.text('#update-dialog-status'), 'Downloading the launcher update...');

        await t.setAuto('launcher_update_status', ok({ ...offered, phase: 'error', message: 'core text' }));
        await t.settle('install_launcher_update', fail('The launcher download failed verification.'));
        await until(async () => (await t.text('#update-now')) === 'Try again', 'failed');
        assert.equal(await t.text('#update-dialog-status'), 'The launcher download failed verification.');
        assert.equal(await t.page.isDisabled('#update-later'), false);
        await t.page.keyboard.press('Escape');
        assert.equal(await isOpen(t, 'update-dialog'), false);
        assert.equal(await t.text('#launcher-error'), 'The launcher download failed verification.');
      },
    );
  });
});

describe('navigation, window and links', () => {
  it('the window buttons and the drag area use the granted window operations', async () => {
    await withPage(
      {
        auto: answers({
          'window.minimize': ok(null),
          'window.toggle_maximize': ok(null),
          'window.start_dragging': ok(null),
          close_launcher: ok(null),
        }),
      },
      async (t) => {
        await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
        await t.clearCalls();
        await t.page.click('[data-action="minimize"]');
        await t.page.click('[data-action="maximize"]');
        await t.page.click('[data-action="close"]');
        await t.page.click('#page-name');
        await t.page.click('#profile', { trial: false }).catch(() => {});
        await t.page.keyboard.press('Escape');
        await t.page.dblclick('.topbar', { position: { x: 300, y: 10 } });
        await until(async () => (await t.calls()).length >= 5, 'calls');
        const calls = (await t.calls()).filter((c) => c.includes('.') || c === 'close_launcher');
        assert.deepEqual(calls, [
          'window.minimize',
          'window.toggle_maximize',
          'close_launcher',
          'window.start_dragging',
          'window.start_dragging',
        ]);
      },
    );
  });

  it('Play on the library card leads to the install panel without starting the game', async () => {
    await withPage({ auto: answers({ launcher_status: ok(status(installedReady)) }) }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      await t.page.click('.nav-item[data-page="library"]');
      assert.equal(await t.text('#library-action'), 'Play');
      await t.page.click('#library-open');
      assert.equal(await t.text('#page-name'), 'Overview');
      assert.equal(await activeId(t), 'install-primary');
      assert.equal(count(await t.calls(), 'play'), 0);

      await t.page.click('.nav-item[data-page="library"]');
      await t.page.keyboard.press('Escape');
      assert.equal(await t.text('#page-name'), 'Overview', 'Escape leads home from the library');
    });
  });

  it('community links go through the launcher inside the shell', async () => {
    await withPage({ auto: answers({ open_community_link: 'manual' }) }, async (t) => {
      await until(async () => (await t.page.getAttribute('#app', 'aria-busy')) === 'false', 'idle page');
      let popups = 0;
      t.page.context().on('page', () => popups++);
      await t.page.click('[data-community="group"]');
      const call = (await t.callArgs()).find((c) => c.cmd === 'open_community_link');
      assert.deepEqual(call.args, { link: 'group' });
      await t.settle('open_community_link', fail('Unknown community link.'));
      await until(
        async () =>
          (await t.text('#launcher-error')) ===
          'Your browser could not open this link. Please check your default browser and try again.',
        'page sentence',
      );
      assert.equal(popups, 0);
      assert.equal(
        await t.page.getAttribute('[data-community="android"]', 'href'),
        'https://cdn.torvikalde.com/android/TorviKalde.apk',
      );
    });
  });

  it('in a plain browser calls nothing and opens links itself', async () => {
    await withPage({ inShell: false, auto: {} }, async (t) => {
      await t.tick(10000);
      assert.equal(await t.text('#install-label'), 'Sign in to install');
      await t.page.click('#install-primary');
      await until(() => isOpen(t, 'auth-dialog'), 'sign-in dialog');
      await t.page.fill('#username', 'mira');
      await t.page.fill('#password', 'pw');
      await t.page.click('#submit-auth');
      await until(
        async () => (await t.text('#form-error')) === 'Open the desktop launcher to use this feature.',
        'outside sentence',
      );
      await t.page.keyboard.press('Escape');
      await until(async () => !(await isOpen(t, 'auth-dialog')), 'closed');
      await t.page.click('[data-action="close"]');
      const popup = t.page.context().waitForEvent('page');
      await t.page.click('[data-community="website"]');
      const opened = await popup;
      // The new page's address is empty until its first navigation begins.
      await until(() => opened.url() !== '', 'the new page to navigate');
      assert.match(opened.url(), /^https:\/\/torvikalde\.com\/|^about:blank|^chrome-error/);
      await opened.close();
      assert.deepEqual(await t.calls(), []);
    });
  });
});
