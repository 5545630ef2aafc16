'use strict';
// The DJ Controllers panel in the studio page in Chromium, over the loopback
// stub. Without a package: the settings entry opens it on Connection, a
// made-up controller plugged in walks the wizard to its test step, MIDI
// learn takes a button and a wheel, the jog timing trim reads its values,
// Export JSON names the file after the profile, and Clear Controller Cache
// really clears what the store reads back while the user's profiles and the
// offline cache stay. With the fixture package matched: the live controller
// screen shows and controller messages never repaint it, a jog row switched
// off moves no deck, the raw capture records frames with their verdict, and
// the later tools are reached through their interfaces once they exist.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { launch } = require('./support/browser');
const { startStub } = require('./support/stub-server');
const { openStudio, GRANTED } = require('./support/studio-stub');
const { packagedCatalogue, openPackagedStudio } = require('./support/packaged-studio');
const { until } = require('./support/until');

// Web MIDI with no ports until the test plugs one in (or plugged at once).
const fakeMidi = (name, manufacturer, plugged) => `(() => {
  const port = (id, type) => ({ id, name: ${JSON.stringify(name)}, manufacturer: ${JSON.stringify(manufacturer)}, version: '1', type, state: 'connected', connection: 'open',
    onmidimessage: null, send() {} });
  const inputs = new Map();
  const outputs = new Map();
  const access = { inputs, outputs, sysexEnabled: false, onstatechange: null };
  window.__plug = () => {
    inputs.set('in-1', port('in-1', 'input'));
    outputs.set('out-1', port('out-1', 'output'));
    if (access.onstatechange) access.onstatechange({ port: inputs.get('in-1') });
  };
  window.__midiIn = (list) => { for (const bytes of list) inputs.get('in-1').onmidimessage({ data: Uint8Array.from(bytes), timeStamp: performance.now() }); };
  Object.defineProperty(navigator, 'requestMIDIAccess', { configurable: true, value: async () => access });
  if (${!!plugged}) window.__plug();
})();`;

const ACME = {
  profileId: 'acme-basic', schemaVersion: 1, manufacturer: 'Acme', model: 'Basic Two', displayName: 'Acme Basic <Two>', transport: 'midi', platforms: ['web', 'desktop'],
  mappings: [
    { id: 'play-1', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 1 },
    { id: 'cue-1', action: 'deck.cue', type: 'note', channel: 0, number: 12, deck: 1 },
    { id: 'vol-1', action: 'mixer.channel_fader', type: 'cc', channel: 0, number: 7, deck: 1 },
  ],
};

const body = (page) => page.locator('.vantz-controllers-modal [data-el="ctrl-body"]');
const bodyText = async (page) => (await body(page).textContent()).replace(/\s+/g, ' ');
const untilBody = (page, re) => page.waitForFunction((src) => new RegExp(src).test((document.querySelector('.vantz-controllers-modal [data-el="ctrl-body"]') || {}).textContent || ''),
  re.source, { timeout: 15000 });

test('the panel from the settings entry: wizard, jog timing trim, export and clearing the controller cache', async (t) => {
  const stub = await startStub({
    'GET /api/online/status': () => GRANTED,
    'GET /api/controllers/profiles': () => ({ profiles: [{ id: ACME.profileId, displayName: ACME.displayName }] }),
    ['GET /api/controllers/profiles/' + ACME.profileId]: () => ({ profile: ACME }),
    'GET /api/controllers/directory': () => ({ controllers: [
      { profileId: 'acme-basic', displayName: 'Acme <b>Basic</b>', manufacturer: 'Acme', model: 'Basic Two', hasBuiltinProfile: true, connectionMethod: 'web-midi', browserSupport: 'Available' },
      { profileId: 'vantz-virtual-2deck', displayName: 'Virtual 2-Deck', manufacturer: 'Vantz Tolve', hasBuiltinProfile: true, connectionMethod: 'web-midi', browserSupport: 'Available' },
    ] }),
    'POST /api/controllers/validate': (req, text) => ({ profile: JSON.parse(text).profile }),
    'POST /api/controllers/system/me/mappings': () => ({ status: 401, body: { error: 'Sign in' } }),
  });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.addInitScript(fakeMidi('Acme Mixpad <i>X</i>', 'Acme'));
  await openStudio(page, stub.origin, '/online/', { plain: true });

  await page.click('[data-el="nav-settings"]');
  const entry = page.locator('[data-el="controllers-settings"]');
  await entry.locator('[data-act="open-controllers"]').click();
  const modal = page.locator('.vantz-controllers-modal');
  await modal.waitFor();
  assert.deepStrictEqual(await modal.locator('[role="tab"]').allTextContents(),
    ['Connection', 'Virtual Controller', 'MIDI Learn', 'Community Beta', 'Community Mappings', 'Compatibility', 'Diagnostics']);
  assert.strictEqual(await modal.locator('[role="tab"][aria-selected="true"]').textContent(), 'Connection');
  assert.strictEqual(await modal.locator('.ctrl-modal__sub').textContent(), 'Connect your controller in a few steps — Allow MIDI → Select → Map → Test.');
  assert.strictEqual(await page.evaluate(() => window.VantzAppState.get().controllersPanelOpen), true);

  // No port yet: the select step.
  await untilBody(page, /2 · Select your controller/);
  assert.match(await bodyText(page), /No controller found yet/);
  // A controller no catalogue profile matches: map it, by hand here.
  await page.evaluate(() => window.__plug());
  await untilBody(page, /3 · Map Acme Mixpad <i>X<\/i>/);
  assert.strictEqual(await modal.locator('i').count(), 0, 'the port name shows as text');
  // A repaint may land between the press and the release of a click: open it until it is open.
  await page.waitForFunction(() => {
    const d = document.querySelector('.vantz-controllers-modal details[data-key="manual"]');
    if (d && !d.open) d.querySelector('summary').click();
    return d && d.open;
  });
  await modal.locator('[data-el="ctrl-manual-profile"]').selectOption(ACME.profileId);
  await modal.locator('[data-act="ctrl-use-selected"]').click();
  await untilBody(page, /4 · Test essentials/);
  assert.match(await bodyText(page), /3 controls mapped\. Verify Play, Cue, and a volume fader\./);
  assert.deepStrictEqual(await modal.locator('.ctrl-steps li.is-done').allTextContents(), ['1 Allow MIDI', '2 Select controller', '3 Map controls']);
  await page.evaluate(() => window.__midiIn([[0xb0, 7, 100]]));
  await untilBody(page, /Heard: cc ch1 #7/);
  await modal.locator('[data-act="ctrl-supported"]').click();
  const help = page.locator('[data-el="help-center"]');
  assert.strictEqual(await help.locator('article h3').textContent(), 'Supported DJ controllers');
  // Escape in the help centre closes the help centre only.
  await help.locator('[data-help="search"]').press('Escape');
  assert.deepStrictEqual([await help.isHidden(), await modal.count()], [true, 1]);

  // Learning, on its tab: a button, then a wheel that is not measured yet.
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  await modal.locator('[data-act="ctrl-learn-item"]', { hasText: 'Deck 1 Play/Pause' }).click();
  assert.match(await bodyText(page), /Waiting for MIDI input… Move the desired knob, fader, jog wheel, pad, or button for Deck 1 Play\/Pause/);
  const liveRegion = () => page.evaluate(() => document.querySelector('[data-el="ctrl-live"]').textContent);
  await until('the wait is announced', async () => (await liveRegion()) === 'Waiting for MIDI input… Move the desired knob, fader, jog wheel, pad, or button for Deck 1 Play/Pause');
  await page.evaluate(() => window.__midiIn([[0x90, 40, 127], [0x80, 40, 0]]));
  await untilBody(page, /Deck 1 Play\/Pause Mapped/);
  assert.match(await bodyText(page), /Select a control below to begin MIDI Learn\./);
  assert.strictEqual(await modal.locator('.ctrl-inspector-head').textContent(), 'MIDI Inspector');
  assert.strictEqual(await modal.locator('.ctrl-inspector dd').first().textContent(), 'note');
  await modal.locator('[data-act="ctrl-learn-item"]', { hasText: 'Deck 1 Jog (spin wheel)' }).click();
  assert.match(await bodyText(page), /Spin the jog wheel \(not just touch the top\) for Deck 1 Jog \(spin wheel\)/);
  await page.evaluate(() => window.__midiIn([[0xb0, 33, 65], [0xb0, 33, 65], [0xb0, 33, 65], [0xb0, 33, 63]]));
  await untilBody(page, /Jog wheel detected\./);
  assert.ok(await page.evaluate(() => window.VantzMidiMapper.getProfile().mappings.some((r) => r.action === 'deck.jog' && r.number === 33)), 'learned rows run at once');

  // The learned rows are kept as the device's draft a moment after learning.
  await page.waitForFunction(() => /^user-draft-/.test(window.VantzMidiMapper.getProfile().profileId));
  const draftId = await page.evaluate(() => window.VantzMidiMapper.getProfile().profileId);
  // Saving learned rows: the account refuses, the DJ keeps them on this device.
  await modal.locator('[data-act="ctrl-save-profile"]').click();
  const dialog = page.locator('.vt-save-mapping');
  assert.strictEqual(await dialog.locator('[data-save-name]').inputValue(), 'Acme Mixpad <i>X</i> - My Mapping');
  await dialog.locator('[data-save-go]').click();
  await dialog.locator('[data-save-local]').click();
  await page.locator('[data-el="ctrl-banner"]', { hasText: 'Profile saved for Acme Mixpad <i>X</i>: 5 control(s) mapped.' }).waitFor();

  const slider = modal.locator('[data-el="ctrl-trim"]');
  assert.deepStrictEqual([await slider.getAttribute('min'), await slider.getAttribute('max'), await slider.isDisabled()], ['-12', '30', false]);
  for (const [value, shown] of [['30', '+30 ms'], ['0', '0 ms'], ['-12', '-12 ms']]) {
    await slider.fill(value);
    assert.strictEqual(await modal.locator('[data-el="ctrl-trim-value"]').textContent(), shown);
  }

  // The saved profile runs now.
  await page.waitForFunction(() => /^user-(?!learn-draft)/.test(window.VantzMidiMapper.getProfile().profileId));
  const download = page.waitForEvent('download');
  await modal.locator('[data-act="ctrl-export-json"]').click();
  const running = await page.evaluate(() => window.VantzMidiMapper.getProfile().profileId);
  assert.strictEqual((await download).suggestedFilename(), running + '.json');

  // What the store holds now, beside a profile of the user's and a cached package.
  await page.evaluate(async () => {
    const st = window.VantzControllerStore;
    await st.saveUserProfile({ profileId: 'user-mine', displayName: 'Mine', mappings: [{ action: 'deck.cue', type: 'note', channel: 0, number: 1 }] });
    await st.putSystemCache('pkg-acme', { kept: true });
    st.savePrefs({ lastProfileId: 'acme-basic' });
    localStorage.setItem('vantz.controllerSelfTest', JSON.stringify({ passed: 1 }));
    st.persistAllNow();
    await new Promise((r) => setTimeout(r, 50));
  });
  assert.ok(Object.keys(await page.evaluate(() => window.VantzControllerStore.getAssignments())).length > 0, 'the chosen profile was assigned');
  await modal.locator('[role="tab"]', { hasText: 'Diagnostics' }).click();
  assert.deepStrictEqual((await modal.locator('.ctrl-dl dt').allTextContents()).slice(0, 4), ['Browser', 'Web MIDI', 'Secure context', 'Permission / MIDI support']);
  const report = page.waitForEvent('download');
  await modal.locator('[data-act="ctrl-download-diag"]').click();
  const file = await report;
  assert.strictEqual(file.suggestedFilename(), 'vantz-controller-diagnostics.json');
  const facts = JSON.parse(fs.readFileSync(await file.path(), 'utf8'));
  assert.deepStrictEqual([facts.profileId, facts.mappingCount, facts.devices.map((d) => d.name)], [running, 5, ['Acme Mixpad <i>X</i>']]);
  await modal.locator('[data-act="ctrl-clear-cache"]').click();
  await untilBody(page, /Controller cache cleared/);
  const after = await page.evaluate(async () => {
    const st = window.VantzControllerStore;
    // Reads copy back from every older place they know of; give them the chance.
    st.getAssignments(); st.getPrefs();
    await st.whenLoaded();
    const db = window.VantzLocalDb;
    const key = st.getUserKey();
    return {
      assignments: st.getAssignments(), prefs: st.getPrefs(),
      rows: await Promise.all(['assignments', 'prefs'].map((k) => db.get('controllerMappings', k + ':' + key))),
      selfTest: localStorage.getItem('vantz.controllerSelfTest'),
      profiles: (await st.listUserProfiles()).map((p) => p.profileId),
      cache: await st.getSystemCache('pkg-acme'),
    };
  });
  assert.deepStrictEqual([after.assignments, after.prefs, after.rows.map((r) => r || null), after.selfTest], [{}, {}, [null, null], null]);
  assert.ok(['user-mine', running, draftId].every((id) => after.profiles.includes(id)), 'the user\'s profiles and the learn draft stay: ' + JSON.stringify(after.profiles));
  assert.deepStrictEqual(after.cache, { kept: true });

  await modal.locator('[role="tab"]', { hasText: 'Virtual Controller' }).click();
  assert.strictEqual(await modal.locator('[data-act="ctrl-selftest"]').count(), 1, 'the page has the self-test tool, so its button shows');
  await modal.locator('[data-act="ctrl-open-virtual"]').click();
  await page.locator('.vantz-virtual-controller-host').waitFor();
  await page.evaluate(() => window.VantzVirtualController.close());

  // The directory view cannot load either directory now: the panel's older
  // list, from what the session read at the start, takes its place.
  await page.route(/\/api\/controllers\/(system\/)?directory/, (route) => route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"Down for maintenance"}' }));
  await modal.locator('[role="tab"]', { hasText: 'Compatibility' }).click();
  const names = () => modal.locator('[data-el="ctrl-compat-rows"] tr td:first-child').allTextContents();
  await modal.locator('[data-el="ctrl-compat-rows"]').waitFor();
  assert.deepStrictEqual(await names(), ['Acme <b>Basic</b>', 'Virtual 2-Deck Virtual Test Tool']);
  await modal.locator('[data-el="ctrl-compat-verification"]').selectOption('Software Path Verified');
  await until('the filter applies', async () => (await names()).length === 1);
  assert.deepStrictEqual(await names(), ['Virtual 2-Deck Virtual Test Tool']);
  await modal.locator('[data-act="ctrl-close"]').click();
  assert.strictEqual(await modal.count(), 0);
  assert.strictEqual(await page.evaluate(() => window.VantzAppState.get().controllersPanelOpen), false);
  assert.deepStrictEqual(errors, []);
});

// The studio with the fixture controller plugged in and its package active.
async function studioWithPackage(t, extra) {
  const catalogue = await packagedCatalogue();
  const { pkg, id } = catalogue;
  const { page, errors } = await openPackagedStudio(t, catalogue, { routes: extra });
  await page.waitForFunction((pkgId) => (window.VantzControllerLive.getActive() || {}).packageId === pkgId, id, { timeout: 20000 });
  return { page, errors, pkg, id };
}

test('with the active controller package the Connection tab is the live controller screen, which messages never repaint; diagnostics and the later tools', async (t) => {
  const { page, errors, pkg, id } = await studioWithPackage(t);

  await page.evaluate(() => window.openControllerPanel());
  const modal = page.locator('.vantz-controllers-modal');
  const title = modal.locator('[data-el="ctrl-live-title"]');
  await title.waitFor();
  assert.strictEqual(await title.textContent(), `${pkg.package.displayName} · Connected · Mapping: Vantz Tolve Factory Mapping · Status: Hardware Verification Required`);
  assert.deepStrictEqual(await modal.locator('.ctrl-steps li').evaluateAll((li) => li.map((x) => x.className)), ['is-done', 'is-done', 'is-done', 'is-done']);
  assert.ok(await modal.locator('[data-act="ctrl-restore-factory"]').isDisabled(), 'the factory mapping is already in use');
  assert.strictEqual(await modal.locator('[data-act="ctrl-audio-setup"]').count(), 1);
  const updates = modal.locator('.ctrl-updates');
  assert.deepStrictEqual([await updates.locator('dt').allTextContents(), (await updates.locator('dd').allTextContents()).filter((_, i) => i === 0 || i === 2)],
    [['Controller catalog', 'Published', 'Controllers', 'Last checked'], ['cat-1', '1']]);
  assert.match(await updates.textContent(), /No controller updates are waiting\./);
  // The tools already built open over the panel, for this package.
  await modal.locator('[data-act="ctrl-audio-setup"]').click();
  const audio = page.locator('.vantz-audio-setup');
  await audio.waitFor();
  await audio.locator('button', { hasText: 'Close' }).click();
  await modal.locator('[data-act="ctrl-customize"]').click();
  await page.locator('.vt-mymap').waitFor();
  await page.evaluate(() => document.querySelector('.vt-mymap').remove());

  // A mark on the painted screen survives the messages and the repaint delay after them.
  await page.evaluate(() => { document.querySelector('[data-el="ctrl-live-screen"]').__mark = true; window.__busSeen = 0; window.VantzControllerBus.onMessage(() => { window.__busSeen++; }); });
  await page.evaluate(() => window.__midiIn([[0xb0, 33, 66], [0xb0, 33, 66], [0x90, 11, 127], [0x80, 11, 0]]));
  await page.waitForFunction(() => window.__busSeen >= 4);
  await page.waitForTimeout(600);
  assert.strictEqual(await page.evaluate(() => !!(document.querySelector('[data-el="ctrl-live-screen"]') || {}).__mark), true, 'the live screen was not repainted');

  // A jog row switched off in the diagnostics moves no deck until it is switched on again.
  await page.evaluate(() => {
    window.__invoked = [];
    const api = window.VantzDeckActions;
    const real = api.invoke;
    api.invoke = function (action, params) { window.__invoked.push(action); return real.call(this, action, params); };
  });
  await modal.locator('[role="tab"]', { hasText: 'Diagnostics' }).click();
  const jogRow = modal.locator('.ctrl-capture tr', { hasText: 'POSITION_AUTH' }).or(modal.locator('.ctrl-capture tr', { hasText: 'VELOCITY_ONLY' })).first();
  const jogOf = () => page.evaluate(() => { const heard = window.__invoked.filter((a) => a === 'deck.jog').length; window.__invoked = []; return heard; });
  for (const [button, moves] of [['Switch off', false], ['Switch on', true]]) {
    await jogRow.locator('button', { hasText: button }).click();
    // The bus hands a message to the mapper as it comes.
    await page.evaluate(() => window.__midiIn([[0xb0, 33, 66], [0xb0, 33, 66]]));
    assert.strictEqual((await jogOf()) > 0, moves, button);
  }

  // Raw capture: every message before mapping, with what the runtime made of it.
  // Its tab repaints ten times a second (the ticks are kept to be run here).
  await page.evaluate(() => {
    const set = window.setInterval;
    window.__captureTicks = [];
    window.setInterval = function (fn, ms, ...rest) {
      if (ms === 100) window.__captureTicks.push(fn);
      return set.call(this, fn, ms, ...rest);
    };
    window.__restoreInterval = () => { window.setInterval = set; };
  });
  await modal.locator('[data-act="ctrl-capture-start"]').click();
  await page.evaluate(() => window.__midiIn([[0xb0, 33, 66], [0xb0, 33, 62]]));
  await until('the capture shows', async () => /^2 frame\(s\) · CAPTURING$/.test(await modal.locator('[data-el="ctrl-capture-count"]').textContent()));
  // A repaint that changes nothing leaves Stop as it is: one swapped between
  // the press and the release of a click loses the click.
  const stop = await modal.locator('[data-act="ctrl-capture-stop"]').elementHandle();
  assert.ok(await page.evaluate(() => { window.__restoreInterval(); for (const tick of window.__captureTicks) tick(); return window.__captureTicks.length > 0; }));
  assert.ok(await stop.evaluate((b) => b.isConnected), 'the unchanged tab kept its Stop button');
  await modal.locator('[data-act="ctrl-capture-stop"]').click();
  const captured = await modal.locator('.ctrl-capture table').last().locator('tbody tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  assert.deepStrictEqual(captured.map((r) => [r[2], r[3], r[5], r[6], r[8], r[9]]), [['0xb0', 'cc', '33', '66', 'deck.jog', '2'], ['0xb0', 'cc', '33', '62', 'deck.jog', '-2']]);
  assert.strictEqual(await modal.locator('[data-el="ctrl-capture-count"]').textContent(), '2 frame(s)');
  // The studio's engine deck: a wheel without a resolution that no hand holds nudges the record at a speed from its
  // first tick, with no sample delta to hand over; the play head and the platter compare with the deck's previous jog frame.
  assert.deepStrictEqual(captured.map((r) => [r[11], r[12], r[14], r[15], r[16] === '—', r[17] === '—']),
    [['0.0000', 'MISSING', 'VELOCITY_ONLY', 'active', true, true], ['0.0000', 'MISSING', 'VELOCITY_ONLY', 'active', false, false]]);

  // Tools of their own, once the page has them, are reached through their interfaces.
  await page.evaluate(() => {
    window.__tools = [];
    const tmc = window.VantzTestMyController;
    window.VantzTestMyController = { ...tmc, open(o) { window.__tools.push(['test', o.packageId, o.definition && o.definition.id]); return { close() {} }; } };
    window.VantzIssueReport = { open(o) { window.__tools.push(['report', o.packageId]); return { ok: true }; } };
    window.VantzVerifyPrompt = { ELIGIBLE_STATUSES: [window.VantzControllerLive.getActive().factoryStatus], TITLE: 'Help Verify This Controller', TEXT: 'Owners wanted.',
      markHandled(packageId) { window.__tools.push(['handled', packageId]); } };
    window.VantzControllerDirectory = { render(host) { host.textContent = 'The directory view'; return { ready: Promise.resolve({}), data: () => ({}), error: () => null }; } };
    let report = null;
    window.VantzControllerSelfTest = {
      getLastReport: () => report,
      async run() { window.__tools.push(['selftest']); report = { passCount: 3, failCount: 0, skipCount: 0, results: [] }; return report; },
      async submitBeta(meta) { window.__tools.push(['beta', meta.manufacturer, meta.physicalTestDocumented, meta.operatingSystemsTested]); return { submission: { id: 'b1', status: 'pending', proposedCompatibility: 'community_tested' } }; },
    };
    window.closeControllerPanel();
    window.openControllerPanel();
  });
  assert.strictEqual(await modal.locator('[data-el="ctrl-verify-note"] p').textContent(), 'Owners wanted.');
  await modal.locator('.ctrl-actions [data-act="ctrl-test"]').click();
  await modal.locator('[data-act="ctrl-report"]').click();
  await until('both tools opened', () => page.evaluate(() => window.__tools.length === 3));
  assert.deepStrictEqual(await page.evaluate(() => window.__tools), [['handled', id], ['test', id, id], ['report', id]]);
  await modal.locator('[role="tab"]', { hasText: 'Compatibility' }).click();
  assert.strictEqual(await modal.locator('[data-el="ctrl-directory-host"]').textContent(), 'The directory view');
  // The beta form runs the self-test first when there is none, then submits.
  await modal.locator('[role="tab"]', { hasText: 'Community Beta' }).click();
  await modal.locator('[data-el="ctrl-beta-type"]').selectOption('Mapping and Physical Test Report');
  await modal.locator('[data-act="ctrl-beta-submit"]').click();
  assert.match(await modal.locator('[data-el="ctrl-beta-status"]').textContent(), /^Confirm physical hardware testing for this submission type\. Add meaningful test notes/);
  await page.waitForFunction(() => /^Confirm physical hardware testing/.test(document.querySelector('[data-el="ctrl-live"]').textContent));
  await modal.locator('[data-el="ctrl-beta-tested"]').check();
  await modal.locator('[data-el="ctrl-beta-notes"]').fill('Play, cue and both platters work');
  await modal.locator('[data-act="ctrl-beta-submit"]').click();
  await modal.locator('[data-el="ctrl-beta-status"]', { hasText: 'Submitted (b1) — pending. Proposed: community_tested' }).waitFor();
  assert.deepStrictEqual((await page.evaluate(() => window.__tools)).slice(3), [['selftest'], ['beta', 'Vantz Tolve', true, ['Linux']]]);
  assert.deepStrictEqual(errors, []);
});

test('a mapping saved from MIDI Learn and then tested is offered for sharing, and sharing saves it again first', async (t) => {
  const sent = [];
  const { page, errors, pkg } = await studioWithPackage(t, {
    'GET /api/controllers/system/me/mappings': () => ({ items: [] }),
    'POST /api/controllers/system/me/mappings': (req, text) => { sent.push(['POST mine', JSON.parse(text).name]); return { item: { id: 'm1', name: JSON.parse(text).name } }; },
    'PUT /api/controllers/system/me/mappings/m1': (req, text) => { sent.push(['PUT mine', JSON.parse(text).name]); return { item: { id: 'm1' } }; },
    'POST /api/controllers/system/community': (req, text) => { sent.push(['POST community', JSON.parse(text).overlay.add.length]); return { item: { id: 'c1', status: 'new' } }; },
  });
  // What MIDI Learn learned on the package, and a test whose DJ checked a control.
  await page.evaluate(() => {
    const l = window.VantzMidiLearn;
    const overlay = { overlaySchemaVersion: 1, kind: 'personal', basedOn: { packageId: window.VantzControllerLive.getActive().packageId }, add: [{ id: 'e1', control: 'DECK1_PLAY', action: 'deck.cue' }], remove: [] };
    Object.assign(l, { getPackageLearned: () => [{ label: 'Deck 1 Cue', control: 'DECK1_PLAY' }], getPackageContext: () => ({}), getPackageOverlay: () => overlay, clearPackageContext() {} });
    window.VantzTestMyController = { open() { window.__test = { session: { resultsList: () => [{ status: 'PASSED' }] }, close() {} }; return window.__test; } };
  });
  await page.evaluate(() => window.openControllerPanel());
  const modal = page.locator('.vantz-controllers-modal');
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  const banner = modal.locator('[data-el="ctrl-learn-banner"]');
  assert.strictEqual(await banner.textContent(), 'Each control you learn goes into your own mapping, on top of the Vantz Tolve Factory Mapping. '
    + 'The Vantz Tolve Factory Mapping never changes, and nothing is used until you save.');
  await modal.locator('[data-act="ctrl-save-mapping"]').click();
  const dialog = page.locator('.vt-save-mapping');
  assert.ok(await dialog.locator('[data-save-scope="share"]').isDisabled(), 'no sharing before a test');
  await dialog.locator('[data-save-go]').click();
  const saved = modal.locator('[data-el="ctrl-saved-note"]');
  await saved.waitFor();
  const name = `${pkg.package.displayName} - My Mapping`;
  assert.deepStrictEqual(await saved.locator('p').allTextContents(),
    [`Saved “${name}”.`, 'Run Test My Controller to check it on your hardware. After that you can share it with the Vantz Tolve Community.']);
  assert.strictEqual(await saved.locator('[data-act="ctrl-test"]').count(), 1, 'the next step is the test');

  await modal.locator('[role="tab"]', { hasText: 'Connection' }).click();
  await modal.locator('.ctrl-actions [data-act="ctrl-test"]').click();
  await page.waitForFunction(() => !!window.__test);
  await page.evaluate(() => window.__test.close());
  const toast = page.locator('.ctrl-share-toast');
  await toast.waitFor();
  assert.match(await toast.textContent(), /^Your mapping is saved and tested\. Share it with the Vantz Tolve Community\?/);
  await page.waitForFunction(() => document.querySelector('[data-el="ctrl-live"]').textContent === 'Your mapping is saved and tested. Share it with the Vantz Tolve Community?');
  assert.strictEqual(await modal.locator('[data-el="ctrl-share-offer"] [data-act="ctrl-share"]').count(), 1, 'the live screen offers it too');
  await modal.locator('[role="tab"]', { hasText: 'MIDI Learn' }).click();
  assert.match(await saved.textContent(), /You tested it on your controller — you can share it with the Vantz Tolve Community now\.Share with the Community…$/);
  assert.ok((await banner.textContent()).includes(`on top of your mapping “${name}”.`), 'the banner names the mapping now in use');

  await toast.locator('button', { hasText: 'Share…' }).click();
  assert.ok(await dialog.locator('[data-save-scope="share"]').isChecked());
  await dialog.locator('[data-save-go]').click();
  await modal.locator('[data-el="ctrl-note"]', { hasText: 'Submitted to the Vantz Tolve Community.' }).waitFor();
  assert.deepStrictEqual(sent, [['POST mine', name], ['PUT mine', name], ['POST community', 1]]);
  assert.strictEqual(await saved.count(), 0, 'a shared mapping is not offered again');
  assert.deepStrictEqual(errors, []);
});
