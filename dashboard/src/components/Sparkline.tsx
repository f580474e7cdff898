// A small trend line for cards; the full charts use uPlot.
export function Sparkline({ values, max = 100, label }: { values: number[]; max?: number; label: string }) {
  if (values.length < 2) return <div className="sparkline sparkline-none" aria-hidden="true" />;
  const w = 120;
  const h = 32;
  const step = w / (values.length - 1);
  const y = (v: number) => h - 1 - (Math.max(0, Math.min(max, v)) / max) * (h - 2);
  const line = values.map((v, i) => `${(i * step).toFixed(1)},${y(v).toFixed(1)}`).join(' ');
  return (
    <svg className="sparkline" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" role="img" aria-label={label}>
      <polygon points={`0,${h} ${line} ${w},${h}`} className="spark-area" />
      <polyline points={line} className="spark-line" />
    </svg>
  );
}
