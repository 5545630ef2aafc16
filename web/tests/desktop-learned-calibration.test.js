'use strict';
// A controller without a package, learned by hand in the headless program
// with a simulated MIDI controller: Play, the jog wheel and its touch are
// learned and saved, the jog is measured in the calibration wizard (720
// ticks a turn), and the calibration and the rows the raw capture tools add
// stay through every control learned later: in the learn tab, in the
// running profile, and in what the store reads back after a reload.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

const NAME = 'Acme Mixpad Two';
const TICKS = 720;
// offset64 steps of 8 ticks: 90 of them make one turn.
const STEP = 8;

test('a learned profile keeps its jog calibration and captured rows through later learning', { skip: unavailable({ headless: true }), timeout: 300000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  page.on('dialog', (d) => d.accept());
  await openStudio(page, program.origin);
  const plugged = await program.midi('plug', { name: NAME, input: true, output: true });
  const send = async (...messages) => { for (const bytes of messages) await program.midi('deliver', { port: plugged.input, bytes }); };
  await until('the controller in the session', () => page.evaluate((n) => {
    const s = window.VantzControllerSession;
    const d = s && s.getActiveDevice();
    return !!(d && d.name === n);
  }, NAME), 30000);

  await page.evaluate(() => window.openControllerPanel());
  const modal = page.locator('.vantz-controllers-modal');
  await modal.waitFor();
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  const body = modal.locator('[data-el="ctrl-body"]');
  const learnItem = async (label, ...messages) => {
    await modal.locator('[data-act="ctrl-learn-item"]', { hasText: label }).click();
    await modal.locator('[data-el="ctrl-waiting"]').waitFor();
    await send(...messages);
    await modal.locator('.ctrl-learn__item.is-mapped', { hasText: label }).waitFor();
  };
  await learnItem('Deck 1 Play/Pause', [0x90, 40, 127], [0x80, 40, 0]);
  await learnItem('Deck 1 Jog (spin wheel)', [0xb0, 33, 65], [0xb0, 33, 65], [0xb0, 33, 65], [0xb0, 33, 63]);
  await learnItem('Deck 1 Jog Touch (scratch)', [0x90, 54, 127], [0x80, 54, 0]);

  // Saved as the DJ's profile, kept on this device when the account says no.
  await modal.locator('[data-act="ctrl-save-profile"]').click();
  const dialog = page.locator('.vt-save-mapping');
  await dialog.locator('[data-save-go]').click();
  const banner = page.locator('[data-el="ctrl-banner"]', { hasText: `Profile saved for ${NAME}:` });
  await until('the profile saved', async () => {
    if (await dialog.locator('[data-save-local]').count()) await dialog.locator('[data-save-local]').click().catch(() => null);
    return (await banner.count()) > 0;
  }, 20000);
  const profileId = await until('the saved profile running', () => page.evaluate(() => {
    const p = window.VantzMidiMapper.getProfile();
    return p && /^user-(?!learn-draft|draft)/.test(p.profileId) ? p.profileId : null;
  }));
  assert.match(await body.locator('[data-el="ctrl-learned-jog"]').textContent(), /Current mode: Velocity-Only\./);

  // The wizard measures the wheel: one turn at a time, twice clockwise and once back.
  await body.locator('[data-act="ctrl-jog-setup"]').click();
  const wizard = page.locator('.vantz-jogcal');
  const jc = (act) => wizard.locator(`[data-jc="${act}"]`);
  await jc('start').click();
  await send(...Array(6).fill([0xb0, 33, 64 + STEP]));
  await jc('use-input').and(page.locator(':not([disabled])')).click();
  await wizard.locator('details:not(.vantz-jogcal-diag) summary').click();
  await wizard.locator('[data-jc-field="encoding"]').selectOption('offset64');
  await jc('use-encoding').click();
  await wizard.locator('[data-jc-field="turns"]').selectOption('1');
  const turn = async (dir) => {
    await jc(dir === 'cw' ? 'measure-cw' : 'measure-ccw').first().click();
    await jc('measure-stop').waitFor();
    await send(...Array(TICKS / STEP).fill([0xb0, 33, dir === 'cw' ? 64 + STEP : 64 - STEP]));
    await until('a full turn counted', async () => /Accumulated ticks: -?720 /.test(await wizard.locator('.vantz-jogcal-diag p').textContent()));
    await jc('measure-stop').click();
    await wizard.locator('[data-jc-result]', { hasText: 'Counted 720 ticks over 1 turns — 720 per revolution.' }).waitFor();
  };
  await turn('cw');
  await turn('cw');
  await turn('ccw');
  await jc('continue-touch').click();
  await jc('touch-no').click();
  assert.strictEqual(await wizard.locator('[data-jc-ticks]').textContent(), String(TICKS));
  assert.strictEqual(await wizard.locator('[data-jc-where]').textContent(), `Saved to ${profileId}.`);
  await jc('save').click();
  assert.strictEqual(await wizard.locator('[data-jc-saved]').textContent(), `Saved to ${profileId}.`);
  await jc('close').click();

  // The learn tab says what runs, and one more learned control builds on it.
  const calibrated = `Jog wheel calibrated. Jog Mode: Position-Authoritative (${TICKS} ticks/revolution).`;
  await until('the learn tab says calibrated', async () => (await body.locator('[data-el="ctrl-learned-jog"] p').textContent()) === calibrated);
  await learnItem('Deck 1 Cue', [0x90, 41, 127], [0x80, 41, 0]);
  const jogTicks = (p) => (p && p.mappings || []).filter((r) => r.action === 'deck.jog' && r.number === 33).map((r) => r.ticksPerRevolution);
  const stored = () => page.evaluate(async (id) => (await window.VantzControllerStore.listUserProfiles()).find((p) => p.profileId === id) || null, profileId);
  const hasCue = (p) => !!p && p.mappings.some((r) => r.action === 'deck.cue' && r.number === 41);
  await until('the learned cue stored', async () => hasCue(await stored()), 20000);
  assert.deepStrictEqual(jogTicks(await stored()), [TICKS]);
  assert.deepStrictEqual(jogTicks(await page.evaluate(() => window.VantzMidiMapper.getProfile())), [TICKS]);
  assert.strictEqual(await body.locator('[data-el="ctrl-learned-jog"] p').textContent(), calibrated);

  // The raw capture tools: a captured jog and touch bound to deck 2, and the
  // ticks applied to every jog row; a control learned after them keeps both.
  await modal.locator('[role="tab"]', { hasText: 'Diagnostics' }).click();
  await modal.locator('[data-act="ctrl-capture-start"]').click();
  await send([0xb0, 40, 63], [0xb0, 40, 65], [0xb0, 40, 66], [0x90, 56, 127], [0x80, 56, 0]);
  await until('the capture', async () => /^5 frame/.test(await modal.locator('[data-el="ctrl-capture-count"]').textContent()));
  await modal.locator('[data-act="ctrl-capture-stop"]').click();
  await modal.locator('[data-el="ctrl-bind-deck"]').selectOption('2');
  await modal.locator('[data-act="ctrl-capture-bind"]').click();
  await modal.locator('[data-el="ctrl-bind-result"]', { hasText: '(saved)' }).waitFor();
  await modal.locator('[data-el="ctrl-apply-ticks"]').fill('1000');
  await modal.locator('[data-act="ctrl-apply-ticks"]').click();
  await modal.locator('[data-el="ctrl-apply-result"]', { hasText: 'saved as a user profile' }).waitFor();
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  await learnItem('Deck 1 Sync', [0x90, 42, 127], [0x80, 42, 0]);
  const hasSync = (p) => !!p && p.mappings.some((r) => r.action === 'deck.sync_toggle' && r.number === 42);
  await until('the learned sync stored', async () => hasSync(await stored()), 20000);

  // What the store reads back after a reload, and runs again.
  await page.reload();
  const kept = await until('the profile read back after the reload', () => stored(), 30000);
  const rowsOf = (p) => p.mappings.filter((r) => ['deck.jog', 'deck.scratch'].includes(r.action))
    .map((r) => [r.action, r.type, r.number, r.deck || null, r.ticksPerRevolution || null]).sort();
  const want = [['deck.jog', 'cc', 33, 1, 1000], ['deck.jog', 'cc', 40, 2, 1000], ['deck.scratch', 'note', 54, 1, null], ['deck.scratch', 'note', 56, 2, null]];
  assert.deepStrictEqual(rowsOf(kept), want);
  assert.ok(hasCue(kept) && hasSync(kept), JSON.stringify(kept.mappings));
  const running = await until('the profile running again', () => page.evaluate((id) => {
    const p = window.VantzMidiMapper.getProfile();
    return p && p.profileId === id ? p : null;
  }, profileId), 30000);
  assert.deepStrictEqual(rowsOf(running), want);
  assert.deepStrictEqual(errors, []);
});
