import { useEffect, useState } from 'react';
import { getWallpaper, type Wallpaper as Photo } from '../../api';
import { useTheme } from '../../lib/theme';

// Only what the server promises is put into the page: an https image and a "#RRGGBB" colour.
export function safePhoto(p: Photo | null): Photo | null {
  if (!p) return null;
  try {
    if (new URL(p.url).protocol !== 'https:') return null;
  } catch {
    return null;
  }
  const https = (u: string) => {
    try {
      return new URL(u).protocol === 'https:' ? u : '';
    } catch {
      return '';
    }
  };
  return {
    ...p,
    photographer_url: https(p.photographer_url),
    source_url: https(p.source_url),
    avg_color: /^#[0-9a-fA-F]{6}$/.test(p.avg_color) ? p.avg_color : '',
  };
}

// Milliseconds to the next five-minute boundary, when the server picks the next photo.
export function untilNextPhoto(nowMs: number): number {
  return (300 - (Math.floor(nowMs / 1000) % 300)) * 1000 + 1000;
}

// The background photograph behind the overview; nothing when none is configured.
export function Wallpaper() {
  const theme = useTheme();
  const [photo, setPhoto] = useState<Photo | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = () => {
      getWallpaper(theme, ctl.signal)
        .then((p) => setPhoto(safePhoto(p)))
        .catch(() => {
          if (!ctl.signal.aborted) setPhoto(null);
        })
        .finally(() => {
          if (!ctl.signal.aborted) timer = setTimeout(load, untilNextPhoto(Date.now()));
        });
    };
    load();
    return () => {
      ctl.abort();
      clearTimeout(timer);
    };
  }, [theme]);

  if (!photo) return null;
  return (
    <>
      <div
        className={`wallpaper ${theme}`}
        aria-hidden="true"
        style={{ backgroundImage: `url("${photo.url}")`, backgroundColor: photo.avg_color || undefined }}
      />
      <p className="wallpaper-credit small">
        Photo by{' '}
        {photo.photographer_url ? (
          <a href={photo.photographer_url} target="_blank" rel="noopener noreferrer">
            {photo.photographer}
          </a>
        ) : (
          photo.photographer
        )}
        {photo.source_url && (
          <>
            {' '}
            on{' '}
            <a href={photo.source_url} target="_blank" rel="noopener noreferrer">
              Pexels
            </a>
          </>
        )}
      </p>
    </>
  );
}
