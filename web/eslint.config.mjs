// The JavaScript of the tree, checked by scripts/test with the eslint web/package.json pins: the
// page's scripts (classic scripts in the browser, MQTT.js's `mqtt` beside them), the browser tests,
// the benchmark that drives the page, and the example client.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['web/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: {...globals.browser, mqtt: 'readonly'},
    },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      globals: {...globals.node},
    },
  },
  {
    // The page's functions run in the browser (page.evaluate), where the page keeps `condweb`.
    files: ['web/test/*.mjs', 'bench/*.mjs'],
    languageOptions: {globals: {...globals.browser, ...globals.node, condweb: 'readonly'}},
  },
];
