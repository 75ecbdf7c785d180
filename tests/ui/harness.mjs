// The world of the movie tests: a sample game published behind nginx on loopback, fresh
// installations of it, the real AshkarraPatcher with "-browser-noopen", and headless Chromium.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const BUILD_DIR = process.env.ASHKARRA_BUILD_DIR || path.resolve('../../build/asan');
const PATCHER = path.join(BUILD_DIR, 'bin/AshkarraPatcher');
const PUBLISH = path.join(BUILD_DIR, 'bin/ashkarra-publish');
const CHROMIUM = process.env.ASHKARRA_CHROMIUM || '/usr/bin/chromium';
// Screenshots of each screen go here (never into the repository).
export const SHOT_DIR = process.env.ASHKARRA_UI_SHOTS || path.join(os.tmpdir(), 'ashkarra-ui-shots');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; ++i) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('nginx did not start on port ' + port);
}

export class World {
  async start({ resources = 300, rate = '128k' } = {}) {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ashkarra-ui-'));
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}/`;
    const nginxDir = path.join(this.work, 'nginx');
    fs.mkdirSync(nginxDir);
    fs.mkdirSync(path.join(this.work, 'tree'));
    const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${nginxDir}/${t};`).join('\n');
    fs.writeFileSync(path.join(nginxDir, 'nginx.conf'), [
      'daemon off;', 'master_process on;', 'worker_processes 1;',
      process.getuid() === 0 ? 'user root root;' : '',
      `pid ${nginxDir}/nginx.pid;`, `error_log ${nginxDir}/error.log warn;`,
      'events { worker_connections 256; }',
      'http {', `  access_log ${nginxDir}/access.log;`, '  default_type application/octet-stream;', temps,
      // Slowed down so the progress of a fresh installation can be watched.
      `  server { listen 127.0.0.1:${this.port}; root ${this.work}/tree; limit_rate ${rate}; location / { } }`, '}', '',
    ].join('\n'));
    const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
    this.nginx = spawn(nginx, ['-p', nginxDir, '-c', path.join(nginxDir, 'nginx.conf')], { stdio: 'ignore' });
    await waitForPort(this.port);
    execFileSync(PUBLISH, ['sample', path.join(this.work, 'build'), '--version', '1', '--resources', String(resources), '--quiet']);
    execFileSync(PUBLISH, [path.join(this.work, 'build'), path.join(this.work, 'tree'), '--url', this.url, '--quiet']);
    this.browser = await chromium.launchPersistentContext(path.join(this.work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 800, height: 600 },
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    // A stand-in for the desktop's URL handler: records what the update manager asked it to open
    // in "OpenedURLs.txt" of the installation (the program's working folder).
    this.bin = path.join(this.work, 'bin');
    fs.mkdirSync(this.bin);
    fs.writeFileSync(path.join(this.bin, 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> OpenedURLs.txt\n', { mode: 0o755 });
    this.installs = 0;
  }

  async stop() {
    for (const run of this.runs || []) await endRun(run);
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.nginx) {
      this.nginx.kill('SIGTERM');
      await new Promise((r) => this.nginx.once('exit', r));
    }
    if (this.work && !process.env.ASHKARRA_UI_KEEP) fs.rmSync(this.work, { recursive: true, force: true });
  }

  // A fresh installation: only the published LocalConfig.xml (and whatever `files` adds).
  makeInstall(files = {}) {
    const folder = path.join(this.work, 'install' + ++this.installs);
    fs.mkdirSync(folder);
    fs.copyFileSync(path.join(this.work, 'tree/control/live/LocalConfig.xml'), path.join(folder, 'LocalConfig.xml'));
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), text);
    return folder;
  }

  // An installation already brought up to date (by the console front end), copied from a
  // template made once.
  makeUpdatedInstall() {
    if (!this.template) {
      this.template = this.makeInstall();
      execFileSync(PATCHER, ['-headless'], { cwd: this.template, env: this.patcherEnv(this.template), stdio: 'ignore' });
    }
    const folder = path.join(this.work, 'install' + ++this.installs);
    fs.cpSync(this.template, folder, { recursive: true });
    // The preference folder belongs to the copy.
    fs.rmSync(path.join(folder, '.xdg'), { recursive: true, force: true });
    return folder;
  }

  patcherEnv(folder) {
    const env = { ...process.env, XDG_DATA_HOME: path.join(folder, '.xdg'), PATH: this.bin + ':' + process.env.PATH };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    return env;
  }

  // Starts the update manager in folder; resolves once it printed the movie's address.
  async runPatcher(folder, args = []) {
    const child = spawn(PATCHER, ['-browser-noopen', ...args], { cwd: folder, env: this.patcherEnv(folder), stdio: ['ignore', 'pipe', 'pipe'] });
    const run = { child, folder, stderr: '', startedAt: process.hrtime.bigint() };
    this.runs = (this.runs || []).concat(run);
    child.stderr.on('data', (d) => { run.stderr += d; });
    run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    run.movieUrl = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.on('line', (line) => {
        const match = /^Movie: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/.exec(line);
        if (match) resolve(match[1]);
      });
      run.exited.then(({ code }) => reject(new Error(`the patcher ended (${code}) before serving the movie: ${run.stderr}`)));
    });
    return run;
  }

  // Opens the movie in a new page. The page records every status text and progress value it
  // shows (window.__shown) from the start.
  async openMovie(run) {
    const page = await this.browser.newPage();
    await page.addInitScript(() => {
      window.__shown = { status: [], progress: [] };
      document.addEventListener('DOMContentLoaded', () => {
        const status = document.getElementById('status');
        const progress = document.getElementById('progress');
        new MutationObserver(() => window.__shown.status.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
        new MutationObserver(() => window.__shown.progress.push(Number(progress.getAttribute('aria-valuenow')))).observe(progress, { attributes: true, attributeFilter: ['aria-valuenow'] });
      });
    });
    page.on('pageerror', (error) => { run.pageErrors = (run.pageErrors || []).concat(String(error)); });
    await page.goto(run.movieUrl);
    return page;
  }

  async shot(page, name) {
    await page.screenshot({ path: path.join(SHOT_DIR, name + '.png'), omitBackground: true });
  }
}

// Ends a run that is still going (a failed test) so no process is left behind.
export async function endRun(run) {
  if (!run || run.child.exitCode !== null || run.child.signalCode !== null) return;
  run.child.kill('SIGTERM');
  const timer = setTimeout(() => run.child.kill('SIGKILL'), 10000);
  await run.exited;
  clearTimeout(timer);
}
