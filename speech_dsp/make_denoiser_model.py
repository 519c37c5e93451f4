"""Writes the application's denoising model: spectral gating as a plain ONNX graph.

Usage: make_denoiser_model.py <output.onnx>

A call handles any number of whole 10 ms hops (480 samples at 48 kHz; the input's
length is open), with the same result as one call per hop. Each hop and the one
before it form a 960-sample frame under a sqrt-Hann window. Its spectrum (the frame
zero-padded to 1024) is scaled per bin by a decision-directed Wiener gain against a
per-bin noise floor:

- the floor follows the smoothed power down at once and up by 3 dB/s, so it sits
  on the stationary noise under speech; it never stays below the minimum of the
  last 3-4 seconds, so it catches up when the noise gets louder;
- the first 200 ms of sound set it to their mean power;
- hops of digital silence (a track where nothing played) leave it untouched.

A frame whose mean SNR over 200 Hz-4 kHz looks like noise alone is gated down
(attack at once, release over 300 ms): the leftover "musical" noise of a Wiener
gain would otherwise sound like speech to a voice-activity detector. The gain
never goes below the attenuation limit.

Overlap-add with the same window gives back the input exactly at a gain of 1, so
the output is the input delayed by exactly one hop (480 samples) with the noise
taken out. Everything the next hop needs lives in the state (offsets below).

For speed in ONNX Runtime, whose cost is mostly per operation: the DFTs are products
with fixed matrices (window included) over all hops of a call at once, and only the
recursive part (noise floor, gate, gain) runs hop by hop inside a Scan.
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
WARMUP_HOPS = 20       # the first 200 ms of sound: the floor is their mean power
OVERESTIMATE = 1.5     # the tracked minimum lies below the mean noise power
DD_ALPHA = 0.95        # decision-directed a-priori SNR weight
SUBWINDOWS = 4         # the long minimum: 4 windows of 1 s, the oldest dropped each second
SUBWINDOW_HOPS = 100
SILENT_POWER = 1e-10   # a frame with less total power is digital silence
GATE_BAND = (4, 85)    # bins of 200 Hz .. 4 kHz
GATE_LOW, GATE_HIGH = 1.8, 2.5   # mean SNR of noise alone is about 1.2
GATE_RELEASE_HOPS = 30
EPS = 1e-12

# State layout (all float32). The noise tracker's part is one block, so digital
# silence can keep all of it with one blend.
LAYOUT = [("prev", HOP), ("tail", HOP), ("clean", BINS), ("hold", 1),
          ("smooth", BINS), ("noise", BINS), ("ring", SUBWINDOWS * BINS), ("window_min", BINS),
          ("count", 1), ("subcount", 1)]
OFFSETS = {}
_at = 0
for _name, _size in LAYOUT:
    OFFSETS[_name] = (_at, _at + _size)
    _at += _size
USED = _at
OFFSETS["tracker"] = (OFFSETS["smooth"][0], USED)


def window():
    return np.sin(np.pi * np.arange(FRAME) / FRAME).astype(np.float32)  # sqrt of periodic Hann


def forward_matrix():
    """The windowed frame times this gives the one-sided spectrum: BINS real parts, then
    BINS imaginary parts (the frame zero-padded to FFT)."""
    j = np.arange(FRAME)[:, None]
    k = np.arange(BINS)[None, :]
    angle = 2.0 * np.pi * j * k / FFT
    w = window().astype(np.float64)[:, None]
    return np.concatenate([w * np.cos(angle), -w * np.sin(angle)], axis=1).astype(np.float32)


def inverse_matrix():
    """The one-sided spectrum (real parts, then imaginary parts) times this gives the real
    inverse DFT of the whole conjugate-symmetric spectrum, first FRAME samples, under the
    window."""
    k = np.arange(BINS)[:, None]
    j = np.arange(FRAME)[None, :]
    angle = 2.0 * np.pi * k * j / FFT
    weight = np.where((k == 0) | (k == FFT // 2), 1.0, 2.0) / FFT
    w = window().astype(np.float64)[None, :]
    return np.concatenate([weight * np.cos(angle) * w, -weight * np.sin(angle) * w], axis=0).astype(np.float32)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.float32), name)


def ints(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.int64), name)


def build():
    rise = 10.0 ** (RISE_DB_PER_S / 10.0 / 100.0)
    tracker_at = OFFSETS["tracker"][0]
    inits = [
        numpy_helper.from_array(forward_matrix(), "forward_dft"),
        numpy_helper.from_array(inverse_matrix(), "inverse_dft"),
        ints("hops_shape", [-1, HOP]), ints("row_hop", [1, HOP]), ints("flat", [-1]),
        ints("ring_shape", [SUBWINDOWS, BINS]), ints("row_shape", [1, BINS]),
        ints("flat_ring", [SUBWINDOWS * BINS]),
        ints("axis0", [0]), ints("axis1", [1]), ints("axis2", [2]),
        ints("re_start", [0]), ints("re_end", [BINS]), ints("im_start", [BINS]), ints("im_end", [2 * BINS]),
        ints("first_start", [0]), ints("first_end", [HOP]), ints("second_start", [HOP]), ints("second_end", [FRAME]),
        ints("all_but_last", [-1]), ints("last_start", [-1]), ints("last_end", [np.iinfo(np.int64).max]),
        ints("older_start", [1]), ints("older_end", [SUBWINDOWS]),
        ints("band_start", [GATE_BAND[0]]), ints("band_end", [GATE_BAND[1]]),
        const("zero", [0.0]), const("one", [1.0]), const("eps", [EPS]),
        const("smoothing", [SMOOTHING]), const("one_minus_smoothing", [1.0 - SMOOTHING]),
        const("rise", [rise]), const("warmup", [float(WARMUP_HOPS)]),
        const("overestimate", [OVERESTIMATE]),
        const("dd_alpha", [DD_ALPHA]), const("dd_beta", [1.0 - DD_ALPHA]),
        const("subwindow_last", [SUBWINDOW_HOPS - 0.5]), const("silent_power", [SILENT_POWER]),
        const("gate_low", [GATE_LOW]), const("gate_span", [GATE_HIGH - GATE_LOW]),
        const("gate_release", [1.0 / GATE_RELEASE_HOPS]),
        const("db_to_log_gain", [-np.log(10.0) / 20.0]),
        const("padding", np.zeros(STATE - USED)),
    ]
    for name, (a, b) in OFFSETS.items():
        inits += [ints(f"{name}_start", [a]), ints(f"{name}_end", [b])]
    for name in ("smooth", "noise", "ring", "window_min", "count", "subcount"):
        a, b = OFFSETS[name]
        inits += [ints(f"t_{name}_start", [a - tracker_at]), ints(f"t_{name}_end", [b - tracker_at])]

    def builder(nodes):
        def node(op, inputs, output, **attrs):
            nodes.append(helper.make_node(op, inputs, [output], **attrs))
            return output
        return node

    # The recursive part, run once per hop by a Scan: the noise floor, the gate and the
    # gain. Everything that does not depend on earlier hops runs for all hops at once
    # around it (the DFTs above all), so a call may carry any number of whole hops.
    body = []
    node = builder(body)

    def part(source, name, output, axis="axis0", prefix=""):
        return node("Slice", [source, f"{prefix}{name}_start", f"{prefix}{name}_end", axis], output)

    def flag(op, a, b, output):
        # Conditions as 0/1 floats: blending is far cheaper than Where in the runtime.
        node(op, [a, b], output + "_bool")
        return node("Cast", [output + "_bool"], output, to=TensorProto.FLOAT)

    def blend(if_one, if_zero, flag_name, output):
        node("Sub", [if_one, if_zero], output + "_diff")
        node("Mul", [output + "_diff", flag_name], output + "_step")
        return node("Add", [if_zero, output + "_step"], output)

    for name in ("smooth", "noise", "window_min", "count", "subcount"):
        part("tracker_prev", name, f"{name}_prev", prefix="t_")
    part("tracker_prev", "ring", "ring_flat", prefix="t_")
    node("Reshape", ["ring_flat", "ring_shape"], "ring_prev")

    # Noise floor.
    node("Mul", ["smooth_prev", "smoothing"], "smooth_a")
    node("Add", ["smooth_a", "smooth_b"], "smooth_new")
    node("Sub", ["power", "noise_prev"], "mean_step")
    node("Add", ["count_prev", "one"], "count_plus")
    node("Div", ["mean_step", "count_plus"], "mean_delta")
    node("Add", ["noise_prev", "mean_delta"], "noise_mean")
    flag("Less", "count_prev", "warmup", "warming")
    # Long minimum over sub-windows: the running one, pushed into the ring when full.
    node("Min", ["window_min_prev", "smooth_new"], "window_min_run")
    node("Add", ["subcount_prev", "one"], "subcount_plus")
    flag("Greater", "subcount_plus", "subwindow_last", "window_full")
    part("ring_prev", "older", "ring_older")
    node("Reshape", ["window_min_run", "row_shape"], "window_min_row")
    node("Concat", ["ring_older", "window_min_row"], "ring_pushed", axis=0)
    blend("ring_pushed", "ring_prev", "window_full", "ring_run")
    blend("smooth_new", "window_min_run", "window_full", "window_min_next")
    node("Sub", ["one", "window_full"], "window_open")
    node("Mul", ["subcount_plus", "window_open"], "subcount_next")
    node("ReduceMin", ["ring_run"], "ring_min", axes=[0], keepdims=0)
    node("Min", ["ring_min", "window_min_next"], "long_min")
    node("Mul", ["noise_prev", "rise"], "noise_risen")
    node("Min", ["smooth_new", "noise_risen"], "noise_followed")
    node("Max", ["noise_followed", "long_min"], "noise_tracked")
    # While warming up: the mean, and the long minimum restarts from the present.
    blend("noise_mean", "noise_tracked", "warming", "noise_new")
    blend("smooth_new", "ring_run", "warming", "ring_new")
    blend("smooth_new", "window_min_next", "warming", "window_min_new")
    node("Sub", ["one", "warming"], "warm")
    node("Mul", ["subcount_next", "warm"], "subcount_new")
    node("Min", ["count_plus", "warmup"], "count_new")
    # Digital silence changes nothing of the noise tracking.
    node("Reshape", ["ring_new", "flat_ring"], "ring_new_flat")
    node("Concat", ["smooth_new", "noise_new", "ring_new_flat", "window_min_new", "count_new",
                    "subcount_new"], "tracker_new", axis=0)
    blend("tracker_prev", "tracker_new", "silent", "tracker_kept")
    part("tracker_kept", "noise", "noise_kept", prefix="t_")

    # Decision-directed Wiener gain.
    node("Mul", ["noise_kept", "overestimate"], "noise_scaled")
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

    # Frame gate: open at once on speech-like SNR, closing over the release time.
    part("snr_post", "band", "snr_band")
    node("ReduceMean", ["snr_band"], "snr_mean", axes=[0], keepdims=1)
    node("Sub", ["snr_mean", "gate_low"], "gate_above")
    node("Div", ["gate_above", "gate_span"], "gate_ramp")
    node("Clip", ["gate_ramp", "zero", "one"], "presence")
    node("Sub", ["hold_prev", "gate_release"], "hold_released")
    node("Max", ["presence", "hold_released"], "hold_new")
    node("Mul", ["wiener", "hold_new"], "gated")

    # The attenuation limit is the lowest gain allowed.
    node("Max", ["gated", "gain_floor"], "gain")
    node("Mul", ["gain", "gain"], "gain2")
    node("Mul", ["gain2", "power"], "clean_new")
    node("Identity", ["gain"], "gain_out")

    vec = lambda name, size: helper.make_tensor_value_info(name, TensorProto.FLOAT, [size])
    tracker_size = USED - tracker_at
    scan_body = helper.make_graph(
        body, "hop",
        [vec("clean_prev", BINS), vec("hold_prev", 1), vec("tracker_prev", tracker_size),
         vec("power", BINS), vec("smooth_b", BINS), vec("silent", 1)],
        [vec("clean_new", BINS), vec("hold_new", 1), vec("tracker_kept", tracker_size), vec("gain_out", BINS)])

    nodes = []
    node = builder(nodes)

    def part(source, name, output, axis="axis0"):
        return node("Slice", [source, f"{name}_start", f"{name}_end", axis], output)

    # Non-finite input would poison the state for the rest of the recording.
    node("IsNaN", ["input_frame"], "x_nan")
    node("IsInf", ["input_frame"], "x_inf")
    node("Or", ["x_nan", "x_inf"], "x_bad")
    node("Where", ["x_bad", "zero", "input_frame"], "x")
    node("Reshape", ["x", "hops_shape"], "hops")                               # [n, HOP]

    for name in ("prev", "tail", "clean", "hold", "tracker"):
        part("states", name, f"{name}_prev")

    # Each hop's frame is the hop before it and itself; its windowed one-sided spectrum
    # (a DFT of the frame zero-padded to FFT) as one product with a fixed matrix.
    node("Reshape", ["prev_prev", "row_hop"], "prev_row")
    node("Concat", ["prev_row", "hops"], "hops_before", axis=0)               # [n + 1, HOP]
    node("Slice", ["hops_before", "first_start", "all_but_last", "axis0"], "earlier")
    node("Concat", ["earlier", "hops"], "frames", axis=1)                     # [n, FRAME]
    node("MatMul", ["frames", "forward_dft"], "spectrum")                     # [n, 2 * BINS]
    part("spectrum", "re", "spectrum_re", axis="axis1")
    part("spectrum", "im", "spectrum_im", axis="axis1")
    node("Mul", ["spectrum_re", "spectrum_re"], "power_re")
    node("Mul", ["spectrum_im", "spectrum_im"], "power_im")
    node("Add", ["power_re", "power_im"], "power")                            # [n, BINS]
    node("Mul", ["power", "one_minus_smoothing"], "smooth_b")
    node("ReduceSum", ["power", "axis1"], "total_power", keepdims=1)          # [n, 1]
    node("Less", ["total_power", "silent_power"], "silent_bool")
    node("Cast", ["silent_bool"], "silent", to=TensorProto.FLOAT)

    # The attenuation limit in dB becomes the lowest gain allowed.
    node("Mul", ["atten_lim_db", "db_to_log_gain"], "log_floor")
    node("Exp", ["log_floor"], "gain_floor")

    nodes.append(helper.make_node(
        "Scan", ["clean_prev", "hold_prev", "tracker_prev", "power", "smooth_b", "silent"],
        ["clean_last", "hold_last", "tracker_last", "gains"], num_scan_inputs=3, body=scan_body))

    # Back to samples: the gains on both halves of the spectrum, one product with the
    # inverse matrix (window included), overlap-add.
    node("Concat", ["gains", "gains"], "gains_both", axis=1)                  # [n, 2 * BINS]
    node("Mul", ["spectrum", "gains_both"], "spectrum_out")
    node("MatMul", ["spectrum_out", "inverse_dft"], "frame_out")              # [n, FRAME]
    part("frame_out", "first", "heads_out", axis="axis1")
    part("frame_out", "second", "tails", axis="axis1")
    node("Reshape", ["tail_prev", "row_hop"], "tail_row")
    node("Concat", ["tail_row", "tails"], "tails_before", axis=0)
    node("Slice", ["tails_before", "first_start", "all_but_last", "axis0"], "tails_prev")
    node("Add", ["tails_prev", "heads_out"], "enhanced")
    node("Reshape", ["enhanced", "flat"], "enhanced_audio_frame")

    node("Slice", ["hops", "last_start", "last_end", "axis0"], "last_hop")
    node("Reshape", ["last_hop", "flat"], "x_last")
    node("Slice", ["tails", "last_start", "last_end", "axis0"], "last_tail")
    node("Reshape", ["last_tail", "flat"], "tail_new")
    node("Concat", ["x_last", "tail_new", "clean_last", "hold_last", "tracker_last", "padding"], "new_states",
         axis=0)

    # Only the constants some node reads (the runtime warns about the others).
    used = {name for n in nodes + body for name in n.input}
    inits = [i for i in inits if i.name in used]
    graph = helper.make_graph(
        nodes, "spectral_gate",
        [helper.make_tensor_value_info("input_frame", TensorProto.FLOAT, ["samples"]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [STATE]),
         helper.make_tensor_value_info("atten_lim_db", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("enhanced_audio_frame", TensorProto.FLOAT, ["samples"]),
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
