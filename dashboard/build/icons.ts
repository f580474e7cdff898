// Emits the icons and the web manifest as hashed assets and links them from the shell. The
// manifest names the icons by their hashed names, so it is written after the bundle's names are
// known and carries a hash of its own content.
import { createHash } from 'node:crypto';
import type { Plugin } from 'vite';
import { logoSVG } from '../src/logo';
import { drawLogo, encodeICO, encodePNG } from './raster';

export const themeColor = '#0f1720';

export function corvaneIcons(): Plugin {
  const refs: Record<string, string> = {};
  return {
    name: 'corvane-icons',
    apply: 'build',
    enforce: 'post',
    buildStart() {
      const png = (size: number, fullBleed = false) => encodePNG(size, drawLogo(size, fullBleed));
      const emit = (name: string, source: string | Buffer) =>
        this.emitFile({ type: 'asset', name, source });
      refs.svg = emit('icon.svg', logoSVG());
      refs.ico = emit(
        'favicon.ico',
        encodeICO([16, 32, 48].map((size) => ({ size, png: png(size) }))),
      );
      refs.png32 = emit('icon-32.png', png(32));
      refs.png192 = emit('icon-192.png', png(192));
      refs.png512 = emit('icon-512.png', png(512));
      refs.maskable = emit('icon-maskable-512.png', png(512, true));
      refs.touch = emit('apple-touch-icon.png', png(180, true));
    },
    generateBundle(_options, bundle) {
      const url = (ref: string) => '/' + this.getFileName(ref);
      const manifest = JSON.stringify(
        {
          name: 'Corvane',
          short_name: 'Corvane',
          description: 'Live monitoring of your machines',
          start_url: '/',
          scope: '/',
          display: 'standalone',
          background_color: themeColor,
          theme_color: themeColor,
          icons: [
            { src: url(refs.png192), sizes: '192x192', type: 'image/png' },
            { src: url(refs.png512), sizes: '512x512', type: 'image/png' },
            { src: url(refs.maskable), sizes: '512x512', type: 'image/png', purpose: 'maskable' },
            { src: url(refs.svg), sizes: 'any', type: 'image/svg+xml' },
          ],
        },
        null,
        2,
      );
      const hash = createHash('sha256').update(manifest).digest('base64url').slice(0, 8);
      const manifestName = `assets/manifest-${hash}.webmanifest`;
      this.emitFile({ type: 'asset', fileName: manifestName, source: manifest });

      const shell = bundle['index.html'];
      if (!shell || shell.type !== 'asset') {
        this.error('index.html is missing from the bundle');
      }
      const links = [
        `<link rel="icon" href="${url(refs.ico)}" sizes="48x48" />`,
        `<link rel="icon" href="${url(refs.svg)}" type="image/svg+xml" />`,
        `<link rel="icon" href="${url(refs.png32)}" type="image/png" sizes="32x32" />`,
        `<link rel="apple-touch-icon" href="${url(refs.touch)}" />`,
        `<link rel="manifest" href="/${manifestName}" />`,
      ].map((l) => `\n    ${l}`);
      shell.source = String(shell.source).replace(/\s*<\/head>/, `${links.join('')}\n  </head>`);
    },
  };
}
