'use strict';
// VirtualDJ files: the bounded reader's refusals, the action table, and the
// import onto a package that never changes the factory's raw facts.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const plain = (v) => JSON.parse(JSON.stringify(v));
const vdj = () => loadPageScripts(['online/js/controllers/vdj-import.js']).VantzVdjImport;

test('the reader refuses what could make a file do more than hold data', () => {
  const V = vdj();
  const rows = [
    ['<!DOCTYPE mapper [<!ENTITY x "boom">]><mapper device="X"><map value="PLAY" action="&x;"/></mapper>', 'dtd_not_allowed'],
    ['<mapper><!ENTITY x "y"></mapper>', 'dtd_not_allowed'],
    ['<mapper><![CDATA[play_pause]]></mapper>', 'malformed'],
    ['<mapper><?php run() ?></mapper>', 'pi_not_allowed'],
    ['<mapper><map value="A" action="&foo;"/></mapper>', 'bad_entity'],
    ['<mapper><map value="A" action="a & b"/></mapper>', 'bad_entity'],
    ['<mapper><map value="A" action="&#0;"/></mapper>', 'bad_entity'],
    ['<mapper><map value=A action="x"/></mapper>', 'malformed'],
    ['<mapper><map value="A" value="B"/></mapper>', 'malformed'],
    ['<mapper><map value="<b>"/></mapper>', 'malformed'],
    ['<mapper><map></mapper>', 'malformed'],
    ['stray<mapper/>', 'malformed'],
    ['<mapper/><mapper/>', 'malformed'],
    ['<mapper/>trailing', 'malformed'],
    ['<mapper>\u0001</mapper>', 'bad_char'],
    ['<a>'.repeat(40) + '</a>'.repeat(40), 'too_deep'],
    ['<mapper a="' + 'x'.repeat(5000) + '"/>', 'too_large'],
    ['<mapper>' + ' '.repeat(2097152) + '</mapper>', 'too_large'],
    [new Uint8Array([60, 62]), 'not_text'],
  ];
  for (const [text, code] of rows) {
    const r = V.parseXml(text);
    assert.strictEqual(r.ok, false, String(text).slice(0, 60));
    assert.strictEqual(r.error.code, code, String(text).slice(0, 60));
  }
  // Exactly 2 MiB is still read.
  const edge = '<m><!--' + ' '.repeat(2097152 - 14) + '--></m>';
  assert.strictEqual(V.parseXml(edge).ok, true);
});

test('entities decode once; a declaration and a byte-order mark are skipped', () => {
  const V = vdj();
  const r = V.parseXml('\ufeff<?xml version="1.0" encoding="UTF-8"?>\n<mapper device="A &amp; B"><map value="P" action="&amp;lt; &#x41;&#66; &quot;&apos;"/></mapper>');
  assert.strictEqual(r.ok, true);
  assert.strictEqual(r.root.attrs.device, 'A & B');
  assert.strictEqual(r.root.children[0].attrs.action, '&lt; AB "\'');
});

test('actions are looked up in the table and never run', () => {
  const V = vdj();
  const rows = [
    ['deck 1 play_pause', 'direct', 'deck.play_toggle', 1],
    ['play_pause', 'direct', 'deck.play_toggle', null],
    ['play_pause & cue_stop', 'review', null, null],
    ['vinyl_mode ? a : b', 'review', null, null],
    ['deck left play_pause', 'review', null, null],
    ['get_var "x', 'review', null, null],
    ['', 'unsupported', null, null],
    ['explode_the_deck', 'unsupported', null, null],
    ['sync', 'partial', 'deck.sync_toggle', null],
    ['deck 2 cue_stop 3', 'partial', 'deck.cue', 2],
    ['deck 1 pitch 50%', 'unsupported', 'deck.pitch', 1],
    ['crossfader', 'direct', 'mixer.crossfader', null],
    ['deck 1 crossfader', 'direct', 'mixer.crossfader', null],
    ['hot_cue', 'review', 'pad.hotcue', null],
    ['deck 1 hot_cue 17', 'review', 'pad.hotcue', 1],
    ['deck 1 hot_cue 3', 'direct', 'pad.hotcue', 1],
    ['deck 1 hot_cue 3 while_pressed', 'partial', 'pad.hotcue', 1],
    ['browser_scroll +1', 'direct', 'library.scroll', null],
    ['browser_scroll +10', 'partial', 'library.scroll', null],
    ['deck 1 load "a.mp3"', 'unsupported', 'library.load_deck', 1],
    ['deck 1 jog 10', 'unsupported', 'deck.jog', 1],
  ];
  for (const [text, status, action, deck] of rows) {
    const r = V.translateAction(text);
    assert.deepStrictEqual([r.status, r.vantzAction, r.deck], [status, action, deck], text);
  }
  assert.deepStrictEqual(plain(V.translateAction('deck 1 hot_cue 3').params), { padIndex: 3 });
  assert.deepStrictEqual(plain(V.translateAction('browser_scroll -1').params), { delta: -1 });
});

const PKG = {
  packageId: 'demo-ctl',
  definition: {
    id: 'demo-ctl',
    controls: {
      DECK1_PLAY: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 11 } },
      DECK1_CUE: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 12 } },
      DECK1_SYNC: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 88 } },
      DECK1_JOG: { kind: 'jog', deck: 1, input: { type: 'cc', channel: 0, number: 33 } },
    },
  },
  mapping: {
    version: '1.2.0',
    entries: [
      { id: 'd1-play', control: 'DECK1_PLAY', action: 'deck.play_toggle', params: { deck: 1 } },
      { id: 'd1-cue', control: 'DECK1_CUE', action: 'deck.cue', params: { deck: 1 } },
      { id: 'd1-sync', control: 'DECK1_SYNC', action: 'deck.sync_toggle', params: { deck: 1 } },
      { id: 'd1-sync-shift', control: 'DECK1_SYNC', action: 'deck.keylock_toggle', params: { deck: 1 }, when: { shift: true } },
      { id: 'd1-jog', control: 'DECK1_JOG', action: 'deck.jog', params: { deck: 1 } },
    ],
  },
};
const DEVICE = `<device name="Demo" type="MIDI" vid="0x2b73" pid="0x1">
  <button name="PLAY" note="0x0B" channel="0" deck="1"/>
  <button name="CUE" note="12" channel="0" deck="1"/>
  <button name="SYNC" note="88" channel="0" deck="1"/>
  <button name="EXTRA" note="99" channel="0" deck="1"/>
  <jog name="JOG" cc="33" channel="0" deck="1" zero="0x40"/>
  <slider name="PITCH" ccmsb="0" cclsb="32" deck="1"/>
  <led name="PLAY_LED" note="11"/>
</device>`;
const mapper = (maps) => '<mapper device="Demo" author="dj">' + maps.map(([v, a]) => `<map value="${v}" action="${a.replace(/&/g, '&amp;')}"/>`).join('') + '<info>https://example.test</info></mapper>';

test('an import onto a package matches, conflicts and replaces by named control', () => {
  const V = vdj();
  const pkg = plain(PKG);
  const before = JSON.stringify(pkg);
  const r = V.importVdjToPackage({
    pkg,
    deviceXml: DEVICE,
    mapperXml: mapper([
      ['PLAY', 'deck 1 play_pause'],      // the factory's own Play note: matched
      ['CUE', 'deck 1 play_pause'],       // Play moved to another control: conflict
      ['SYNC', 'deck 1 pfl'],             // replaces the factory action on SYNC
      ['EXTRA', 'deck 1 loop'],           // not a control of the definition
      ['JOG', 'deck 1 jog'],              // already runs the jog
      ['PITCH', 'deck 1 pitch'],          // 14-bit pair: never automatic
      ['PLAY', 'play_pause & cue_stop'],  // chained: review
    ]),
  });
  assert.strictEqual(r.ok, true, JSON.stringify(r.errors));
  assert.strictEqual(JSON.stringify(pkg), before, 'the package is never changed');
  const byAction = (control, vdjAction) => r.review.find((x) => x.control === control && x.vdjAction === vdjAction);
  const play = byAction('PLAY', 'deck 1 play_pause');
  assert.deepStrictEqual([play.matched, play.applied, play.address], [true, false, 'note ch0 #11']);
  assert.strictEqual(byAction('CUE', 'deck 1 play_pause').conflict, true);
  assert.match(byAction('EXTRA', 'deck 1 loop').note, /is not a control in the Vantz Tolve definition/);
  assert.strictEqual(byAction('PITCH', 'deck 1 pitch').status, 'review');
  assert.strictEqual(byAction('PLAY', 'play_pause & cue_stop').status, 'review');
  // The conflict disputes CUE, so only SYNC changes: its first entry keeps its id, the rest go.
  assert.deepStrictEqual(plain(r.overlay.add), [{ id: 'd1-sync', control: 'DECK1_SYNC', action: 'mixer.pfl', params: { deck: 1 } }]);
  assert.deepStrictEqual(plain(r.overlay.remove), ['d1-sync-shift']);
  assert.strictEqual(r.overlay.label, 'VirtualDJ import');
  assert.ok(r.notices.includes(V.NOTICE_AFFILIATION));
  assert.ok(r.notices.some((n) => /information link was ignored/.test(n)));
});

test('the factory Play note alone is matched and adds nothing', () => {
  const r = vdj().importVdjToPackage({ pkg: plain(PKG), deviceXml: DEVICE, mapperXml: mapper([['PLAY', 'deck 1 play_pause']]) });
  assert.deepStrictEqual([r.overlay.add.length, r.overlay.remove.length, r.review[0].matched], [0, 0, true]);
});

test('the importers refuse missing or hostile files with their own words and never throw', () => {
  const V = vdj();
  const rows = [
    [{ mapperXml: mapper([]) }, /Connect the controller first/],
    [{ pkg: plain(PKG) }, /Choose the VirtualDJ Mapper file too/],
    [{ pkg: plain(PKG), mapperXml: '<device/>' }, /not a VirtualDJ Mapper file/],
    [{ pkg: plain(PKG), mapperXml: mapper([]), deviceXml: '<device type="HID"/>' }, /Only MIDI device files/],
    [{ pkg: plain(PKG), mapperXml: '<!DOCTYPE x><mapper/>' }, /declarations are not allowed/],
  ];
  for (const [args, re] of rows) {
    const r = V.importVdjToPackage(args);
    assert.strictEqual(r.ok, false);
    assert.match(r.errors.map((e) => e.message).join(' '), re);
  }
  assert.strictEqual(V.importVdjToPackage(null).ok, false);
});

test('an import onto a profile keeps trusted values unless chosen, and names new rows', () => {
  const V = vdj();
  const existing = { profileId: 'p', displayName: 'Mine', manufacturer: 'M', model: 'X', mappings: [{ id: 'play', action: 'deck.cue', type: 'note', channel: 0, number: 11, deck: 1 }] };
  const maps = mapper([['PLAY', 'deck 1 play_pause'], ['CUE', 'deck 1 hot_cue 2'], ['EXTRA', 'deck 1 hot_cue 2'], ['JOG', 'deck 1 jog']]);
  const kept = V.importVdj({ mapperXml: maps, deviceXml: DEVICE, existingProfile: existing });
  assert.strictEqual(kept.ok, true, JSON.stringify(kept.errors));
  assert.strictEqual(existing.mappings[0].action, 'deck.cue', 'the input is not changed');
  assert.strictEqual(kept.profile.mappings[0].action, 'deck.cue');
  assert.strictEqual(kept.conflicts[0].resolution, 'keep_vantz');
  assert.deepStrictEqual(plain(kept.profile.mappings.slice(1).map((m) => m.id)), ['imp-d1-pad-hotcue-p2', 'imp-d1-pad-hotcue-p2-2', 'imp-d1-deck-jog']);
  assert.strictEqual(kept.profile.mappings[3].relativeEncoding, 'offset64');
  const chosen = V.importVdj({ mapperXml: maps, deviceXml: DEVICE, existingProfile: existing, options: { conflictChoices: { 'note ch0 #11': 'imported' } } });
  assert.strictEqual(chosen.profile.mappings[0].action, 'deck.play_toggle');
  const fresh = V.importVdj({ mapperXml: maps, deviceXml: DEVICE, options: { name: 'My VDJ map' } });
  assert.strictEqual(fresh.profile.profileId, 'user-vdj-my-vdj-map');
  assert.deepStrictEqual(plain(fresh.profile.deviceMatch), { vid: '0x2b73', pid: '0x0001' });
  assert.ok(fresh.notices.includes('Choose the exact controller (manufacturer and model) before saving.'));
});

test('the folder hints follow the platform and name no scan', () => {
  const rows = [
    [{ platform: 'Win32' }, 'Documents\\VirtualDJ\\Mappers\\'],
    [{ platform: 'Linux x86_64' }, 'Documents/VirtualDJ/Mappers/'],
    [{ platform: 'MacIntel' }, 'Documents/VirtualDJ/Mappers/'],
  ];
  for (const [navigator, first] of rows) {
    const V = loadPageScripts(['online/js/controllers/vdj-import.js'], { navigator }).VantzVdjImport;
    assert.strictEqual(V.LIKELY_FOLDERS[0], first, navigator.platform);
  }
});
