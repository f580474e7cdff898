// The dashboard wallpaper and the photo search key behind it.
import { api } from './client';
import { measure, read, shape, str } from './guards';
import { readOne, type Connector } from './connectors';

export interface Wallpaper {
  url: string;
  photographer: string;
  photographer_url: string;
  source_url: string;
  avg_color: string;
  rotate_seconds: number;
}

const readWallpaper = shape<{ data: Wallpaper }>({
  data: shape<Wallpaper>({
    url: str,
    photographer: str,
    photographer_url: str,
    source_url: str,
    avg_color: str,
    rotate_seconds: measure,
  }),
});

// The photo of the current five minutes, or null when there is none to show.
export async function getWallpaper(mode: 'dark' | 'light', signal?: AbortSignal): Promise<Wallpaper | null> {
  const body = await api.get(`/api/v1/wallpaper?mode=${mode}`, { signal, redirectOnSessionEnd: false });
  return body === undefined ? null : read('the wallpaper', readWallpaper, body).data;
}

export interface PhotoSettings {
  api_key: string;
  query: string;
}

export async function savePhotoSettings(form: PhotoSettings): Promise<Connector> {
  return read('the photo settings', readOne, await api.post('/api/v1/connectors/pexels', form)).connector;
}
