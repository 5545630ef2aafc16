'use strict';
// The mapping editors' shared rules: the labels of the live controller
// screen, and Test My Controller opened from an editor.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const load = (globals) => loadPageScripts(['online/js/controllers/deck-action-api.js', 'online/js/controller-tools/mapping-workflows.js'], globals);

test('status and selection labels come from the page, whatever the service sends', () => {
  const w = load().VantzMappingWorkflows;
  const status = [
    [{ factoryStatus: 'hardware_verification_required' }, 'Hardware Verification Required'],
    [{ factoryStatus: 'documentation_built' }, 'Hardware Verification Required'],
    ['hardware_verification_required', 'Hardware Verification Required'],
    [{ factoryStatus: 'documentation_built', statusOverlay: { status: 'hardware_tested' } }, 'Hardware Tested'],
    [{ factoryStatus: 'documentation_built', statusOverlay: { status: 'vantz_verified' } }, 'Vantz Tolve Verified'],
    [{ verification: { status: 'HARDWARE_TESTED' } }, 'Hardware Tested'],
    [{ factoryStatus: 'fully supported <b>by us</b>' }, 'Hardware Verification Required'],
    [null, 'Hardware Verification Required'],
  ];
  for (const [input, want] of status) assert.strictEqual(w.statusLabel(input), want, JSON.stringify(input));
  const selection = [
    [{ kind: 'community', id: 'c1', name: 'Club set' }, 'Club set'],
    [{ kind: 'community', id: 'c1' }, 'Community Mapping'],
    [{ kind: 'personal', id: 'm1', name: '  Mine\u0007 ' }, 'Mine'],
    [{ kind: 'personal', id: 'm1', name: '' }, 'My Mapping'],
    [{ kind: 'factory', name: 'Anything' }, 'Vantz Tolve Factory Mapping'],
    [null, 'Vantz Tolve Factory Mapping'],
  ];
  for (const [input, want] of selection) assert.strictEqual(w.selectionLabel(input), want, JSON.stringify(input));
  assert.strictEqual(w.selectionLabel({ kind: 'personal', name: 'x'.repeat(300) }).length, 120);
});

// A stand-in for the test dialog: `open` answers a handle whose session holds
// the given results; the test closes it through that handle.
function fakeTest(results) {
  const handles = [];
  const opened = [];
  return {
    handles,
    opened,
    open: (o) => {
      opened.push(o);
      if (o.definition.id === 'explodes') throw new Error('no monitor');
      const h = { session: { resultsList: () => results }, close() {} };
      handles.push(h);
      return h;
    },
  };
}
const tick = () => new Promise((r) => setImmediate(r));

test('Test My Controller from an editor: its errors, the definition from the live runtime, and what counts as tested', async () => {
  const none = load().VantzMappingWorkflows;
  assert.strictEqual(none.testAvailable(), false);
  assert.deepStrictEqual(plain(await none.openTest({ packageId: 'p', definition: { id: 'p' } })),
    { ok: false, tested: false, results: [], error: 'Test My Controller isn\'t available in this build.' });
  // The checklist half alone (no dialog yet) is not the test.
  assert.strictEqual(load({ VantzTestMyController: { buildChecklist() {} } }).VantzMappingWorkflows.testAvailable(), false);

  const cases = [
    ['one control checked', [{ control: 'A', status: 'SKIPPED' }, { control: 'B', status: 'WRONG_INPUT' }], true],
    ['only skips', [{ control: 'A', status: 'SKIPPED' }], false],
    ['nothing run', [], false],
  ];
  for (const [name, results, tested] of cases) {
    const tool = fakeTest(results);
    const w = load({ VantzTestMyController: tool }).VantzMappingWorkflows;
    w.session.markSaved('pkg');
    let out = null;
    const running = w.openTest({ packageId: 'pkg', definition: { id: 'pkg' } }).then((r) => { out = r; });
    await tick();
    assert.strictEqual(out, null, name + ': resolves only when the dialog closes');
    tool.handles[0].close();
    await running;
    assert.deepStrictEqual(plain(out), { ok: true, tested, results }, name);
    assert.strictEqual(w.session.readyToShare('pkg'), tested, name + ': a real test after the save makes it ready to share');
  }

  // Without a definition the live runtime's package gives it; without either, the words for it.
  const tool = fakeTest([]);
  const live = { getPackage: async (id) => (id === 'known' ? { definition: { id: 'known' }, mapping: { entries: [] }, package: { versions: { definition: '1.0.0' } } } : null) };
  const w = load({ VantzTestMyController: tool, VantzControllerLive: live }).VantzMappingWorkflows;
  const running = w.openTest({ packageId: 'known' });
  await tick();
  assert.deepStrictEqual(plain([tool.opened[0].definition, tool.opened[0].versions]), [{ id: 'known' }, { definition: '1.0.0' }]);
  tool.handles[0].close();
  await running;
  assert.strictEqual((await w.openTest({ packageId: 'unknown' })).error, 'Test My Controller needs this controller\'s definition (check your internet connection).');
  assert.strictEqual((await w.openTest({ definition: { id: 'explodes' } })).error, 'Could not open Test My Controller.');
});
