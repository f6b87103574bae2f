// Loads the web UI in headless Chromium against a stand-in of the service
// (static files, status document, configuration, status WebSocket) and checks
// what the page shows and sends. Usage: node check.mjs <webui folder> <screenshot.png>
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [webui, screenshot] = process.argv.slice(2);
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };

const types = { '.html': 'text/html', '.ico': 'image/x-icon', '.css': 'text/css', '.js': 'text/javascript',
                '.png': 'image/png', '.eot': 'font/eot', '.ttf': 'font/ttf', '.woff': 'font/woff', '.woff2': 'font/woff2' };

const steps = (codes) => ['api.compatibility', 'api.discovery', 'api.agent_information', 'api.openvpn_configuration',
  'stunnel.connection', 'openvpn.connection', 'route_table.add_route.lan', 'route_table.add_route.subnets']
  .map((name, i) => ({ name, description: '', status: { code: String(codes[i][0]), message: codes[i][1] } }));
const document = (state, codes) => JSON.stringify({ status: state, activeRequest: {
  controllerId: 'portal-7f3a', agentId: 'agent-1042', companyId: 'company-88', steps: steps(codes) } }) + '\n';
const done = [3, 'Operation completed successfully.'];
const connecting = document('connecting', [done, done, done, [2, 'Operation is pending.'],
  [1, 'Operation is not applicable.'], [0, 'Operation status unknown.'], [0, 'Operation status unknown.'],
  [0, 'Operation status unknown.']]);
const connected = document('connected', [done, done, done, done, [1, 'Operation is not applicable.'], done,
  done, [710, 'OpenVPN encountered an error.']]);

const defaults = { log: { severity_level: 'debug' }, rest: { ssl: { configuration: 'openssl.cnf',
  certificate: 'ssl_cert.pem', private_key: 'ssl_key.pem' } }, connection: { type: 'tcp' },
  stunnel: { host: '127.0.0.1', port: '9255' }, openvpn: { 'dev-node': '' }, proxy: { enabled: 'false', type: 'http',
  authentication: { method: 'none', username: '', password: '********' }, host: '', port: '' } };
let configuration = structuredClone(defaults);
const patches = [];
let resets = 0;
// Set: the stand-in's disk is full, and a change or reset is not stored.
let full = false;
const fullReason = "configuration could not be stored in file 'configuration.json': No space left on device";
const missing = [];

const merge = (target, source) => {
  for (const [key, value] of Object.entries(source)) {
    if (typeof value === 'object') merge(target[key], value); else target[key] = value;
  }
};

const send = (res, status, type, body, extra = {}) => {
  res.writeHead(status, { 'Content-Type': type, Server: 'VPN Client/1.4.4', 'X-Content-Type-Options': 'nosniff',
                          ...extra });
  res.end(body);
};
// What velmod sends with the page and its files: the page must work within it.
const pageHeaders = {
  'Content-Security-Policy':
    "default-src 'self'; script-src 'self' 'unsafe-eval'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
  'X-Frame-Options': 'DENY',
};

const server = createServer(async (req, res) => {
  let body = '';
  for await (const chunk of req) body += chunk;
  if (req.url === '/status') return send(res, 200, 'application/json', connecting);
  if (req.url === '/configuration' && req.method === 'GET') {
    return send(res, 200, 'application/json', JSON.stringify(configuration) + '\n');
  }
  if (req.url === '/configuration' && req.method === 'PATCH') {
    patches.push({ type: req.headers['content-type'], accept: req.headers.accept, body });
    if (full) return send(res, 500, 'text/plain', `Configuration not saved: ${fullReason}\n`);
    merge(configuration, JSON.parse(body));
    return send(res, 200, 'text/plain', '');
  }
  if (req.url === '/configuration/reset' && req.method === 'POST') {
    resets += 1;
    if (full) return send(res, 500, 'text/plain', `Configuration not reset: ${fullReason}\n`);
    configuration = structuredClone(defaults);
    return send(res, 200, 'application/json', JSON.stringify(configuration) + '\n');
  }
  const file = req.url === '/' ? 'index.html' : req.url.startsWith('/webui/') ? req.url.slice(7) : null;
  try {
    if (file === null || file.includes('..')) throw new Error('not served');
    const content = await readFile(path.join(webui, file));
    return send(res, 200, types[path.extname(file)], content, pageHeaders);
  } catch {
    missing.push(req.url);
    return send(res, 404, 'text/plain', `File '${req.url}' not found\n`);
  }
});

// The status WebSocket: the document at once, the next one a moment later.
server.on('upgrade', (req, socket) => {
  const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const frame = (text) => {
    const payload = Buffer.from(text);
    const header = payload.length < 126 ? Buffer.from([0x81, payload.length])
      : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
    socket.write(Buffer.concat([header, payload]));
  };
  frame(connecting);
  setTimeout(() => frame(connected), 300);
  socket.on('error', () => {});
});

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // The browser reports each answer of 500 as an error; only the stand-in's full disk sends one.
  page.on('console', (message) => {
    if (message.type() === 'error' && !(full && message.text().includes('status of 500'))) errors.push(message.text());
  });

  await page.goto(base + '/');
  await page.waitForSelector('[data-test=state].state-connected', { timeout: 10000 });
  await page.waitForSelector('input[name="stunnel.port"]', { timeout: 10000 });
  await page.evaluate(() => document.fonts.ready);

  expect((await page.locator('[data-test=state]').innerText()).includes('Connected'), 'state shows Connected');
  expect(await page.locator('[data-test=step]').count() === 8, 'eight steps shown');
  const last = await page.locator('[data-test=step]').last().innerText();
  expect(last.includes('710') && last.includes('OpenVPN encountered an error.'), 'failed step shows code and message');
  expect((await page.locator('[data-test=agent]').innerText()) === 'agent-1042', 'agent shown');
  expect((await page.locator('[data-test=live]').innerText()).includes('Live updates'), 'live updates shown');
  expect(await page.evaluate(() => document.fonts.check('500 16px Roboto')), 'Roboto loaded');
  expect(await page.evaluate(() => document.fonts.check('16px "Material Design Icons"')), 'icon font loaded');
  expect(await page.inputValue('input[name="proxy.authentication.password"]') === '********', 'password masked');

  await page.fill('input[name="stunnel.port"]', '9256');
  await page.selectOption('select[name="log.severity_level"]', 'info');
  await page.click('[data-test=save]');
  await page.waitForFunction(() => document.querySelector('[data-test=message]').textContent.includes('Saved'));
  expect(patches.length === 1, 'one PATCH sent');
  expect(patches[0]?.type === 'application/x-www-form-urlencoded', 'PATCH content type');
  expect(patches[0]?.accept === 'text/plain', 'PATCH accept');
  expect(JSON.stringify(JSON.parse(patches[0]?.body ?? '{}')) ===
         JSON.stringify({ log: { severity_level: 'info' }, stunnel: { port: '9256' } }), 'PATCH holds the changes only');

  await page.screenshot({ path: screenshot, fullPage: true });

  // A change or reset the service could not store says so, with the reason.
  full = true;
  await page.fill('input[name="stunnel.port"]', '9257');
  await page.click('[data-test=save]');
  await page.waitForFunction(() => document.querySelector('[data-test=message]').textContent.includes('Not saved'));
  const unsaved = await page.locator('[data-test=message]').innerText();
  expect(unsaved === `Not saved: Configuration not saved: ${fullReason}`, 'failed save shows the reason: ' + unsaved);
  await page.click('[data-test=reset]');
  await page.waitForFunction(() => document.querySelector('[data-test=message]').textContent.includes('Not reset'));
  expect(await page.inputValue('input[name="stunnel.port"]') === '9257', 'a failed reset keeps the values shown');
  full = false;

  await page.click('[data-test=reset]');
  await page.waitForFunction(() => document.querySelector('[data-test=message]').textContent.includes('default'));
  expect(resets === 2, 'reset sent');
  expect(await page.inputValue('input[name="stunnel.port"]') === '9255', 'defaults shown after reset');

  expect(errors.length === 0, 'no script errors: ' + errors.join('; '));
  expect(missing.length === 0, 'every file found: ' + missing.join(', '));
} finally {
  await browser.close();
  server.close();
}

if (failures.length) {
  console.error('web UI check failed:\n  ' + failures.join('\n  '));
  process.exit(1);
}
console.log('web UI check passed; screenshot in ' + screenshot);
