#!/usr/bin/env node
// Draws the program's own artwork and writes it into web/: the skins'
// pictures (city scenes drawn from plain shapes, screen previews), the studio
// assets (turntable, tone arm, record, pitch-fader cap) and the icons. Every
// picture is an SVG scene rasterised by Debian's Chromium, so the pictures
// are ours and come out the same on every run. The outputs are committed;
// run this again only to change them:
//
//   node tools/skin-art/make-art.js
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../web/tests/support/browser');

const WEB = path.resolve(__dirname, '..', '..', 'web');

// A small deterministic random source, so skylines repeat from run to run.
function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}

// ---- city scenes --------------------------------------------------------------

const CITIES = {
  'vantz-city-new-york': { sky: ['#0b1633', '#3a2a5c', '#e2805a'], landmark: 'bridge', seed: 11 },
  'vantz-city-st-louis': { sky: ['#1c1030', '#8a3b4f', '#f4a04a'], landmark: 'arch', seed: 23 },
  'vantz-city-detroit': { sky: ['#07121f', '#1d3a55', '#5d8fb0'], landmark: 'towers', seed: 37 },
  'vantz-city-dallas': { sky: ['#10102a', '#46306a', '#d9748a'], landmark: 'ball', seed: 41 },
  'vantz-city-los-angeles': { sky: ['#190c2c', '#7a2f6c', '#ffb15a'], landmark: 'palms', seed: 53 },
  'vantz-city-atlanta': { sky: ['#0a1424', '#27406a', '#c97b4a'], landmark: 'spires', seed: 67 },
};
const DECK_TINTS = { gold: '#d4af37', blue: '#4aa3ff', green: '#3fcf8e', purple: '#a66bff' };

function skyline(w, h, base, seed, count, maxH) {
  const r = rng(seed);
  let x = -10;
  let out = '';
  while (x < w) {
    const bw = 14 + r() * 34;
    const bh = maxH * (0.25 + r() * 0.75);
    out += `<rect x="${x.toFixed(1)}" y="${(base - bh).toFixed(1)}" width="${bw.toFixed(1)}" height="${bh.toFixed(1)}"/>`;
    // A few lit windows.
    for (let k = 0; k < 3; k++) {
      if (r() < 0.6) out += `<rect class="win" x="${(x + 3 + r() * (bw - 8)).toFixed(1)}" y="${(base - bh + 6 + r() * (bh - 12)).toFixed(1)}" width="2.5" height="3.5"/>`;
    }
    x += bw + (count > 0 ? 1 + r() * 4 : 0);
  }
  return out;
}

function landmark(kind, w, h, base) {
  const cx = w * 0.62;
  switch (kind) {
    case 'bridge': {
      // Two towers with pointed arches, the main cables and the deck.
      const t1 = w * 0.3; const t2 = w * 0.78; const top = base - h * 0.55;
      const tower = (x) => `<path d="M${x - 14} ${base} L${x - 14} ${top} L${x + 14} ${top} L${x + 14} ${base} Z M${x - 7} ${base - h * 0.12} L${x - 7} ${top + h * 0.12} Q${x} ${top + h * 0.05} ${x + 7} ${top + h * 0.12} L${x + 7} ${base - h * 0.12} Z" fill-rule="evenodd"/>`;
      let cables = `<path class="line" d="M0 ${base - h * 0.08} Q${(t1 + 0) / 2} ${base - h * 0.16} ${t1} ${top + 4} Q${(t1 + t2) / 2} ${base - h * 0.1} ${t2} ${top + 4} Q${(t2 + w) / 2} ${base - h * 0.16} ${w} ${base - h * 0.08}"/>`;
      for (let x = t1 + 12; x < t2; x += 12) {
        const f = (x - t1) / (t2 - t1);
        const y = top + 4 + (base - h * 0.1 - top - 4) * (1 - Math.pow(2 * f - 1, 2));
        cables += `<path class="thin" d="M${x.toFixed(1)} ${y.toFixed(1)} L${x.toFixed(1)} ${(base - h * 0.06).toFixed(1)}"/>`;
      }
      return tower(t1) + tower(t2) + cables + `<rect x="0" y="${base - h * 0.07}" width="${w}" height="5"/>`;
    }
    case 'arch': {
      // A weighted catenary: y = a·cosh(x/a), scaled to the picture.
      const span = w * 0.42; const rise = h * 0.7; const x0 = cx - span / 2;
      const pts = (inset) => {
        const a = 0.36;
        const c = Math.cosh(0.5 / a);
        const list = [];
        for (let i = 0; i <= 40; i++) {
          const u = i / 40 - 0.5;
          const y = (Math.cosh(u / a) - 1) / (c - 1);
          list.push(`${(x0 + (u + 0.5) * span * (1 - inset) + span * inset / 2).toFixed(1)} ${(base - rise * (1 - inset * 0.6) * (1 - y)).toFixed(1)}`);
        }
        return list;
      };
      const outer = pts(0);
      const inner = pts(0.12).reverse();
      return `<path class="steel" d="M${outer.join(' L')} L${inner.join(' L')} Z"/>`;
    }
    case 'towers': {
      // A tall round tower with four shorter ones around it, by the river.
      let out = '';
      const tall = (x, th, tw) => `<rect x="${x - tw / 2}" y="${base - th}" width="${tw}" height="${th}" rx="${tw / 2.4}"/>`;
      for (const [dx, th, tw] of [[-44, h * 0.42, 22], [-22, h * 0.47, 22], [22, h * 0.47, 22], [44, h * 0.42, 22]]) out += tall(cx + dx, th, tw);
      return out + tall(cx, h * 0.66, 30) + `<rect class="win" x="${cx - 15}" y="${base - h * 0.62}" width="30" height="3"/>`;
    }
    case 'ball': {
      // A thin shaft carrying a lit sphere.
      const top = base - h * 0.62;
      return `<rect x="${cx - 6}" y="${top}" width="12" height="${base - top}"/>`
        + `<circle class="lit" cx="${cx}" cy="${top - 10}" r="22"/><circle cx="${cx}" cy="${top - 10}" r="22" fill="none" class="line"/>`;
    }
    case 'palms': {
      let out = '';
      for (const [x, ph] of [[w * 0.16, h * 0.55], [w * 0.24, h * 0.45], [w * 0.84, h * 0.6]]) {
        out += `<path class="line" d="M${x} ${base} Q${x + 6} ${base - ph / 2} ${x + 2} ${base - ph}" style="stroke-width:4"/>`;
        for (const a of [-150, -115, -70, -30, 10]) {
          const rad = a * Math.PI / 180;
          out += `<path class="line" d="M${x + 2} ${base - ph} q${(Math.cos(rad) * 18).toFixed(1)} ${(Math.sin(rad) * 12 - 6).toFixed(1)} ${(Math.cos(rad) * 34).toFixed(1)} ${(Math.sin(rad) * 22 + 10).toFixed(1)}" style="stroke-width:3"/>`;
        }
      }
      return out;
    }
    case 'spires': {
      let out = '';
      for (const [dx, th, tw] of [[-60, h * 0.48, 20], [-24, h * 0.58, 24], [14, h * 0.66, 22], [52, h * 0.5, 20]]) {
        const x = cx + dx;
        out += `<path d="M${x - tw / 2} ${base} L${x - tw / 2} ${base - th} L${x} ${base - th - 26} L${x + tw / 2} ${base - th} L${x + tw / 2} ${base} Z"/>`;
      }
      return out;
    }
    default: return '';
  }
}

function cityScene(id, w, h, tint) {
  const c = CITIES[id];
  const base = h * 0.82;
  const tintLayer = tint ? `<rect width="${w}" height="${h}" fill="${tint}" opacity="0.22"/>` : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${c.sky[0]}"/><stop offset="0.62" stop-color="${c.sky[1]}"/><stop offset="1" stop-color="${c.sky[2]}"/></linearGradient>
<linearGradient id="water" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${c.sky[1]}" stop-opacity="0.7"/><stop offset="1" stop-color="#05060a"/></linearGradient></defs>
<style>g.city{fill:#07070c} .win{fill:#ffd98a;opacity:.75} .line{fill:none;stroke:#07070c;stroke-width:2.5} .thin{fill:none;stroke:#07070c;stroke-width:1} .steel{fill:#cfd6e0} .lit{fill:#ffe7a8}</style>
<rect width="${w}" height="${h}" fill="url(#sky)"/>
<circle cx="${w * 0.18}" cy="${h * 0.22}" r="${h * 0.05}" fill="#fff4d6" opacity="0.55"/>
<g class="city" opacity="0.55">${skyline(w, h, base - 2, c.seed + 7, 1, h * 0.32)}</g>
<g class="city">${skyline(w, h, base, c.seed, 1, h * 0.22)}${landmark(c.landmark, w, h, base)}</g>
<rect y="${base}" width="${w}" height="${h - base}" fill="url(#water)"/>
${tintLayer}
</svg>`;
}

// ---- screen previews ------------------------------------------------------------

function screenPreview({ bg, panel, accent, accent2, neon }) {
  const w = 480; const h = 300;
  const deck = (x, colour) => `<rect x="${x}" y="40" width="150" height="150" rx="8" fill="${panel}"/>`
    + `<rect x="${x + 8}" y="48" width="134" height="16" rx="3" fill="${colour}" opacity="0.6"/>`
    + `<circle cx="${x + 75}" cy="128" r="44" fill="#0a0a0a" stroke="${colour}" stroke-width="3"/><circle cx="${x + 75}" cy="128" r="12" fill="${colour}"/>`;
  const glow = neon ? `<filter id="g"><feGaussianBlur stdDeviation="3"/></filter>` : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}"><defs>${glow}</defs>
<rect width="${w}" height="${h}" fill="${bg}"/>
<rect x="8" y="8" width="${w - 16}" height="24" rx="4" fill="${panel}"/><rect x="16" y="15" width="90" height="10" rx="2" fill="${accent}"/>
${deck(10, accent)}${deck(w - 160, accent2)}
<rect x="168" y="40" width="144" height="150" rx="8" fill="${panel}"/>
${[0, 1, 2, 3, 4].map((i) => `<circle cx="${192 + i * 24}" cy="70" r="8" fill="none" stroke="${accent}" stroke-width="2"/>`).join('')}
<rect x="186" y="150" width="108" height="6" rx="3" fill="${accent2}"/>
<rect x="10" y="200" width="${w - 20}" height="92" rx="8" fill="${panel}"/>
${[0, 1, 2, 3, 4].map((i) => `<rect x="22" y="${212 + i * 15}" width="${w - 44}" height="9" rx="2" fill="${i === 1 ? accent : '#2a2a2a'}" opacity="${i === 1 ? 0.7 : 1}"/>`).join('')}
${neon ? `<rect x="10" y="40" width="150" height="150" rx="8" fill="none" stroke="${accent}" stroke-width="2" filter="url(#g)"/><rect x="${w - 160}" y="40" width="150" height="150" rx="8" fill="none" stroke="${accent2}" stroke-width="2" filter="url(#g)"/>` : ''}
</svg>`;
}

// ---- studio assets and icons ------------------------------------------------------

function recordSvg(size) {
  const r = size / 2;
  let grooves = '';
  for (let k = 0.42; k < 0.97; k += 0.045) grooves += `<circle cx="${r}" cy="${r}" r="${(r * k).toFixed(1)}" fill="none" stroke="#1c1c1c" stroke-width="1"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">
<defs><radialGradient id="sheen" cx="0.35" cy="0.3" r="0.8"><stop offset="0" stop-color="#3a3a3a"/><stop offset="0.5" stop-color="#101010"/><stop offset="1" stop-color="#050505"/></radialGradient></defs>
<circle cx="${r}" cy="${r}" r="${r - 1}" fill="url(#sheen)"/>${grooves}
<circle cx="${r}" cy="${r}" r="${r * 0.3}" fill="#d4af37"/><circle cx="${r}" cy="${r}" r="${r * 0.3}" fill="none" stroke="#8a6d1c" stroke-width="2"/>
<circle cx="${r}" cy="${r}" r="${r * 0.03}" fill="#0b0b0b"/></svg>`;
}
function turntableSvg(w, h) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
<defs><linearGradient id="plinth" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#2b2b2b"/><stop offset="1" stop-color="#121212"/></linearGradient></defs>
<rect x="2" y="2" width="${w - 4}" height="${h - 4}" rx="16" fill="url(#plinth)" stroke="#3a3a3a" stroke-width="2"/>
<circle cx="${h / 2}" cy="${h / 2}" r="${h * 0.44}" fill="#0d0d0d" stroke="#444" stroke-width="3"/>
${[0, 1, 2, 3].map((i) => `<circle cx="${h / 2}" cy="${h / 2}" r="${h * (0.44 + 0.012 * (i - 1.5))}" fill="none" stroke="#666" stroke-width="0.6" stroke-dasharray="2 3"/>`).join('')}
<circle cx="${w - 40}" cy="${h - 40}" r="12" fill="#1e1e1e" stroke="#d4af37" stroke-width="2"/>
<rect x="${w - 60}" y="${h * 0.3}" width="12" height="${h * 0.45}" rx="4" fill="#1a1a1a" stroke="#555"/></svg>`;
}
function toneArmSvg(w, h) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
<circle cx="${w * 0.75}" cy="${h * 0.12}" r="${w * 0.16}" fill="#222" stroke="#999" stroke-width="3"/>
<path d="M${w * 0.75} ${h * 0.12} L${w * 0.7} ${h * 0.7} L${w * 0.35} ${h * 0.9}" fill="none" stroke="#c8c8c8" stroke-width="${w * 0.06}" stroke-linecap="round"/>
<rect x="${w * 0.12}" y="${h * 0.86}" width="${w * 0.3}" height="${h * 0.08}" rx="3" fill="#d4af37" transform="rotate(-25 ${w * 0.27} ${h * 0.9})"/></svg>`;
}
function faderCapSvg(w, h) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
<defs><linearGradient id="cap" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#5a5a5a"/><stop offset="0.5" stop-color="#2a2a2a"/><stop offset="1" stop-color="#474747"/></linearGradient></defs>
<rect x="2" y="2" width="${w - 4}" height="${h - 4}" rx="5" fill="url(#cap)" stroke="#111" stroke-width="2"/>
<rect x="4" y="${h / 2 - 1.5}" width="${w - 8}" height="3" fill="#d4af37"/></svg>`;
}
function iconSvg(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
<rect width="64" height="64" rx="14" fill="#0b0b0b"/>
<circle cx="32" cy="32" r="26" fill="#151515" stroke="#d4af37" stroke-width="3"/>
<circle cx="32" cy="32" r="18" fill="none" stroke="#2e2e2e" stroke-width="1.5"/>
<path d="M20 20 L32 46 L44 20" fill="none" stroke="#d4af37" stroke-width="6" stroke-linejoin="round" stroke-linecap="round"/></svg>`;
}

// ---- rasterising ------------------------------------------------------------------

async function rasterise(page, svg, width, height, type) {
  const data = await page.evaluate(async ([text, w, h, mime]) => {
    const img = new Image();
    img.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(text)));
    await img.decode();
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    c.getContext('2d').drawImage(img, 0, 0, w, h);
    return c.toDataURL(mime, 0.82);
  }, [svg, width, height, type]);
  return Buffer.from(data.split(',')[1], 'base64');
}

// An .ico holding PNG images (the format every current system reads).
function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0); head.writeUInt16LE(1, 2); head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(([size, data], i) => {
    const e = 6 + i * 16;
    head.writeUInt8(size >= 256 ? 0 : size, e); head.writeUInt8(size >= 256 ? 0 : size, e + 1);
    head.writeUInt16LE(1, e + 4); head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8); head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...pngs.map(([, d]) => d)]);
}

async function main() {
  const browser = await launch();
  const page = await browser.newPage();
  await page.setContent('<!doctype html><body></body>');
  const put = (rel, bytes) => {
    const file = path.join(WEB, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
    console.log(rel.padEnd(56), bytes.length, 'bytes');
  };
  const webp = (svg, w, h) => rasterise(page, svg, w, h, 'image/webp');
  const png = (svg, w, h) => rasterise(page, svg, w, h, 'image/png');
  try {
    for (const id of Object.keys(CITIES)) {
      const dir = 'online/skins/' + id + '/';
      put(dir + 'thumbnail.webp', await webp(cityScene(id, 320, 180), 320, 180));
      put(dir + 'library.webp', await webp(cityScene(id, 960, 200), 960, 200));
      put(dir + 'mixer.webp', await webp(cityScene(id, 380, 300), 380, 300));
      for (const [name, tint] of Object.entries(DECK_TINTS)) put(dir + 'deck-' + name + '.webp', await webp(cityScene(id, 480, 270, tint), 480, 270));
    }
    const console = { bg: '#0c0b09', panel: '#17150f', accent: '#d4af37', accent2: '#7eb8da' };
    put('online/skins/vantz-library-console/preview.webp', await webp(screenPreview(console), 480, 300));
    put('online/skins/vantz-library-console/reference/console-reference.webp', await webp(screenPreview({ ...console, panel: '#1d1a12' }), 480, 300));
    put('online/skins/vantz-classic/preview.webp', await webp(screenPreview({ bg: '#14100a', panel: '#221a10', accent: '#c4a35a', accent2: '#d4785a' }), 480, 300));
    const neon = { bg: '#05030d', panel: '#0e0a1f', accent: '#3ecfff', accent2: '#ff3ea5', neon: true };
    put('online/skins/vantz-neon-nights/preview.webp', await webp(screenPreview(neon), 480, 300));
    put('online/skins/vantz-neon-nights/reference.webp', await webp(screenPreview({ ...neon, accent2: '#b14bff' }), 480, 300));

    put('online/assets/record.webp', await webp(recordSvg(320), 320, 320));
    put('online/assets/turntable.webp', await webp(turntableSvg(440, 340), 440, 340));
    put('online/assets/tone-arm.webp', await webp(toneArmSvg(90, 260), 90, 260));
    put('online/assets/pitch-fader-cap.webp', await webp(faderCapSvg(48, 24), 48, 24));
    put('online/assets/reference/approved-deck-turntable-placement.png', await png(turntableSvg(440, 340), 440, 340));
    put('online/assets/reference/approved-vantz-turntable.png', await png(recordSvg(320), 320, 320));
    put('online/assets/reference/classic-console-preview.png', await png(screenPreview({ bg: '#14100a', panel: '#221a10', accent: '#c4a35a', accent2: '#d4785a' }), 480, 300));

    const icons = {};
    for (const size of [16, 32, 48, 180, 192, 256, 512]) icons[size] = await png(iconSvg(size), size, size);
    put('favicon-16.png', icons[16]);
    put('favicon-32.png', icons[32]);
    put('favicon-48.png', icons[48]);
    put('apple-touch-icon.png', icons[180]);
    put('icon-192.png', icons[192]);
    put('icon-256.png', icons[256]);
    put('icon-512.png', icons[512]);
    put('favicon.ico', ico([[16, icons[16]], [32, icons[32]], [48, icons[48]]]));
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
