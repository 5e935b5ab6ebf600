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

export async function startAll() {
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(ARTIFACTS, { recursive: true });

  const fake = await startFakeOpenai(0);
  running.fake = fake;
  if (process.env.ZELVO_E2E_URL) return { fake, workDir: null };

  const backendPath = resolve(process.env.ZELVO_BACKEND || join(ROOT, 'build-e2e', 'backend', 'src', 'main', 'zelvo-backend'));
  if (!existsSync(backendPath)) throw new Error(`zelvo-backend not found at ${backendPath}`);

  if (await portOpen(8145)) {
    // Another test run may hold the fixed port for a moment; wait, but not for ever.
    await waitFor('port 8145 to be free', 60, async () => !(await portOpen(8145)));
  }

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

  const env = { ...process.env, ADMIN_INITIAL_PASSWORD: ADMIN_PASSWORD, NO_COLOR: '1', no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' };
  for (const k of ['DASHSCOPE_API_KEY', 'SILICONFLOW_API_KEY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) delete env[k];
  const log = createWriteStream(join(ARTIFACTS, 'backend.log'));
  const backend = spawn(backendPath, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  backend.stdout.pipe(log);
  backend.stderr.pipe(log);
  running.backend = backend;
  let exited = null;
  backend.once('exit', (code, signal) => { exited = `exit code ${code}, signal ${signal}`; });

  await waitFor('the backend health route', 30, async () => {
    if (exited) throw new Error(`zelvo-backend ended during start-up (${exited}); see tests/artifacts/e2e/backend.log`);
    try {
      const res = await fetch(`${BASE_URL}/api/health`);
      return res.ok;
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
  if (running.backend && running.backend.exitCode === null) {
    const ended = new Promise((r) => running.backend.once('exit', r));
    running.backend.kill('SIGTERM');
    await Promise.race([ended, sleep(3000)]);
    if (running.backend.exitCode === null) running.backend.kill('SIGKILL');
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
