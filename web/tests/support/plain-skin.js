// A skin outside the three families, which the registry ships none of: the
// studio draws its default desktop screen for it. Registered before the
// page's scripts read the stored skin, then chosen through the address.
'use strict';

const PLAIN_SKIN = 'test-plain-desktop';

function registerPlainSkin() {
  let registry;
  Object.defineProperty(window, 'VantzSkinRegistry', {
    configurable: true,
    get: () => registry,
    set: (value) => {
      registry = value;
      value.register({ id: 'test-plain-desktop', name: 'Plain', displayName: 'Plain Desktop', shortName: 'Plain', status: 'beta',
        description: 'The default desktop screen, for tests.' });
    },
  });
}

async function usePlainSkin(page) { await page.addInitScript(registerPlainSkin); }

module.exports = { PLAIN_SKIN, usePlainSkin };
