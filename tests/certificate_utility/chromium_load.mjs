// Loads each address given on the command line in headless Chromium and
// prints one line per address: "<address> loaded <status>" or
// "<address> failed <error>". The certificate trust comes from the NSS
// database in $HOME; PLAYWRIGHT_CORE names the playwright-core module.
const { chromium } = await import(process.env.PLAYWRIGHT_CORE);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  for (const address of process.argv.slice(2)) {
    try {
      const response = await page.goto(address, { timeout: 20000 });
      console.log(`${address} loaded ${response.status()}`);
    } catch (error) {
      const net = /net::ERR_[A-Z_]+/.exec(String(error));
      console.log(`${address} failed ${net ? net[0] : String(error).split('\n')[0]}`);
    }
  }
} finally {
  await browser.close();
}
