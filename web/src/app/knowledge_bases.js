// The knowledge bases screen: the list and its filter, the chosen knowledge base and its tabs,
// creating and deleting one, and who may read it (the access tab).
import { client } from './shared.js';

export function knowledgeBasesScreen() {
  return {
    // ---- knowledge bases ----
    kbs: [],
    kbsLoading: false,
    kbFilter: '',
    selectedKbId: null,
    kbTab: 'chat',
    kbForm: { open: false, name: '', description: '', access_level: 'private', busy: false, error: '' },
    userNames: {},

    // ---- permissions ----
    perms: [],
    permsLoading: false,
    permForm: { username: '', busy: false, error: '' },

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
  };
}
