// The sign-in screen and the frame around every screen: start-up, the backend's state and the
// connection banner, notices and the confirmation dialog, signing in and out, and a session that
// ends on the backend's 401.
import { client, desktop, TOKEN_KEY, ACCEPT, ACCESS_LEVELS, localId } from './shared.js';

export function signInScreen() {
  return {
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

    // ---- dialogs ----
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
  };
}
