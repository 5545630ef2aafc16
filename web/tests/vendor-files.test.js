'use strict';
// The front end's copies of its npm libraries are what the pinned packages make.
const test = require('node:test');
const assert = require('node:assert');
const { stale } = require('../../tools/web-vendor/vendor');

test('vendor files match the pinned packages (tools/web-vendor/vendor.js makes them)', () => {
  assert.deepStrictEqual(stale(), []);
});
