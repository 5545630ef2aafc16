// Which controller package fits a connected MIDI device. Answers come in
// confidence tiers; only an unambiguous match of MEDIUM or better may load by
// itself, everything else goes to the user. The matcher also hands each port
// matched to a package a stable instance id ("package#n"), so two identical
// controllers keep their numbers across scans.
(function (root) {
  'use strict';

  const TIERS = Object.freeze({ UNKNOWN: 0, LOW: 1, MEDIUM: 2, HIGH: 3, EXACT: 4 });
  const TIER_NAMES = ['UNKNOWN', 'LOW', 'MEDIUM', 'HIGH', 'EXACT'];

  // "2- Name" and the Windows wrapper "MIDIIN2 (Name)" both become "Name".
  function stripPortName(name) {
    let s = String(name == null ? '' : name).trim();
    s = s.replace(/^\d+-\s*/, '');
    const wrapped = /^midi(?:in|out)\d*\s*\((.*)\)$/i.exec(s);
    if (wrapped) s = wrapped[1].trim();
    return s;
  }

  function norm(name) {
    return stripPortName(name).toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();
  }

  function usbId(value) {
    let n = NaN;
    if (typeof value === 'number') n = Number.isInteger(value) ? value : NaN;
    else if (typeof value === 'string' && /^(0x)?[0-9a-f]{1,4}$/i.test(value.trim())) n = parseInt(value.trim().replace(/^0x/i, ''), 16);
    if (!Number.isInteger(n) || n < 0 || n > 0xffff) return null;
    return n.toString(16).padStart(4, '0');
  }

  function usbIdentity(vid, pid) {
    const v = usbId(vid);
    const p = usbId(pid);
    return v && p ? v + ':' + p : null;
  }

  const list = (v) => (Array.isArray(v) ? v : v == null ? [] : [v]);
  const normList = (v) => [...new Set(list(v).map(norm).filter(Boolean))];

  // Word-boundary containment: "t7" is never found inside "t70".
  const contains = (outer, inner) => (' ' + outer + ' ').includes(' ' + inner + ' ');
  const related = (a, b) => a !== b && (contains(a, b) || contains(b, a));

  function identityOf(entry) {
    const id = entry.identification && typeof entry.identification === 'object' ? entry.identification : entry;
    const names = id.names && typeof id.names === 'object' ? id.names : {};
    return {
      usb: new Set(list(id.usb).map((u) => (u && typeof u === 'object' ? usbIdentity(u.vid, u.pid) : null)).filter(Boolean)),
      ports: normList([...list(names.midiInput), ...list(names.midiOutput), ...list(id.midiInputNames), ...list(id.midiOutputNames)]),
      aliases: normList(id.aliases),
      manufacturers: normList([...list(id.manufacturerAliases), ...list(entry.manufacturer)]),
    };
  }

  function scorePackage(ident, facts) {
    const names = facts.names;
    const usb = facts.usb !== null && ident.usb.has(facts.usb);
    const eqPort = names.some((n) => ident.ports.includes(n));
    const eqAlias = names.some((n) => ident.aliases.includes(n));
    const known = ident.ports.concat(ident.aliases);
    const partial = names.some((n) => known.some((k) => related(n, k)));
    const maker = facts.manufacturer !== '' && ident.manufacturers.some((m) => m === facts.manufacturer || related(m, facts.manufacturer));
    const bonus = maker ? 10 : 0;
    if (usb && eqPort) return { tier: TIERS.EXACT, reason: 'usb+name', score: 1000 };
    if (usb && (eqAlias || partial)) return { tier: TIERS.HIGH, reason: 'usb+alias', score: 900 };
    if (eqPort) return { tier: TIERS.MEDIUM, reason: 'midi-name', score: 700 + bonus };
    if (usb) return { tier: TIERS.MEDIUM, reason: 'usb-only', score: 650 };
    if (eqAlias) return { tier: TIERS.MEDIUM, reason: 'alias', score: 600 + bonus };
    if (partial) return { tier: TIERS.LOW, reason: 'partial-name', score: 300 + bonus };
    return { tier: TIERS.UNKNOWN, reason: 'none', score: 0 };
  }

  function factsOf(device) {
    const d = device && typeof device === 'object' ? device : {};
    return {
      names: [...new Set([d.name, d.inputName, d.outputName].map(norm).filter(Boolean))],
      manufacturer: norm(d.manufacturer),
      usb: usbIdentity(d.usbVid, d.usbPid),
      portId: d.portId == null || d.portId === '' ? null : String(d.portId),
    };
  }

  function createMatcher(registry) {
    const packages = [];
    const seen = new Set();
    for (const entry of list(registry && registry.packages)) {
      if (!entry || typeof entry !== 'object' || typeof entry.id !== 'string' || seen.has(entry.id)) continue;
      seen.add(entry.id);
      packages.push({ id: entry.id, ident: identityOf(entry) });
    }
    // package id -> Map(port id -> n)
    const instances = new Map();

    function instanceId(packageId, portId) {
      if (typeof packageId !== 'string' || portId == null) return null;
      const port = String(portId);
      let ports = instances.get(packageId);
      if (!ports) { ports = new Map(); instances.set(packageId, ports); }
      if (!ports.has(port)) {
        const used = new Set(ports.values());
        let n = 1;
        while (used.has(n)) n += 1;
        ports.set(port, n);
      }
      return packageId + '#' + ports.get(port);
    }

    function releaseInstance(packageId, portId) {
      const ports = instances.get(packageId);
      if (!ports || portId == null) return false;
      const gone = ports.delete(String(portId));
      if (ports.size === 0) instances.delete(packageId);
      return gone;
    }

    function evaluate(device) {
      const facts = factsOf(device);
      const candidates = [];
      for (const p of packages) {
        const s = scorePackage(p.ident, facts);
        if (s.score > 0) candidates.push({ packageId: p.id, confidence: TIER_NAMES[s.tier], reason: s.reason, score: s.score, tier: s.tier });
      }
      candidates.sort((a, b) => b.score - a.score || (a.packageId < b.packageId ? -1 : a.packageId > b.packageId ? 1 : 0));
      const top = candidates[0];
      const tier = top ? top.tier : TIERS.UNKNOWN;
      const ambiguous = !!top && candidates.some((c, i) => i > 0 && c.tier === tier);
      const autoSelect = !!top && !ambiguous && tier >= TIERS.MEDIUM;
      return {
        facts,
        answer: {
          confidence: TIER_NAMES[tier],
          ambiguous,
          autoSelect,
          packageId: autoSelect ? top.packageId : null,
          candidates: candidates.map(({ packageId, confidence, reason, score }) => ({ packageId, confidence, reason, score })),
          instanceId: null,
        },
      };
    }

    function match(device) {
      const { facts, answer } = evaluate(device);
      if (answer.packageId && facts.portId !== null) answer.instanceId = instanceId(answer.packageId, facts.portId);
      return answer;
    }

    // New ports are numbered in port-id order (ties in list order), so a scan
    // numbers identical controllers the same way every time.
    function matchAll(devices) {
      const rows = list(devices).map((d, index) => ({ index, ...evaluate(d) }));
      const order = rows.slice().sort((a, b) => {
        const pa = a.facts.portId;
        const pb = b.facts.portId;
        if (pa === pb) return a.index - b.index;
        if (pa === null) return 1;
        if (pb === null) return -1;
        return pa < pb ? -1 : 1;
      });
      for (const r of order) {
        if (r.answer.packageId && r.facts.portId !== null) r.answer.instanceId = instanceId(r.answer.packageId, r.facts.portId);
      }
      return rows.map((r) => r.answer);
    }

    return { match, matchAll, instanceId, releaseInstance, packageIds: () => packages.map((p) => p.id) };
  }

  root.VantzControllerMatcher = { createMatcher, stripPortName, norm, usbId, TIERS };
})(typeof window !== 'undefined' ? window : globalThis);
