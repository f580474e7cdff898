// One drawing of the mark, shared by the page header (SVG) and the build's raster icons, so the
// favicon and the header never drift apart. Coordinates are fractions of the icon's side.

export const logoGradient = { from: '#14b8a6', to: '#6366f1' } as const;

// A pulse trace: flat, a beat, flat again.
export const logoPulse: ReadonlyArray<readonly [number, number]> = [
  [0.17, 0.56],
  [0.35, 0.56],
  [0.44, 0.3],
  [0.56, 0.74],
  [0.65, 0.47],
  [0.83, 0.47],
];

export const logoStroke = 0.08;
export const logoCornerRadius = 0.22;

export function logoSVG(): string {
  const pts = logoPulse.map(([x, y]) => `${x * 64},${y * 64}`).join(' ');
  const r = logoCornerRadius * 64;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="${logoGradient.from}"/><stop offset="1" stop-color="${logoGradient.to}"/>
</linearGradient></defs>
<rect width="64" height="64" rx="${r}" fill="url(#g)"/>
<polyline points="${pts}" fill="none" stroke="#fff" stroke-width="${logoStroke * 64}" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
`;
}
