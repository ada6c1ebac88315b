// Loads the Leaflet and MapLibre GL pages in headless Chromium with their
// tiles coming through gravlin, and checks what a map user would see.
//
// Environment (set by scripts/test-browser.sh):
//   CHROMIUM       the browser to drive
//   PAGES          base URL of the static server with the pages
//   ORIGIN         base URL of the tile origin (GET /stats counts its tile requests)
//   GRAVLIN_CORS   base URL of gravlin with cors_allow_origin = "*"
//   GRAVLIN_PLAIN  base URL of gravlin without cors_allow_origin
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
// gravlin at `gravlin`, with what it asked for and what it logged.
async function openMap(browser, kind, gravlin, layer) {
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
  const url = `${env.PAGES}/${kind}.html?tiles=${encodeURIComponent(template)}`;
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
