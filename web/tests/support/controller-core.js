// The controller core's scripts in the page's order, loaded into one vm
// context, and a fresh copy of the small fixture package for each test.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { webcrypto } = require('node:crypto');
const { loadPageScripts } = require('./page-script');

// The carried catalogue's tool loads the same scripts to compile it.
const { CONTROLLER_CORE_SCRIPTS: CONTROLLER_CORE_FILES } = require('../../../tools/vt-controller-data/vt-controller-data.js');

// Node 18 has the Web Crypto API only as a module member, not a global.
function loadControllerCore(globals = {}) {
  return loadPageScripts(CONTROLLER_CORE_FILES, { crypto: webcrypto, TextEncoder, ...globals });
}

const FIXTURE = path.join(__dirname, '..', 'fixtures', 'controller-package.json');
const fixturePackage = () => JSON.parse(fs.readFileSync(FIXTURE, 'utf8'));

// Values made in the page's context have its own prototypes: compare as data.
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

module.exports = { CONTROLLER_CORE_FILES, loadControllerCore, fixturePackage, plain };
