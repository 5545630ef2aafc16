'use strict';
// The DJ Controllers panel over a controller package the web service's
// stand-in serves, in the headless program's studio page with every real
// controller tool loaded: Test My Controller opens from the help-verify card
// (which it answers), the live screen, the Diagnostics tab, the Customize
// Mapping editor and MIDI Learn's prompt after a save; the Community
// Mappings and Compatibility tabs show their tools' views; the virtual
// self-test runs and the panel reads its report; a community beta submission
// and an issue report reach the stand-in.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable, webServiceOrigin } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { desktopPackage, activatePackage } = require('./support/packaged-studio');
const { until } = require('./support/until');

// What the stand-in kept for this device under one of its /test/ lists.
async function kept(program, list, key) {
  const res = await fetch(webServiceOrigin() + '/test/controllers/' + list);
  const all = (await res.json())[key] || [];
  return all.filter((x) => x.device === program.deviceId());
}

test('the panel opens the real controller tools', { skip: unavailable({ headless: true }), timeout: 240000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  page.on('dialog', (d) => d.accept());
  const { pkg, id, name, plugged } = await desktopPackage(t, program);
  await openStudio(page, program.origin);
  const active = await activatePackage(page, pkg, name);
  assert.deepStrictEqual([active.source, active.packageId], ['package', id]);

  // Test My Controller, from each place that opens it, is the real dialog on this package.
  const dialog = page.locator('[data-tmc="dialog"]');
  const opensTheTest = async (where, click) => {
    await click();
    await dialog.waitFor();
    assert.match(await dialog.locator('[data-tmc="subtitle"]').textContent(), new RegExp(`^${pkg.definition.manufacturer} ${pkg.definition.model} · `), where);
    assert.strictEqual(await page.evaluate(() => (window.VantzControllerTestSession || {}).packageId), id, where);
    await dialog.locator('[data-tmc="close"]').click();
    await dialog.waitFor({ state: 'detached' });
  };
  // The package still waits for hardware verification: the card asks by
  // itself, and its button opens the test, which answers it for this session.
  const card = page.locator('.vtp-card');
  await card.waitFor({ timeout: 60000 });
  assert.strictEqual(await card.getAttribute('data-package-id'), id);
  await opensTheTest('help-verify card', () => card.locator('[data-vtp-act="test"]').click());
  assert.strictEqual(await card.count(), 0);
  assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('vantz.controller.verifyPrompt.session')), '1');

  await page.evaluate(() => window.openControllerPanel());
  const modal = page.locator('.vantz-controllers-modal');
  await modal.locator('[data-el="ctrl-live-screen"]').waitFor();
  const prompt = await page.evaluate(() => window.VantzVerifyPrompt.TEXT);
  assert.strictEqual(await modal.locator('[data-el="ctrl-verify-note"] p').textContent(), prompt);

  await opensTheTest('live screen', () => modal.locator('.ctrl-actions [data-act="ctrl-test"]', { hasText: 'Test Controller' }).click());
  await modal.locator('[role="tab"]', { hasText: 'Diagnostics' }).click();
  await opensTheTest('diagnostics', () => modal.locator('[data-act="ctrl-test"]', { hasText: 'Test My Controller' }).click());
  await modal.locator('[role="tab"]', { hasText: 'Connection' }).click();
  await modal.locator('[data-act="ctrl-customize"]').click();
  const editor = page.locator('.vt-mymap');
  await opensTheTest('mapping editor', () => editor.locator('[data-mymap-test]').click());
  await page.evaluate(() => document.querySelector('.vt-mymap').remove());

  // The Community Mappings tab is the community view for this package.
  await modal.locator('[role="tab"]', { hasText: 'Community Mappings' }).click();
  const community = modal.locator('[data-el="ctrl-community-host"] .vt-community');
  await community.waitFor();
  assert.deepStrictEqual([await community.getAttribute('data-community-mode'), await community.locator('h3').first().textContent()],
    ['package', 'Community Mappings for ' + pkg.package.displayName]);

  // The Compatibility tab is the directory view, loaded from the stand-in.
  await modal.locator('[role="tab"]', { hasText: 'Compatibility' }).click();
  const directory = modal.locator('[data-el="ctrl-directory-host"].vcd-directory');
  await directory.locator('.vcd-list').waitFor({ timeout: 20000 });
  assert.strictEqual(await directory.locator('.vcd-title').textContent(), 'Compatibility');
  assert.strictEqual(await directory.locator('.vcd-error').count(), 0);
  // The stand-in's system directory carries only software tools, which the
  // view leaves out; it is not the older directory's fallback.
  assert.match(await directory.locator('.vcd-summary').textContent(), /^0 controllers from 0 manufacturers/);
  // A repaint of the tab keeps the loaded view rather than loading it again.
  await directory.evaluate((e) => { e.__kept = true; });
  await page.evaluate(() => window.VantzControllersPanel.showTab('compat'));
  assert.strictEqual(await modal.locator('[data-el="ctrl-directory-host"]').evaluate((e) => e.__kept === true), true);
  assert.ok(await directory.locator('.vcd-banner').isHidden(), 'the system directory answered');

  // Report Issue sends the issue report for this package to the stand-in.
  await modal.locator('[role="tab"]', { hasText: 'Connection' }).click();
  await modal.locator('[data-act="ctrl-report"]').click();
  const issue = page.locator('.vantz-issue-report');
  // What it says it sends names this system, as the program's diagnostics do.
  assert.match(await issue.locator('li', { hasText: 'App version:' }).textContent(), / · Platform: linux$/);
  await issue.locator('[data-issue-category]').selectOption('jog_scratch');
  await issue.locator('[data-issue-description]').fill('The left platter drifts after a scratch.');
  await issue.locator('[data-issue-send]').click();
  await until('the report is sent', async () => (await issue.locator('[data-issue-send]').isHidden()));
  const [sent] = await kept(program, 'issue-reports', 'reports');
  assert.deepStrictEqual([sent.body.packageId, sent.body.category, sent.body.description, sent.body.meta.platform],
    [id, 'jog_scratch', 'The left platter drifts after a scratch.', 'linux']);
  await issue.locator('[data-issue-cancel]').click();

  // MIDI Learn over the package: a learned control saved as the DJ's own
  // mapping, and the tab's prompt to test it opens the test.
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  await modal.locator('[data-act="ctrl-learn-item"]', { hasText: 'Mixer Sync All' }).click();
  await modal.locator('[data-el="ctrl-waiting"]', { hasText: 'Waiting for MIDI input…' }).waitFor();
  await program.midi('deliver', { port: plugged.input, bytes: [0x90, 60, 127] });
  await until('the control is learned', async () => (await modal.textContent()).includes('Save My Mapping to use it.'));
  await modal.locator('[data-act="ctrl-save-mapping"]').click();
  await page.locator('.vt-save-mapping [data-save-go]').click();
  const saved = modal.locator('[data-el="ctrl-saved-note"]');
  await saved.waitFor({ timeout: 20000 });
  assert.strictEqual(await saved.locator('p').first().textContent(), `Saved “${pkg.package.displayName} - My Mapping”.`);
  await opensTheTest('MIDI learn', () => saved.locator('[data-act="ctrl-test"]').click());

  // Run Virtual Self-Test (which switches to the virtual controller) runs
  // the self-test; the panel reads its report.
  await modal.locator('[role="tab"]', { hasText: 'Virtual Controller' }).click();
  await modal.locator('[data-act="ctrl-selftest"]').click();
  const report = await until('the self-test report', () => page.evaluate(() => window.VantzControllerSelfTest.getLastReport()), 60000);
  assert.ok(report.passCount > 0, JSON.stringify(report.results));
  const last = modal.locator('[data-el="ctrl-selftest-last"]');
  await until('the latest self-test shows', async () => (await last.count()) > 0);
  assert.match(await last.textContent(), new RegExp(`passed ${report.passCount}, failed ${report.failCount}, skipped ${report.skipCount}$`));

  // Community Beta submits through the self-test tool to the stand-in.
  await modal.locator('[role="tab"]', { hasText: 'Community Beta' }).click();
  await modal.locator('[data-el="ctrl-beta-manufacturer"]').fill('Vantz');
  await modal.locator('[data-el="ctrl-beta-model"]').fill('Test Two-Deck');
  await modal.locator('[data-el="ctrl-beta-type"]').selectOption('Mapping and Physical Test Report');
  await modal.locator('[data-el="ctrl-beta-tested"]').check();
  await modal.locator('[data-el="ctrl-beta-notes"]').fill('Play, cue and both platters work');
  await modal.locator('[data-act="ctrl-beta-submit"]').click();
  const status = modal.locator('[data-el="ctrl-beta-status"]');
  await status.waitFor();
  await until('the submission answer', async () => /^Submitted \(beta-\d+\) — received\. Proposed: community_tested$/.test(await status.textContent()));
  const [submission] = await kept(program, 'beta-submissions', 'submissions');
  assert.deepStrictEqual([submission.body.manufacturer, submission.body.model, submission.body.physicalTestDocumented, submission.body.operatingSystemsTested,
    submission.body.testReport.passCount], ['Vantz', 'Test Two-Deck', true, ['Linux'], report.passCount]);
  assert.strictEqual(`Submitted (${submission.submission.id}) — received. Proposed: community_tested`, await status.textContent());

  assert.deepStrictEqual(errors, []);
});
