/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import type { Plugin } from 'vite';

// Where the users' home folders live on the build machine's platform; the page starts its search there.
const homeRoot = process.platform === 'darwin' ? '/Users' : '/home';

// The shell embeds exactly index.html, one script and one style sheet; the document lists the script
// and then the style sheet, and the link carries nothing but rel and href.
function documentOrder(): Plugin {
  return {
    name: 'pathmole-document-order',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const script = html.match(/\s*<script type="module" crossorigin src="[^"]+"><\/script>/);
        const link = html.match(/\s*<link rel="stylesheet"(?: crossorigin)? href="([^"]+)">/);
        if (!script || !link) throw new Error('built document lacks its script or style sheet');
        const rest = html.replace(script[0], '').replace(link[0], '');
        return rest.replace(
          /\n(\s*)<\/head>/,
          (_, indent: string) =>
            `\n${indent}  ${script[0].trim()}\n${indent}  <link rel="stylesheet" href="${link[1]}">\n${indent}</head>`,
        );
      },
    },
  };
}

export default defineConfig({
  define: { __HOME_ROOT__: JSON.stringify(homeRoot) },
  publicDir: false,
  plugins: [documentOrder()],
  build: {
    sourcemap: false,
    // The style sheet ships as written: a minifier would reorder declarations and rewrite values.
    cssMinify: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The kit's modules carry 'use client' for server rendering, which means nothing in one bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        inlineDynamicImports: true,
        hashCharacters: 'hex',
        entryFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    // Deadlines that only fail a test that never ends: on a busy machine (two cores, fifteen busy
    // loops) the plainest test takes five seconds, Vitest's default deadline.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    setupFiles: ['./src/test-setup.ts'],
    restoreMocks: true,
  },
});
