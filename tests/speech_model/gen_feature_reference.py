"""Reference log-mel features computed with numpy in float32, for checking the runner's own.

Usage: gen_feature_reference.py <fixtures dir>

Writes speech_features/signal.f32 (12,000 samples at 16 kHz: a chirp, two tones and seeded noise,
little-endian float32) and its features as mel128.f32 and mel80.f32 (T x M row-major float32,
T = 73), and edges128.f32 (the 130 mel edge frequencies in hertz).
"""

import os
import sys

import numpy as np

F = np.float32
RATE, WIN, HOP, NFFT, PRE = 16000, 400, 160, 512, F(0.97)


def signal():
    n = 12000
    t = np.arange(n, dtype=np.float64) / RATE
    rng = np.random.default_rng(20240601)
    chirp = 0.3 * np.sin(2 * np.pi * (200 * t + 2500 * t * t))
    tones = 0.2 * np.sin(2 * np.pi * 440 * t) * (t < 0.4) + 0.25 * np.sin(2 * np.pi * 3100 * t) * (t >= 0.35)
    noise = 0.01 * rng.standard_normal(n)
    return (chirp + tones + noise).astype(F)


def edges(bands):
    highest = F(2595) * np.log10(F(1) + F(0.5 * RATE) / F(700), dtype=F)
    i = np.arange(bands + 2, dtype=F)
    mel = F(0) + (highest - F(0)) * i / F(bands + 1)
    return (F(700) * (np.power(F(10), mel / F(2595), dtype=F) - F(1))).astype(F)


def filter_bank(bands):
    e = edges(bands)
    freqs = np.arange(NFFT // 2 + 1, dtype=F) * F(RATE) / F(NFFT)
    bank = np.zeros((bands, NFFT // 2 + 1), dtype=F)
    for m in range(bands):
        lo, mid, hi = e[m], e[m + 1], e[m + 2]
        for k, f in enumerate(freqs):
            if lo <= f <= mid:
                bank[m, k] = (f - lo) / (mid - lo)
            elif mid < f <= hi:
                bank[m, k] = (hi - f) / (hi - mid)
    return bank


def features(x, bands):
    y = np.empty_like(x)
    y[0] = x[0]
    y[1:] = x[1:] - PRE * x[:-1]
    i = np.arange(WIN, dtype=F)
    window = (F(0.5) - F(0.5) * np.cos(F(6.2831855) * i / F(WIN - 1))).astype(F)
    frames = (len(y) - WIN) // HOP + 1
    spec = np.zeros((NFFT // 2 + 1, frames), dtype=F)
    for t in range(frames):
        buf = np.zeros(NFFT, dtype=F)
        buf[:WIN] = y[t * HOP:t * HOP + WIN] * window
        spec[:, t] = (np.abs(np.fft.rfft(buf)) ** 2).astype(F)
    mel = filter_bank(bands) @ spec
    logmel = np.log(np.maximum(mel, F(1e-10))).astype(F).T
    mean = logmel.mean(axis=0, dtype=F)
    std = np.sqrt(((logmel - mean) ** 2).mean(axis=0, dtype=F)).astype(F)
    return ((logmel - mean) / np.maximum(std, F(1e-10))).astype(F)


def main(out):
    folder = os.path.join(out, "speech_features")
    os.makedirs(folder, exist_ok=True)
    x = signal()
    x.astype("<f4").tofile(os.path.join(folder, "signal.f32"))
    for bands in (128, 80):
        features(x, bands).astype("<f4").tofile(os.path.join(folder, f"mel{bands}.f32"))
    edges(128).astype("<f4").tofile(os.path.join(folder, "edges128.f32"))


if __name__ == "__main__":
    main(sys.argv[1])
