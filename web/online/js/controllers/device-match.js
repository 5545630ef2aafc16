// The profile matcher: scores every compiled controller profile against a
// connected device and says whether the best one may load by itself, needs
// the user's confirmation, or leaves the choice to the user. An ambiguous or
// unreviewed match never loads silently.
(function (root) {
  'use strict';

  const VIRTUAL_ID = 'vantz-virtual-2deck';
  const LEARN_ID = 'vantz-learn-starter';
  const GENERIC_ID = 'generic-midi-controller';
  const STRONG = 600;
  const TIE_GAP = 50;
  const REVIEWED = ['reviewed', 'staff_verified', 'community_approved'];
  const UNREVIEWED = ['rejected', 'draft', 'pending'];

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  // Catalogue profiles carry `profileId`, user and summary rows `id`.
  const idOf = (p) => (isObject(p) ? (typeof p.id === 'string' && p.id ? p.id : (typeof p.profileId === 'string' ? p.profileId : null)) : null);
  const texts = (v) => (Array.isArray(v) ? v : (v === undefined || v === null ? [] : [v])).filter((s) => typeof s === 'string' && s);

  // Names and USB ids read the way the package matcher reads them (it loads
  // after this file; both are called only once the page has loaded).
  const matcher = () => root.VantzControllerMatcher;
  const norm = (name) => matcher().norm(name);
  const usbId = (v) => matcher().usbId(v);

  // The facts that identify a model; a serial number never does.
  function deviceSignature(device) {
    const d = isObject(device) ? device : {};
    return {
      manufacturer: norm(d.manufacturer),
      name: norm(d.name),
      inputCount: Number.isInteger(d.inputCount) ? d.inputCount : (Array.isArray(d.inputIds) ? d.inputIds.length : 0),
      outputCount: Number.isInteger(d.outputCount) ? d.outputCount : (Array.isArray(d.outputIds) ? d.outputIds.length : 0),
      usbVid: usbId(d.usbVid),
      usbPid: usbId(d.usbPid),
      interfaceNumber: Number.isInteger(d.interfaceNumber) ? d.interfaceNumber : null,
    };
  }

  function aliasHit(text, alias) {
    const a = norm(text);
    const b = norm(alias);
    return !!a && !!b && (a === b || a.includes(b) || b.includes(a));
  }
  const anyHit = (text, list) => list.some((alias) => aliasHit(text, alias));

  function matchOf(profile) { return isObject(profile.deviceMatch) ? profile.deviceMatch : {}; }
  function nameAliases(profile) {
    const m = matchOf(profile);
    return texts(m.nameAliases).concat(texts(m.aliases), texts(profile.aliases), texts(m.names));
  }
  function makerAliases(profile) {
    const m = matchOf(profile);
    return texts(m.manufacturerAliases).concat(texts(m.manufacturer), texts(profile.manufacturerAliases));
  }
  const mappingsOf = (profile) => (Array.isArray(profile.mappings) ? profile.mappings : []);
  const compat = (profile) => String(profile.compatibility || (isObject(profile.metadata) && profile.metadata.compatibility) || '').toLowerCase();

  function scoreProfile(profile, device, preferences) {
    if (!isObject(profile)) return { score: 0, reason: 'none' };
    const sig = deviceSignature(device);
    const prefs = isObject(preferences) ? preferences : {};
    const m = matchOf(profile);
    const pv = usbId(m.usbVid !== undefined ? m.usbVid : m.vendorId);
    const pp = usbId(m.usbPid !== undefined ? m.usbPid : m.productId);
    if (sig.usbVid && sig.usbPid && pv && pp && sig.usbVid === pv && sig.usbPid === pp) {
      const iface = Number.isInteger(m.interfaceNumber) ? m.interfaceNumber : null;
      return iface !== null && iface === sig.interfaceNumber ? { score: 1100, reason: 'vid_pid_interface' } : { score: 1000, reason: 'vid_pid' };
    }
    const names = texts(profile.model).concat(texts(profile.displayName), nameAliases(profile));
    const makers = makerAliases(profile);
    const makerMatch = !!sig.manufacturer && ((!!profile.manufacturer && norm(profile.manufacturer) === sig.manufacturer) || anyHit(sig.manufacturer, makers));
    if (makerMatch && sig.name && names.some((n) => norm(n) === sig.name)) return { score: 800, reason: 'manufacturer_name' };
    if (sig.name && anyHit(sig.name, names)) return { score: 600, reason: 'alias' };
    if (sig.manufacturer && anyHit(sig.manufacturer, makers) && sig.name && anyHit(sig.name, nameAliases(profile))) return { score: 600, reason: 'alias' };
    if (prefs.userSelectedProfileId && prefs.userSelectedProfileId === idOf(profile)) return { score: 500, reason: 'user_selected' };
    if (prefs.assignedProfileId && prefs.assignedProfileId === idOf(profile)) return { score: 400, reason: 'previously_assigned' };
    if ((idOf(profile) === LEARN_ID || compat(profile) === 'midi_learn_required') && mappingsOf(profile).length === 0) return { score: 50, reason: 'midi_learn' };
    if (idOf(profile) === GENERIC_ID) return { score: 40, reason: 'generic' };
    return { score: 0, reason: 'none' };
  }

  function isVirtualDevice(device) {
    const d = isObject(device) ? device : {};
    const name = norm(d.name);
    return name.includes('vantz virtual') || (norm(d.manufacturer).includes('vantz tolve') && name.includes('virtual'));
  }
  const isVirtualProfile = (profile) => !!profile && (profile === VIRTUAL_ID || idOf(profile) === VIRTUAL_ID);

  function isAutoSelectableProfile(profile) {
    if (!isObject(profile) || isVirtualProfile(profile) || idOf(profile) === LEARN_ID || idOf(profile) === GENERIC_ID) return false;
    const c = compat(profile);
    if (String(profile.transport || '').toLowerCase() === 'hid' || c === 'desktop_only' || c === 'not_supported') return false;
    if (mappingsOf(profile).length < 8) return false;
    const meta = isObject(profile.metadata) ? profile.metadata : {};
    const review = String(profile.reviewStatus || meta.reviewStatus || '').toLowerCase();
    if (UNREVIEWED.includes(review)) return false;
    const tier = String(profile.listTier || meta.listTier || '').toLowerCase();
    return REVIEWED.includes(review) || tier === 'official' || tier === 'community';
  }

  // preferences: {userSelectedProfileId, assignedProfileId}.
  function matchDevice(device, profiles, preferences) {
    const list = (Array.isArray(profiles) ? profiles : []).filter(isObject);
    const virtualDevice = isVirtualDevice(device);
    const prefs = { ...(isObject(preferences) ? preferences : {}) };
    if (!virtualDevice) {
      if (prefs.userSelectedProfileId === VIRTUAL_ID) delete prefs.userSelectedProfileId;
      if (prefs.assignedProfileId === VIRTUAL_ID) delete prefs.assignedProfileId;
    }
    const offered = list.filter((p) => !isVirtualProfile(p) || virtualDevice);
    const scores = offered.map((profile) => ({ profile, ...scoreProfile(profile, device, prefs) }))
      .filter((s) => s.score > 0).sort((a, b) => b.score - a.score);
    const byId = (id) => offered.find((p) => idOf(p) === id) || null;
    const learn = byId(LEARN_ID);
    const generic = byId(GENERIC_ID);
    const answer = (fields) => ({ match: null, ambiguous: false, needsChoice: false, needsConfirm: false, candidates: [], fallback: null, scores, ...fields });
    const unique = (arr) => arr.filter((p, i) => p && arr.indexOf(p) === i);
    const strong = scores.filter((s) => s.score >= STRONG);
    const top = scores[0];
    const sticky = (p) => idOf(p) === prefs.assignedProfileId || idOf(p) === prefs.userSelectedProfileId;

    if (strong.length >= 2 && strong[0].score - strong[1].score < TIE_GAP) {
      return answer({ ambiguous: true, needsChoice: true, candidates: strong.map((s) => s.profile).filter(isAutoSelectableProfile), fallback: generic });
    }
    if (top && top.score >= STRONG && isAutoSelectableProfile(top.profile)) {
      return answer({ match: top.profile, needsConfirm: !sticky(top.profile) });
    }
    if (top && top.score >= STRONG) {
      return answer({ needsChoice: true, candidates: unique([top.profile, learn, generic]), fallback: learn || generic });
    }
    if (top && top.reason === 'previously_assigned' && isAutoSelectableProfile(top.profile)) return answer({ match: top.profile });
    if (top && top.reason === 'user_selected' && isAutoSelectableProfile(top.profile)) {
      return answer({ match: top.profile, needsConfirm: idOf(top.profile) !== prefs.assignedProfileId });
    }
    const auto = scores.filter((s) => isAutoSelectableProfile(s.profile)).map((s) => s.profile);
    const rest = scores.filter((s) => s.score >= 40).map((s) => s.profile);
    return answer({ needsChoice: true, candidates: unique([learn, generic].concat(auto, rest)), fallback: generic || learn });
  }

  root.VantzDeviceMatch = Object.freeze({
    norm, usbId, idOf, deviceSignature, scoreProfile, matchDevice, isVirtualDevice, isVirtualProfile, isAutoSelectableProfile,
    VIRTUAL_ID, LEARN_ID, GENERIC_ID,
  });
})(typeof window !== 'undefined' ? window : globalThis);
