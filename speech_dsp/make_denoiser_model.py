"""Writes the application's denoising model: spectral gating as a plain ONNX graph.

Usage: make_denoiser_model.py <output.onnx>

Each call handles one 10 ms hop (480 samples at 48 kHz). The hop and the previous
one form a 960-sample frame under a sqrt-Hann window. Its spectrum (the frame
zero-padded to 1024, so the runtime's DFT takes its fast radix-2 path) is scaled
per bin by a decision-directed Wiener gain against a noise floor that follows the
smoothed power down at once and up slowly, so it settles on the stationary noise
under speech. The gain never goes below the attenuation limit.
Overlap-add with the same window gives back the input exactly at a gain of 1, so
the output is the input delayed by exactly one hop (480 samples) with the noise
taken out. Everything the next hop needs lives in the state:

  [0, 480)       previous input hop
  [480, 960)     second half of the previous synthesized frame (overlap-add tail)
  [960, 1473)    smoothed power per bin
  [1473, 1986)   noise floor per bin
  [1986, 2499)   previous clean power estimate per bin (gain^2 * power)
  [2499]         hops seen, saturating at the warm-up length
  rest           zeros (the state keeps its fixed length of 45304)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HOP = 480
FRAME = 2 * HOP
FFT = 1024
BINS = FFT // 2 + 1
STATE = 45304

SMOOTHING = 0.8        # power smoothing per hop for the noise tracker
RISE_DB_PER_S = 3.0    # how fast the noise floor may climb
WARMUP_HOPS = 20       # first 200 ms: the floor is the running mean power
OVERESTIMATE = 1.5     # the tracked minimum lies below the mean noise power
DD_ALPHA = 0.95        # decision-directed a-priori SNR weight
EPS = 1e-12

OFF_PREV, OFF_TAIL = 0, HOP
OFF_SMOOTH = OFF_TAIL + HOP
OFF_NOISE = OFF_SMOOTH + BINS
OFF_CLEAN = OFF_NOISE + BINS
OFF_COUNT = OFF_CLEAN + BINS
USED = OFF_COUNT + 1


def window():
    return np.sin(np.pi * np.arange(FRAME) / FRAME).astype(np.float32)  # sqrt of periodic Hann


def mirror_index():
    """For each of the FFT's bins, the one-sided bin holding its gain."""
    k = np.arange(FFT)
    return np.minimum(k, FFT - k).astype(np.int64)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.float32), name)


def ints(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.int64), name)


def build():
    rise = 10.0 ** (RISE_DB_PER_S / 10.0 / 100.0)
    inits = [
        numpy_helper.from_array(window(), "window"),
        numpy_helper.from_array(np.zeros((1, FFT - FRAME, 1), np.float32), "fft_padding"),
        numpy_helper.from_array(mirror_index(), "mirror"),
        ints("frame_shape", [1, FRAME, 1]), ints("full_shape", [1, FFT, 1]), ints("bins_shape", [BINS]),
        ints("flat_frame", [FRAME]), ints("axis2", [2]), ints("axis1", [1]),
        ints("half_start", [0]), ints("half_end", [BINS]),
        ints("real_start", [0, 0]), ints("real_end", [FRAME, 1]), ints("axes12", [1, 2]),
        const("zero", [0.0]), const("one", [1.0]), const("eps", [EPS]),
        const("smoothing", [SMOOTHING]), const("one_minus_smoothing", [1.0 - SMOOTHING]),
        const("rise", [rise]), const("warmup", [float(WARMUP_HOPS)]),
        const("overestimate", [OVERESTIMATE]),
        const("dd_alpha", [DD_ALPHA]), const("dd_beta", [1.0 - DD_ALPHA]),
        const("db_to_log_gain", [-np.log(10.0) / 20.0]),
        const("padding", np.zeros(STATE - USED)),
        ints("axis0", [0]),
    ]
    for name, (a, b) in {
        "prev": (OFF_PREV, OFF_TAIL), "tail": (OFF_TAIL, OFF_SMOOTH), "smooth": (OFF_SMOOTH, OFF_NOISE),
        "noise": (OFF_NOISE, OFF_CLEAN), "clean": (OFF_CLEAN, OFF_COUNT), "count": (OFF_COUNT, USED),
        "first": (0, HOP), "second": (HOP, FRAME),
    }.items():
        inits += [ints(f"{name}_start", [a]), ints(f"{name}_end", [b])]

    nodes = []

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def part(source, name, output):
        return node("Slice", [source, f"{name}_start", f"{name}_end", "axis0"], output)

    # Non-finite input would poison the state for the rest of the recording.
    node("IsNaN", ["input_frame"], "x_nan")
    node("IsInf", ["input_frame"], "x_inf")
    node("Or", ["x_nan", "x_inf"], "x_bad")
    node("Where", ["x_bad", "zero", "input_frame"], "x")

    part("states", "prev", "prev")
    part("states", "tail", "tail")
    part("states", "smooth", "smooth_prev")
    part("states", "noise", "noise_prev")
    part("states", "clean", "clean_prev")
    part("states", "count", "count")

    node("Concat", ["prev", "x"], "frame", axis=0)
    node("Mul", ["frame", "window"], "windowed")
    node("Reshape", ["windowed", "frame_shape"], "windowed3")
    node("Concat", ["windowed3", "fft_padding"], "padded", axis=1)
    node("DFT", ["padded"], "spectrum", axis=1, onesided=0)              # [1, FFT, 2]
    node("Slice", ["spectrum", "half_start", "half_end", "axis1"], "half")  # [1, BINS, 2]
    node("Mul", ["half", "half"], "half2")
    node("ReduceSum", ["half2", "axis2"], "power2", keepdims=0)
    node("Reshape", ["power2", "bins_shape"], "power")

    # Noise floor: running mean while warming up, then follow the smoothed power
    # down at once and up by at most `rise` per hop.
    node("Mul", ["smooth_prev", "smoothing"], "smooth_a")
    node("Mul", ["power", "one_minus_smoothing"], "smooth_b")
    node("Add", ["smooth_a", "smooth_b"], "smooth")
    node("Sub", ["power", "noise_prev"], "mean_step")
    node("Add", ["count", "one"], "count_next")
    node("Div", ["mean_step", "count_next"], "mean_delta")
    node("Add", ["noise_prev", "mean_delta"], "noise_mean")
    node("Mul", ["noise_prev", "rise"], "noise_risen")
    node("Min", ["smooth", "noise_risen"], "noise_tracked")
    node("Less", ["count", "warmup"], "warming")
    node("Where", ["warming", "noise_mean", "noise_tracked"], "noise")

    # Decision-directed Wiener gain.
    node("Mul", ["noise", "overestimate"], "noise_scaled")
    node("Add", ["noise_scaled", "eps"], "noise_est")
    node("Div", ["power", "noise_est"], "snr_post")
    node("Sub", ["snr_post", "one"], "snr_excess")
    node("Max", ["snr_excess", "zero"], "snr_ml")
    node("Mul", ["snr_ml", "dd_beta"], "xi_b")
    node("Div", ["clean_prev", "noise_est"], "snr_prev")
    node("Mul", ["snr_prev", "dd_alpha"], "xi_a")
    node("Add", ["xi_a", "xi_b"], "xi")
    node("Add", ["xi", "one"], "xi_plus_one")
    node("Div", ["xi", "xi_plus_one"], "wiener")
    # The attenuation limit in dB becomes the lowest gain allowed.
    node("Mul", ["atten_lim_db", "db_to_log_gain"], "log_floor")
    node("Exp", ["log_floor"], "gain_floor")
    node("Max", ["wiener", "gain_floor"], "gain")
    node("Mul", ["gain", "gain"], "gain2")
    node("Mul", ["gain2", "power"], "clean")

    node("Gather", ["gain", "mirror"], "gain_full", axis=0)
    node("Reshape", ["gain_full", "full_shape"], "gain_full3")
    node("Mul", ["spectrum", "gain_full3"], "spectrum_out")
    node("DFT", ["spectrum_out"], "signal", axis=1, inverse=1)             # [1, FFT, 2]
    node("Slice", ["signal", "real_start", "real_end", "axes12"], "real3")  # [1, FRAME, 1]
    node("Reshape", ["real3", "flat_frame"], "real")
    node("Mul", ["real", "window"], "frame_out")
    part("frame_out", "first", "head_out")
    part("frame_out", "second", "tail_next")
    node("Add", ["tail", "head_out"], "enhanced_audio_frame")

    node("Min", ["count_next", "warmup"], "count_saved")
    node("Concat", ["x", "tail_next", "smooth", "noise", "clean", "count_saved", "padding"],
         "new_states", axis=0)

    graph = helper.make_graph(
        nodes, "spectral_gate",
        [helper.make_tensor_value_info("input_frame", TensorProto.FLOAT, [HOP]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [STATE]),
         helper.make_tensor_value_info("atten_lim_db", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("enhanced_audio_frame", TensorProto.FLOAT, [HOP]),
         helper.make_tensor_value_info("new_states", TensorProto.FLOAT, [STATE])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="harkwell")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_denoiser_model.py <output.onnx>")
    onnx.save(build(), sys.argv[1])
