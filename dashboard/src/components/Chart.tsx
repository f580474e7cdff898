import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import { useTheme } from '../lib/theme';

export interface ChartSeries {
  label: string;
  color: string;
  values: (number | null)[];
  fill?: boolean;
}

export interface ChartProps {
  title: string;
  xs: number[]; // seconds since the epoch
  series: ChartSeries[];
  format: (v: number) => string;
  window: [number, number]; // the time range to show, seconds
  yMax?: number; // a fixed top (100 for percentages); otherwise fitted to the data
  binary?: boolean; // byte values: axis steps of powers of two (8 GiB, 16 GiB) rather than tens
  height?: number;
}

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color);
  if (!m) return color;
  const n = parseInt(m[1], 16);
  return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${alpha})`;
}

const binaryIncrements = [0, 1, 2, 3, 4, 5].flatMap((k) =>
  [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].map((m) => m * 1024 ** k),
);

// One short line per time tick; uPlot's own two-line labels overlap on a narrow five-minute chart.
const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const day = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
function timeTick(sec: number): string {
  const d = new Date(sec * 1000);
  return d.getHours() === 0 && d.getMinutes() === 0 ? day.format(d) : clock.format(d);
}

// Away from the pointer the legend reads out the newest values, like a live readout.
function showLatestWhenIdle(u: uPlot) {
  const n = u.data[0]?.length ?? 0;
  if (u.cursor.idx == null && n > 0) u.setLegend({ idx: n - 1 });
}

function makeOptions(ref: { current: ChartProps }, width: number): uPlot.Options {
  const p = ref.current;
  const axis = cssVar('--chart-axis') || '#8892a0';
  const grid = cssVar('--chart-grid') || 'rgba(128,128,128,0.15)';
  const fmt = (v: number | null) => (v === null || v === undefined ? '–' : p.format(v));
  return {
    width,
    height: p.height ?? 200,
    hooks: { setCursor: [showLatestWhenIdle] },
    // Room on the right for half the label of a tick at the very end of the window; a 12-hour
    // clock's "08:00 PM" is the widest.
    padding: [8, 40, 0, 0],
    legend: { live: true },
    cursor: { y: false, points: { size: 6 } },
    scales: {
      x: { time: true, range: () => ref.current.window },
      y: {
        range: (_u, _min, max) => {
          const top = p.yMax ?? (max > 0 ? max * 1.15 : 1);
          return [0, p.yMax !== undefined ? Math.max(p.yMax, max) : top];
        },
      },
    },
    axes: [
      {
        stroke: axis,
        grid: { stroke: grid, width: 1 },
        ticks: { stroke: grid, width: 1 },
        space: 64,
        values: (_u, splits) => splits.map(timeTick),
      },
      {
        stroke: axis,
        grid: { stroke: grid, width: 1 },
        ticks: { show: false },
        size: 72,
        incrs: p.binary ? binaryIncrements : undefined,
        values: (_u, splits) => splits.map((v) => ref.current.format(v)),
      },
    ],
    series: [
      {},
      ...p.series.map((s) => ({
        label: s.label,
        stroke: s.color,
        width: 1.5,
        fill: s.fill ? withAlpha(s.color, 0.14) : undefined,
        points: { show: false },
        spanGaps: false,
        value: (_u: uPlot, v: number | null) => fmt(v),
      })),
    ],
  };
}

function dataOf(p: ChartProps): uPlot.AlignedData {
  return [p.xs, ...p.series.map((s) => s.values)] as uPlot.AlignedData;
}

export function Chart(p: ChartProps) {
  const holder = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const props = useRef(p);
  props.current = p;
  const theme = useTheme();
  const shape = p.series.map((s) => s.label + s.color).join('|');

  // Built again when the theme or the set of lines changes; data updates reuse the plot.
  useEffect(() => {
    const el = holder.current;
    if (!el) return;
    const u = new uPlot(makeOptions(props, el.clientWidth || 300), dataOf(props.current), el);
    plot.current = u;
    const ro = new ResizeObserver(() => {
      const w = el.clientWidth;
      if (w > 0 && w !== u.width) u.setSize({ width: w, height: props.current.height ?? 200 });
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, [theme, shape, p.yMax, p.binary]);

  useEffect(() => {
    const u = plot.current;
    if (!u) return;
    u.setData(dataOf(p));
    showLatestWhenIdle(u);
  });

  return (
    <figure className="chart">
      <figcaption>{p.title}</figcaption>
      <div ref={holder} className="chart-area" />
    </figure>
  );
}
