// What every screen of the page shares: the API client, the desktop bridge and the Markdown
// renderer (set up by the classic scripts before this one), constants, and small helpers for
// times, sizes, search highlights and uploads.

export const { client, BODY_LIMIT } = window.ZelvoApi;
export const { renderMarkdown } = window.ZelvoMarkdown;
export const desktop = window.ZelvoDesktop;

export const TOKEN_KEY = 'zelvo.token';
// Room for the multipart framing of one part (boundary, headers, file name) on top of its bytes.
export const PART_OVERHEAD = 512;
export const ACCEPT = '.pdf,.docx,.md,.json,.txt,.csv';

export const ACCESS_LEVELS = [
  { value: 'private', label: '私有', hint: '仅自己和管理员可见' },
  { value: 'shared', label: '共享', hint: '自己、管理员和被授权的用户可见' },
  { value: 'public', label: '公开', hint: '所有登录用户可见' },
];

export function parseTime(text) {
  if (!text) return null;
  // SQLite's CURRENT_TIMESTAMP is UTC without a zone: "YYYY-MM-DD HH:MM:SS".
  const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text) ? text.replace(' ', 'T') + 'Z' : text;
  const d = new Date(iso);
  return isNaN(d.getTime()) ? null : d;
}

function pad(n) { return String(n).padStart(2, '0'); }

export function formatTime(text) {
  const d = parseTime(text);
  if (!d) return text || '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function formatSize(bytes) {
  if (bytes == null || isNaN(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

export function parseSources(value) {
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
export function highlight(text, query) {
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
export const pendingFiles = new Map();

let nextLocalId = 1;
export const localId = () => `l${nextLocalId++}`;

export function isServiceFailure(text) {
  return typeof text === 'string' && /^(LLM调用失败|LLM API请求失败|LLM API错误)/.test(text);
}
// The labels and renderings that the screens' templates call.
export function formatting() {
  return {
    formatTime,
    formatSize,
    accessLabel(v) {
      const a = ACCESS_LEVELS.find((x) => x.value === v);
      return a ? a.label : v;
    },
    roleLabel(r) {
      return r === 'admin' ? '管理员' : r === 'user' ? '普通用户' : r;
    },
  };
}
