import { logoCornerRadius, logoGradient, logoPulse, logoStroke } from '../logo';

export function Logo({ size = 28 }: { size?: number }) {
  const pts = logoPulse.map(([x, y]) => `${x * 64},${y * 64}`).join(' ');
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="logo-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor={logoGradient.from} />
          <stop offset="1" stopColor={logoGradient.to} />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx={logoCornerRadius * 64} fill="url(#logo-g)" />
      <polyline
        points={pts}
        fill="none"
        stroke="#fff"
        strokeWidth={logoStroke * 64}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
