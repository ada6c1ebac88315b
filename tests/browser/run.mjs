// Loads the Leaflet and MapLibre GL pages in headless Chromium with their
// tiles coming through gravlin, and checks what a map user would see.
//
// Environment (set by scripts/test-browser.sh):
//   CHROMIUM       the browser to drive
//   PAGES          base URL of the static server with the pages
//   ORIGIN         base URL of the tile origin (GET /stats counts its tile requests)
//   GRAVLIN_CORS   base URL of gravlin with cors_allow_origin = "*", public_url
//                  (this same URL) and a metrics listener
//   GRAVLIN_PLAIN  base URL of gravlin without cors_allow_origin
//   GRAVLIN_METRICS  base URL of the first gravlin's metrics listener
//   OUT            directory for the screenshots
//
// Prints one line per check and closes with "N passed, N failed"; exits 1
// when a check failed.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const env = process.env;
const kLoadTimeoutMs = 45_000;
// The pages' background, and the colours the origin draws tiles with.
const kBackground = [221, 221, 221];
const kTileColours = [
  [46, 139, 87], [60, 179, 113], [70, 130, 180], [100, 149, 237], [25, 25, 112], [139, 69, 19],
];

let passed = 0;
let failed = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok - ${what}`);
  } else {
    failed++;
    console.log(`not ok - ${what}${detail ? `: ${detail}` : ''}`);
  }
}

async function originRequests() {
  const r = await fetch(`${env.ORIGIN}/stats`);
  return (await r.json()).tile_requests;
}

// One page of `kind` ("leaflet" or "maplibre") showing layer `layer` of the
// gravlin at `gravlin`, with what it asked for and what it logged. `query`
// replaces the page's usual ?tiles=<template>.
async function openMap(browser, kind, gravlin, layer, query = null) {
  const page = await browser.newPage();
  // The browser would otherwise answer a reload from its own cache
  // (cache-control: max-age=86400), and gravlin would not be asked at all.
  await page.setCacheEnabled(false);
  const tilePrefix = `${gravlin}/tiles/${layer}/`;
  const seen = { responses: [], failures: [], console: [] };
  page.on('response', (r) => {
    if (r.url().startsWith(tilePrefix)) {
      seen.responses.push({ url: r.url(), status: r.status(), fromCache: r.fromCache() });
    }
  });
  page.on('requestfailed', (r) => {
    if (r.url().startsWith(tilePrefix)) {
      seen.failures.push({ url: r.url(), error: r.failure()?.errorText });
    }
  });
  page.on('console', (m) => seen.console.push(m.text()));
  page.on('pageerror', (e) => seen.console.push(`pageerror: ${e.message}`));
  const template = `${tilePrefix}{z}/{x}/{y}.png`;
  const url = `${env.PAGES}/${kind}.html?${query ?? `tiles=${encodeURIComponent(template)}`}`;
  const load = async (how) => {
    seen.responses.length = 0;
    seen.failures.length = 0;
    seen.console.length = 0;
    await how();
    // The map's own event: Leaflet's layer 'load', MapLibre's 'idle' after 'load'.
    await page.waitForFunction(() => window.mapState !== undefined, { timeout: kLoadTimeoutMs });
    return {
      responses: [...seen.responses],
      failures: [...seen.failures],
      console: [...seen.console],
      errors: await page.evaluate(() => window.mapErrors ?? window.tileErrors ?? []),
    };
  };
  return {
    page,
    first: () => load(() => page.goto(url)),
    reload: () => load(() => page.reload()),
  };
}

// Saves a screenshot and returns the share of its pixels that show tile
// colours (close to one of kTileColours) and that differ from the background.
async function screenshot(page, name) {
  const file = path.join(env.OUT, `${name}.png`);
  const png = await page.screenshot({ path: file });
  const b64 = Buffer.from(png).toString('base64');
  const shares = await page.evaluate(async (b64, background, tileColours) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const near = (i, c) => Math.abs(d[i] - c[0]) + Math.abs(d[i + 1] - c[1]) + Math.abs(d[i + 2] - c[2]) <= 24;
    let tile = 0;
    let notBackground = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (!near(i, background)) notBackground++;
      if (tileColours.some((c) => near(i, c))) tile++;
    }
    const n = d.length / 4;
    return { tile: tile / n, notBackground: notBackground / n };
  }, b64, kBackground, kTileColours);
  return { file, ...shares };
}

const pct = (x) => `${(100 * x).toFixed(1)}%`;

// Leaflet or MapLibre through the gravlin that allows every origin: all tiles
// 200, the map drawn, and a reload answered without the origin.
async function rendersAndReloadsFromTheCache(browser, kind) {
  const map = await openMap(browser, kind, env.GRAVLIN_CORS, kind);
  const before = await originRequests();
  const first = await map.first();
  const fetched = (await originRequests()) - before;
  const statuses = first.responses.map((r) => r.status);
  check(first.responses.length > 0 && statuses.every((s) => s === 200),
    `${kind}: all ${first.responses.length} tile requests answered 200`,
    JSON.stringify(first.responses.filter((r) => r.status !== 200)));
  check(first.failures.length === 0 && first.errors.length === 0, `${kind}: no failed tile`,
    JSON.stringify({ failures: first.failures, errors: first.errors }));
  check(fetched > 0, `${kind}: the first load reached the origin (${fetched} tiles)`);
  const shot = await screenshot(map.page, `${kind}-cors`);
  check(shot.tile > 0.5, `${kind}: the map is drawn (${pct(shot.tile)} tile colour, ` +
    `${pct(shot.notBackground)} not background, ${shot.file})`, JSON.stringify(shot));

  const again = await map.reload();
  const fetchedAgain = (await originRequests()) - before - fetched;
  check(again.responses.length > 0 && again.responses.every((r) => r.status === 200 && !r.fromCache),
    `${kind}: reload: all ${again.responses.length} tile requests answered 200 by gravlin`,
    JSON.stringify(again.responses.filter((r) => r.status !== 200 || r.fromCache)));
  check(fetchedAgain === 0, `${kind}: reload: the origin was not asked`, `${fetchedAgain} requests`);
  const shotAgain = await screenshot(map.page, `${kind}-cors-reload`);
  check(shotAgain.tile > 0.5, `${kind}: reload: the map is drawn (${pct(shotAgain.tile)} tile colour)`);
  await map.page.close();
}

// MapLibre through the gravlin without cors_allow_origin: the browser blocks
// every tile, and the map stays blank.
async function mapLibreIsBlockedWithoutTheKey(browser) {
  const map = await openMap(browser, 'maplibre', env.GRAVLIN_PLAIN, 'maplibre');
  const first = await map.first();
  const cors = first.console.filter((m) => m.includes('has been blocked by CORS policy'));
  check(cors.length > 0, 'maplibre without the key: tiles blocked by CORS policy',
    JSON.stringify(first.console.slice(0, 5)));
  if (cors.length > 0) console.log(`# ${cors[0]}`);
  check(first.failures.length > 0, `maplibre without the key: ${first.failures.length} tile requests failed` +
    (first.failures.length ? ` (${first.failures[0].error})` : ''));
  check(first.errors.length > 0, 'maplibre without the key: the map reported errors',
    JSON.stringify(first.errors.slice(0, 3)));
  if (first.errors.length > 0) console.log(`# map error: ${first.errors[0]}`);
  const shot = await screenshot(map.page, 'maplibre-no-cors');
  check(shot.tile < 0.01, `maplibre without the key: the map is blank (${pct(shot.tile)} tile colour)`);
  await map.page.close();
}

// MapLibre with a style whose source is only the TileJSON URL that gravlin
// publishes with public_url: the document is read, and the tiles it names
// are drawn.
async function mapLibreFromTileJson(browser) {
  const tilejson = `${env.GRAVLIN_CORS}/tiles/maplibre.json`;
  const map = await openMap(browser, 'maplibre', env.GRAVLIN_CORS, 'maplibre',
    `tilejson=${encodeURIComponent(tilejson)}`);
  let documentStatus = null;
  map.page.on('response', (r) => { if (r.url() === tilejson) documentStatus = r.status(); });
  const first = await map.first();
  check(documentStatus === 200, `maplibre from TileJSON: the document answered ${documentStatus}`);
  check(first.responses.length > 0 && first.responses.every((r) => r.status === 200),
    `maplibre from TileJSON: all ${first.responses.length} tile requests answered 200`,
    JSON.stringify(first.responses.filter((r) => r.status !== 200)));
  check(first.errors.length === 0, 'maplibre from TileJSON: no map error', JSON.stringify(first.errors));
  const shot = await screenshot(map.page, 'maplibre-tilejson');
  check(shot.tile > 0.5, `maplibre from TileJSON: the map is drawn (${pct(shot.tile)} tile colour)`);
  await map.page.close();
}

// The overlay's colours (store/coverage.hpp), drawn at opacity 1.
const kFresh = [22, 163, 74];
const kExpired = [234, 88, 12];

// The coverage page of the metrics listener over layer "coverage", whose
// zoom-6 box (columns 32-35, rows 21-24) is cached, columns 34-35 expired.
// At zoom 3 and depth 3 each cell is one zoom-6 tile of 32 pixels: the
// cells of the box must show fresh and expired where they are, and no pixel
// outside the box may show either colour.
async function coveragePageShowsTheSeededBox(browser) {
  const page = await browser.newPage();
  await page.setCacheEnabled(false);
  const statuses = [];
  page.on('response', (r) => {
    if (r.url().includes('/tiles/coverage/') || r.url().includes('/coverage/coverage/')) statuses.push(r.status());
  });
  const url = `${env.GRAVLIN_METRICS}/coverage?layer=coverage&lat=45&lon=10&zoom=3&depth=3&opacity=1`;
  await page.goto(url);
  await page.waitForFunction(() => window.mapState !== undefined, { timeout: kLoadTimeoutMs });
  check(await page.evaluate(() => window.mapState) === 'loaded', 'coverage page: Leaflet drew the layer and its overlay');
  check(statuses.length > 0 && statuses.every((s) => s === 200),
    `coverage page: all ${statuses.length} base and overlay tiles answered 200`, JSON.stringify(statuses));
  // Where each zoom-6 tile lies on the screen, and what to leave out (the
  // legend and the layer control carry the colours too).
  const layout = await page.evaluate(() => {
    const map = window.coverageMap;
    const corner = (x, y) => {
      const lon = (x / 64) * 360 - 180;
      const lat = (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / 64))) * 180) / Math.PI;
      const p = map.latLngToContainerPoint([lat, lon]);
      return [p.x, p.y];
    };
    const cells = [];
    for (let x = 28; x <= 39; x++) {
      for (let y = 18; y <= 27; y++) cells.push({ x, y, from: corner(x, y), to: corner(x + 1, y + 1) });
    }
    const box = { from: corner(32, 21), to: corner(36, 25) };
    const skip = [...document.querySelectorAll('.leaflet-control')].map((e) => {
      const r = e.getBoundingClientRect();
      return [r.left - 2, r.top - 2, r.right + 2, r.bottom + 2];
    });
    return { cells, box, skip, ratio: window.devicePixelRatio };
  });
  const shot = path.join(env.OUT, 'coverage.png');
  const png = await page.screenshot({ path: shot });
  const b64 = Buffer.from(png).toString('base64');
  const result = await page.evaluate(async (b64, layout, fresh, expired) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const k = layout.ratio;
    const near = (i, c) => Math.abs(d[i] - c[0]) + Math.abs(d[i + 1] - c[1]) + Math.abs(d[i + 2] - c[2]) <= 12;
    const at = (x, y) => (Math.round(y * k) * canvas.width + Math.round(x * k)) * 4;
    const wrongCells = [];
    for (const c of layout.cells) {
      const inBox = c.x >= 32 && c.x <= 35 && c.y >= 21 && c.y <= 24;
      const want = !inBox ? 'none' : c.x >= 34 ? 'expired' : 'fresh';
      const i = at((c.from[0] + c.to[0]) / 2, (c.from[1] + c.to[1]) / 2);
      const got = near(i, fresh) ? 'fresh' : near(i, expired) ? 'expired' : 'none';
      if (got !== want) wrongCells.push({ x: c.x, y: c.y, want, got });
    }
    // Every pixel of the overlay's colours outside the box (controls aside).
    let stray = 0;
    let inside = 0;
    for (let py = 0; py < canvas.height; py++) {
      for (let px = 0; px < canvas.width; px++) {
        const i = (py * canvas.width + px) * 4;
        if (!near(i, fresh) && !near(i, expired)) continue;
        const x = px / k;
        const y = py / k;
        if (layout.skip.some(([l, t, r, b]) => x >= l && x <= r && y >= t && y <= b)) continue;
        const b = layout.box;
        if (x >= b.from[0] - 1 && x <= b.to[0] + 1 && y >= b.from[1] - 1 && y <= b.to[1] + 1) inside++;
        else stray++;
      }
    }
    return { wrongCells, stray, inside };
  }, b64, layout, kFresh, kExpired);
  check(result.wrongCells.length === 0,
    `coverage page: each of ${layout.cells.length} cells around the box shows fresh, expired or nothing as seeded`,
    JSON.stringify(result.wrongCells.slice(0, 8)));
  check(result.inside > 0 && result.stray === 0,
    `coverage page: ${result.inside} overlay pixels in the box, ${result.stray} outside it (${shot})`);
  // The page as an operator sees it (default opacity), for the README.
  await page.goto(`${env.GRAVLIN_METRICS}/coverage?layer=coverage&lat=45&lon=10&zoom=3&depth=3`);
  await page.waitForFunction(() => window.mapState !== undefined, { timeout: kLoadTimeoutMs });
  await page.screenshot({ path: path.join(env.OUT, 'coverage-page.png') });
  await page.close();
}

async function main() {
  fs.mkdirSync(env.OUT, { recursive: true });
  const browser = await puppeteer.launch({
    executablePath: env.CHROMIUM,
    headless: true,
    // --no-sandbox: Chromium refuses to run as root with its sandbox.
    // WebGL without a GPU: ANGLE on SwiftShader, the software renderer.
    // Chromium 156 picks it by itself as well, but saying so keeps MapLibre
    // drawing should that automatic fallback go away.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
    defaultViewport: { width: 1024, height: 640 },
  });
  try {
    console.log(`# ${await browser.version()}`);
    await rendersAndReloadsFromTheCache(browser, 'leaflet');
    await rendersAndReloadsFromTheCache(browser, 'maplibre');
    await mapLibreIsBlockedWithoutTheKey(browser);
    await mapLibreFromTileJson(browser);
    await coveragePageShowsTheSeededBox(browser);
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  check(false, 'browser run', e.stack ?? String(e));
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
