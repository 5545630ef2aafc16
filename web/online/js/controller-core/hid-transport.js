// HID controllers through the browser's WebHID interface: which devices to
// offer, which package a device is, its input reports through the HID
// decoder and its output reports out. Everything comes from the packages'
// device definitions. Errors are reported, never thrown: a misbehaving
// device must not take the page down.
(function (root) {
  'use strict';
  const NEEDS_MESSAGE = 'This controller needs Vantz Tolve Desktop or a browser with WebHID';
  const MAX_FILTERS = 128;
  const MAX_DEPTH = 8;
  const MAX_REPORT_BYTES = 1024;
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const decoderModule = () => root.VantzControllerHidDecoder;
  const outputModule = () => root.VantzHidOutput;

  function detect(env) {
    const e = env || {};
    const nav = 'navigator' in e ? e.navigator : root.navigator;
    const secure = 'isSecureContext' in e ? e.isSecureContext : root.isSecureContext;
    const doc = 'document' in e ? e.document : root.document;
    const no = (reason) => ({ available: false, reason, message: NEEDS_MESSAGE });
    if (!nav) return no('no-navigator');
    if (secure === false) return no('insecure-context');
    const h = nav.hid;
    if (!h || typeof h.requestDevice !== 'function' || typeof h.getDevices !== 'function') return no('no-webhid');
    const policy = doc && (doc.permissionsPolicy || doc.featurePolicy);
    if (policy && typeof policy.allowsFeature === 'function') {
      let allowed = true;
      try { allowed = policy.allowsFeature('hid') !== false; } catch (_) { allowed = true; }
      if (!allowed) return no('blocked-by-permissions-policy');
    }
    return { available: true, reason: null, message: null };
  }

  // 0..0xFFFF, or hex text of 1 to 4 digits with an optional "0x".
  function parseUsbId(v) {
    if (Number.isInteger(v)) return v >= 0 && v <= 0xffff ? v : null;
    if (typeof v !== 'string') return null;
    const m = /^(?:0x)?([0-9a-f]{1,4})$/i.exec(v.trim());
    return m ? parseInt(m[1], 16) : null;
  }

  // A definition's HID identities; one without a vendor id would match every HID device.
  function identitiesOf(definition) {
    const ident = definition && isObject(definition.identification) ? definition.identification.hid : null;
    const list = Array.isArray(ident) ? ident : (isObject(ident) ? [ident] : []);
    const out = [];
    for (const entry of list) {
      if (!isObject(entry)) continue;
      const vid = parseUsbId(entry.vid);
      if (vid === null) continue;
      const id = { vid };
      if (entry.pid !== undefined) { const pid = parseUsbId(entry.pid); if (pid === null) continue; id.pid = pid; }
      if (entry.usagePage !== undefined) {
        const page = parseUsbId(entry.usagePage);
        if (page === null) continue;
        id.usagePage = page;
        if (entry.usage !== undefined) { const usage = parseUsbId(entry.usage); if (usage === null) continue; id.usage = usage; }
      }
      out.push(id);
    }
    return out;
  }

  function normalisePackages(options) {
    const o = options || {};
    if (Array.isArray(o.packages)) {
      return o.packages.filter((p) => isObject(p) && isObject(p.definition))
        .map((p) => ({ id: typeof p.id === 'string' ? p.id : null, definition: p.definition, output: isObject(p.output) ? p.output : null }));
    }
    if (Array.isArray(o.definitions)) {
      return o.definitions.filter(isObject).map((d) => ({ id: typeof d.id === 'string' ? d.id : null, definition: d, output: null }));
    }
    return [];
  }

  function buildFilters(packages) {
    const seen = new Set();
    const filters = [];
    for (const pkg of packages) {
      for (const id of identitiesOf(pkg.definition)) {
        const f = { vendorId: id.vid };
        if (id.pid !== undefined) f.productId = id.pid;
        if (id.usagePage !== undefined) f.usagePage = id.usagePage;
        if (id.usage !== undefined) f.usage = id.usage;
        const key = [f.vendorId, f.productId, f.usagePage, f.usage].join(':');
        if (seen.has(key)) continue;
        if (filters.length >= MAX_FILTERS) return filters;
        seen.add(key);
        filters.push(f);
      }
    }
    return filters;
  }

  function findUsage(collections, page, usage, depth) {
    if (!Array.isArray(collections) || depth > MAX_DEPTH) return false;
    for (const c of collections) {
      if (!isObject(c)) continue;
      if (c.usagePage === page && (usage === undefined || c.usage === usage)) return true;
      if (findUsage(c.children, page, usage, depth + 1)) return true;
    }
    return false;
  }

  // The package that best fits a device: {package, identity, score}, or null.
  function matchDevice(device, packages) {
    if (!device) return null;
    let best = null;
    for (const pkg of packages) {
      for (const id of identitiesOf(pkg.definition)) {
        if (id.vid !== device.vendorId) continue;
        let score = 1;
        if (id.pid !== undefined) { if (id.pid !== device.productId) continue; score += 1; }
        if (id.usagePage !== undefined) {
          if (!findUsage(device.collections, id.usagePage, id.usage, 1)) continue;
          score += id.usage !== undefined ? 2 : 1;
        }
        if (!best || score > best.score) best = { package: pkg, identity: id, score };
      }
    }
    return best;
  }

  // Report id -> length in bytes, from the device's report descriptor.
  function reportLengths(device, which) {
    const key = (which || 'input') + 'Reports';
    const bits = new Map();
    const walk = (collections, depth) => {
      if (!Array.isArray(collections) || depth > MAX_DEPTH) return;
      for (const c of collections) {
        if (!isObject(c)) continue;
        for (const r of Array.isArray(c[key]) ? c[key] : []) {
          if (!isObject(r) || !Number.isInteger(r.reportId)) continue;
          let sum = bits.get(r.reportId) || 0;
          for (const item of Array.isArray(r.items) ? r.items : []) {
            if (isObject(item) && Number.isInteger(item.reportSize) && Number.isInteger(item.reportCount)) sum += item.reportSize * item.reportCount;
          }
          bits.set(r.reportId, sum);
        }
        walk(c.children, depth + 1);
      }
    };
    walk(device && device.collections, 1);
    const out = {};
    for (const [id, n] of bits) {
      const bytes = Math.ceil(n / 8);
      if (bytes >= 1 && bytes <= MAX_REPORT_BYTES) out[id] = bytes;
    }
    return out;
  }

  function declaredOutputReports(output) {
    const ids = new Set();
    const outs = isObject(output) && isObject(output.outputs) ? output.outputs : {};
    const parse = decoderModule() && decoderModule().parseHidField;
    for (const name of Object.keys(outs)) {
      const m = isObject(outs[name]) ? outs[name].message : null;
      const field = parse ? parse(m) : null;
      if (field) ids.add(field.reportId);
    }
    return Array.from(ids).sort((a, b) => a - b);
  }

  function validData(data) {
    const bytes = decoderModule() ? decoderModule().asBytes(data) : null;
    return bytes && bytes.length >= 1 && bytes.length <= MAX_REPORT_BYTES ? Uint8Array.from(bytes) : null;
  }

  function createHidTransport(options) {
    const o = options || {};
    const packages = normalisePackages(o);
    const call = (fn, ...args) => { if (typeof fn === 'function') { try { fn(...args); } catch (_) { /* the caller's fault */ } } };
    const report = (err, conn) => call(o.onError, err, conn || null);
    const autoOpen = o.autoOpen !== false;
    const open = new Map(); // device -> connection
    let nextId = 1;
    let listening = null;

    const hidApi = () => (root.navigator && root.navigator.hid) || null;

    function makeConnection(device, match) {
      const pkg = match.package;
      const Decoder = decoderModule();
      const decoder = Decoder.createHidDecoder(pkg.definition, o.decoderOptions);
      let alive = true;
      const conn = {
        id: nextId++,
        device,
        packageId: pkg.id,
        definition: pkg.definition,
        output: pkg.output,
        identity: Object.assign({}, match.identity),
        decoder,
        productName: typeof device.productName === 'string' ? device.productName : '',
        isOpen: () => alive && device.opened !== false,
        declaredOutputReports: () => declaredOutputReports(pkg.output),
        outputReportLengths: () => reportLengths(device, 'output'),
        sendReport: (reportId, data) => sendReport(conn, reportId, data),
        createOutput: (extra) => outputModule().createHidOutput(Object.assign({
          output: pkg.output,
          reportLengths: conn.outputReportLengths(),
          send: (id, bytes) => sendReport(conn, id, bytes).then((r) => { if (!r.ok) throw r.error || new Error(r.reason); }),
        }, extra || {})),
        close: () => close(conn),
      };
      conn._detach = () => { alive = false; };
      conn._listener = (e) => {
        try {
          const reportId = Number.isInteger(e.reportId) ? e.reportId : 0;
          const time = typeof e.timeStamp === 'number' ? e.timeStamp : Date.now();
          const bytes = decoderModule().asBytes(e.data);
          call(o.onReport, reportId, bytes, conn, time);
          const events = decoder.decode(reportId, bytes, time);
          if (events.length) call(o.onEvents, events, conn);
        } catch (err) {
          report(err, conn);
        }
      };
      return conn;
    }

    async function sendReport(conn, reportId, data) {
      if (!conn.isOpen()) return { ok: false, reason: 'closed' };
      if (!Number.isInteger(reportId) || reportId < 0 || reportId > 255) return { ok: false, reason: 'bad-report-id' };
      if (conn.declaredOutputReports().indexOf(reportId) < 0) return { ok: false, reason: 'report-not-declared' };
      const known = Array.isArray(conn.device.collections) && conn.device.collections.length > 0;
      if (known && !(reportId in conn.outputReportLengths())) return { ok: false, reason: 'report-not-in-descriptor' };
      const bytes = validData(data);
      if (!bytes) return { ok: false, reason: 'bad-data' };
      if (typeof conn.device.sendReport !== 'function') return { ok: false, reason: 'unsupported' };
      try {
        await conn.device.sendReport(reportId, bytes);
        return { ok: true };
      } catch (error) {
        return { ok: false, reason: 'send-failed', error };
      }
    }

    async function openDevice(device) {
      if (!device) return null;
      if (open.has(device)) return open.get(device);
      const match = matchDevice(device, packages);
      if (!match) return null;
      try {
        if (!device.opened) await device.open();
      } catch (err) {
        report(err, null);
        return null;
      }
      if (open.has(device)) return open.get(device);
      const conn = makeConnection(device, match);
      open.set(device, conn);
      device.addEventListener('inputreport', conn._listener);
      call(o.onConnect, conn);
      return conn;
    }

    function detach(conn) {
      if (open.get(conn.device) !== conn) return false;
      open.delete(conn.device);
      conn._detach();
      try { conn.device.removeEventListener('inputreport', conn._listener); } catch (_) { /* gone with the device */ }
      conn.decoder.reset();
      return true;
    }

    async function close(conn) {
      if (!conn || !detach(conn)) return false;
      try { if (conn.device.opened !== false && typeof conn.device.close === 'function') await conn.device.close(); } catch (err) { report(err, conn); }
      return true;
    }

    // Must run inside a click or key handler: the chooser is requested
    // before anything is awaited, while the user's gesture still counts.
    function requestDevice() {
      const state = detect();
      if (!state.available) return Promise.resolve({ ok: false, reason: state.reason, message: state.message });
      const filters = buildFilters(packages);
      if (!filters.length) return Promise.resolve({ ok: false, reason: 'no-hid-definitions', message: 'No controller package identifies a HID device yet.' });
      const activation = root.navigator.userActivation;
      if (activation && activation.isActive === false) {
        return Promise.resolve({ ok: false, reason: 'user-gesture-required', message: 'Click Connect controller to choose a device.' });
      }
      let chosen;
      try { chosen = root.navigator.hid.requestDevice({ filters }); } catch (err) { chosen = Promise.reject(err); }
      return Promise.resolve(chosen).then(async (devices) => {
        if (!Array.isArray(devices) || !devices.length) return { ok: false, reason: 'cancelled' };
        const connections = [];
        for (const d of devices) { const c = await openDevice(d); if (c) connections.push(c); }
        return connections.length ? { ok: true, connections } : { ok: false, reason: 'no-matching-definition' };
      }, (err) => {
        if (err && err.name === 'SecurityError') return { ok: false, reason: 'user-gesture-required', message: 'Click Connect controller to choose a device.', error: err };
        return { ok: false, reason: 'request-failed', error: err };
      });
    }

    async function getDevices() {
      const h = detect().available ? hidApi() : null;
      if (!h) return [];
      let devices;
      try { devices = await h.getDevices(); } catch (err) { report(err, null); return []; }
      const out = [];
      for (const device of Array.isArray(devices) ? devices : []) {
        const m = matchDevice(device, packages);
        if (m) out.push({ device, packageId: m.package.id, score: m.score });
      }
      return out;
    }

    async function connectPermitted() {
      const out = [];
      for (const p of await getDevices()) { const c = await openDevice(p.device); if (c) out.push(c); }
      return out;
    }

    function start() {
      const h = detect().available ? hidApi() : null;
      if (!h || listening) return !!listening;
      listening = {
        connect: (e) => { if (autoOpen && e && e.device) openDevice(e.device).catch((err) => report(err, null)); },
        disconnect: (e) => {
          const conn = e && e.device ? open.get(e.device) : null;
          if (conn && detach(conn)) call(o.onDisconnect, conn);
        },
      };
      h.addEventListener('connect', listening.connect);
      h.addEventListener('disconnect', listening.disconnect);
      return true;
    }

    async function stop() {
      const h = hidApi();
      if (h && listening) {
        h.removeEventListener('connect', listening.connect);
        h.removeEventListener('disconnect', listening.disconnect);
      }
      listening = null;
      for (const conn of Array.from(open.values())) await close(conn);
    }

    return {
      available: () => detect(),
      filters: () => buildFilters(packages),
      requestDevice,
      getDevices,
      connectPermitted,
      open: openDevice,
      close,
      start,
      stop,
      connections: () => Array.from(open.values()),
    };
  }

  root.VantzHidTransport = {
    createHidTransport,
    detect,
    buildFilters: (packages) => buildFilters(normalisePackages({ packages })),
    matchDevice: (device, packages) => matchDevice(device, normalisePackages({ packages })),
    reportLengths,
    declaredOutputReports,
    parseUsbId,
    NEEDS_MESSAGE,
  };
})(typeof window !== 'undefined' ? window : globalThis);
