// End-to-end tests of the web page in headless Chromium against the real zelvo-backend and the
// fake model service: what a person does, from signing in to chatting and administration.
//
// The tests run in order and build on each other (one backend, one database), as a person's
// session would: the administrator creates knowledge bases, uploads, searches and chats; then
// creates a user, who signs in in a browser of their own and sees only what the rules allow.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, stopAll, newBrowser, shot, BASE_URL, ADMIN_PASSWORD } from './harness.mjs';
import { TEXT_FILE, DOCX_FILE, UNSUPPORTED_FILE } from './fixtures.mjs';

// Each step has its own limit; the run as a whole has another (run.sh).
const test = (name, fn) => nodeTest(name, { timeout: 90000 }, fn);

const KB_SHARED = '产品知识库';
const KB_PRIVATE = '内部资料';

let fake;
let admin;
let alice;

async function until(what, probe, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

const textOf = (locator) => locator.innerText();

async function containsText(locator, text, ms) {
  await until(`"${text}"`, async () => (await textOf(locator)).includes(text), ms);
}

async function signIn(page, username, password) {
  await page.goto(`${BASE_URL}/`);
  await page.locator('#login-user').fill(username);
  await page.locator('#login-pass').fill(password);
  await page.locator('[data-testid=login-form] button[type=submit]').click();
}

async function signedIn(page) {
  await page.getByTestId('user-menu').waitFor({ state: 'visible' });
}

async function pickKb(page, name) {
  await page.locator(`[data-kb-name="${name}"]`).click();
  await containsText(page.getByTestId('kb-title'), name);
}

async function createKb(page, name, description, access) {
  await page.getByTestId('new-kb').click();
  await page.getByTestId('kb-name').fill(name);
  await page.getByTestId('kb-description').fill(description);
  await page.locator(`label:has([data-testid=access-${access}])`).click();
  await page.getByTestId('kb-create').click();
  await containsText(page.getByTestId('kb-title'), name);
}

async function noticeSays(page, pattern) {
  await page.getByTestId('notice').filter({ hasText: pattern }).first().waitFor({ state: 'visible' });
}

// Both window sizes of the desktop program: its default and its minimum.
async function shots(page, name) {
  await shot(page, `${name}-1200x800`);
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForTimeout(150);
  await shot(page, `${name}-800x600`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `${name}: the page is ${overflow}px wider than an 800px window`);
  await page.setViewportSize({ width: 1200, height: 800 });
}

async function chatRequests() {
  const res = await fetch(`http://127.0.0.1:${fake.port}/__requests`);
  return (await res.json()).filter((r) => r.url.endsWith('/chat/completions'));
}

before(async () => {
  ({ fake } = await startAll());
  admin = await newBrowser('admin');
});

after(async () => {
  await stopAll();
});

test('sign-in refuses a wrong password in words and accepts the administrator', async () => {
  const { page } = admin;
  await signIn(page, 'admin', 'wrong-password');
  await containsText(page.getByTestId('login-error'), '用户名或密码错误');
  // The page cannot know whether the initial password is still set: the hint is always there.
  await containsText(page.getByTestId('login-hint'), '首次使用请查看 README');
  await shots(page, '01-login');
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await signedIn(page);
  await containsText(page.getByTestId('backend-state'), '运行中');
});

test('creates a shared and a private knowledge base', async () => {
  const { page } = admin;
  await createKb(page, KB_PRIVATE, '只给管理员看的资料', 'private');
  await createKb(page, KB_SHARED, '产品手册与会议纪要', 'shared');
  const list = await textOf(page.getByTestId('kb-list'));
  assert.ok(list.includes(KB_SHARED) && list.includes(KB_PRIVATE), list);
});

test('uploads a batch with per-file results, a single file and a dropped file', async () => {
  const { page } = admin;
  await pickKb(page, KB_SHARED);
  await page.getByTestId('tab-docs').click();
  await page.getByTestId('file-input').setInputFiles([TEXT_FILE, DOCX_FILE, UNSUPPORTED_FILE]);
  const row = (name) => page.locator(`[data-upload-name="${name}"]`);
  for (const f of [TEXT_FILE, DOCX_FILE]) {
    await until(`${f.name} to be ingested`, async () => (await row(f.name).getAttribute('data-upload-status')) === 'done', 20000);
  }
  await until('the unsupported file to fail', async () => (await row(UNSUPPORTED_FILE.name).getAttribute('data-upload-status')) === 'error', 20000);
  await containsText(row(UNSUPPORTED_FILE.name), '解析失败: 不支持的文件格式: exe');
  await noticeSays(page, /共 3 个，成功 2 个，失败 1 个/);

  // One file alone goes through the single upload.
  await page.getByTestId('file-input').setInputFiles([{ name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# 笔记\n\n离线同步功能需要先登录。\n') }]);
  await until('notes.md to be ingested', async () => (await row('notes.md').getAttribute('data-upload-status')) === 'done', 20000);

  // A file dropped on the drop zone goes the same way.
  await page.getByTestId('drop-zone').evaluate((zone) => {
    const data = new DataTransfer();
    data.items.add(new File(['名称,数量\n离线同步,1\n'], '清单.csv', { type: 'text/csv' }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await until('清单.csv to be ingested', async () => (await row('清单.csv').getAttribute('data-upload-status')) === 'done', 20000);

  const table = page.getByTestId('doc-table');
  for (const name of [TEXT_FILE.name, DOCX_FILE.name, UNSUPPORTED_FILE.name, 'notes.md', '清单.csv']) await containsText(table, name);
  const chunks = async (name) => Number(await textOf(page.locator(`[data-doc-name="${name}"] [data-testid=doc-chunks]`)));
  assert.ok((await chunks(TEXT_FILE.name)) >= 2, 'the text file is cut into several chunks');
  assert.ok((await chunks(DOCX_FILE.name)) >= 1, 'the Word document yields text');
  assert.equal(await chunks(UNSUPPORTED_FILE.name), 0);
  await shots(page, '02-documents');
});

test('search shows the hits with their file names', async () => {
  const { page } = admin;
  await page.getByTestId('tab-search').click();
  await page.getByTestId('search-input').fill('退货政策');
  await page.getByTestId('search-submit').click();
  await page.getByTestId('search-hit').first().waitFor();
  const names = await page.getByTestId('hit-filename').allInnerTexts();
  assert.ok(names.includes(TEXT_FILE.name), `hits: ${names.join(', ')}`);
  await containsText(page.getByTestId('search-results'), '退货政策');
  await shots(page, '03-search');
});

test('a streamed answer arrives piece by piece, with sources, and its HTML never runs', async () => {
  const { page } = admin;
  await page.getByTestId('tab-chat').click();
  await page.getByTestId('temp-chat').click();
  const question = '退货政策是什么？';
  await page.getByTestId('chat-input').fill(question);

  // While the answer streams, part of it is already on screen: record the lengths it shows.
  await page.evaluate(() => {
    window.__growth = [];
    new MutationObserver(() => {
      const all = document.querySelectorAll('[data-testid=assistant-message]');
      const last = all[all.length - 1];
      if (last && last.classList.contains('cursor-blink')) window.__growth.push(last.innerText.length);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.getByTestId('chat-send').click();
  await until('the streamed answer to end', async () => (await page.locator('.cursor-blink').count()) === 0
    && (await page.getByTestId('assistant-message').count()) > 0, 30000);
  const growth = await page.evaluate(() => window.__growth);
  assert.ok(new Set(growth.filter((n) => n > 0)).size >= 3, `the answer grew while it streamed: ${growth.join(',')}`);
  const answer = page.getByTestId('assistant-message').last();
  const full = await textOf(answer);
  assert.ok(full.includes(`关于「${question}」`), full);
  assert.ok(full.includes('<img src="x" onerror='), 'answer HTML is shown as text');
  assert.equal(await answer.locator('img, script, [onerror]').count(), 0);
  assert.equal(await answer.locator('a[href^="javascript"]').count(), 0);
  assert.equal(await answer.locator('strong').count() > 0, true, 'Markdown is rendered');
  assert.equal(await page.evaluate(() => window.__zelvoInjected), undefined);

  const chips = await page.getByTestId('source-chip').allInnerTexts();
  assert.ok(chips.some((c) => c.includes(TEXT_FILE.name)), `sources: ${chips.join(', ')}`);
  await shots(page, '04-chat-streamed');
  const last = (await chatRequests()).at(-1);
  assert.equal(last.body.stream, true);
});

test('a conversation keeps whole answers and reads them back', async () => {
  const { page } = admin;
  await page.getByTestId('new-conversation').click();
  await page.getByTestId('conv-title').fill('保修咨询');
  await page.getByTestId('conv-create').click();
  await page.locator('[data-conv-title="保修咨询"]').waitFor();
  const question = '保修期限多久？';
  await page.getByTestId('chat-input').fill(question);
  await page.getByTestId('chat-send').click();
  await containsText(page.getByTestId('chat-messages'), `关于「${question}」`, 20000);
  const last = (await chatRequests()).at(-1);
  assert.equal(last.body.stream, undefined, 'a conversation asks for the whole answer');

  await page.reload();
  await signedIn(page);
  await pickKb(page, KB_SHARED);
  await page.getByTestId('tab-chat').click();
  await page.locator('[data-conv-title="保修咨询"]').click();
  await until('the stored exchange', async () => (await page.getByTestId('assistant-message').count()) === 1);
  assert.equal(await textOf(page.getByTestId('user-message')), question);
  await containsText(page.getByTestId('assistant-message'), `关于「${question}」`);
  assert.ok((await page.getByTestId('source-chip').count()) > 0, 'stored sources are shown');
  await shots(page, '05-conversation');
});

test('a failing model service is reported inside the answer', async () => {
  const { page } = admin;
  await page.getByTestId('temp-chat').click();
  await page.getByTestId('chat-input').fill('这个问题会失败 #fail500');
  await page.getByTestId('chat-send').click();
  await containsText(page.getByTestId('assistant-message').last(), 'LLM API错误', 20000);
});

test('deleting a knowledge base that a conversation names is refused with an explanation', async () => {
  const { page } = admin;
  await page.getByTestId('delete-kb').click();
  await page.getByTestId('confirm-ok').click();
  await noticeSays(page, /仍有对话记录/);
  assert.ok((await textOf(page.getByTestId('kb-list'))).includes(KB_SHARED));
});

test('the administrator creates a user who sees only what the rules allow', async () => {
  const { page } = admin;
  await page.getByTestId('nav-admin').click();
  await page.getByTestId('admin-users').click();
  await page.getByTestId('new-username').fill('alice');
  await page.getByTestId('new-password').fill('alice-pw-1');
  await page.getByTestId('create-user').click();
  await page.locator('[data-user="alice"]').waitFor();
  await shots(page, '06-admin-users');

  alice = await newBrowser('alice');
  await signIn(alice.page, 'alice', 'alice-pw-1');
  await signedIn(alice.page);
  await containsText(alice.page.getByTestId('kb-list'), '还没有可见的知识库');
  assert.equal(await alice.page.getByTestId('nav-admin').isVisible(), false);

  // A grant on the shared knowledge base makes it visible, read-only.
  await page.getByRole('button', { name: '知识库', exact: true }).click();
  await pickKb(page, KB_SHARED);
  await page.getByTestId('tab-access').click();
  await page.getByTestId('perm-username').fill('alice');
  await page.getByTestId('perm-grant').click();
  await page.locator('[data-perm-user="alice"]').waitFor();
  await page.getByTestId('perm-username').fill('nobody-here');
  await page.getByTestId('perm-grant').click();
  await containsText(page.locator('[role=alert]').filter({ hasText: 'nobody-here' }), '没有名为「nobody-here」的用户');
  await shots(page, '07-access');

  await alice.page.reload();
  await signedIn(alice.page);
  await pickKb(alice.page, KB_SHARED);
  const list = await textOf(alice.page.getByTestId('kb-list'));
  assert.ok(!list.includes(KB_PRIVATE), 'a private knowledge base of another user stays hidden');
  assert.equal(await alice.page.getByTestId('delete-kb').isVisible(), false);
  assert.equal(await alice.page.getByTestId('tab-access').isVisible(), false);
  await alice.page.getByTestId('tab-docs').click();
  assert.equal(await alice.page.getByTestId('drop-zone').count(), 0);
  await containsText(alice.page.getByTestId('doc-table'), TEXT_FILE.name);
  await alice.page.getByTestId('tab-search').click();
  await alice.page.getByTestId('search-input').fill('保修');
  await alice.page.getByTestId('search-submit').click();
  await alice.page.getByTestId('search-hit').first().waitFor();
  // The administrator's conversation is not hers.
  await alice.page.getByTestId('tab-chat').click();
  assert.equal(await alice.page.locator('[data-conv-title="保修咨询"]').count(), 0);
  await shots(alice.page, '08-user-readonly');

  // Revoking the grant hides it again from her next request on.
  await page.getByTestId('perm-revoke').click();
  await page.getByTestId('confirm-ok').click();
  await page.locator('[data-perm-user="alice"]').waitFor({ state: 'detached' });
  await alice.page.reload();
  await signedIn(alice.page);
  await containsText(alice.page.getByTestId('kb-list'), '还没有可见的知识库');
});

test('a user changes their own password', async () => {
  const { page } = alice;
  await page.getByTestId('user-menu').click();
  await page.getByRole('button', { name: '修改密码' }).click();
  await page.getByTestId('pw-new').fill('alice-pw-2');
  await page.getByTestId('pw-confirm').fill('alice-pw-2');
  await page.getByTestId('pw-save').click();
  await noticeSays(page, /密码已修改/);
  await page.getByTestId('user-menu').click();
  await page.getByTestId('logout').click();
  await page.locator('#login-user').waitFor();
  await signIn(page, 'alice', 'alice-pw-1');
  await containsText(page.getByTestId('login-error'), '用户名或密码错误');
  await signIn(page, 'alice', 'alice-pw-2');
  await signedIn(page);
});

test('a lost connection is told in words and the page recovers when it is back', async () => {
  const { page, context } = alice;
  await context.setOffline(true);
  await page.getByTitle('刷新').first().click();
  await noticeSays(page, /无法连接到 Zelvo 后端服务/);
  await containsText(page.getByTestId('backend-state'), '未连接');
  await containsText(page.getByTestId('backend-banner'), '无法连接到 Zelvo 后端服务');
  await context.setOffline(false);
  await page.getByTestId('backend-banner').waitFor({ state: 'hidden', timeout: 15000 });
  await containsText(page.getByTestId('backend-state'), '运行中');
});

test('the administrator reads the status and audit log and applies the configuration', async () => {
  const { page } = admin;
  await page.getByTestId('nav-admin').click();
  await page.getByTestId('admin-status').click();
  await containsText(page.getByTestId('status-users'), '2');
  await containsText(page.getByTestId('snippet'), "console.log('Zelvo Knowledge Base')");
  await shots(page, '09-admin-status');

  await page.getByTestId('admin-audit').click();
  await page.getByTestId('audit-total').waitFor();
  await until('the audit statistics', async () => /^\d+$/.test((await textOf(page.getByTestId('audit-total'))).trim()));

  await page.getByTestId('admin-config').click();
  await page.getByTestId('cfg-top-k').waitFor();
  await page.getByTestId('cfg-top-k').fill('4');
  await page.getByTestId('cfg-llm-model').fill('fake-chat-2');
  await page.getByTestId('cfg-save').click();
  await noticeSays(page, /配置已应用/);
  const config = await page.evaluate(async () => (await (await fetch('/api/config')).json()).data);
  assert.equal(config.top_k, 4);
  assert.equal(config.llm_model, 'fake-chat-2');
  assert.equal(config.llm_api_key, undefined);
  await shots(page, '10-admin-config');
});

test('a session ended elsewhere sends the person back to sign-in with a reason', async () => {
  const { page } = admin;
  await page.evaluate(async () => {
    await fetch('/api/logout', { method: 'POST', headers: { Authorization: `Bearer ${localStorage.getItem('zelvo.token')}` } });
  });
  await page.getByTestId('admin-users').click();
  await containsText(page.getByTestId('login-error'), '登录已失效，请重新登录');
});

// The desktop window's bridge, as zelvo-desktop injects it: events sent before the page listened
// are kept for the first listener.
const FAKE_BRIDGE = `(() => {
  const listeners = {}; const kept = { 'backend-ready': [{ port: 8145 }] };
  window.__ZELVO__ = {
    listen(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      for (const payload of kept[name] || []) fn({ event: name, payload });
      delete kept[name];
      return () => {};
    },
    invoke: async (cmd) => { if (cmd === 'get_backend_port') return 8145; throw 'command ' + cmd + ' not found'; },
  };
  window.__desktopSend = (name, payload) => (listeners[name] || []).forEach((fn) => fn({ event: name, payload }));
})();`;

let desktop;

test('in the desktop window the page shows the backend state from its events', async () => {
  desktop = await newBrowser('desktop');
  const { page } = desktop;
  await page.addInitScript(FAKE_BRIDGE);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await signedIn(page);
  await containsText(page.getByTestId('backend-state'), '运行中');
  const send = (name, payload) => page.evaluate(([n, p]) => window.__desktopSend(n, p), [name, payload]);

  await send('backend-restarting', 'Backend crashed, restarting 1/3');
  await containsText(page.getByTestId('backend-banner'), '正在重启（第 1/3 次）');
  await containsText(page.getByTestId('backend-state'), '重启中');
  await shots(page, '11-desktop-restarting');
  await send('backend-restart-failed', 'Failed to restart: Backend startup timeout (health check failed)');
  await containsText(page.getByTestId('backend-banner'), '后端重启失败：Backend startup timeout');
  await send('backend-restarted', { pid: 4321, port: 8145 });
  // A restarted backend has forgotten every sign-in.
  await containsText(page.getByTestId('login-error'), '后端已重新启动，请重新登录');
  await send('backend-crash', 'Backend crashed too many times, giving up');
  await containsText(page.locator('body'), '后端多次崩溃，已停止自动重启');
});

test('the pages raised no script errors', async () => {
  for (const who of [admin, alice, desktop]) {
    const real = who.problems.filter((p) => !p.includes('Failed to load resource'));
    assert.deepEqual(real, []);
  }
});
