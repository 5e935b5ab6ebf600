// Chat with a knowledge base: conversations, the streamed answer and its sources, and stopping it.
import { client, renderMarkdown, parseSources, localId, isServiceFailure } from './shared.js';

export function chatScreen() {
  return {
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
  };
}
