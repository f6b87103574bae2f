// Drives a running velmod (https://localhost:9250) from headless Chromium:
// the portal page connects, follows the status WebSocket, changes a setting
// and disconnects; a page of a foreign origin is refused everything and shows
// nothing of the web UI in a frame; the web UI served by velmod shows the
// live status. Every value comes from the environment set by the host test
// (browser_test.cpp).
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { chromium } from 'playwright-core';

const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
};
const portal = env('SUITE_PORTAL_ORIGIN');
const foreign = env('SUITE_FOREIGN_ORIGIN');
const ca = readFileSync(env('SUITE_CA_FILE'));
const request = {
  token: env('SUITE_TOKEN'),
  sector: env('SUITE_SECTOR'),
  version: '1',
  controller: 'portal-controller-7f3a',
  agent: env('SUITE_AGENT'),
  company: env('SUITE_COMPANY'),
};

const failures = [];
const check = (ok, what, detail) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
  if (!ok) failures.push(what);
};

// A request straight to velmod, as a program or a page of the given origin would send it.
function direct(method, path, headers = {}, body = '') {
  return new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port: 9250, servername: 'localhost', method, path, ca, headers,
                                timeout: 5000 }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, headers: res.headers }); });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (error) => resolve({ error: String(error) }));
    req.end(body);
  });
}

const upgrade = (origin) => direct('GET', '/', {
  Origin: origin, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
});

// Whether the page shows the selector within the time.
const seen = (page, selector) => page.waitForSelector(selector, { timeout: 20000 }).then(() => true, () => false);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync',
         `--host-resolver-rules=${env('SUITE_RESOLVER_RULES')}`,
         // The portal is a public site for the browser, however local its address here.
         `--ip-address-space-overrides=${env('SUITE_PUBLIC_ADDRESS')}=public`],
});

try {
  const context = await browser.newContext();
  context.setDefaultTimeout(20000);
  const errors = [];
  // Script errors of a page; with all, also every error line of its console
  // (the portal's own refused requests log one each, by design).
  const watch = (page, name, all) => {
    page.on('pageerror', (error) => errors.push(`${name}: ${error}`));
    if (!all) return;
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(`${name}: ${message.text()}`);
    });
  };

  // The web UI served by velmod itself, open for the whole run.
  const webui = await context.newPage();
  watch(webui, 'web UI', true);
  await webui.goto('https://localhost:9250/');
  await webui.waitForSelector('[data-test=state].state-idle');
  await webui.waitForSelector('[data-test=live].online');
  check((await webui.locator('[data-test=live]').innerText()).includes('Live updates'), 'web UI follows the status live');

  // Without the user's permission the public portal reaches nothing on loopback.
  const unasked = await browser.newContext();
  const first = await unasked.newPage();
  await first.goto(`${portal}/portal.html`);
  const denied = await first.evaluate(() => status());
  check(denied.error !== undefined, 'without permission the portal reads nothing', denied);
  await unasked.close();

  // The portal: the user allows it to reach this computer's loopback address.
  await context.grantPermissions(['local-network-access'], { origin: portal });
  const page = await context.newPage();
  watch(page, 'portal', false);
  await page.goto(`${portal}/portal.html`);
  check(await page.evaluate(() => follow()) === 'open', 'portal opens the status WebSocket');

  const connected = await page.evaluate((r) => connect(r), request);
  check(connected.status === 200 && connected.body === '' && connected.server === 'VPN Client/1.4.4',
        'POST /connect answered 200 at once, Server header readable', connected);
  check(await page.evaluate(() => waitFor('connected', 20000)), 'WebSocket brings "connected"',
        await page.evaluate(() => states));
  check(await seen(webui, '[data-test=state].state-connected'), 'web UI shows "connected" live');
  check((await webui.locator('[data-test=agent]').innerText()) === request.agent, 'web UI shows the agent live');

  const status = await page.evaluate(() => status());
  const document = status.status === 200 ? JSON.parse(status.body) : {};
  check(document.status === 'connected' && document.activeRequest?.agentId === request.agent &&
        document.activeRequest?.companyId === request.company &&
        document.activeRequest?.controllerId === request.controller, 'GET /status holds the connection', status);
  check(!status.body?.includes(request.token), 'GET /status does not show the token');

  const patched = await page.evaluate(() => configure({ stunnel: { port: '9256' } }));
  check(patched.status === 200, 'PATCH /configuration answered 200', patched);
  const settings = await page.evaluate(() => configuration());
  const stored = settings.status === 200 ? JSON.parse(settings.body) : {};
  check(stored.stunnel?.port === '9256', 'GET /configuration reads the new value back', settings);
  check((await page.evaluate(() => configure({ stunnel: { port: '9256' } }))).status === 400,
        'PATCH /configuration that changes nothing answered 400');

  const started = Date.now();
  const disconnected = await page.evaluate(() => disconnect());
  check(disconnected.status === 200 && disconnected.body === '', 'POST /disconnect answered 200', disconnected);
  check(Date.now() - started < 5000, 'POST /disconnect answered without delay');
  check(await page.evaluate(() => waitFor('idle', 20000)), 'WebSocket brings "idle"',
        await page.evaluate(() => states));
  check(await seen(webui, '[data-test=state].state-idle'), 'web UI shows "idle" live');

  // A page of a foreign origin, even with the user's permission, reads nothing.
  await context.grantPermissions(['local-network-access'], { origin: foreign });
  const stranger = await context.newPage();
  await stranger.goto(`${foreign}/portal.html`);
  check(await stranger.evaluate(() => follow()) === 'error', 'foreign page gets no status WebSocket');
  const refused = await stranger.evaluate((r) => Promise.all([
    connect(r), disconnect(), status(), configuration(), configure({ stunnel: { port: '9257' } })]), request);
  check(refused.every((answer) => answer.error !== undefined), 'foreign page can read no answer', refused);
  const after = await page.evaluate(() => Promise.all([status(), configuration()]));
  check(JSON.parse(after[0].body || '{}').status === 'idle', 'foreign POST /connect started nothing', after[0]);
  check(JSON.parse(after[1].body || '{}').stunnel?.port === '9256', 'foreign PATCH changed nothing', after[1]);

  // The same page puts the web UI in a frame: the browser shows nothing of
  // it, while the page's frame of its own shows.
  const framing = await context.newPage();
  await framing.goto(`${foreign}/frame.html`, { waitUntil: 'load' });
  const frameOf = async (id) => (await framing.$(`#${id}`)).contentFrame();
  const own = await frameOf('own');
  check(await own.evaluate(() => typeof status === 'function').catch(() => false),
        'a foreign page shows a frame of its own');
  const framed = await frameOf('webui');
  const shown = framed ? await framed.evaluate(() => document.querySelectorAll('#app, [data-test]').length)
    .catch(() => 0) : 0;
  check(shown === 0, 'a foreign page shows nothing of the web UI in a frame', framed?.url());

  // What velmod answers that page, as seen on the wire.
  const origin = { Origin: foreign };
  const wire = [
    ['OPTIONS /connect', await direct('OPTIONS', '/connect', { ...origin, 'Access-Control-Request-Method': 'POST' })],
    ['POST /connect', await direct('POST', '/connect', { ...origin, 'Content-Type': 'application/json',
      Accept: 'application/json', 'Api-Access-Token': request.token, 'VPN-Client-Controller-Identifier': 'x' },
      JSON.stringify({ agentId: request.agent, companyId: request.company }))],
    ['POST /disconnect', await direct('POST', '/disconnect', { ...origin, 'Content-Type': 'text/plain',
      Accept: 'application/json' })],
    ['GET /status', await direct('GET', '/status', { ...origin, Accept: 'application/json' })],
    ['GET /configuration', await direct('GET', '/configuration', { ...origin, Accept: 'application/json' })],
    ['WebSocket', await upgrade(foreign)],
  ];
  for (const [what, answer] of wire) {
    check(answer.status === 403 && answer.headers['access-control-allow-origin'] === undefined,
          `foreign ${what} refused 403 without CORS headers`, answer);
  }
  check((await upgrade(portal)).status === 101, 'portal origin gets the WebSocket');
  const pageAnswer = await direct('GET', '/', { Accept: 'text/html' });
  check(/frame-ancestors 'none'/.test(pageAnswer.headers?.['content-security-policy'] ?? '') &&
        pageAnswer.headers?.['x-frame-options'] === 'DENY' &&
        pageAnswer.headers?.['x-content-type-options'] === 'nosniff', 'the web UI forbids frames', pageAnswer.headers);

  check(errors.length === 0, 'no console error in the web UI, no script error in the portal', errors);
} finally {
  await browser.close();
}

if (failures.length) {
  console.error(`browser suite: ${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('browser suite passed');
