// Starts what an end-to-end test needs, all on loopback: the fake model service, zelvo-backend in a
// fresh working directory (config.json pointing at the fake service, a copy of dist/), and headless
// Chromium through playwright-core. Everything started here is stopped by stopAll().
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, rmSync, writeFileSync, createWriteStream, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeOpenai } from './fake_openai.mjs';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = join(ROOT, 'tests', 'artifacts', 'e2e');
// ZELVO_E2E_URL points the tests at a server that is already running (for working on the page);
// the backend and its configuration are then that server's.
export const BASE_URL = process.env.ZELVO_E2E_URL || 'http://127.0.0.1:8145';
export const ADMIN_PASSWORD = process.env.ZELVO_E2E_ADMIN_PASSWORD || 'e2e-admin-Pw1';

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portOpen(port) {
  return new Promise((resolveOpen) => {
    const s = connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolveOpen(true); });
    s.once('error', () => resolveOpen(false));
  });
}

async function waitFor(what, seconds, probe) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    if (await probe()) return;
    await sleep(150);
  }
  throw new Error(`timed out after ${seconds} s waiting for ${what}`);
}

const running = { backend: null, fake: null, contexts: [] };

// A test process that is ended from outside (the run's time limit, Ctrl-C) takes its backend along.
process.on('exit', () => { if (running.backend) running.backend.kill('SIGKILL'); });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (running.backend) running.backend.kill('SIGKILL');
    process.exit(130);
  });
}

// Starts zelvo-backend and waits until it says it listens: "listening", "port taken" when another
// server bound 8145 first, or what else ended it. Only its own log line counts as success, so a
// health answer from someone else's server on the port is never mistaken for ours.
function launchBackend(backendPath, workDir) {
  const env = { ...process.env, ADMIN_INITIAL_PASSWORD: ADMIN_PASSWORD, NO_COLOR: '1', no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' };
  for (const k of ['DASHSCOPE_API_KEY', 'SILICONFLOW_API_KEY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete env[k];
  // A database left by an earlier attempt would keep its accounts; every attempt starts empty.
  for (const f of ['zelvo.db', 'zelvo.db-wal', 'zelvo.db-shm', 'data', 'uploads']) rmSync(join(workDir, f), { recursive: true, force: true });
  const log = createWriteStream(join(ARTIFACTS, 'backend.log'), { flags: 'a' });
  const backend = spawn(backendPath, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.backend = backend;
  return new Promise((resolveLaunch) => {
    let output = '';
    let settled = false;
    const settle = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolveLaunch(outcome);
    };
    const watch = (chunk) => {
      log.write(chunk);
      output += chunk.toString('utf8');
      if (output.includes('Zelvo Backend listening on 127.0.0.1:8145')) settle('listening');
    };
    backend.stdout.on('data', watch);
    backend.stderr.on('data', watch);
    backend.once('exit', (code, signal) => {
      running.backend = null;
      settle(output.includes('Failed to bind to port 8145') ? 'port taken' : `exit code ${code}, signal ${signal}`);
    });
    const timer = setTimeout(() => settle('no listening line within 30 s'), 30000);
  });
}

export async function startAll() {
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(ARTIFACTS, { recursive: true });

  // Pieces a little apart, so that a streamed answer is seen growing on screen.
  const fake = await startFakeOpenai(0, { streamDelayMs: 40 });
  running.fake = fake;
  if (process.env.ZELVO_E2E_URL) return { fake, workDir: null };

  const backendPath = resolve(process.env.ZELVO_BACKEND || join(ROOT, 'build-e2e', 'backend', 'src', 'main', 'zelvo-backend'));
  if (!existsSync(backendPath)) throw new Error(`zelvo-backend not found at ${backendPath}`);

  const workDir = join(ARTIFACTS, 'backend');
  mkdirSync(workDir, { recursive: true });
  cpSync(join(ROOT, 'dist'), join(workDir, 'dist'), { recursive: true });
  const service = `http://127.0.0.1:${fake.port}/v1`;
  writeFileSync(join(workDir, 'config.json'), JSON.stringify({
    app_name: 'Zelvo 本地AI知识库', version: '1.0.0', db_file: 'zelvo.db', data_dir: 'data', upload_dir: 'uploads',
    share_base_url: 'http://127.0.0.1:8145', llm_api_url: service, llm_api_key: 'e2e-llm-key', llm_model: 'fake-chat',
    embed_api_url: service, embed_api_key: 'e2e-embed-key', embed_model: 'fake-embed', embed_dimensions: 64,
    chunk_size: 60, chunk_overlap: 10, top_k: 3,
  }, null, 2));

  // The port is fixed and other test suites of the project bind it too: wait for it to be free and
  // start again when another server took it first, within one overall limit.
  const deadline = Date.now() + Number(process.env.E2E_PORT_WAIT_S || 300) * 1000;
  for (;;) {
    while (await portOpen(8145)) {
      if (Date.now() > deadline) throw new Error('port 8145 stayed taken by another server');
      await sleep(500);
    }
    const outcome = await launchBackend(backendPath, workDir);
    if (outcome === 'listening') break;
    if (outcome !== 'port taken' || Date.now() > deadline) {
      throw new Error(`zelvo-backend did not start (${outcome}); see tests/artifacts/e2e/backend.log`);
    }
  }
  await waitFor('the backend health route', 30, async () => {
    try {
      return (await fetch(`${BASE_URL}/api/health`)).ok;
    } catch (_) {
      return false;
    }
  });
  return { fake, workDir };
}

// A browser profile of its own: a fresh user-data directory, so sign-ins never leak between users.
export async function newBrowser(name, viewport = { width: 1200, height: 800 }) {
  const profile = join(ARTIFACTS, `profile-${name}`);
  mkdirSync(profile, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    locale: 'zh-CN',
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  running.contexts.push(context);
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  return { context, page, problems };
}

export async function stopAll() {
  for (const c of running.contexts) await c.close().catch(() => {});
  running.contexts = [];
  const backend = running.backend;
  if (backend && backend.exitCode === null) {
    const ended = new Promise((r) => backend.once('exit', r));
    backend.kill('SIGTERM');
    await Promise.race([ended, sleep(3000)]);
    if (backend.exitCode === null) backend.kill('SIGKILL');
  }
  if (running.fake) {
    running.fake.server.closeAllConnections();
    await new Promise((r) => running.fake.server.close(r));
  }
  running.fake = null;
}

export async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
