// The media framework started early: one muted element per page process, a recording the
// engine can read, and nothing kept once it could play.
import { afterEach, describe, expect, it, vi } from 'vitest';

// The page's Blob here has no arrayBuffer().
const bytesOf = (blob: Blob) =>
  new Promise<ArrayBuffer>((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.readAsArrayBuffer(blob);
  });

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.resetModules();
});

describe('warmMediaEngine', () => {
  it('loads one muted element with a silent WAV, once, and lets it go when it could play', async () => {
    const elements: HTMLAudioElement[] = [];
    const Real = Audio;
    vi.stubGlobal(
      'Audio',
      class {
        constructor() {
          const a = new Real();
          elements.push(a);
          return a;
        }
      },
    );
    const blobs = new Map<string, Blob>();
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      const url = `blob:warm/${blobs.size}`;
      blobs.set(url, b as Blob);
      return url;
    });
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const { warmMediaEngine } = await import('./mediaEngine');

    warmMediaEngine();
    warmMediaEngine();
    expect(elements).toHaveLength(1);
    const [element] = elements;
    expect([element.muted, element.preload]).toEqual([true, 'auto']);
    const url = element.getAttribute('src')!;
    const wav = new DataView(await bytesOf(blobs.get(url)!));
    const text = (at: number) => String.fromCharCode(...Array.from({ length: 4 }, (_, i) => wav.getUint8(at + i)));
    // RIFF size, PCM mono, and a data chunk that runs to the end of the file.
    expect([text(0), wav.getUint32(4, true), text(8), text(12), wav.getUint16(20, true), wav.getUint16(22, true)]).toEqual([
      'RIFF',
      wav.byteLength - 8,
      'WAVE',
      'fmt ',
      1,
      1,
    ]);
    expect([text(36), 44 + wav.getUint32(40, true)]).toEqual(['data', wav.byteLength]);
    expect(wav.getUint8(44)).toBe(128);

    vi.spyOn(element, 'load').mockImplementation(() => {});
    element.dispatchEvent(new Event('canplay'));
    expect(element.hasAttribute('src')).toBe(false);
    expect(element.load).toHaveBeenCalledOnce();
    expect(revoked).toHaveBeenCalledWith(url);
    // A late error after the release changes nothing.
    element.dispatchEvent(new Event('error'));
    expect(element.load).toHaveBeenCalledOnce();
  });
});
