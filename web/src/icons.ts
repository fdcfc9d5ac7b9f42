// The page's icon set: inline vector graphics built as DOM nodes.

const SVG_NS = 'http://www.w3.org/2000/svg';

type Shape = [tag: string, attrs: Record<string, string | number>, filled?: boolean];

function gearPath(): string {
  // Eight teeth between an outer radius of 9.2 and a root radius of 7.
  const teeth = 8;
  const outer = 9.2;
  const root = 7;
  const points: string[] = [];
  for (let i = 0; i < teeth; i++) {
    const base = (i / teeth) * Math.PI * 2;
    const step = (Math.PI * 2) / teeth;
    const angles: Array<[number, number]> = [
      [base - step * 0.32, root],
      [base - step * 0.18, outer],
      [base + step * 0.18, outer],
      [base + step * 0.32, root],
    ];
    for (const [a, r] of angles)
      points.push(`${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`);
  }
  return `M${points.join(' L')} Z`;
}

const ICONS: Record<string, Shape[]> = {
  home: [
    ['path', { d: 'M3.5 10.5 12 3.5l8.5 7' }],
    ['path', { d: 'M5.5 9v10.5a1 1 0 0 0 1 1h11a1 1 0 0 0 1-1V9' }],
    ['path', { d: 'M10 20.5v-6h4v6' }],
  ],
  grid: [
    ['rect', { x: 3.5, y: 3.5, width: 7, height: 7, rx: 1.8 }],
    ['rect', { x: 13.5, y: 3.5, width: 7, height: 7, rx: 1.8 }],
    ['rect', { x: 3.5, y: 13.5, width: 7, height: 7, rx: 1.8 }],
    ['rect', { x: 13.5, y: 13.5, width: 7, height: 7, rx: 1.8 }],
  ],
  chevron: [['path', { d: 'M9.5 6l6 6-6 6' }]],
  globe: [
    ['circle', { cx: 12, cy: 12, r: 9 }],
    ['ellipse', { cx: 12, cy: 12, rx: 4, ry: 9 }],
    ['path', { d: 'M3 12h18' }],
  ],
  external: [
    ['path', { d: 'M18 13.5V19a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5.5' }],
    ['path', { d: 'M14.5 4H20v5.5' }],
    ['path', { d: 'M20 4l-8.5 8.5' }],
  ],
  facebook: [
    [
      'path',
      {
        d: 'M13.6 21v-7.6h2.6l.4-3h-3V8.6c0-.9.3-1.5 1.6-1.5h1.6V4.4c-.3 0-1.2-.1-2.3-.1-2.3 0-3.9 1.4-3.9 4v2.2H8v3h2.6V21z',
      },
      true,
    ],
  ],
  users: [
    ['circle', { cx: 9, cy: 8.5, r: 3.3 }],
    ['path', { d: 'M3 19.5c0-3.4 2.7-5.7 6-5.7s6 2.3 6 5.7' }],
    ['circle', { cx: 16.5, cy: 9.3, r: 2.6 }],
    ['path', { d: 'M16.2 13.9c2.8.2 4.8 2.3 4.8 5.3' }],
  ],
  download: [
    ['path', { d: 'M12 3.5v11' }],
    ['path', { d: 'M7.5 10.5 12 15l4.5-4.5' }],
    ['path', { d: 'M4 16.5v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2' }],
  ],
  settings: [
    ['path', { d: gearPath() }],
    ['circle', { cx: 12, cy: 12, r: 3 }],
  ],
  user: [
    ['circle', { cx: 12, cy: 8, r: 4 }],
    ['path', { d: 'M4.5 20.5c0-4 3.4-6.5 7.5-6.5s7.5 2.5 7.5 6.5' }],
  ],
  minus: [['path', { d: 'M5 12h14' }]],
  maximize: [['rect', { x: 5, y: 5, width: 14, height: 14, rx: 2 }]],
  close: [['path', { d: 'M6 6l12 12M18 6 6 18' }]],
  play: [['path', { d: 'M8 5.7v12.6a1 1 0 0 0 1.5.86l10-6.3a1 1 0 0 0 0-1.72l-10-6.3A1 1 0 0 0 8 5.7z' }, true]],
  arrow: [
    ['path', { d: 'M4.5 12h15' }],
    ['path', { d: 'M13.5 6l6 6-6 6' }],
  ],
  folder: [['path', { d: 'M3 7a2 2 0 0 1 2-2h4.2l2 2H19a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }]],
  eye: [
    ['path', { d: 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z' }],
    ['circle', { cx: 12, cy: 12, r: 3 }],
  ],
  shield: [
    ['path', { d: 'M12 3 19.5 6v5.5c0 4.6-3.2 8.3-7.5 9.5-4.3-1.2-7.5-4.9-7.5-9.5V6z' }],
    ['path', { d: 'M8.7 12.2l2.3 2.3 4.3-4.6' }],
  ],
  stop: [['rect', { x: 6, y: 6, width: 12, height: 12, rx: 2 }, true]],
  drive: [
    ['rect', { x: 3, y: 6, width: 18, height: 12, rx: 2.5 }],
    ['path', { d: 'M3 13h18' }],
    ['path', { d: 'M6.5 15.5h3' }],
  ],
};

export type IconName = keyof typeof ICONS;

export const iconNames = (): string[] => Object.keys(ICONS);

/** Builds the named icon: 24-unit view box, stroked (or filled) in the text colour. */
export function icon(name: IconName): SVGSVGElement {
  const shapes = ICONS[name];
  if (!shapes) throw new Error(`Unknown icon ${name}`);
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.6');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('data-icon-name', name);
  for (const [tag, attrs, filled] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, String(v));
    if (filled) {
      shape.setAttribute('fill', 'currentColor');
      shape.setAttribute('stroke', 'none');
    }
    svg.appendChild(shape);
  }
  return svg;
}
