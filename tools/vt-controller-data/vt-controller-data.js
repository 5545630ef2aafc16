#!/usr/bin/env node
// Writes the controller catalogue the desktop program carries for offline
// use: every package answer, its compiled form, the profile answers and
// summaries, both directories, the signed registry and MANIFEST.json.
//
//   vt-controller-data.js --out DIR --key KEY.pk8 [--source ORIGIN] [--time ISO]
//
// The compiler and the file hash are the page's own (loaded from web/), so
// the carried rows are exactly what the live runtime compiles. Each file is
// named after the web-service address it answers: every character other
// than an ASCII letter, digit or "-" becomes "_", then ".json".
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const crypto = require('node:crypto');
const { signRegistry, readKey } = require('../vt-sign-registry/vt-sign-registry.js');

const WEB = path.join(__dirname, '..', '..', 'web');
// The controller core in the page's order, then the on-screen controller.
const CONTROLLER_CORE_SCRIPTS = [
  'online/js/core/contracts/controllers.js',
  'online/js/controller-core/state.js',
  'online/js/controller-core/decoder.js',
  'online/js/controller-core/mapping-engine.js',
  'online/js/controller-core/dispatcher.js',
  'online/js/controller-core/output-engine.js',
  'online/js/controller-core/core.js',
];
const PAGE_SCRIPTS = [...CONTROLLER_CORE_SCRIPTS, 'online/js/controllers/virtual-profile.js'];

function loadPage() {
  const context = vm.createContext({ crypto: crypto.webcrypto, TextEncoder, console });
  context.window = context;
  for (const rel of PAGE_SCRIPTS) vm.runInContext(fs.readFileSync(path.join(WEB, rel), 'utf8'), context, { filename: rel });
  return context;
}

const fileName = (apiPath) => apiPath.replace(/[^A-Za-z0-9-]/g, '_') + '.json';
// Values made in the page's context carry its prototypes: hand out plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

const SOFTWARE_MATRIX = { transport: 'not_applicable', mixer: 'not_applicable', jog: 'not_applicable', pads: 'not_applicable', load: 'not_applicable', headphoneMix: 'not_applicable' };
const NO_CAPABILITIES = { jogWheels: false, mixer: false, performancePads: false, sampler: false, effects: false, ledFeedback: false, displayFeedback: false, decks: 2, audioInterface: 'separate-configuration' };
const METADATA = { author: 'Vantz Tolve', license: 'internal', mappingVersion: '1.0.0' };

// The on-screen controller, one definition control per row of its built-in
// profile (its two jog buttons share CC 16, so one jog control per deck);
// each entry records the row's own key order.
function virtualPackage(page) {
  const V = page.VantzVirtualProfile;
  const profile = plain(V.buildProfile());
  const controls = {};
  const entries = [];
  const KIND = { button: 'button', pad: 'pad', knob: 'knob', fader: 'fader', jog: 'jog' };
  for (const row of profile.mappings) {
    const name = row.id.toUpperCase();
    const control = { kind: KIND[row.control] || 'button', deck: row.deck, label: row.id, input: { type: row.type, channel: row.channel, number: row.number },
      range: { min: row.valueMin, max: row.valueMax }, relative: row.relative };
    if (row.relativeEncoding) control.encoding = row.relativeEncoding;
    controls[name] = control;
    const params = {};
    for (const k of ['deck', 'padIndex', 'padMode', 'paramIndex', 'delta', 'rangeMin', 'rangeMax']) if (k in row) params[k] = row[k];
    entries.push({ id: row.id, control: name, action: row.action, params, legacy: { fieldOrder: Object.keys(row) } });
  }
  controls.SHIFT = { kind: 'button', deck: null, label: 'Shift', input: { type: 'note', channel: 0, number: 127 }, role: 'shift' };
  const dm = profile.deviceMatch;
  return {
    id: V.PROFILE_ID, manufacturer: profile.manufacturer, model: profile.model, displayName: profile.displayName,
    factoryStatus: 'hardware_verification_required', listTier: profile.listTier, compatibility: profile.compatibility, category: 'virtual',
    identification: { usb: [], midiInputNames: dm.midiInputs, midiOutputNames: dm.midiOutputs, aliases: dm.nameAliases, manufacturerAliases: dm.manufacturerAliases, sysexIdentity: null, hid: [] },
    transport: ['midi'], capabilities: profile.capabilities, controls, entries,
    legacy: { fieldOrder: Object.keys(profile), platforms: profile.platforms, metadata: profile.metadata },
  };
}

function softwarePackage(id, o) {
  return {
    id, manufacturer: 'Vantz Tolve', model: o.model, displayName: o.displayName, factoryStatus: o.factoryStatus, listTier: 'official',
    compatibility: o.compatibility, category: o.category,
    identification: { usb: [], midiInputNames: [], midiOutputNames: [], aliases: [], manufacturerAliases: [], sysexIdentity: null, hid: [] },
    transport: [o.transport || 'midi'], capabilities: { ...NO_CAPABILITIES }, controls: {}, entries: [],
    legacy: { platforms: o.platforms || ['web', 'desktop'], metadata: { ...METADATA, notes: o.notes } },
  };
}

const AUTHORED = (page) => [
  virtualPackage(page),
  softwarePackage('vantz-learn-starter', { model: 'MIDI Learn Starter', displayName: 'Vantz Tolve MIDI Learn Starter', factoryStatus: 'documentation_built',
    compatibility: 'midi_learn_required', category: 'generic', notes: 'An empty starting point: map every control with MIDI Learn.' }),
  softwarePackage('generic-midi-controller', { model: 'Generic MIDI Controller', displayName: 'Generic MIDI Controller', factoryStatus: 'hardware_verification_required',
    compatibility: 'under_testing', category: 'generic', notes: 'Any class-compliant MIDI controller; its controls are mapped with MIDI Learn.' }),
  softwarePackage('desktop-hid-placeholder', { model: 'HID Controller', displayName: 'Desktop HID Controller', factoryStatus: 'documentation_built',
    compatibility: 'desktop_only', category: 'placeholder', transport: 'hid', platforms: ['desktop'], notes: 'Placeholder for controllers that speak HID in the desktop program.' }),
];

// One authored package as the web service's package answer, hashed and keyed.
async function packageAnswer(page, a) {
  const C = page.VantzContracts;
  const version = '1.0.0';
  const definition = {
    deviceDefinitionSchemaVersion: 1, id: a.id, version, manufacturer: a.manufacturer, model: a.model, displayName: a.displayName, generation: null,
    transport: a.transport, decks: a.capabilities.decks, identification: a.identification, capabilities: a.capabilities, controls: a.controls,
    verification: { status: a.factoryStatus },
  };
  const mapping = { mappingSchemaVersion: 1, id: a.id + '.factory', packageId: a.id, version, kind: 'factory', entries: a.entries };
  const sources = { policy: 'Authored by Vantz Tolve for its own software controllers.', ledger: { file: null, matchedBy: null, status: 'authored', primary: null, secondary: [] },
    profileSourceRefs: [], attribution: 'Vantz Tolve', summary: { controls: Object.keys(a.controls).length, ledgerBacked: 0, rowSourceBacked: 0, profileOnly: 0 } };
  const header = {
    packageSchemaVersion: 1, id: a.id, manufacturer: a.manufacturer, model: a.model, displayName: a.displayName,
    versions: { definition: version, mapping: version, output: null, audio: null },
    factoryStatus: a.factoryStatus, listTier: a.listTier, compatibility: a.compatibility, reviewStatus: 'reviewed', verificationMatrix: SOFTWARE_MATRIX,
    identification: { aliases: a.identification.aliases, manufacturerAliases: a.identification.manufacturerAliases, midiInputNames: a.identification.midiInputNames, usb: a.identification.usb },
    origin: 'native', legacy: a.legacy, files: ['definition.json', 'mapping.factory.json', 'sources.json'],
    migrationGate: 'pass', migrationGateReason: 'authored as a package',
  };
  const fileHashes = {
    'definition.json': await C.controllerFileHash(definition),
    'mapping.factory.json': await C.controllerFileHash(mapping),
    'sources.json': await C.controllerFileHash(sources),
    'package.core': await C.controllerFileHash(header),
  };
  header.fileHashes = fileHashes;
  header.cacheKey = await C.controllerCacheKey(header.versions, fileHashes);
  return { package: header, definition, mapping, output: null, audio: null, sources, factoryStatus: a.factoryStatus, statusOverlay: {} };
}

function summaryOf(profile, a) {
  return { profileId: a.id, displayName: a.displayName, manufacturer: a.manufacturer, model: a.model, transport: a.transport[0],
    platforms: a.legacy.platforms, listTier: a.listTier, compatibility: a.compatibility, capabilities: a.capabilities,
    mappingCount: profile.mappings.length, metadata: a.legacy.metadata, source: 'official' };
}

function registryEntry(answer, a, matchable = false) {
  const h = answer.package;
  const ident = a.identification;
  return { id: a.id, manufacturer: a.manufacturer, model: a.model, displayName: a.displayName,
    names: { midiInput: ident.midiInputNames, midiOutput: ident.midiOutputNames }, aliases: ident.aliases, manufacturerAliases: ident.manufacturerAliases,
    usb: ident.usb, sysexIdentity: ident.sysexIdentity, versions: h.versions, factoryStatus: h.factoryStatus, listTier: h.listTier,
    compatibility: h.compatibility, reviewStatus: h.reviewStatus, migrationGate: h.migrationGate, cacheKey: h.cacheKey, matchable };
}

function legacyDirectoryEntry(profile, a) {
  const hid = a.transport[0] === 'hid';
  return { profileId: a.id, manufacturer: a.manufacturer, model: a.model, displayName: a.displayName,
    connectionType: hid ? 'hid' : 'midi', connectionMethod: hid ? 'hid' : 'web-midi', transport: a.transport[0],
    listTier: a.listTier, compatibility: a.compatibility, mappingStatus: profile.mappings.length ? 'mapped' : 'none',
    hasBuiltinProfile: profile.mappings.length > 0, passedTestMatrix: false, staffVerified: false, hardwareTestingNeeded: true,
    supportedDecks: a.capabilities.decks, capabilities: a.capabilities, desktopSupport: 'Available', browserSupport: hid ? 'Not available' : 'Available' };
}

function systemDirectoryEntry(answer, profile, a) {
  const h = answer.package;
  const mapped = profile.mappings.length > 0;
  const status = mapped ? { key: 'factory_mapping_available', label: 'Factory Mapping Available', detail: 'Hardware Verification Required' }
    : { key: 'no_factory_mapping', label: 'No Factory Mapping', detail: 'Use MIDI Learn or a community mapping' };
  const web = a.legacy.platforms.includes('web');
  return { packageId: a.id, manufacturer: a.manufacturer, model: a.model, displayName: a.displayName, category: a.category, origin: 'native',
    listTier: h.listTier, compatibility: h.compatibility, factoryStatus: h.factoryStatus, matchable: false, cacheKey: h.cacheKey, versions: h.versions,
    status, statusDecision: null, factoryMapping: { available: mapped, entries: answer.mapping.entries.length, version: h.versions.mapping },
    communityMappings: 0, transport: { midi: a.transport[0] === 'midi', hid: a.transport[0] === 'hid', label: a.transport[0].toUpperCase() },
    platforms: { web: { available: web, status: web ? status.key : 'not_available' }, windows: { available: true, status: status.key }, macos: { available: false, status: 'not_tested' } },
    decks: a.capabilities.decks, verificationMatrix: h.verificationMatrix };
}

// `options.packages`: finished package answers (hashed and keyed) to carry
// beside the authored ones, e.g. a test's hardware fixture; they are listed
// in the registry as matchable but in no directory.
async function build(options) {
  const page = loadPage();
  const files = {};
  const put = (apiPath, body) => { files[fileName(apiPath)] = { apiPath, text: JSON.stringify(body, null, 2) + '\n' }; };
  const summaries = [];
  const legacyControllers = [];
  const systemControllers = [];
  const registryPackages = [];
  const putPackage = (answer) => {
    const { profile } = page.VantzControllerCore.compilePackage(answer, []);
    const compiled = plain(profile);
    const h = answer.package;
    put('/api/controllers/system/packages/' + h.id, answer);
    put('/api/controllers/system/packages/' + h.id + '/compiled', { packageId: h.id, cacheKey: h.cacheKey, packageVersions: h.versions, profile: compiled });
    put('/api/controllers/profiles/' + h.id, { profile: compiled, servedFrom: 'package', packageId: h.id, cacheKey: h.cacheKey, packageVersions: h.versions });
    return compiled;
  };
  for (const a of AUTHORED(page)) {
    const answer = await packageAnswer(page, a);
    const compiled = putPackage(answer);
    summaries.push(summaryOf(compiled, a));
    legacyControllers.push(legacyDirectoryEntry(compiled, a));
    systemControllers.push(systemDirectoryEntry(answer, compiled, a));
    registryPackages.push(registryEntry(answer, a));
  }
  for (const answer of options.packages || []) {
    putPackage(answer);
    const h = answer.package;
    registryPackages.push(registryEntry(answer, { ...h, identification: answer.definition.identification }, true));
  }
  put('/api/controllers/profiles', { profiles: summaries });
  const official = legacyControllers.map((c) => c.profileId);
  put('/api/controllers/directory', { enabled: true, notes: 'Only Vantz Tolve\'s own software controllers are carried.', primaryBrowsers: ['chrome', 'edge'],
    browserWebMidiEnabled: true, desktopNativeMidiEnabled: true, desktopHidEnabled: false, controllers: legacyControllers,
    lists: { official, community: [], midiLearn: [] } });
  put('/api/controllers/system/directory', { directorySchemaVersion: 1, source: 'controller-system', communityCountsAvailable: false, verificationReportsAvailable: false,
    statusLegend: [
      { key: 'factory_mapping_available', label: 'Factory Mapping Available', detail: 'Hardware Verification Required' },
      { key: 'hardware_tested', label: 'Hardware Tested', detail: 'Vantz Tolve ran the test matrix on a real unit' },
      { key: 'vantz_verified', label: 'Vantz Tolve Verified', detail: 'Verified by Vantz Tolve on real hardware' },
      { key: 'no_factory_mapping', label: 'No Factory Mapping', detail: 'Use MIDI Learn or a community mapping' }],
    featureLevelLegend: [
      { key: 'documentation_built', label: 'Documentation built' }, { key: 'synthetic_verified', label: 'Synthetic tests pass' },
      { key: 'real_hardware_partial', label: 'Real hardware: partial' }, { key: 'real_hardware_verified', label: 'Real hardware: verified' },
      { key: 'research_needed', label: 'Research needed' }, { key: 'not_applicable', label: 'Not applicable' }],
    note: 'Only Vantz Tolve\'s own software controllers are carried.', controllers: systemControllers });
  const registry = signRegistry({ registrySchemaVersion: 1, catalogVersion: undefined, generatedAt: options.time, packages: registryPackages }, readKey(options.key));
  put('/api/controllers/system/registry', registry);

  fs.mkdirSync(options.out, { recursive: true });
  const manifest = { source: options.source, fetchedAt: options.time, files: {} };
  for (const name of Object.keys(files).sort()) {
    fs.writeFileSync(path.join(options.out, name), files[name].text);
    manifest.files[name] = { apiPath: files[name].apiPath, sha256: sha256(files[name].text) };
  }
  fs.writeFileSync(path.join(options.out, 'MANIFEST.json'), JSON.stringify(manifest, null, 2) + '\n');
  return manifest;
}

function args(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) if (argv[i].startsWith('--')) out[argv[i].slice(2)] = argv[++i];
  return out;
}

module.exports = { build, fileName, CONTROLLER_CORE_SCRIPTS };

if (require.main === module) {
  const a = args(process.argv.slice(2));
  if (!a.out || !a.key) {
    process.stderr.write('usage: vt-controller-data.js --out DIR --key KEY.pk8 [--source ORIGIN] [--time ISO]\n');
    process.exitCode = 2;
  } else {
    build({ out: a.out, key: a.key, source: a.source || '', time: a.time || new Date().toISOString() }).catch((e) => {
      process.stderr.write('vt-controller-data: ' + (e && e.message ? e.message : String(e)) + '\n');
      process.exitCode = 1;
    });
  }
}
