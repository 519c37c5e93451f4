// The desktop engine starts its media framework in the page's process when the first media
// element there loads: it reads the plugin registry, loads the plugins and makes the sound
// output, on the page's thread, for a frame of 100 ms or more. A processing run starts it while
// the page waits on the native side, so that the player shown at the end comes without that
// frame (the end of a run is busy enough: the finished view, the waveform, the title).

/** A tenth of a second of silence: 8 kHz, mono, 8 bits. */
function silentWav(): Blob {
  const samples = 800;
  const bytes = new Uint8Array(44 + samples);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, 8000, true);
  view.setUint32(28, 8000, true); // bytes per second
  view.setUint16(32, 1, true); // block size
  view.setUint16(34, 8, true);
  text(36, 'data');
  view.setUint32(40, samples, true);
  bytes.fill(128, 44); // unsigned 8-bit silence
  return new Blob([bytes], { type: 'audio/wav' });
}

let started = false;

/**
 * Loads a silent recording into a muted element of no page, once per page process, and lets it
 * go once it could play (or failed): what stays is the engine's media framework, started.
 */
export function warmMediaEngine(): void {
  if (started || typeof Audio === 'undefined' || typeof URL.createObjectURL !== 'function') return;
  started = true;
  const element = new Audio();
  element.muted = true;
  element.preload = 'auto';
  const url = URL.createObjectURL(silentWav());
  const release = () => {
    element.removeEventListener('canplay', release);
    element.removeEventListener('error', release);
    element.removeAttribute('src');
    element.load();
    URL.revokeObjectURL(url);
  };
  element.addEventListener('canplay', release);
  element.addEventListener('error', release);
  element.src = url;
}
