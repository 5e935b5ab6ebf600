// Safe Markdown for answers, stored messages and document text.
//
// Model answers and chunk texts come from outside (a language model, uploaded files), so nothing in
// them may ever run in the page. Two fences: marked turns every raw HTML token back into escaped
// text, and DOMPurify then keeps only a small allowlist of formatting tags and plain http(s)/mailto
// links. Images are dropped too: a remote <img> would call out of the machine with the answer's
// contents in its address.
(function () {
  'use strict';

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  const SAFE_URL = /^(?:https?:|mailto:)/i;

  const parser = new window.marked.Marked({
    gfm: true,
    breaks: true,
    async: false,
    renderer: {
      html(token) {
        return escapeHtml(token.raw != null ? token.raw : token.text);
      },
      image(token) {
        return escapeHtml(token.text || token.raw || '');
      },
    },
  });

  const purifyConfig = {
    ALLOWED_TAGS: [
      'a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
      'i', 'input', 'li', 'ol', 'p', 'pre', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead',
      'tr', 'ul',
    ],
    ALLOWED_ATTR: ['href', 'title', 'align', 'type', 'checked', 'disabled', 'start'],
    ALLOWED_URI_REGEXP: SAFE_URL,
    ALLOW_DATA_ATTR: false,
    RETURN_TRUSTED_TYPE: false,
  };

  window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      const href = node.getAttribute('href') || '';
      if (!SAFE_URL.test(href)) node.removeAttribute('href');
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
    if (node.tagName === 'INPUT') {
      // Only the check boxes of task lists survive, and they are not editable.
      if ((node.getAttribute('type') || '').toLowerCase() !== 'checkbox') node.remove();
      else node.setAttribute('disabled', '');
    }
  });

  function renderMarkdown(text) {
    if (text == null || text === '') return '';
    let html;
    try {
      html = parser.parse(String(text));
    } catch (_) {
      html = '<p>' + escapeHtml(text) + '</p>';
    }
    return window.DOMPurify.sanitize(html, purifyConfig);
  }

  window.ZelvoMarkdown = { renderMarkdown, escapeHtml };
})();
