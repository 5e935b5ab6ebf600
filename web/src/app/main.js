// The Zelvo page: one Alpine component made of its screens' parts, each a module of its own.
//
// Every request goes through ZelvoApi.client, whose errors already carry a sentence for the person;
// each screen decides where that sentence appears (a form's own error line, or a notice) and which
// failures need a more specific explanation (a knowledge base that conversations still name, a user
// who still owns rows). The parts share one `this`, so a screen may call another's methods.
import { formatting } from './shared.js';
import { signInScreen } from './signin.js';
import { knowledgeBasesScreen } from './knowledge_bases.js';
import { documentsScreen } from './documents.js';
import { chatScreen } from './chat.js';
import { administrationScreen } from './administration.js';

// Joins the parts with their getters kept as getters (a spread would read them once).
function component(...parts) {
  const whole = {};
  for (const part of parts) {
    for (const name of Object.keys(part)) {
      if (Object.prototype.hasOwnProperty.call(whole, name)) throw new Error(`two screens define ${name}`);
    }
    Object.defineProperties(whole, Object.getOwnPropertyDescriptors(part));
  }
  return whole;
}

document.addEventListener('alpine:init', () => {
  window.Alpine.data('zelvo', () => component(signInScreen(), knowledgeBasesScreen(), documentsScreen(),
    chatScreen(), administrationScreen(), formatting()));
});
