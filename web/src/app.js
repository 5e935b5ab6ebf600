// The Zelvo page: one Alpine component that holds the session, the knowledge bases with their
// documents, search, chat and conversations, and the administration views.
//
// Every request goes through ZelvoApi.client, whose errors already carry a sentence for the person;
// this file decides where that sentence appears (a form's own error line, or a notice) and which
// failures need a more specific explanation (a knowledge base that conversations still name, a user
// who still owns rows).
(function () {
  'use strict';

  const { client, BODY_LIMIT } = window.ZelvoApi;
  const { renderMarkdown } = window.ZelvoMarkdown;
  const desktop = window.ZelvoDesktop;

  const TOKEN_KEY = 'zelvo.token';
  // Room for the multipart framing of one part (boundary, headers, file name) on top of its bytes.
  const PART_OVERHEAD = 512;
  const ACCEPT = '.pdf,.docx,.md,.json,.txt,.csv';

  const ACCESS_LEVELS = [
    { value: 'private', label: '私有', hint: '仅自己和管理员可见' },
    { value: 'shared', label: '共享', hint: '自己、管理员和被授权的用户可见' },
    { value: 'public', label: '公开', hint: '所有登录用户可见' },
  ];

  function parseTime(text) {
    if (!text) return null;
    // SQLite's CURRENT_TIMESTAMP is UTC without a zone: "YYYY-MM-DD HH:MM:SS".
    const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text) ? text.replace(' ', 'T') + 'Z' : text;
    const d = new Date(iso);
    return isNaN(d.getTime()) ? null : d;
  }

  function pad(n) { return String(n).padStart(2, '0'); }

  function formatTime(text) {
    const d = parseTime(text);
    if (!d) return text || '';
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  function formatSize(bytes) {
    if (bytes == null || isNaN(bytes)) return '';
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
  }

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  function parseSources(value) {
    if (Array.isArray(value)) return value;
    if (typeof value !== 'string' || !value) return [];
    try {
      const parsed = JSON.parse(value);
      return Array.isArray(parsed) ? parsed : [];
    } catch (_) {
      return [];
    }
  }

  // Splits text into pieces marked where the search words occur, for highlighting without HTML.
  function highlight(text, query) {
    text = String(text || '');
    const words = String(query || '').trim().split(/\s+/).filter(Boolean)
      .map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    if (!words.length) return [{ t: text, m: false }];
    const re = new RegExp(`(${words.join('|')})`, 'gi');
    const out = [];
    let last = 0;
    for (const match of text.matchAll(re)) {
      if (match.index > last) out.push({ t: text.slice(last, match.index), m: false });
      out.push({ t: match[0], m: true });
      last = match.index + match[0].length;
    }
    if (last < text.length) out.push({ t: text.slice(last), m: false });
    return out;
  }

  // The File objects of queued uploads live outside Alpine's reactive state: a reactive proxy of a
  // File is no Blob to FormData.
  const pendingFiles = new Map();

  let nextLocalId = 1;
  const localId = () => `l${nextLocalId++}`;

  function isServiceFailure(text) {
    return typeof text === 'string' && /^(LLM调用失败|LLM API请求失败|LLM API错误)/.test(text);
  }

  document.addEventListener('alpine:init', () => {
    window.Alpine.data('zelvo', () => ({
      // ---- session and frame ----
      ready: false,
      resuming: false,
      me: null,
      view: 'kb',
      login: { username: '', password: '', busy: false, error: '' },
      notices: [],
      userMenu: false,
      backend: { state: desktop.present() ? 'starting' : 'unknown', message: '' },
      connectionLost: false,
      healthTimer: null,
      accessLevels: ACCESS_LEVELS,
      accept: ACCEPT,

      // ---- knowledge bases ----
      kbs: [],
      kbsLoading: false,
      kbFilter: '',
      selectedKbId: null,
      kbTab: 'chat',
      kbForm: { open: false, name: '', description: '', access_level: 'private', busy: false, error: '' },
      userNames: {},

      // ---- documents and uploads ----
      docs: [],
      docsLoading: false,
      docFilter: '',
      uploads: [],
      dragging: false,
      uploading: false,

      // ---- search ----
      search: { q: '', limit: 5, busy: false, hits: null, error: '', lastQ: '' },

      // ---- chat and conversations ----
      conversations: [],
      convLoading: false,
      currentConvId: null,
      messages: [],
      chatInput: '',
      chatBusy: false,
      chatAbort: null,
      convForm: { open: false, title: '', busy: false, error: '' },
      chatError: '',

      // ---- permissions ----
      perms: [],
      permsLoading: false,
      permForm: { username: '', busy: false, error: '' },

      // ---- administration ----
      adminTab: 'users',
      users: [],
      usersLoading: false,
      userFilter: '',
      userForm: { username: '', password: '', role: 'user', busy: false, error: '' },
      status: null,
      health: null,
      snippet: '',
      config: null,
      configForm: {},
      configBusy: false,
      configError: '',
      auditLogs: [],
      auditStats: null,
      auditLimit: 100,
      auditLoading: false,

      // ---- dialogs ----
      pwForm: { open: false, userId: null, username: '', self: false, password: '', confirm: '', busy: false, error: '' },
      confirmBox: { open: false, title: '', message: '', ok: '确定', danger: false, resolve: null },

      // =================================================================== start-up

      async init() {
        client.onUnauthorized = () => this.sessionExpired();
        client.onConnectionLost = () => this.markConnectionLost();
        client.onConnectionBack = () => this.markConnectionBack();
        desktop.listen((name, payload) => this.onBackendEvent(name, payload));
        if (!/^https?:$/.test(location.protocol)) {
          const port = await desktop.backendPort();
          client.base = `http://127.0.0.1:${port || 8145}`;
        }
        await this.checkHealth();
        await this.resumeSession();
        this.ready = true;
      },

      // A sign-in kept from an earlier visit. Without a connection it is kept for when the backend
      // answers again; only the backend's own 401 ends it.
      async resumeSession() {
        const token = localStorage.getItem(TOKEN_KEY);
        if (!token || this.me || this.resuming || this.login.busy) return;
        this.resuming = true;
        client.token = token;
        try {
          this.me = await client.get('/api/me', { noSessionReset: true });
          this.login.error = '';
          await this.enterApp();
        } catch (e) {
          if (e.status === 0) {
            this.login.error = e.message;
            return;
          }
          this.forgetToken();
          if (e.status !== 401) this.login.error = e.message;
        } finally {
          this.resuming = false;
        }
      },

      async checkHealth() {
        try {
          const res = await fetch(client.base + '/api/health', { cache: 'no-store' });
          if (res.ok) {
            this.health = await res.json().catch(() => null);
            this.markConnectionBack();
            if (this.backend.state === 'unknown' || this.backend.state === 'starting') {
              this.backend = { state: 'ready', message: '' };
            }
            return true;
          }
        } catch (_) { /* reported below */ }
        this.markConnectionLost();
        return false;
      },

      markConnectionLost() {
        if (this.connectionLost) return;
        this.connectionLost = true;
        clearInterval(this.healthTimer);
        this.healthTimer = setInterval(() => this.checkHealth(), 3000);
      },

      markConnectionBack() {
        if (!this.connectionLost) return;
        this.connectionLost = false;
        clearInterval(this.healthTimer);
        this.healthTimer = null;
        if (this.ready && !this.me) this.resumeSession();
      },

      onBackendEvent(name, payload) {
        const text = typeof payload === 'string' ? payload : '';
        switch (name) {
          case 'backend-ready':
            this.backend = { state: 'ready', message: '' };
            this.checkHealth();
            break;
          case 'backend-error':
            this.backend = { state: 'failed', message: `后端启动失败：${text}` };
            break;
          case 'backend-restarting': {
            const m = /(\d+)\s*\/\s*(\d+)/.exec(text);
            this.backend = { state: 'restarting', message: m ? `后端异常退出，正在重启（第 ${m[1]}/${m[2]} 次）…` : '后端异常退出，正在重启…' };
            break;
          }
          case 'backend-restarted':
            this.backend = { state: 'ready', message: '' };
            this.notify('success', '后端已重新启动。重启会使所有登录失效，请重新登录。');
            if (this.me) this.sessionExpired('后端已重新启动，请重新登录');
            this.checkHealth();
            break;
          case 'backend-restart-failed':
            this.backend = { state: 'restarting', message: `后端重启失败：${text.replace(/^Failed to restart:\s*/, '')}（将继续尝试）` };
            break;
          case 'backend-crash':
            this.backend = { state: 'crashed', message: '后端多次崩溃，已停止自动重启。请关闭并重新打开 Zelvo。' };
            break;
        }
      },

      get backendLabel() {
        if (this.connectionLost) return '未连接';
        return { unknown: '检查中', starting: '启动中', ready: '运行中', restarting: '重启中', failed: '启动失败', crashed: '已停止' }[this.backend.state] || '';
      },

      get backendTone() {
        if (this.connectionLost || this.backend.state === 'failed' || this.backend.state === 'crashed') return 'bad';
        if (this.backend.state === 'ready') return 'good';
        return 'warn';
      },

      get backendBanner() {
        if (this.backend.message) return this.backend.message;
        if (this.connectionLost) return '无法连接到 Zelvo 后端服务（127.0.0.1:8145），正在重试…';
        if (this.backend.state === 'starting') return '正在启动 Zelvo 后端…';
        return '';
      },

      // =================================================================== notices

      notify(kind, text, ms) {
        const id = localId();
        this.notices.push({ id, kind, text });
        setTimeout(() => this.dismiss(id), ms || (kind === 'error' ? 9000 : 4000));
      },

      dismiss(id) {
        this.notices = this.notices.filter((n) => n.id !== id);
      },

      fail(e, fallback) {
        if (e && e.name === 'AbortError') return;
        if (e && e.status === 401) return; // the sign-in form says it
        this.notify('error', (e && e.message) || fallback || '操作失败');
      },

      ask(title, message, ok, danger) {
        return new Promise((resolve) => {
          this.confirmBox = { open: true, title, message, ok: ok || '确定', danger: !!danger, resolve };
        });
      },

      answer(yes) {
        const resolve = this.confirmBox.resolve;
        this.confirmBox = { open: false, title: '', message: '', ok: '确定', danger: false, resolve: null };
        if (resolve) resolve(yes);
      },

      // =================================================================== session

      async signIn() {
        if (this.login.busy) return;
        this.login.error = '';
        if (!this.login.username || !this.login.password) {
          this.login.error = '请输入用户名和密码';
          return;
        }
        this.login.busy = true;
        try {
          const data = await client.post('/api/login', { username: this.login.username, password: this.login.password },
            { noSessionReset: true, errors: { 401: '用户名或密码错误' } });
          client.token = data.token;
          localStorage.setItem(TOKEN_KEY, data.token);
          this.me = data.user;
          this.login.password = '';
          await this.enterApp();
        } catch (e) {
          this.login.error = e.message;
        } finally {
          this.login.busy = false;
        }
      },

      async enterApp() {
        this.view = 'kb';
        await this.loadKbs();
        if (this.isAdmin) this.loadUsers(true);
      },

      async signOut() {
        this.userMenu = false;
        try {
          await client.post('/api/logout', {}, { noSessionReset: true });
        } catch (e) {
          if (e.status === 0) this.notify('error', '后端未响应，已在本机退出登录');
        }
        this.clearSession();
      },

      forgetToken() {
        client.token = null;
        localStorage.removeItem(TOKEN_KEY);
      },

      clearSession() {
        this.stopChat();
        this.forgetToken();
        this.me = null;
        this.kbs = [];
        this.selectedKbId = null;
        this.docs = [];
        this.uploads = [];
        this.conversations = [];
        this.currentConvId = null;
        this.messages = [];
        this.perms = [];
        this.users = [];
        this.userNames = {};
        this.status = null;
        this.config = null;
        this.auditLogs = [];
        this.auditStats = null;
        this.view = 'kb';
      },

      sessionExpired(text) {
        if (!this.me && !client.token) return;
        this.clearSession();
        this.login.error = text || '登录已失效，请重新登录';
      },

      get isAdmin() {
        return !!this.me && this.me.role === 'admin';
      },

      // =================================================================== knowledge bases

      get filteredKbs() {
        const f = this.kbFilter.trim().toLowerCase();
        if (!f) return this.kbs;
        return this.kbs.filter((k) => (k.name || '').toLowerCase().includes(f) || (k.description || '').toLowerCase().includes(f));
      },

      get kb() {
        return this.kbs.find((k) => k.id === this.selectedKbId) || null;
      },

      canWrite(kb) {
        return !!kb && !!this.me && (this.isAdmin || kb.owner_id === this.me.id);
      },

      ownerLabel(kb) {
        if (!kb) return '';
        if (this.me && kb.owner_id === this.me.id) return '我的';
        const name = this.userNames[kb.owner_id];
        return name ? `所有者：${name}` : `所有者 #${kb.owner_id}`;
      },

      async loadKbs() {
        this.kbsLoading = true;
        try {
          this.kbs = (await client.get('/api/kb')) || [];
          if (this.selectedKbId && !this.kb) this.selectedKbId = null;
          if (!this.selectedKbId && this.kbs.length) this.selectKb(this.kbs[0].id);
        } catch (e) {
          this.fail(e);
        } finally {
          this.kbsLoading = false;
        }
      },

      selectKb(id) {
        if (this.selectedKbId === id) return;
        this.stopChat();
        this.selectedKbId = id;
        this.docs = [];
        this.docFilter = '';
        this.uploads = this.uploads.filter((u) => !['done', 'error', 'skipped'].includes(u.status));
        this.conversations = [];
        this.currentConvId = null;
        this.messages = [];
        this.chatError = '';
        this.perms = [];
        this.search = { q: '', limit: 5, busy: false, hits: null, error: '', lastQ: '' };
        if (this.kbTab === 'access' && !this.canWrite(this.kb)) this.kbTab = 'chat';
        this.openTab(this.kbTab);
      },

      openTab(tab) {
        this.kbTab = tab;
        if (!this.kb) return;
        if (tab === 'docs') this.loadDocs();
        if (tab === 'chat') this.loadConversations();
        if (tab === 'access') this.loadPerms();
      },

      openKbForm() {
        this.kbForm = { open: true, name: '', description: '', access_level: 'private', busy: false, error: '' };
        this.$nextTick(() => this.$refs.kbName && this.$refs.kbName.focus());
      },

      async createKb() {
        const f = this.kbForm;
        if (f.busy) return;
        f.error = '';
        if (!f.name.trim()) {
          f.error = '请输入知识库名称';
          return;
        }
        f.busy = true;
        try {
          const data = await client.post('/api/kb', { name: f.name.trim(), description: f.description.trim(), access_level: f.access_level });
          f.open = false;
          this.notify('success', `已创建知识库「${f.name.trim()}」`);
          await this.loadKbs();
          if (data && data.id) {
            this.kbTab = 'docs';
            this.selectedKbId = null;
            this.selectKb(data.id);
          }
        } catch (e) {
          f.error = e.message;
        } finally {
          f.busy = false;
        }
      },

      async deleteKb(kb) {
        if (!kb) return;
        const yes = await this.ask('删除知识库', `确定删除知识库「${kb.name}」吗？其中的文档、文本片段和向量都会被删除，且无法恢复。`, '删除', true);
        if (!yes) return;
        try {
          await client.del(`/api/kb/${encodeURIComponent(kb.id)}`, {
            errors: {
              403: '只有知识库的所有者或管理员可以删除它',
              500: `无法删除知识库「${kb.name}」：它仍有对话记录。请先删除该知识库下的全部对话（其他用户的对话需由他们自己删除）后再试。知识库和文档都保持原样。`,
            },
          });
          this.notify('success', `已删除知识库「${kb.name}」`);
          if (this.selectedKbId === kb.id) {
            this.stopChat();
            this.selectedKbId = null;
          }
          await this.loadKbs();
        } catch (e) {
          this.fail(e);
          if (e.status === 403) this.loadKbs();
        }
      },

      // =================================================================== documents

      get filteredDocs() {
        const f = this.docFilter.trim().toLowerCase();
        if (!f) return this.docs;
        return this.docs.filter((d) => (d.filename || '').toLowerCase().includes(f));
      },

      get docTotals() {
        return this.docs.reduce((a, d) => ({ size: a.size + (d.file_size || 0), chunks: a.chunks + (d.chunk_count || 0) }), { size: 0, chunks: 0 });
      },

      async loadDocs() {
        const kbId = this.selectedKbId;
        if (!kbId) return;
        this.docsLoading = true;
        try {
          const docs = (await client.get(`/api/kb/${encodeURIComponent(kbId)}/documents`)) || [];
          if (kbId === this.selectedKbId) this.docs = docs;
        } catch (e) {
          this.fail(e);
          if (e.status === 403) this.loadKbs();
        } finally {
          this.docsLoading = false;
        }
      },

      async deleteDoc(doc) {
        const yes = await this.ask('删除文档', `确定删除文档「${doc.filename}」吗？它的文本片段和向量会一并删除。`, '删除', true);
        if (!yes) return;
        try {
          await client.del(`/api/kb/${encodeURIComponent(doc.kb_id)}/documents/${encodeURIComponent(doc.id)}`,
            { errors: { 403: '只有知识库的所有者或管理员可以删除文档（或文档已不属于此知识库）' } });
          this.notify('success', `已删除文档「${doc.filename}」`);
        } catch (e) {
          this.fail(e);
        }
        this.loadDocs();
      },

      onDrop(event) {
        this.dragging = false;
        const files = Array.from((event.dataTransfer && event.dataTransfer.files) || []);
        if (files.length) this.queueFiles(files);
      },

      onPick(event) {
        const files = Array.from(event.target.files || []);
        event.target.value = '';
        if (files.length) this.queueFiles(files);
      },

      queueFiles(files) {
        if (!this.canWrite(this.kb)) {
          this.notify('error', '只有知识库的所有者或管理员可以上传文档');
          return;
        }
        const kbId = this.selectedKbId;
        const items = files.map((file) => {
          const id = localId();
          pendingFiles.set(id, file);
          return { id, kbId, name: file.name, size: file.size, status: 'waiting', progress: 0, chunk_count: null, error: '', parse_error: '' };
        });
        for (const it of items) {
          if (it.size + PART_OVERHEAD + utf8Length(it.name) > BODY_LIMIT) {
            it.status = 'error';
            it.error = '文件超过 2 MB 的上传上限，未上传';
            pendingFiles.delete(it.id);
          } else if (items.length > 1 && it.size === 0) {
            it.status = 'skipped';
            it.error = '空文件，批量上传时跳过';
            pendingFiles.delete(it.id);
          }
        }
        this.uploads = items.concat(this.uploads).slice(0, 200);
        this.runUploads(kbId, items.filter((it) => it.status === 'waiting').map((it) => it.id), files.length === 1);
      },

      upload(id) {
        return this.uploads.find((u) => u.id === id);
      },

      // Files go in batches below the backend's body limit; each batch is one request whose upload
      // progress is split over its files in the order of their parts.
      async runUploads(kbId, ids, single) {
        if (!ids.length) return;
        this.uploading = true;
        const groups = [];
        let group = [];
        let bytes = 0;
        for (const id of ids) {
          const it = this.upload(id);
          const cost = it.size + PART_OVERHEAD + utf8Length(it.name);
          if (group.length && bytes + cost > BODY_LIMIT) {
            groups.push(group);
            group = [];
            bytes = 0;
          }
          group.push(id);
          bytes += cost;
        }
        if (group.length) groups.push(group);
        try {
          for (const g of groups) await this.sendGroup(kbId, g, single && ids.length === 1);
        } finally {
          this.uploading = false;
          if (kbId === this.selectedKbId) this.loadDocs();
        }
      },

      async sendGroup(kbId, ids, single) {
        const items = ids.map((id) => this.upload(id)).filter(Boolean);
        const starts = [];
        let offset = 0;
        for (const it of items) {
          starts.push(offset);
          offset += it.size + PART_OVERHEAD;
          it.status = 'uploading';
        }
        const onProgress = (loaded, total, finished) => {
          items.forEach((it, i) => {
            if (finished) {
              it.progress = 100;
              it.status = 'processing';
              return;
            }
            const scale = total > 0 ? offset / total : 1;
            const sent = loaded * scale - starts[i];
            it.progress = Math.max(0, Math.min(100, Math.round(it.size ? (sent / it.size) * 100 : (sent > 0 ? 100 : 0))));
          });
        };
        const errors = { 403: '没有上传权限：只有知识库的所有者或管理员可以上传', 400: '上传请求被拒绝（文件缺失、格式错误或超过 2 MB 上限）', 500: '服务器保存文件失败' };
        const files = items.map((it) => pendingFiles.get(it.id));
        for (const it of items) pendingFiles.delete(it.id);
        try {
          if (single) {
            const data = await client.upload(`/api/kb/${encodeURIComponent(kbId)}/upload`, 'file', files, onProgress, { errors });
            const it = items[0];
            it.progress = 100;
            it.chunk_count = data ? data.chunk_count : null;
            if (data && data.parse_error) {
              it.status = 'error';
              it.parse_error = data.parse_error;
              it.error = `解析失败: ${data.parse_error}`;
            } else {
              it.status = 'done';
            }
          } else {
            const data = await client.upload(`/api/kb/${encodeURIComponent(kbId)}/batch-upload`, 'files', files, onProgress, { errors });
            const results = (data && data.results) || [];
            const used = new Set();
            items.forEach((it, i) => {
              let r = results[i];
              if (!r || r.filename !== it.name) {
                const j = results.findIndex((x, k) => !used.has(k) && x.filename === it.name);
                r = j >= 0 ? results[j] : null;
                if (j >= 0) used.add(j);
              } else {
                used.add(i);
              }
              it.progress = 100;
              if (!r) {
                it.status = 'error';
                it.error = '后端没有返回此文件的结果';
              } else if (r.success) {
                it.status = 'done';
                it.chunk_count = r.chunk_count;
              } else {
                it.status = 'error';
                it.error = r.error || '上传失败';
              }
            });
            if (data && data.total > 0) {
              this.notify(data.failed ? 'error' : 'success', `批量上传完成：共 ${data.total} 个，成功 ${data.success} 个，失败 ${data.failed} 个`);
            }
          }
        } catch (e) {
          for (const it of items) {
            it.status = 'error';
            it.error = e.message;
          }
          if (e.status === 401) return;
        }
      },

      clearFinishedUploads() {
        this.uploads = this.uploads.filter((u) => !['done', 'error', 'skipped'].includes(u.status));
      },

      get kbUploads() {
        return this.uploads.filter((u) => u.kbId === this.selectedKbId);
      },

      uploadLabel(u) {
        return {
          waiting: '等待中', uploading: `上传中 ${u.progress}%`, processing: '解析与索引中…',
          done: `完成 · ${u.chunk_count ?? 0} 个片段`, error: '失败', skipped: '已跳过',
        }[u.status];
      },

      // =================================================================== search

      async runSearch() {
        const s = this.search;
        const q = s.q.trim();
        if (!q || !this.kb || s.busy) return;
        s.busy = true;
        s.error = '';
        const kbId = this.selectedKbId;
        try {
          const hits = await client.get(`/api/kb/${encodeURIComponent(kbId)}/search?q=${encodeURIComponent(q)}&limit=${encodeURIComponent(s.limit)}`);
          if (kbId !== this.selectedKbId) return;
          s.hits = (hits || []).map((h) => Object.assign({ open: false }, h));
          s.lastQ = q;
        } catch (e) {
          s.error = e.message;
          if (e.status === 403) this.loadKbs();
        } finally {
          s.busy = false;
        }
      },

      highlight,

      // =================================================================== conversations and chat

      get currentConv() {
        return this.conversations.find((c) => c.id === this.currentConvId) || null;
      },

      async loadConversations() {
        const kbId = this.selectedKbId;
        if (!kbId) return;
        this.convLoading = true;
        try {
          const list = (await client.get(`/api/kb/${encodeURIComponent(kbId)}/conversations`)) || [];
          if (kbId === this.selectedKbId) this.conversations = list;
        } catch (e) {
          this.fail(e);
          if (e.status === 403) this.loadKbs();
        } finally {
          this.convLoading = false;
        }
      },

      openConvForm() {
        this.convForm = { open: true, title: '', busy: false, error: '' };
        this.$nextTick(() => this.$refs.convTitle && this.$refs.convTitle.focus());
      },

      async createConversation() {
        const f = this.convForm;
        if (f.busy) return;
        f.busy = true;
        f.error = '';
        const kbId = this.selectedKbId;
        try {
          const title = f.title.trim() || '新对话';
          const data = await client.post(`/api/kb/${encodeURIComponent(kbId)}/conversations`, { title });
          f.open = false;
          await this.loadConversations();
          if (data && data.id) await this.pickConversation(data.id);
        } catch (e) {
          f.error = e.message;
        } finally {
          f.busy = false;
        }
      },

      async pickConversation(id) {
        if (this.chatBusy) this.stopChat();
        this.currentConvId = id;
        this.messages = [];
        this.chatError = '';
        if (!id) return;
        const kbId = this.selectedKbId;
        try {
          const rows = (await client.get(`/api/kb/${encodeURIComponent(kbId)}/conversations/${encodeURIComponent(id)}`,
            { errors: { 403: '无法打开此对话：它不属于你，或已被删除' } })) || [];
          if (this.currentConvId !== id) return;
          this.messages = rows.map((r) => ({
            id: r.id, role: r.role, content: r.content || '', sources: parseSources(r.sources),
            created_at: r.created_at, streaming: false, showSources: false, failed: r.role === 'assistant' && isServiceFailure(r.content),
          }));
          this.scrollChat(true);
        } catch (e) {
          this.chatError = e.message;
          if (e.status === 403) this.loadConversations();
        }
      },

      async deleteConversation(c) {
        const yes = await this.ask('删除对话', `确定删除对话「${c.title || '（无标题）'}」及其全部消息吗？`, '删除', true);
        if (!yes) return;
        try {
          await client.del(`/api/kb/${encodeURIComponent(c.kb_id || this.selectedKbId)}/conversations/${encodeURIComponent(c.id)}`,
            { errors: { 403: '无法删除此对话：它不属于你，或已被删除' } });
          if (this.currentConvId === c.id) {
            this.currentConvId = null;
            this.messages = [];
          }
          this.notify('success', '对话已删除');
        } catch (e) {
          this.fail(e);
        }
        this.loadConversations();
      },

      stopChat() {
        if (this.chatAbort) this.chatAbort.abort();
        this.chatAbort = null;
      },

      onChatKey(e) {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
          e.preventDefault();
          this.sendChat();
        }
      },

      scrollChat(force) {
        this.$nextTick(() => {
          const el = this.$refs.chatScroll;
          if (!el) return;
          const near = el.scrollHeight - el.scrollTop - el.clientHeight < 160;
          if (force || near) el.scrollTop = el.scrollHeight;
        });
      },

      async sendChat() {
        const text = this.chatInput.trim();
        if (!text || this.chatBusy || !this.kb) return;
        const kbId = this.selectedKbId;
        const convId = this.currentConvId;
        this.chatError = '';
        this.chatInput = '';
        this.messages.push({ id: localId(), role: 'user', content: text, sources: [], streaming: false });
        this.messages.push({ id: localId(), role: 'assistant', content: '', sources: [], streaming: true, showSources: false, failed: false, waiting: true });
        const msg = this.messages[this.messages.length - 1];
        this.chatBusy = true;
        const abort = new AbortController();
        this.chatAbort = abort;
        this.scrollChat(true);
        const errors = { 403: convId ? '无法在此对话中提问：对话不属于你，或已被删除' : '没有访问此知识库的权限' };
        try {
          if (convId) {
            // A chosen conversation keeps its exchanges, and the backend stores only whole answers.
            const data = await client.post(`/api/kb/${encodeURIComponent(kbId)}/chat`,
              { message: text, stream: false, conversation_id: convId }, { signal: abort.signal, errors });
            msg.content = (data && data.response) || '';
            msg.sources = (data && data.sources) || [];
          } else {
            await client.stream(`/api/kb/${encodeURIComponent(kbId)}/chat`, { message: text, stream: true }, (ev) => {
              if (ev.type === 'sources') msg.sources = Array.isArray(ev.data) ? ev.data : [];
              else if (ev.type === 'content' && typeof ev.data === 'string') {
                msg.waiting = false;
                msg.content += ev.data;
                this.scrollChat(false);
              }
            }, { signal: abort.signal, errors });
          }
          msg.failed = isServiceFailure(msg.content);
          if (!msg.content) msg.content = '（模型没有返回内容）';
        } catch (e) {
          if (e && e.name === 'AbortError') {
            msg.content = msg.content ? msg.content + '\n\n*（已停止）*' : '*（已停止）*';
          } else {
            msg.failed = true;
            msg.content = msg.content ? `${msg.content}\n\n（${e.message}）` : e.message;
            if (e.status === 403 && convId) this.loadConversations();
          }
        } finally {
          msg.streaming = false;
          msg.waiting = false;
          if (this.chatAbort === abort) this.chatAbort = null;
          this.chatBusy = false;
          this.scrollChat(false);
          this.$nextTick(() => this.$refs.chatInput && this.$refs.chatInput.focus());
        }
      },

      renderMarkdown,

      // =================================================================== permissions

      async loadPerms() {
        const kbId = this.selectedKbId;
        if (!kbId) return;
        this.permsLoading = true;
        try {
          const list = (await client.get(`/api/kb/${encodeURIComponent(kbId)}/permissions`)) || [];
          if (kbId === this.selectedKbId) this.perms = list;
        } catch (e) {
          this.fail(e);
        } finally {
          this.permsLoading = false;
        }
      },

      async grant() {
        const f = this.permForm;
        const username = f.username.trim();
        f.error = '';
        if (!username) {
          f.error = '请输入要授权的用户名';
          return;
        }
        f.busy = true;
        try {
          await client.post(`/api/kb/${encodeURIComponent(this.selectedKbId)}/permissions`, { username, permission: 'read' },
            { errors: { 400: `没有名为「${username}」的用户`, 403: '只有知识库的所有者或管理员可以管理授权' } });
          this.notify('success', `已授权「${username}」访问此知识库`);
          f.username = '';
          await this.loadPerms();
        } catch (e) {
          f.error = e.message;
        } finally {
          f.busy = false;
        }
      },

      async revoke(p) {
        const who = p.username || `#${p.user_id}`;
        const yes = await this.ask('撤销授权', `确定撤销用户「${who}」对此知识库的访问权限吗？`, '撤销', true);
        if (!yes) return;
        try {
          await client.del(`/api/kb/${encodeURIComponent(this.selectedKbId)}/permissions/${encodeURIComponent(p.id)}`,
            { errors: { 403: '只有知识库的所有者或管理员可以管理授权' } });
          this.notify('success', `已撤销「${who}」的访问权限`);
        } catch (e) {
          this.fail(e);
        }
        this.loadPerms();
      },

      // =================================================================== administration

      openAdmin(tab) {
        this.userMenu = false;
        this.stopChat();
        this.view = 'admin';
        this.openAdminTab(tab || this.adminTab);
      },

      openAdminTab(tab) {
        this.adminTab = tab;
        if (tab === 'users') this.loadUsers();
        if (tab === 'status') this.loadStatus();
        if (tab === 'config') this.loadConfig();
        if (tab === 'audit') this.loadAudit();
      },

      backToKbs() {
        this.view = 'kb';
        if (this.kb) this.openTab(this.kbTab);
      },

      get filteredUsers() {
        const f = this.userFilter.trim().toLowerCase();
        if (!f) return this.users;
        return this.users.filter((u) => (u.username || '').toLowerCase().includes(f) || (u.role || '').toLowerCase().includes(f));
      },

      async loadUsers(quiet) {
        this.usersLoading = true;
        try {
          this.users = ((await client.get('/api/users/list')) || []).map((u) => Object.assign({ newRole: u.role }, u));
          const names = {};
          for (const u of this.users) names[u.id] = u.username;
          this.userNames = names;
        } catch (e) {
          if (!quiet) this.fail(e);
        } finally {
          this.usersLoading = false;
        }
      },

      async createUser() {
        const f = this.userForm;
        f.error = '';
        if (!f.username.trim()) {
          f.error = '请输入用户名';
          return;
        }
        if (!f.password) {
          f.error = '请输入初始密码';
          return;
        }
        f.busy = true;
        try {
          await client.post('/api/users/create', { username: f.username.trim(), password: f.password, role: f.role },
            { errors: { 500: `无法创建用户「${f.username.trim()}」：用户名可能已存在` } });
          this.notify('success', `已创建用户「${f.username.trim()}」`);
          this.userForm = { username: '', password: '', role: 'user', busy: false, error: '' };
          await this.loadUsers();
        } catch (e) {
          f.error = e.message;
        } finally {
          f.busy = false;
        }
      },

      async changeRole(u) {
        const role = u.newRole;
        if (role === u.role) return;
        const self = this.me && u.id === this.me.id;
        if (self && role !== 'admin') {
          const yes = await this.ask('取消自己的管理员身份', '取消后你将无法再管理用户和系统设置，确定继续吗？', '继续', true);
          if (!yes) {
            u.newRole = u.role;
            return;
          }
        }
        try {
          await client.put(`/api/users/${u.id}`, { role });
          this.notify('success', `已将「${u.username}」的角色改为${role === 'admin' ? '管理员' : '普通用户'}`);
          if (self) {
            this.me = await client.get('/api/me');
            if (!this.isAdmin) {
              this.view = 'kb';
              return;
            }
          }
        } catch (e) {
          this.fail(e);
        }
        this.loadUsers();
      },

      async deleteUser(u) {
        const yes = await this.ask('删除用户', `确定删除用户「${u.username}」吗？`, '删除', true);
        if (!yes) return;
        try {
          await client.del(`/api/users/${u.id}`, {
            errors: { 500: `无法删除用户「${u.username}」：该用户仍拥有知识库、对话或知识库授权。请先删除或转移这些内容。` },
          });
          this.notify('success', `已删除用户「${u.username}」`);
        } catch (e) {
          this.fail(e);
        }
        this.loadUsers();
      },

      openPassword(u) {
        this.userMenu = false;
        const target = u || this.me;
        this.pwForm = {
          open: true, userId: target.id, username: target.username, self: !!this.me && target.id === this.me.id,
          password: '', confirm: '', busy: false, error: '',
        };
        this.$nextTick(() => this.$refs.pwInput && this.$refs.pwInput.focus());
      },

      async savePassword() {
        const f = this.pwForm;
        f.error = '';
        if (!f.password) {
          f.error = '请输入新密码';
          return;
        }
        if (f.password !== f.confirm) {
          f.error = '两次输入的密码不一致';
          return;
        }
        f.busy = true;
        try {
          await client.put(`/api/users/${f.userId}/password`, { password: f.password },
            { errors: { 403: '只能修改自己的密码（管理员可修改任何人的密码）' } });
          f.open = false;
          this.notify('success', f.self ? '密码已修改' : `已为「${f.username}」设置新密码`);
        } catch (e) {
          f.error = e.message;
        } finally {
          f.busy = false;
        }
      },

      async loadStatus() {
        try {
          const [status, snippet] = await Promise.all([
            client.get('/api/status'),
            client.get('/api/embed/snippet').catch(() => null),
          ]);
          this.status = status;
          this.snippet = snippet && snippet.snippet ? snippet.snippet : '';
          await this.checkHealth();
        } catch (e) {
          this.fail(e);
        }
      },

      async copySnippet() {
        try {
          await navigator.clipboard.writeText(this.snippet);
          this.notify('success', '已复制到剪贴板');
        } catch (_) {
          this.notify('error', '无法访问剪贴板，请手动选择并复制');
        }
      },

      async loadConfig() {
        this.configError = '';
        try {
          const c = await client.get('/api/config');
          this.config = c;
          this.configForm = {
            llm_api_url: c.llm_api_url, llm_model: c.llm_model, llm_api_key: '',
            embed_api_url: c.embed_api_url, embed_model: c.embed_model, embed_api_key: '',
            chunk_size: String(c.chunk_size), chunk_overlap: String(c.chunk_overlap), top_k: String(c.top_k),
          };
        } catch (e) {
          this.configError = e.message;
        }
      },

      async saveConfig() {
        const f = this.configForm;
        this.configError = '';
        const body = {};
        for (const key of ['llm_api_url', 'llm_model', 'embed_api_url', 'embed_model']) {
          if (this.config && f[key] !== this.config[key]) body[key] = f[key];
        }
        for (const key of ['llm_api_key', 'embed_api_key']) {
          if (f[key]) body[key] = f[key];
        }
        for (const key of ['chunk_size', 'chunk_overlap', 'top_k']) {
          const text = String(f[key]).trim();
          if (!/^\d+$/.test(text)) {
            this.configError = `「${key}」必须是非负整数`;
            return;
          }
          const n = Number(text);
          if (!Number.isSafeInteger(n)) {
            this.configError = `「${key}」数值过大`;
            return;
          }
          if (this.config && n !== this.config[key]) body[key] = n;
        }
        if (Number(f.chunk_size) === 0) {
          this.configError = '分块大小必须大于 0';
          return;
        }
        if (Number(f.chunk_overlap) >= Number(f.chunk_size)) {
          this.configError = '分块重叠必须小于分块大小';
          return;
        }
        if (!Object.keys(body).length) {
          this.notify('success', '配置没有变化');
          return;
        }
        this.configBusy = true;
        try {
          await client.post('/api/config', body, { errors: { 403: '只有管理员可以修改配置' } });
          this.notify('success', '配置已应用到运行中的后端（不会写入 config.json，重启后恢复）');
          await this.loadConfig();
        } catch (e) {
          this.configError = e.message;
        } finally {
          this.configBusy = false;
        }
      },

      async loadAudit() {
        this.auditLoading = true;
        try {
          const opts = { errors: { 403: '只有管理员可以查看审计日志' } };
          const [stats, logs] = await Promise.all([
            client.get('/api/audit/stats', opts),
            client.get(`/api/audit/logs?limit=${encodeURIComponent(this.auditLimit)}`, opts),
          ]);
          this.auditStats = stats;
          this.auditLogs = logs || [];
        } catch (e) {
          this.fail(e);
        } finally {
          this.auditLoading = false;
        }
      },

      // =================================================================== formatting

      formatTime,
      formatSize,
      accessLabel(v) {
        const a = ACCESS_LEVELS.find((x) => x.value === v);
        return a ? a.label : v;
      },
      roleLabel(r) {
        return r === 'admin' ? '管理员' : r === 'user' ? '普通用户' : r;
      },
    }));
  });
})();
