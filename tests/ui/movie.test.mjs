// The movie in headless Chromium against the real AshkarraPatcher -browser updating a published
// sample game on nginx. Run by CTest (tests/ui/CMakeLists.txt) or by hand:
//   ASHKARRA_BUILD_DIR=build/asan node --test tests/ui/movie.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { World } from './harness.mjs';

const world = new World();
let run;
before(async () => { await world.start(); });
after(async () => { await world.stop(); });

const UP_TO_DATE = 'Ashkarra is now up-to-date.';
// The status texts of a fresh installation's update, in order.
const FRESH_RUN_STATUSES = [
  'Starting', 'Downloading patch information...', 'Scanning local files...', 'Patching local files...',
  'Importing existing RDB hashes...', 'Downloading full resource database hashes...', 'Processing resource database hashes...',
  'Importing prepatches...',
  'Processing resource database hashes...', 'Patching resource database...', UP_TO_DATE,
];
const text = (page, id) => page.$eval('#' + id, (element) => element.textContent);
const prefsFile = (folder) => path.join(folder, '.xdg/Vantor/AshkarraSample/Prefs/Prefs_3.xml');

async function waitFor(check, timeout = 30000) {
  for (const end = Date.now() + timeout; !check(); await new Promise((r) => setTimeout(r, 100))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + check);
  }
}

async function waitForExit(current) {
  const { code } = await current.exited;
  assert.deepEqual(current.pageErrors || [], []);
  return code;
}

test('a fresh installation: status texts in order, a moving progress bar, the licence before Play, Play starts the client and ends the program', async () => {
  const folder = world.makeInstall();
  run = await world.runPatcher(folder);
  const page = await world.openMovie(run);
  await page.waitForFunction(() => window.__shown.progress.some((p) => p > 0 && p < 100), null, { timeout: 120000 });
  await world.shot(page, '1-downloading');
  // The first run starts without texts: the languages and the content packs' names arrive with
  // the loose files.
  await page.waitForFunction(() => document.querySelectorAll('#language-select option').length >= 2 &&
    document.querySelector('#bundle-list li label')?.children[2].textContent === 'Highlands', null, { timeout: 120000 });
  await page.waitForFunction((done) => document.getElementById('status').textContent === done, UP_TO_DATE, { timeout: 120000 });

  // The page opens while the update runs: it sees the texts from then on, in the run's order.
  const shown = await page.evaluate(() => window.__shown);
  const statuses = shown.status.filter((s, i, all) => s && s !== all[i - 1]);
  let next = 0;
  for (const status of statuses) {
    next = FRESH_RUN_STATUSES.indexOf(status, next);
    assert.ok(next >= 0, `${JSON.stringify(statuses)} is not in the order of ${JSON.stringify(FRESH_RUN_STATUSES)}`);
  }
  assert.ok(statuses.length >= 2, JSON.stringify(statuses));
  assert.equal(statuses.at(-1), UP_TO_DATE);
  assert.ok(shown.progress.filter((p) => p > 0 && p < 100).length >= 2, JSON.stringify(shown.progress));
  assert.equal(shown.progress.at(-1), 100);
  assert.notEqual(await text(page, 'download-size-value'), '');

  // A new hash list was imported: the licence must be accepted before Play.
  await page.waitForSelector('#licence-card:not([hidden])');
  await page.frameLocator('#licence-frame').getByText("sample game's licence agreement").waitFor();
  assert.equal(await page.isDisabled('#play-button'), true);
  await world.shot(page, '2-licence');
  await page.frameLocator('#licence-frame').getByText('The licence on the web').click();
  await page.click('#accept-button');
  assert.equal(await page.isDisabled('#play-button'), false);
  await page.frameLocator('#notes-frame').getByText('Sample release 1').waitFor();
  await world.shot(page, '3-ready');

  // Links of the notes open in the player's browser; the page itself stays.
  await page.frameLocator('#notes-frame').getByText('All changes of this release').click();
  const opened = path.join(folder, 'OpenedURLs.txt');
  await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('https://ashkarra.example/releases/1\n'));
  assert.equal(await text(page, 'status'), UP_TO_DATE);
  // So does the account page (its address is a text of the text database).
  await page.click('#account-button');
  await waitFor(() => fs.readFileSync(opened, 'utf8').includes('https://ashkarra.example/account\n'));

  // The settings work on the first run: languages, the packs as their defaults chose, and every
  // choice is kept for the next start.
  await page.click('#settings-button');
  const languages = await page.$$eval('#language-select option', (options) => options.map((o) => [o.text, o.selected]));
  assert.deepEqual(languages, [['Deutsch', false], ['English', true]]);
  const packs = await page.$$eval('#bundle-list input', (inputs) => inputs.map((input) => input.checked));
  assert.deepEqual(packs, [true, false]);
  await page.click('#bundle-list li:nth-child(2) label');
  await page.click('#low-textures + .track');
  await page.selectOption('#speaker-select', '4');
  // A screen mode of the display's own (the first entry is "Desktop", the value (0, 0)).
  const [modeValue, modeText] = await page.$eval('#screen-select', (select) => {
    const last = select.options[select.options.length - 1];
    return [last.value, last.text];
  });
  assert.notEqual(modeValue, 'desktop');
  await page.selectOption('#screen-select', modeValue);
  await world.shot(page, '3b-first-run-settings');
  await page.click('#back-button');
  await page.click('#play-button');
  assert.equal(await waitForExit(run), 0);
  assert.match(fs.readFileSync(path.join(folder, 'ClientLaunches.txt'), 'utf8'), /\S/);
  assert.equal(fs.readFileSync(opened, 'utf8'),
    'https://ashkarra.example/licence\nhttps://ashkarra.example/releases/1\nhttps://ashkarra.example/account\n');
  assert.equal(fs.existsSync(path.join(folder, 'PatcherState.bin')), false);
  const prefs = fs.readFileSync(prefsFile(folder), 'utf8');
  assert.match(prefs, /<Int32 name="Desert Expansion" value="1"\/>/);
  assert.match(prefs, /name="LowQualityTextures" value="true"/);
  assert.match(prefs, /name="AudioSpeakerMode" value="4"/);
  const [, width, height] = modeText.match(/(\d+) \u00d7 (\d+)/);
  assert.match(prefs, new RegExp(`name="DisplayResolution" value="IPoint\\(${width}, ?${height}\\)"`));
});

test('Cancel ends the program without starting the client', async () => {
  const folder = world.makeUpdatedInstall();
  run = await world.runPatcher(folder);
  const page = await world.openMovie(run);
  await page.waitForFunction((done) => document.getElementById('status').textContent === done, UP_TO_DATE, { timeout: 120000 });
  await page.click('#cancel-button');
  assert.equal(await waitForExit(run), 0);
  assert.equal(fs.existsSync(path.join(folder, 'ClientLaunches.txt')), false);
});

test('the language switch changes the texts, and content packs toggle and persist', async () => {
  const folder = world.makeUpdatedInstall();
  run = await world.runPatcher(folder);
  const page = await world.openMovie(run);
  await page.waitForSelector('html[data-initialised]');
  assert.equal(await text(page, 'play-button'), 'Play');
  await page.click('#settings-button');
  await page.waitForSelector('#bundle-list input', { state: 'attached' });
  await world.shot(page, '4-settings');

  // Content packs with their localised names, each as its default chose ("Desert Expansion" is
  // off by default); neither is mandatory (a group is mandatory when all its bundles are
  // required, and the sample's are not). The player takes the expansion.
  const packs = await page.$$eval('#bundle-list label', (labels) => labels.map((label) => ({
    name: label.children[2].textContent, on: label.querySelector('input').checked, locked: label.querySelector('input').disabled,
  })));
  assert.deepEqual(packs, [{ name: 'Highlands', on: true, locked: false }, { name: 'Desert Expansion', on: false, locked: false }]);
  await page.click('#bundle-list li:nth-child(2) label');
  await page.waitForFunction(() => document.querySelector('#bundle-list li:nth-child(2) input').checked);

  // German: labels, buttons and pack names follow.
  const german = await page.$eval('#language-select', (select) => [...select.options].find((o) => o.text === 'Deutsch').value);
  await page.selectOption('#language-select', german);
  await page.waitForFunction(() => document.getElementById('play-button').textContent === 'Spielen');
  assert.equal(await text(page, 'cancel-button'), 'Abbrechen');
  assert.equal(await page.$eval('#page-settings h2', (h) => h.textContent), 'Sprache');
  await page.waitForFunction(() => document.querySelector('#bundle-list li:nth-child(2) label').children[2].textContent === 'Wüsten-Erweiterung');
  // What the server sends in the new language follows at the next start, and the settings say so.
  assert.equal(await page.isVisible('#language-hint'), true);
  assert.match(await text(page, 'language-hint'), /beim nächsten Start/);
  await world.shot(page, '5-settings-de');

  await page.click('#cancel-button');
  assert.equal(await waitForExit(run), 0);
  const prefs = fs.readFileSync(prefsFile(folder), 'utf8');
  assert.match(prefs, /name="Language" value="(&quot;)?de(&quot;)?"/);
  assert.match(prefs, /Desert Expansion/);

  // The next start shows the pack still switched on, in German.
  run = await world.runPatcher(folder);
  const again = await world.openMovie(run);
  await again.waitForSelector('html[data-initialised]');
  await again.waitForSelector('#bundle-list li:nth-child(2) input', { state: 'attached' });
  assert.equal(await again.$eval('#bundle-list li:nth-child(2) input', (input) => input.checked), true);
  assert.equal(await text(again, 'play-button'), 'Spielen');
  // This start brings the files of the new language.
  await again.waitForFunction(() => document.getElementById('status').classList.contains('done'), null, { timeout: 120000 });
  assert.equal(await text(again, 'status'), 'Ashkarra ist jetzt auf dem neuesten Stand.');
  assert.equal(fs.existsSync(path.join(folder, 'Movies/intro-de.bik')), true);
  await again.click('#cancel-button');
  assert.equal(await waitForExit(run), 0);
});

test('requests without the token, from another origin or host name, and calls of a simple type are refused', async () => {
  const folder = world.makeUpdatedInstall();
  run = await world.runPatcher(folder);
  const address = new URL(run.movieUrl);
  const token = address.searchParams.get('token');
  const cancel = '{"class":"Patcher","method":"Cancel","args":[]}';
  const request = (method, pathname, headers = {}) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: address.port, method, path: pathname, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(method === 'POST' ? cancel : undefined);
  });
  const json = { 'Content-Type': 'application/json' };
  const cases = [
    ['GET', '/', {}, 403],
    ['GET', '/patcher.js', {}, 403],
    ['POST', '/call', json, 403],
    ['GET', '/events', {}, 403],
    ['GET', '/?token=' + '0'.repeat(token.length), {}, 403],
    ['GET', '/?token=' + token, { Host: 'localhost:' + address.port }, 403],
    ['POST', '/call', { ...json, 'X-Ashkarra-Token': token, Host: 'attacker.example' }, 403],
    ['POST', '/call?token=' + token, json, 403],
    ['POST', '/call', { ...json, 'X-Ashkarra-Token': token, Origin: 'http://127.0.0.1:1' }, 403],
    ['POST', '/call', { 'Content-Type': 'text/plain', 'X-Ashkarra-Token': token }, 415],
    ['OPTIONS', '/call', { Origin: 'http://127.0.0.1:1', 'Access-Control-Request-Method': 'POST' }, 403],
    ['GET', '/?token=' + token, {}, 200],
  ];
  for (const [method, pathname, headers, status] of cases) {
    assert.equal(await request(method, pathname, headers), status, `${method} ${pathname} ${JSON.stringify(headers)}`);
  }
  assert.equal(run.child.exitCode, null);  // no refused Cancel did anything
  assert.equal(await request('POST', '/call', { ...json, 'X-Ashkarra-Token': token, Origin: address.origin }), 200);
  assert.equal(await waitForExit(run), 0);
});

test('a page of another local port cannot reach the movie, even in the browser that holds its cookie', async () => {
  const folder = world.makeUpdatedInstall();
  run = await world.runPatcher(folder);
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>another local server</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    const movie = await world.openMovie(run);
    await movie.waitForSelector('html[data-initialised]');
    const page = await world.browser.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const address = new URL(run.movieUrl);
    // Each attempt resolves once the browser is done with it: "opaque" when the request was sent
    // (its answer unreadable), "failed" when the browser did not send it.
    const outcomes = await page.evaluate(async ({ target, token }) => {
      const call = (method, args) => JSON.stringify({ class: 'Patcher', method, args });
      const attempt = (url, init) => fetch(url, { method: 'POST', credentials: 'include', ...init }).then((r) => r.type, () => 'failed');
      return [
        await attempt(target, { mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: call('StartGame', []) }),
        await attempt(target + '?token=' + token, { mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: call('StartGame', []) }),
        // Even a page that knows the token: the header needs a preflight, which gets no CORS answer.
        await attempt(target, { headers: { 'Content-Type': 'application/json', 'X-Ashkarra-Token': token }, body: call('SetOptionString', ['Language', 'de']) }),
      ];
    }, { target: address.origin + '/call', token: address.searchParams.get('token') });
    assert.deepEqual(outcomes, ['opaque', 'opaque', 'failed']);
    assert.equal(run.child.exitCode, null);
    await page.close();

    // The movie itself still works; nothing of the other page's calls happened.
    await movie.click('#cancel-button');
    assert.equal(await waitForExit(run), 0);
    assert.equal(fs.existsSync(path.join(folder, 'ClientLaunches.txt')), false);
    assert.doesNotMatch(fs.readFileSync(prefsFile(folder), 'utf8'), /name="Language" value="(&quot;)?de(&quot;)?"/);
    assert.match(run.stderr, /Refused POST \/call \(foreign origin/);
    assert.match(run.stderr, /Refused OPTIONS \/call \(foreign origin/);
  } finally {
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
  }
});
