// The documents of a knowledge base: the list, uploads queued and sent in groups that fit the
// backend's body limit, deletion, and search over the knowledge base's chunks.
import { client, BODY_LIMIT, PART_OVERHEAD, utf8Length, highlight, pendingFiles, localId } from './shared.js';

export function documentsScreen() {
  return {
    // ---- documents and uploads ----
    docs: [],
    docsLoading: false,
    docFilter: '',
    uploads: [],
    dragging: false,
    uploading: false,

    // ---- search ----
    search: { q: '', limit: 5, busy: false, hits: null, error: '', lastQ: '' },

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
  };
}
