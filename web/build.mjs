// Builds the web page into dist/: the three files that zelvo-backend serves.
//
//   node web/build.mjs          write dist/index.html, dist/alpine.js, dist/tailwind.js
//   node web/build.mjs --check  build in memory and fail when dist/ differs (dist/ is committed so
//                               that a fresh checkout serves the page without running the build)
//
// The backend serves only index.html, /alpine.js and /tailwind.js, so every other script the page
// needs (the Markdown renderer, the HTML sanitizer and the page's own code) is inlined into
// index.html. The vendor code comes from node_modules, pinned by package-lock.json. The page's
// own component is ES modules under web/src/app/ (one per screen, shared.js for what they share,
// main.js the entry), bundled here into one script: each module becomes a function whose exports
// are what it returns, run in import order.
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const fromRoot = (...p) => join(root, ...p);
const read = (...p) => readFileSync(fromRoot(...p), 'utf8');

function packageVersion(name) {
  return JSON.parse(read('node_modules', name, 'package.json')).version;
}

// Inlined code must not close or reopen the script element it sits in.
function inlineSafe(label, code) {
  if (/<\/?script/i.test(code)) {
    throw new Error(`${label} contains a script tag and cannot be inlined`);
  }
  return code;
}

// The modules use only `import { a, b } from './x.js';` of their siblings and `export` before a
// top-level function or const; anything else is refused rather than bundled wrongly.
function bundleModules(entry) {
  const dir = fromRoot('web', 'src', 'app');
  const done = new Map(); // file -> wrapped code, in the order the modules must run
  const visiting = new Set();
  function visit(file) {
    if (done.has(file)) return;
    if (visiting.has(file)) throw new Error(`web/src/app/${file} imports itself through others`);
    visiting.add(file);
    let code = readFileSync(join(dir, file), 'utf8');
    const imports = [];
    code = code.replace(/^import \{([^}]*)\} from '\.\/([\w.]+\.js)';$/gm, (_, names, from) => {
      imports.push(from);
      return `const {${names}} = modules['${from}'];`;
    });
    if (/^\s*(import|export default)\b/m.test(code)) throw new Error(`web/src/app/${file}: unsupported import or export`);
    const exported = [];
    code = code.replace(/^export (const \{([^}]*)\}|const (\w+)|function (\w+))/gm, (_, decl, destructured, name, fn) => {
      if (destructured) exported.push(...destructured.split(',').map((n) => n.trim()));
      else exported.push(name || fn);
      return decl;
    });
    if (/^export\b/m.test(code)) throw new Error(`web/src/app/${file}: unsupported export`);
    for (const from of imports) visit(from);
    visiting.delete(file);
    done.set(file, `modules['${file}'] = (() => {\n${code}\nreturn { ${exported.join(', ')} };\n})();`);
  }
  visit(entry);
  return `(function () {\n'use strict';\nconst modules = {};\n${[...done.values()].join('\n')}\n})();`;
}

function build() {
  const vendor = [
    ['marked', 'node_modules/marked/lib/marked.umd.js'],
    ['dompurify', 'node_modules/dompurify/dist/purify.min.js'],
  ].map(([name, path]) => {
    const code = inlineSafe(name, readFileSync(fromRoot(path), 'utf8'));
    return `<script>/* ${name} ${packageVersion(name)} */\n${code}\n</script>`;
  }).join('\n');

  const app = ['markdown.js', 'api.js', 'desktop.js']
    .map((f) => inlineSafe(f, read('web', 'src', f)))
    .concat(inlineSafe('web/src/app', bundleModules('main.js')))
    .join('\n');

  const template = read('web', 'src', 'index.html');
  for (const mark of ['{{vendor_scripts}}', '{{app_script}}']) {
    if (template.split(mark).length !== 2) throw new Error(`index.html must hold ${mark} once`);
  }
  // Function replacers: the inlined code may hold "$&" and similar replacement patterns.
  const html = template
    .replace('{{vendor_scripts}}', () => vendor)
    .replace('{{app_script}}', () => app);

  return {
    'index.html': html,
    'alpine.js': read('node_modules', 'alpinejs', 'dist', 'cdn.min.js'),
    'tailwind.js': read('node_modules', '@tailwindcss', 'browser', 'dist', 'index.global.js'),
  };
}

const check = process.argv.includes('--check');
let files;
try {
  files = build();
} catch (e) {
  console.error(`web build failed: ${e.message}`);
  process.exit(1);
}

if (check) {
  const stale = Object.entries(files).filter(([name, text]) => {
    const path = fromRoot('dist', name);
    return !existsSync(path) || readFileSync(path, 'utf8') !== text;
  }).map(([name]) => name);
  if (stale.length) {
    console.error(`dist/ is out of date (${stale.join(', ')}): run "node web/build.mjs" and commit dist/`);
    process.exit(1);
  }
  console.log('dist/ is up to date');
} else {
  mkdirSync(fromRoot('dist'), { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(fromRoot('dist', name), text);
  console.log(`wrote dist/ (alpinejs ${packageVersion('alpinejs')}, @tailwindcss/browser ${packageVersion('@tailwindcss/browser')})`);
}
