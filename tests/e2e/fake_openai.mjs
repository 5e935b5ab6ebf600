// A small OpenAI-compatible model service for the end-to-end tests: embeddings and chat
// completions, whole and streamed, on a loopback port.
//
// Embeddings are bags of hashed character uni- and bigrams, so texts that share words lie close
// together and a question finds the chunk it quotes. A chat answer is Markdown that names the
// question and how much context the prompt carried, and it always holds HTML that would run if the
// page ever injected an answer unsanitised. A question holding "#fail500" gets a 500.
//
//   node tests/e2e/fake_openai.mjs [port]    prints {"port": N} on its first line
import { createServer } from 'node:http';

const DIMENSIONS = Number(process.env.FAKE_EMBED_DIMENSIONS || 64);
const STREAM_DELAY_MS = Number(process.env.FAKE_STREAM_DELAY_MS || 15);
export const HOSTILE_HTML = '<img src="x" onerror="window.__zelvoInjected=1"><script>window.__zelvoInjected=2</script>';

function hash(text) {
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

export function embed(text) {
  const v = new Array(DIMENSIONS).fill(0);
  v[0] = 0.05; // never the zero vector, whose cosine distance is undefined
  const chars = Array.from(String(text).toLowerCase()).filter((c) => !/\s/.test(c));
  for (let i = 0; i < chars.length; i++) {
    v[1 + (hash(chars[i]) % (DIMENSIONS - 1))] += 0.5;
    if (i + 1 < chars.length) v[1 + (hash(chars[i] + chars[i + 1]) % (DIMENSIONS - 1))] += 1;
  }
  const norm = Math.sqrt(v.reduce((a, x) => a + x * x, 0));
  return v.map((x) => x / norm);
}

function questionOf(prompt) {
  const marker = prompt.lastIndexOf('问题：');
  if (marker >= 0) return prompt.slice(marker + 3);
  const plain = '请回答以下问题：';
  return prompt.startsWith(plain) ? prompt.slice(plain.length) : prompt;
}

export function answerFor(prompt) {
  const question = questionOf(prompt);
  const hasContext = prompt.includes('上下文：');
  const context = hasContext ? prompt.slice(prompt.indexOf('上下文：\n') + 5, prompt.lastIndexOf('\n\n问题：')) : '';
  const first = context.split('\n\n')[0] || '';
  return [
    `**回答**：关于「${question}」，${hasContext ? `我在知识库中找到了 ${context.split('\n\n').length} 段相关内容。` : '知识库中没有找到相关内容。'}`,
    '',
    '- 要点一：以上下文为准',
    `- 要点二：首段内容是「${first.slice(0, 24)}」`,
    '',
    HOSTILE_HTML,
    '',
    '`代码示例` 与 [链接](javascript:alert(1))',
  ].join('\n');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function startFakeOpenai(port = 0, { streamDelayMs = STREAM_DELAY_MS } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const text = await readBody(req).catch(() => '');
    let body = null;
    try { body = JSON.parse(text); } catch (_) { /* recorded as null */ }
    requests.push({ method: req.method, url: req.url, headers: req.headers, body });

    if (req.method === 'GET' && req.url === '/__requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(requests.filter((r) => r.url !== '/__requests')));
      return;
    }
    if (req.method === 'POST' && req.url.endsWith('/embeddings') && body) {
      const inputs = Array.isArray(body.input) ? body.input : [body.input];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        object: 'list', model: body.model,
        data: inputs.map((t, index) => ({ object: 'embedding', index, embedding: embed(t) })),
        usage: { prompt_tokens: 0, total_tokens: 0 },
      }));
      return;
    }
    if (req.method === 'POST' && req.url.endsWith('/chat/completions') && body) {
      const prompt = String((body.messages && body.messages[0] && body.messages[0].content) || '');
      if (prompt.includes('#fail500')) {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end('{"error":"fake failure"}');
        return;
      }
      const answer = answerFor(prompt);
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ id: 'fake', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const send = (obj) => res.write(`data: ${JSON.stringify(obj)}\n\n`);
      send({ choices: [{ index: 0, delta: { role: 'assistant' } }] });
      const chars = Array.from(answer);
      for (let i = 0; i < chars.length; i += 6) {
        send({ choices: [{ index: 0, delta: { content: chars.slice(i, i + 6).join('') } }] });
        await sleep(streamDelayMs);
      }
      res.end('data: [DONE]\n\n');
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({ server, port: server.address().port, requests }));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { port } = await startFakeOpenai(Number(process.argv[2] || 0));
  console.log(JSON.stringify({ port }));
}
