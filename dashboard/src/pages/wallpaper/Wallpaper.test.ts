import { describe, expect, it } from 'vitest';
import { safePhoto, untilNextPhoto } from './Wallpaper';

const photo = {
  url: 'https://images.example/1.jpeg?w=3840',
  photographer: 'Ann',
  photographer_url: 'https://photos.example/@ann',
  source_url: 'https://photos.example/photo/1/',
  avg_color: '#1A2B3C',
  rotate_seconds: 300,
};

describe('safePhoto', () => {
  it.each(['http://images.example/1.jpeg', 'javascript:alert(1)', 'data:image/png;base64,AA', 'not a url'])(
    'shows no photo from %s',
    (url) => {
      expect(safePhoto({ ...photo, url })).toBeNull();
    },
  );

  it('drops links and colours the page must not take', () => {
    const p = safePhoto({
      ...photo,
      photographer_url: 'javascript:alert(1)',
      source_url: 'http://photos.example/photo/1/',
      avg_color: 'red;background:url(x)',
    });
    expect(p?.url).toBe(photo.url);
    expect(p?.photographer_url).toBe('');
    expect(p?.source_url).toBe('');
    expect(p?.avg_color).toBe('');
    expect(safePhoto(photo)).toEqual(photo);
  });
});

describe('untilNextPhoto', () => {
  it('waits for the next five-minute boundary and a second more', () => {
    expect(untilNextPhoto(299_000)).toBe(2_000);
    expect(untilNextPhoto(300_000)).toBe(301_000);
  });
});
