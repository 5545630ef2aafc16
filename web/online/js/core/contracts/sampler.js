// The sampler bank as it is stored and exchanged: its schema version, the
// pad limit, and a check that names the first thing wrong with a bank.
(function (root) {
  'use strict';
  const SAMPLER_BANK_SCHEMA_VERSION = 1;
  const SAMPLER_MAX_PADS = 64;
  function validateSamplerBank(bank) {
    if (!bank || typeof bank !== 'object' || Array.isArray(bank)) return { ok: false, error: 'Sampler bank must be an object' };
    if (typeof bank.id !== 'string' || !bank.id.trim()) return { ok: false, error: 'Sampler bank id required' };
    if (typeof bank.name !== 'string' || !bank.name.trim()) return { ok: false, error: 'Sampler bank name required' };
    if (!Array.isArray(bank.pads)) return { ok: false, error: 'Sampler bank pads must be an array' };
    if (bank.pads.length > SAMPLER_MAX_PADS) return { ok: false, error: 'Too many pads' };
    return { ok: true, value: bank };
  }
  const contracts = root.VantzContracts || (root.VantzContracts = {});
  contracts.SAMPLER_BANK_SCHEMA_VERSION = SAMPLER_BANK_SCHEMA_VERSION;
  contracts.SAMPLER_MAX_PADS = SAMPLER_MAX_PADS;
  contracts.validateSamplerBank = validateSamplerBank;
})(typeof window !== 'undefined' ? window : globalThis);
