// The text the controller catalogue's signature covers, the same for the
// signing tool and the page that checks it. Every field of every package
// entry is signed (its names, USB ids, `matchable`, review status and all
// the rest the matcher and the lists read), not only its id and cache key:
// a catalogue edited after signing in any of them no longer verifies. The
// first line names this form, so no signature over another form of the text
// (such as the version and "id:cacheKey" lines alone) verifies.
(function (root) {
  'use strict';

  const FORM = 'vantz-controller-catalogue-signature 2';
  const PACKAGE_ID_RE = /^[a-z0-9][a-z0-9-]{0,79}$/;

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // JSON with every object's keys in code-unit order, at every depth.
  function canonical(value) {
    if (Array.isArray(value)) return '[' + value.map((v) => (v === undefined ? 'null' : canonical(v))).join(',') + ']';
    if (isObject(value)) {
      const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
      return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
    }
    const text = JSON.stringify(value);
    return text === undefined ? 'null' : text;
  }

  // The entries a catalogue is made of: objects with a valid id, the first
  // of each id.
  function signedPackages(packages) {
    const seen = new Set();
    const out = [];
    for (const p of Array.isArray(packages) ? packages : []) {
      if (!isObject(p) || typeof p.id !== 'string' || !PACKAGE_ID_RE.test(p.id) || seen.has(p.id)) continue;
      seen.add(p.id);
      out.push(p);
    }
    return out;
  }

  // The form's line, the catalogue version, then one line per package (its
  // canonical JSON), in the order of the package ids.
  function signedText(catalogVersion, packages) {
    const entries = signedPackages(packages).slice().sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return [FORM, String(catalogVersion)].concat(entries.map(canonical)).join('\n');
  }

  root.VantzRegistrySignature = { signedText, signedPackages, canonical };
})(typeof window !== 'undefined' ? window : globalThis);
