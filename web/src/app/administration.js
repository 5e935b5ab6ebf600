// The administration screens: users and their roles and passwords, the system status, the
// model-service settings and the audit log.
import { client } from './shared.js';

export function administrationScreen() {
  return {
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

    pwForm: { open: false, userId: null, username: '', self: false, password: '', confirm: '', busy: false, error: '' },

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
  };
}
