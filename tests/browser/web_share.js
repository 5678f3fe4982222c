'use strict';
// Drives Debian's chromium (headless, a fresh profile each run) through one web share
// scenario against a server on loopback, keeps screenshots of what it showed, and prints
// what the page showed as one line of JSON on standard output.
//
//   node web_share.js <job.json>
//
// The job names the scenario ("refusal", "upload", "download", "share" or "crossSite"), the page's URL, where
// screenshots go and the scenario's inputs; the test that wrote it checks the output.

const fs = require('fs');
const path = require('path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.error('playwright-core is missing: run scripts/install-deps (npm ci in tests/browser)');
  process.exit(2);
}

const executablePath = process.env.TIDEWREN_CHROMIUM || '/usr/bin/chromium';

function screenshotPath(job, what) {
  return path.join(job.artifacts, `${job.name}-${what}.png`);
}

// Everything the upload page shows, and the progress texts it has shown so far.
function uploadState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      status: el('status-text').textContent,
      statusHidden: el('status-text').hidden,
      statusClass: el('status-text').className,
      statusColor: getComputedStyle(el('status-text')).color,
      progress: el('progress-text').textContent,
      progressHidden: el('progress-text').hidden,
      buttonHidden: el('upload-button').hidden,
      hint: el('drop-hint').textContent,
      progressSeen: window.progressSeen || [],
    };
  });
}

// Records every progress text and counts the times the button comes back.
function watchUpload(page) {
  return page.evaluate(() => {
    window.progressSeen = [];
    window.uploadsEnded = 0;
    const progress = document.getElementById('progress-text');
    new MutationObserver(() => window.progressSeen.push(progress.textContent))
      .observe(progress, { childList: true, characterData: true, subtree: true });
    const button = document.getElementById('upload-button');
    new MutationObserver(() => {
      if (!button.hidden) window.uploadsEnded++;
    }).observe(button, { attributes: true, attributeFilter: ['hidden'] });
  });
}

// Drags `files` over the content box and drops them there; whether the box was
// highlighted while they were over it.
async function dropFiles(page, job) {
  const items = job.files.map((file) => ({
    name: path.basename(file),
    data: fs.readFileSync(file).toString('base64'),
  }));
  const transfer = await page.evaluateHandle((items) => {
    const transfer = new DataTransfer();
    for (const item of items) {
      const text = atob(item.data);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      transfer.items.add(new File([bytes], item.name));
    }
    return transfer;
  }, items);
  await page.dispatchEvent('#content', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('#content', 'dragover', { dataTransfer: transfer });
  const highlighted = await page.evaluate(() => document.getElementById('content').classList.contains('drag-over'));
  await page.screenshot({ path: screenshotPath(job, 'drag') });
  await page.dispatchEvent('#content', 'drop', { dataTransfer: transfer });
  return highlighted;
}

// Everything the download page shows.
function downloadState(page) {
  return page.evaluate(() => {
    const cell = (item, name) => item.querySelector('.' + name);
    return {
      status: document.getElementById('status-text').textContent,
      listed: document.getElementById('file-list').children.length,
      single: document.getElementById('single-file').children.length,
      items: Array.from(document.querySelectorAll('.file-item')).map((item) => ({
        container: item.parentElement.id,
        href: item.getAttribute('href'),
        index: cell(item, 'file-index-cell').textContent,
        name: cell(item, 'file-name-cell').textContent,
        nameElements: cell(item, 'file-name-cell').children.length,
        size: cell(item, 'file-size-cell').textContent,
        background: getComputedStyle(item).backgroundColor,
        color: getComputedStyle(item).color,
      })),
    };
  });
}

function waitForAnswer(page, job) {
  return page.waitForFunction((waiting) => {
    const text = document.getElementById('status-text').textContent;
    return text !== '' && text !== waiting;
  }, job.waiting);
}

const scenarios = {
  async refusal(page, job) {
    const response = await page.goto(job.url);
    await page.screenshot({ path: screenshotPath(job, 'page') });
    return {
      status: response.status(),
      contentType: response.headers()['content-type'],
      title: await page.title(),
      heading: await page.textContent('h1'),
      paragraph: await page.textContent('p'),
      scripts: await page.locator('script').count(),
    };
  },

  // job.uploadBytesPerSecond, when given, holds the browser's uploads to that rate, so that
  // a file is seen on its way.
  async upload(page, job) {
    if (job.uploadBytesPerSecond) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: job.uploadBytesPerSecond,
      });
    }
    await page.goto(job.url);
    // The texts have loaded once the network is quiet.
    await page.waitForLoadState('networkidle');
    const before = await uploadState(page);
    await watchUpload(page);
    await page.screenshot({ path: screenshotPath(job, 'page') });
    const result = { before };
    if (job.via === 'drop') {
      result.highlighted = await dropFiles(page, job);
    } else {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#upload-button')]);
      result.multiple = chooser.isMultiple();
      await chooser.setFiles(job.files);
    }
    await page.waitForFunction(() => window.uploadsEnded > 0);
    result.after = await uploadState(page);
    await page.screenshot({ path: screenshotPath(job, 'done') });
    return result;
  },

  // A page of another site (job.url) tries the upload endpoints and frames the upload
  // page; it sets window.attack when its requests have ended.
  async crossSite(page, job) {
    await page.goto(job.url);
    await page.waitForFunction(() => window.attack && window.attack.done);
    await page.waitForLoadState('networkidle');
    await page.screenshot({ path: screenshotPath(job, 'page') });
    const result = await page.evaluate(() => window.attack);
    const framed = page.frames().find((frame) => frame !== page.mainFrame());
    result.framedPage = framed
      ? await framed.evaluate(() => document.getElementById('upload-button') !== null).catch(() => false)
      : false;
    return result;
  },

  async download(page, job) {
    const response = await page.goto(job.url);
    await waitForAnswer(page, job);
    const result = { status: response.status(), shown: await downloadState(page) };
    await page.screenshot({ path: screenshotPath(job, 'page'), fullPage: true });
    if (job.click !== undefined) {
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click(`.file-item >> nth=${job.click}`),
      ]);
      result.failure = await download.failure();
      await download.saveAs(job.saveAs);
      result.suggestedFilename = download.suggestedFilename();
    }
    if (job.reload) {
      await page.reload();
      await waitForAnswer(page, job);
      result.reloaded = await downloadState(page);
    }
    return result;
  },

  // The download page of a share: waits for the list (answering the PIN dialogs), then
  // downloads every listed file into job.saveDir under the name the browser suggests.
  async share(page, job) {
    const response = await page.goto(job.url);
    await waitForAnswer(page, job);
    const result = { status: response.status(), shown: await downloadState(page), downloads: [] };
    await page.screenshot({ path: screenshotPath(job, 'page'), fullPage: true });
    const count = result.shown.items.length;
    for (let i = 0; i < count; i++) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(`.file-item >> nth=${i}`)]);
      const failure = await download.failure();
      const name = download.suggestedFilename();
      await download.saveAs(path.join(job.saveDir, name));
      result.downloads.push({ name, failure });
    }
    return result;
  },
};

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const scenario = scenarios[job.scenario];
  if (!scenario) throw new Error(`unknown scenario ${job.scenario}`);
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
  try {
    const context = await browser.newContext({
      ignoreHTTPSErrors: true,
      acceptDownloads: true,
      viewport: { width: 1000, height: 700 },
    });
    context.setDefaultTimeout(job.timeoutMs || 30000);
    const page = await context.newPage();
    const dialogs = [];
    const pins = (job.pins || []).slice();
    page.on('dialog', async (dialog) => {
      dialogs.push(dialog.message());
      const pin = pins.shift();
      if (pin === undefined) await dialog.dismiss();
      else await dialog.accept(pin);
    });
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    const result = await scenario(page, job);
    result.dialogs = dialogs;
    result.pageErrors = pageErrors;
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
