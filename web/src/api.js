// The page's client of the backend's JSON routes.
//
// The backend answers success as {"code":0,"data":...} or {"code":0,"message":"..."} and failure as
// a bare status (sometimes with a short plain-text reason from its HTTP layer). Every failure becomes
// an ApiError carrying a sentence in Chinese for the person, so no call site has to invent one and
// none can swallow a failure silently. 401 is reported to the page once, through onUnauthorized, so
// that any request can send the person back to the sign-in form.
(function () {
  'use strict';

  const BODY_LIMIT = 2097152;

  class ApiError extends Error {
    constructor(status, message, detail) {
      super(message);
      this.status = status;
      this.detail = detail || '';
    }
  }

  const GENERIC = {
    0: '无法连接到 Zelvo 后端服务，请确认它正在运行（127.0.0.1:8145）',
    400: '请求无效',
    401: '登录已失效，请重新登录',
    403: '没有权限执行此操作',
    404: '请求的资源不存在',
    405: '后端不支持此操作',
    413: '请求内容过大（上限 2 MB）',
    415: '请求格式错误',
    422: '请求内容不完整或类型错误',
    500: '服务器内部错误',
  };

  function describe(status, overrides, detail) {
    if (overrides && overrides[status]) return overrides[status];
    const base = GENERIC[status] || `请求失败（HTTP ${status}）`;
    if (detail && status !== 0 && status !== 401 && status !== 500) return `${base}：${detail}`;
    return base;
  }

  const client = {
    base: '',
    token: null,
    onUnauthorized: null,
    onConnectionLost: null,
    onConnectionBack: null,

    headers(json) {
      const h = {};
      if (json) h['Content-Type'] = 'application/json';
      if (this.token) h['Authorization'] = 'Bearer ' + this.token;
      return h;
    },

    fail(status, detail, opts) {
      const err = new ApiError(status, describe(status, opts && opts.errors, detail), detail);
      if (status === 0 && this.onConnectionLost) this.onConnectionLost();
      if (status === 401 && !(opts && opts.noSessionReset) && this.onUnauthorized) {
        this.onUnauthorized();
      }
      return err;
    },

    // One JSON request. Answers the "data" of the envelope, or the "message" when there is no data.
    async request(method, path, body, opts) {
      opts = opts || {};
      let res;
      try {
        res = await fetch(this.base + path, {
          method,
          headers: this.headers(body !== undefined),
          body: body !== undefined ? JSON.stringify(body) : undefined,
          signal: opts.signal,
          cache: 'no-store',
        });
      } catch (e) {
        if (e && e.name === 'AbortError') throw e;
        throw this.fail(0, '', opts);
      }
      if (this.onConnectionBack) this.onConnectionBack();
      const text = await res.text().catch(() => '');
      if (!res.ok) throw this.fail(res.status, text.trim().slice(0, 300), opts);
      if (!text) return null;
      let parsed;
      try {
        parsed = JSON.parse(text);
      } catch (_) {
        throw new ApiError(res.status, '后端返回了无法解析的内容');
      }
      if (parsed && typeof parsed === 'object' && 'code' in parsed) {
        if (parsed.code !== 0) {
          throw new ApiError(res.status, parsed.message || `操作失败（代码 ${parsed.code}）`);
        }
        return 'data' in parsed ? parsed.data : parsed.message;
      }
      return parsed;
    },

    get(path, opts) { return this.request('GET', path, undefined, opts); },
    post(path, body, opts) { return this.request('POST', path, body === undefined ? {} : body, opts); },
    put(path, body, opts) { return this.request('PUT', path, body === undefined ? {} : body, opts); },
    del(path, opts) { return this.request('DELETE', path, undefined, opts); },

    // A multipart upload through XMLHttpRequest, which alone reports upload progress.
    upload(path, field, files, onProgress, opts) {
      opts = opts || {};
      return new Promise((resolve, reject) => {
        const form = new FormData();
        for (const f of files) form.append(field, f, f.name);
        const xhr = new XMLHttpRequest();
        xhr.open('POST', this.base + path);
        if (this.token) xhr.setRequestHeader('Authorization', 'Bearer ' + this.token);
        xhr.upload.onprogress = (e) => { if (onProgress) onProgress(e.loaded, e.total, false); };
        xhr.upload.onload = () => { if (onProgress) onProgress(1, 1, true); };
        xhr.onerror = () => reject(this.fail(0, '', opts));
        xhr.onabort = () => reject(new ApiError(0, '上传已取消'));
        xhr.onload = () => {
          if (this.onConnectionBack) this.onConnectionBack();
          const text = xhr.responseText || '';
          if (xhr.status < 200 || xhr.status >= 300) {
            reject(this.fail(xhr.status, text.trim().slice(0, 300), opts));
            return;
          }
          try {
            const parsed = JSON.parse(text);
            resolve(parsed && 'data' in parsed ? parsed.data : parsed);
          } catch (_) {
            reject(new ApiError(xhr.status, '后端返回了无法解析的内容'));
          }
        };
        xhr.send(form);
        if (opts.onStart) opts.onStart(() => xhr.abort());
      });
    },

    // A streamed chat answer: reads the text/event-stream body as it arrives and hands each event's
    // JSON object to onEvent. Resolves when the backend ends the body.
    async stream(path, body, onEvent, opts) {
      opts = opts || {};
      let res;
      try {
        res = await fetch(this.base + path, {
          method: 'POST',
          headers: Object.assign(this.headers(true), { Accept: 'text/event-stream' }),
          body: JSON.stringify(body),
          signal: opts.signal,
          cache: 'no-store',
        });
      } catch (e) {
        if (e && e.name === 'AbortError') throw e;
        throw this.fail(0, '', opts);
      }
      if (this.onConnectionBack) this.onConnectionBack();
      if (!res.ok) {
        const text = await res.text().catch(() => '');
        throw this.fail(res.status, text.trim().slice(0, 300), opts);
      }
      const type = res.headers.get('content-type') || '';
      if (!type.includes('text/event-stream')) {
        // A whole answer where a stream was asked for: show it all the same.
        const parsed = JSON.parse(await res.text());
        const data = parsed && parsed.data;
        if (data) {
          onEvent({ type: 'sources', data: data.sources || [] });
          onEvent({ type: 'content', data: data.response || '' });
        }
        return;
      }
      const reader = res.body.getReader();
      const decoder = new TextDecoder('utf-8');
      let buffer = '';
      const handle = (block) => {
        for (const rawLine of block.split('\n')) {
          const line = rawLine.replace(/\r$/, '');
          if (!line.startsWith('data:')) continue;
          const payload = line.slice(5).trim();
          if (!payload) continue;
          try {
            onEvent(JSON.parse(payload));
          } catch (_) {
            /* a line that is not JSON carries nothing for the page */
          }
        }
      };
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          buffer = buffer.replace(/\r\n/g, '\n');
          let cut;
          while ((cut = buffer.indexOf('\n\n')) >= 0) {
            handle(buffer.slice(0, cut));
            buffer = buffer.slice(cut + 2);
          }
        }
      } catch (e) {
        if (e && e.name === 'AbortError') throw e;
        throw new ApiError(0, '回答传输中断：与后端的连接已断开');
      }
      buffer += decoder.decode();
      if (buffer.trim()) handle(buffer);
    },
  };

  window.ZelvoApi = { client, ApiError, BODY_LIMIT };
})();
