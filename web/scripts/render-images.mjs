// Prepares the fixed-name files the build copies verbatim: the images rendered
// from images/*.svg and the locally kept Inter font. Output goes to
// .cache/public (Vite's public folder); a file is redrawn only when its source
// is newer, so repeated builds stay quick.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, renameSync, statSync, writeFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, '.cache', 'public');
const require = createRequire(import.meta.url);

// [output, source svg, size, alpha kept]
const images = [
  ['assets/sidebar-logo.png', 'wordmark-white.svg', [1774, 887], true],
  ['assets/game-logo-white.png', 'game-logo-white.svg', [1254, 1254], false],
  ['assets/install-logo.png', 'install-logo.svg', [1254, 1254], true],
  ['assets/hero.png', 'hero.svg', [1584, 993], false],
  ['assets/logo.png', 'logo.svg', [1658, 949], true],
];

const thisScript = fileURLToPath(import.meta.url);
function stale(target, ...sources) {
  if (!existsSync(target)) return true;
  const t = statSync(target).mtimeMs;
  return sources.some((s) => statSync(s).mtimeMs > t);
}

mkdirSync(join(out, 'assets'), { recursive: true });
mkdirSync(join(out, 'fonts'), { recursive: true });

for (const [name, svg, [w, h], alpha] of images) {
  const target = join(out, name);
  const source = join(root, 'images', svg);
  if (!stale(target, source, thisScript)) continue;
  const tmp = `${target}.tmp.png`;
  execFileSync('rsvg-convert', ['-w', String(w), '-h', String(h), '-f', 'png', '-o', tmp, source]);
  // rsvg-convert always writes RGBA; fix the colour type explicitly so
  // ImageMagick does not fold a white-on-black image into greyscale.
  const tmp2 = `${target}.tmp2.png`;
  if (alpha) execFileSync('convert', [tmp, '-strip', `PNG32:${tmp2}`]);
  else
    execFileSync('convert', [
      tmp,
      '-background',
      'black',
      '-alpha',
      'remove',
      '-alpha',
      'off',
      '-strip',
      `PNG24:${tmp2}`,
    ]);
  renameSync(tmp2, target);
  execFileSync('rm', ['-f', tmp]);
}

// The sign-in dialog's brand is the rail's word mark, byte for byte.
copyFileSync(join(out, 'assets/sidebar-logo.png'), join(out, 'assets/auth-logo-white.png'));

const interDir = dirname(require.resolve('inter-ui/package.json'));
copyFileSync(join(interDir, 'variable', 'InterVariable.woff2'), join(out, 'fonts', 'InterVariable.woff2'));
copyFileSync(join(interDir, 'LICENSE.txt'), join(out, 'fonts', 'Inter-LICENSE.txt'));
const interVersion = JSON.parse(readFileSync(join(interDir, 'package.json'), 'utf8')).version;
writeFileSync(
  join(out, 'fonts', 'README.txt'),
  `InterVariable.woff2 is the Inter typeface (version ${interVersion}), kept here so the\n` +
    'launcher never fetches a font from the network. It is licensed under the\n' +
    'SIL Open Font License 1.1; see Inter-LICENSE.txt.\n',
);
