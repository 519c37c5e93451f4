"""Writes the application's denoising model: spectral gating as a plain ONNX graph.

Usage: make_denoiser_model.py <output.onnx>

A call handles any number of whole 10 ms hops (480 samples at 48 kHz; the input's
length is open), with the same result as one call per hop. Each hop and the one
before it form a 960-sample frame under a sqrt-Hann window. Its spectrum (the frame
zero-padded to 1024) is scaled per bin by a decision-directed Wiener gain against a
per-bin noise floor:

- the floor is the least power, averaged over 4 hops, of the last 0.64 s, scaled up
  to the mean noise power (the least of many values lies well below their mean);
- averages that include digital silence (a track where nothing played, or the time
  before the stream began) do not count; a window of nothing else leaves no floor and
  so no gain above the limit.

A frame whose mean SNR over 200 Hz-4 kHz looks like noise alone is gated down
(attack at once, release over 300 ms): the leftover "musical" noise of a Wiener
gain would otherwise sound like speech to a voice-activity detector. The gain
never goes below the attenuation limit.

Overlap-add with the same window gives back the input exactly at a gain of 1, so
the output is the input delayed by exactly one hop (480 samples) with the noise
taken out. Everything the next hop needs lives in the state (offsets below).

For speed in ONNX Runtime, whose cost is mostly per operation, nothing runs hop by
hop: the DFTs are two-stage products with small fixed matrices, and every hop's
value is a function of its own input and that of a fixed number of hops before it
(kept in the state), through the same operations however the input was cut into
calls. Sliding minima and the gate's release take a few doubling steps; the
decision-directed recursion is approximated by passes, each reading the gains of the
one before.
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

HOPS_PER_RUN_KEY = "harkwell.hops_per_run"
SMOOTH_HOPS = 4        # power averaged over the last 4 hops for the noise tracker
MIN_WINDOW = 64        # the noise floor: the smallest averaged power of the last 0.64 s
OVERESTIMATE = 4.6     # the tracked minimum lies below the mean noise power
DD_PASSES = 3          # passes approximating the decision-directed recursion
DD_ALPHA = 0.9         # decision-directed a-priori SNR weight
SILENT_POWER = 1e-10   # a frame with less total power is digital silence
GATE_BAND = (4, 85)    # bins of 200 Hz .. 4 kHz
GATE_LOW, GATE_HIGH = 1.8, 2.5   # mean SNR of noise alone is about 1.2
GATE_RELEASE_HOPS = 30
GATE_WINDOW = 32       # hops after which a released gate is shut whatever it was
EPS = 1e-12
TINY = 1e-30

# State layout (all float32). Histories hold the last hops' values, oldest first; zeros
# (the state a stream starts from) read as digital silence.
LAYOUT = [("prev", HOP), ("tail", HOP), ("clean", DD_PASSES * BINS), ("power_hist", (SMOOTH_HOPS - 1) * BINS),
          ("inverse_hist", (MIN_WINDOW - 1) * BINS), ("presence_hist", GATE_WINDOW - 1)]
OFFSETS = {}
_at = 0
for _name, _size in LAYOUT:
    OFFSETS[_name] = (_at, _at + _size)
    _at += _size
USED = _at
assert USED <= STATE


def window():
    return np.sin(np.pi * np.arange(FRAME) / FRAME).astype(np.float32)  # sqrt of periodic Hann


# The DFTs in two stages of RADIX points (FFT = RADIX * RADIX; sample j = j1 + RADIX * j2,
# bin k = k2 + RADIX * k1) with a twiddle between them: two products with small
# matrices in place of one with a large one, about seven times less arithmetic. Each
# product is either one per hop (the fixed matrix on the left) or has its fixed matrix
# on the right: either way the runtime gives a hop the same result whatever the number
# of hops in the call (a product over all hops at once with its fixed matrix on the
# left did not).
RADIX = 32
ROWS = FRAME // RADIX                  # rows j2 that hold samples; the rest is zero padding
HIGH = (BINS + RADIX - 1) // RADIX     # k1 up to the last bin


def dft_block(n_in, n_out, size, sign, real_in):
    """The real form of a DFT of `size` points from n_in inputs to n_out outputs: rows are
    the inputs' real parts (then imaginary parts unless real_in), columns the outputs' real
    parts, then imaginary parts."""
    a = sign * 2.0 * np.pi * np.arange(n_in)[:, None] * np.arange(n_out)[None, :] / size
    c, s = np.cos(a), np.sin(a)
    rows = [np.concatenate([c, s], axis=1)]
    if not real_in:
        rows.append(np.concatenate([-s, c], axis=1))
    return np.concatenate(rows, axis=0).astype(np.float32)


def twiddle(sign):
    """[RADIX, RADIX] cosines and sines of sign * 2 pi j1 k2 / FFT (symmetric)."""
    a = sign * 2.0 * np.pi * np.arange(RADIX)[:, None] * np.arange(RADIX)[None, :] / FFT
    return np.cos(a).astype(np.float32), np.sin(a).astype(np.float32)


def inverse_weights():
    """Each bin but the first and last stands for two in the real inverse DFT of the whole
    conjugate-symmetric spectrum."""
    k = np.arange(BINS)
    w = np.where((k == 0) | (k == FFT // 2), 1.0, 2.0) / FFT
    return np.concatenate([w, w]).astype(np.float32)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.float32), name)


def ints(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.int64), name)


def build():
    inits = [
        numpy_helper.from_array(window(), "window"),
        numpy_helper.from_array(dft_block(ROWS, RADIX, RADIX, -1, True).T.copy(), "forward_rows"),
        numpy_helper.from_array(dft_block(RADIX, HIGH, RADIX, -1, False), "forward_columns"),
        numpy_helper.from_array(dft_block(HIGH, RADIX, RADIX, 1, False).T.copy(), "inverse_columns"),
        numpy_helper.from_array(dft_block(RADIX, ROWS, RADIX, 1, False)[:, :ROWS], "inverse_rows"),
        numpy_helper.from_array(twiddle(-1)[0], "forward_cos"), numpy_helper.from_array(twiddle(-1)[1], "forward_sin"),
        numpy_helper.from_array(twiddle(1)[0], "inverse_cos"), numpy_helper.from_array(twiddle(1)[1], "inverse_sin"),
        ints("parts_square", [-1, 2, RADIX, RADIX]), ints("high_rows", [-1, 2 * HIGH, RADIX]),
        numpy_helper.from_array(inverse_weights(), "inverse_weights"),
        ints("frame_grid", [-1, ROWS, RADIX]), ints("by_twin", [-1, 2 * RADIX]),
        ints("stage_batch_out", [-1, RADIX, 2 * HIGH]), ints("spectrum_grid", [-1, 2, HIGH * RADIX]),
        ints("spectrum_flat", [-1, 2 * BINS]), ints("spectrum_parts", [-1, 2, BINS]),
        ints("spectrum_pad", [0, 0, 0, 0, 0, HIGH * RADIX - BINS]),
        ints("rows_grid", [-1, RADIX, ROWS]), ints("frame_shape", [-1, FRAME]),
        ints("re_part", [0]), ints("im_part", [1]), ints("part_end", [2]),
        ints("axis2", [2]), ints("bins_end", [BINS]),
        ints("hops_shape", [-1, HOP]), ints("row_hop", [1, HOP]), ints("flat", [-1]),
        ints("bins_shape", [-1, BINS]), ints("column", [-1, 1]),
        ints("axis0", [0]), ints("axis1", [1]),
        ints("re_start", [0]), ints("re_end", [BINS]), ints("im_start", [BINS]), ints("im_end", [2 * BINS]),
        ints("first_start", [0]), ints("first_end", [HOP]), ints("second_start", [HOP]), ints("second_end", [FRAME]),
        ints("zero_i", [0]), ints("end", [np.iinfo(np.int64).max]),
        ints("band_start", [GATE_BAND[0]]), ints("band_end", [GATE_BAND[1]]),
        const("zero", [0.0]), const("one", [1.0]), const("eps", [EPS]), const("tiny", [TINY]),
        const("quarter", [1.0 / SMOOTH_HOPS]), const("overestimate", [OVERESTIMATE]),
        const("dd_alpha", [DD_ALPHA]), const("dd_beta", [1.0 - DD_ALPHA]),
        const("silent_power", [SILENT_POWER]),
        const("gate_low", [GATE_LOW]), const("gate_span", [GATE_HIGH - GATE_LOW]),
        const("db_to_log_gain", [-np.log(10.0) / 20.0]),
        const("padding", np.zeros(STATE - USED)),
    ]
    for name, (a, b) in OFFSETS.items():
        inits += [ints(f"{name}_start", [a]), ints(f"{name}_end", [b])]
    for k in range(max(SMOOTH_HOPS, MIN_WINDOW, GATE_WINDOW)):
        inits += [ints(f"at_{k}", [k]), ints(f"before_{k}", [-k])]
    step = 1
    while step < GATE_WINDOW:
        inits.append(const(f"release_{step}", [step / GATE_RELEASE_HOPS]))
        step *= 2

    nodes = []

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def part(source, name, output, axis="axis0"):
        return node("Slice", [source, f"{name}_start", f"{name}_end", axis], output)

    def drop_first(source, k, output):   # rows k..end
        return node("Slice", [source, f"at_{k}", "end", "axis0"], output)

    def drop_last(source, k, output):    # rows 0..end-k
        return node("Slice", [source, "zero_i", f"before_{k}", "axis0"], output)

    def keep_last(source, k, output):    # the last k rows
        return node("Slice", [source, f"before_{k}", "end", "axis0"], output)

    def turn(source, cos, sin, output):
        """[.., re/im, ..] times c + i s, element by element."""
        node("Slice", [source, "re_part", "im_part", "axis1"], output + "_re")
        node("Slice", [source, "im_part", "part_end", "axis1"], output + "_im")
        node("Mul", [output + "_re", cos], output + "_rc")
        node("Mul", [output + "_im", sin], output + "_is")
        node("Mul", [output + "_re", sin], output + "_rs")
        node("Mul", [output + "_im", cos], output + "_ic")
        node("Sub", [output + "_rc", output + "_is"], output + "_new_re")
        node("Add", [output + "_rs", output + "_ic"], output + "_new_im")
        return node("Concat", [output + "_new_re", output + "_new_im"], output, axis=1)

    # Non-finite input would poison the state for the rest of the recording.
    node("IsNaN", ["input_frame"], "x_nan")
    node("IsInf", ["input_frame"], "x_inf")
    node("Or", ["x_nan", "x_inf"], "x_bad")
    node("Where", ["x_bad", "zero", "input_frame"], "x")
    node("Reshape", ["x", "hops_shape"], "hops")                               # [n, HOP]

    for name in ("prev", "tail", "clean", "power_hist", "inverse_hist", "presence_hist"):
        part("states", name, f"{name}_flat")

    # Each hop's frame is the hop before it and itself; its windowed one-sided spectrum
    # (a DFT of the frame zero-padded to FFT) in two stages.
    node("Reshape", ["prev_flat", "row_hop"], "prev_row")
    node("Concat", ["prev_row", "hops"], "hops_before", axis=0)               # [n + 1, HOP]
    drop_last("hops_before", 1, "earlier")
    node("Concat", ["earlier", "hops"], "frames", axis=1)                     # [n, FRAME]
    node("Mul", ["frames", "window"], "windowed")
    node("Reshape", ["windowed", "frame_grid"], "grid")                        # [n, j2, j1]
    node("MatMul", ["forward_rows", "grid"], "stage")                         # [n, re/im k2, j1]
    node("Reshape", ["stage", "parts_square"], "stage_grid")                  # [n, re/im, k2, j1]
    turn("stage_grid", "forward_cos", "forward_sin", "turned")
    node("Transpose", ["turned"], "turned_by_low", perm=[0, 2, 1, 3])         # [n, k2, re/im, j1]
    node("Reshape", ["turned_by_low", "by_twin"], "low_rows")                 # [n k2, re/im j1]
    node("MatMul", ["low_rows", "forward_columns"], "by_low")                 # [n k2, re/im k1]
    node("Reshape", ["by_low", "stage_batch_out"], "by_low_grid")             # [n, k2, re/im k1]
    node("Transpose", ["by_low_grid"], "by_bin", perm=[0, 2, 1])              # [n, re/im k1, k2]
    node("Reshape", ["by_bin", "spectrum_grid"], "spectrum_all")
    node("Slice", ["spectrum_all", "zero_i", "bins_end", "axis2"], "spectrum_parts_out")
    node("Reshape", ["spectrum_parts_out", "spectrum_flat"], "spectrum")      # [n, 2 * BINS]
    part("spectrum", "re", "spectrum_re", axis="axis1")
    part("spectrum", "im", "spectrum_im", axis="axis1")
    node("Mul", ["spectrum_re", "spectrum_re"], "power_re")
    node("Mul", ["spectrum_im", "spectrum_im"], "power_im")
    node("Add", ["power_re", "power_im"], "power")                            # [n, BINS]

    # Everything below reads each hop's values and those of a fixed number of hops before
    # it (kept in the state), each through the same operations, so a hop's output does
    # not depend on how the input was cut into runs. No hop waits for the one before it.
    #
    # Power averaged over the last hops; a hop of digital silence in the average (a
    # track where nothing played) takes it out of the noise tracking.
    node("Reshape", ["power_hist_flat", "bins_shape"], "power_hist")
    node("Concat", ["power_hist", "power"], "powers", axis=0)                 # [n + 3, BINS]
    node("ReduceSum", ["powers", "axis1"], "total_power", keepdims=1)
    node("Less", ["total_power", "silent_power"], "silent_bool")
    node("Cast", ["silent_bool"], "silent", to=TensorProto.FLOAT)
    width = SMOOTH_HOPS - 1
    drop_first("powers", width, "sum_0")
    drop_first("silent", width, "silent_0")
    for k in range(1, SMOOTH_HOPS):
        rows = node("Slice", ["powers", f"at_{width - k}", f"before_{k}", "axis0"], f"power_{k}")
        node("Add", [f"sum_{k - 1}", rows], f"sum_{k}")
        flags = node("Slice", ["silent", f"at_{width - k}", f"before_{k}", "axis0"], f"silent_flag_{k}")
        node("Max", [f"silent_{k - 1}", flags], f"silent_{k}")
    node("Mul", [f"sum_{width}", "quarter"], "smooth")
    # The noise floor is the least averaged power of the window; tracked as the greatest
    # inverse, so silence (and the zeroed state of a new stream) is simply 0.
    node("Add", ["smooth", "eps"], "smooth_eps")
    node("Reciprocal", ["smooth_eps"], "inverse_all")
    node("Sub", ["one", f"silent_{width}"], "sounding")
    node("Mul", ["inverse_all", "sounding"], "inverse")
    node("Reshape", ["inverse_hist_flat", "bins_shape"], "inverse_hist")
    node("Concat", ["inverse_hist", "inverse"], "inverses", axis=0)            # [n + 63, BINS]
    # Doubling spans: the greatest over 1, 2, 4, ... hops, then a last step that overlaps.
    span, current = 1, "inverses"
    while span < MIN_WINDOW:
        step = min(span, MIN_WINDOW - span)
        drop_first(current, step, f"inv_late_{span}")
        drop_last(current, step, f"inv_early_{span}")
        current = node("Max", [f"inv_late_{span}", f"inv_early_{span}"], f"inv_max_{span + step}")
        span += step
    node("Add", [current, "tiny"], "inverse_floor")
    node("Reciprocal", ["inverse_floor"], "noise")
    node("Mul", ["noise", "overestimate"], "noise_scaled")
    node("Add", ["noise_scaled", "eps"], "noise_est")

    # Gain first from the a-posteriori SNR alone; then decision-directed against what that
    # gain left of the hop before.
    node("Div", ["power", "noise_est"], "snr_post")
    node("Sub", ["snr_post", "one"], "snr_excess")
    node("Max", ["snr_excess", "zero"], "snr_ml")
    node("Add", ["snr_ml", "one"], "snr_ml_plus_one")
    node("Div", ["snr_ml", "snr_ml_plus_one"], "wiener_ml")

    # Frame gate: open at once on speech-like SNR, closing over the release time; the
    # gate of a hop is the largest of the recent presences less their age's release.
    part("snr_post", "band", "snr_band", axis="axis1")
    node("ReduceMean", ["snr_band"], "snr_mean", axes=[1], keepdims=1)       # [n, 1]
    node("Sub", ["snr_mean", "gate_low"], "gate_above")
    node("Div", ["gate_above", "gate_span"], "gate_ramp")
    node("Clip", ["gate_ramp", "zero", "one"], "presence")
    node("Reshape", ["presence_hist_flat", "column"], "presence_hist")
    node("Concat", ["presence_hist", "presence"], "presences", axis=0)        # [n + 31, 1]
    span, current = 1, "presences"
    while span < GATE_WINDOW:
        drop_first(current, span, f"hold_late_{span}")
        drop_last(current, span, f"hold_early_{span}")
        node("Sub", [f"hold_early_{span}", f"release_{span}"], f"hold_released_{span}")
        current = node("Max", [f"hold_late_{span}", f"hold_released_{span}"], f"hold_{2 * span}")
        span *= 2
    hold = current

    # The attenuation limit in dB becomes the lowest gain allowed.
    node("Mul", ["atten_lim_db", "db_to_log_gain"], "log_floor")
    node("Exp", ["log_floor"], "gain_floor")

    # The decision-directed gain reads what the gain of the hop before left of it; that
    # gain is approximated by passes, each from the one before (the first from the
    # a-posteriori SNR alone).
    node("Reshape", ["clean_flat", "bins_shape"], "clean_hist")
    node("Mul", ["snr_ml", "dd_beta"], "xi_b")
    wiener = "wiener_ml"
    for i in range(DD_PASSES):
        node("Mul", [wiener, hold], f"gated_{i}")
        node("Max", [f"gated_{i}", "gain_floor"], f"gain_{i}")
        node("Mul", [f"gain_{i}", f"gain_{i}"], f"gain2_{i}")
        node("Mul", [f"gain2_{i}", "power"], f"clean_{i}")
        node("Slice", ["clean_hist", f"at_{i}", f"at_{i + 1}", "axis0"], f"clean_hist_{i}")
        node("Concat", [f"clean_hist_{i}", f"clean_{i}"], f"cleans_{i}", axis=0)   # [n + 1, BINS]
        drop_last(f"cleans_{i}", 1, f"clean_prev_{i}")
        node("Div", [f"clean_prev_{i}", "noise_est"], f"snr_prev_{i}")
        node("Mul", [f"snr_prev_{i}", "dd_alpha"], f"xi_a_{i}")
        node("Add", [f"xi_a_{i}", "xi_b"], f"xi_{i}")
        node("Add", [f"xi_{i}", "one"], f"xi_plus_one_{i}")
        wiener = node("Div", [f"xi_{i}", f"xi_plus_one_{i}"], f"wiener_{i}")
    node("Mul", [wiener, hold], "gated")
    node("Max", ["gated", "gain_floor"], "gains")

    # Back to samples: the gains on both halves of the spectrum, the inverse DFT in two
    # stages, the window, overlap-add.
    node("Concat", ["gains", "gains"], "gains_both", axis=1)                  # [n, 2 * BINS]
    node("Mul", ["spectrum", "gains_both"], "spectrum_out")
    node("Mul", ["spectrum_out", "inverse_weights"], "spectrum_weighted")
    node("Reshape", ["spectrum_weighted", "spectrum_parts"], "out_parts")
    node("Pad", ["out_parts", "spectrum_pad"], "out_padded")
    node("Reshape", ["out_padded", "high_rows"], "out_grid")                  # [n, re/im k1, k2]
    node("MatMul", ["inverse_columns", "out_grid"], "out_stage")              # [n, re/im j1, k2]
    node("Reshape", ["out_stage", "parts_square"], "out_stage_grid")          # [n, re/im, j1, k2]
    turn("out_stage_grid", "inverse_cos", "inverse_sin", "out_turned")
    node("Transpose", ["out_turned"], "out_by_column", perm=[0, 2, 1, 3])     # [n, j1, re/im, k2]
    node("Reshape", ["out_by_column", "by_twin"], "out_low_rows")             # [n j1, re/im k2]
    node("MatMul", ["out_low_rows", "inverse_rows"], "out_rows")              # [n j1, j2]
    node("Reshape", ["out_rows", "rows_grid"], "out_rows_grid")
    node("Transpose", ["out_rows_grid"], "out_frames", perm=[0, 2, 1])        # [n, j2, j1]
    node("Reshape", ["out_frames", "frame_shape"], "out_unwindowed")
    node("Mul", ["out_unwindowed", "window"], "frame_out")                    # [n, FRAME]
    part("frame_out", "first", "heads_out", axis="axis1")
    part("frame_out", "second", "tails", axis="axis1")
    node("Reshape", ["tail_flat", "row_hop"], "tail_row")
    node("Concat", ["tail_row", "tails"], "tails_before", axis=0)
    drop_last("tails_before", 1, "tails_prev")
    node("Add", ["tails_prev", "heads_out"], "enhanced")
    node("Reshape", ["enhanced", "flat"], "enhanced_audio_frame")

    keep_last("hops", 1, "last_hop")
    node("Reshape", ["last_hop", "flat"], "x_last")
    keep_last("tails", 1, "last_tail")
    node("Reshape", ["last_tail", "flat"], "tail_new")
    for i in range(DD_PASSES):
        keep_last(f"cleans_{i}", 1, f"clean_last_{i}")
    node("Concat", [f"clean_last_{i}" for i in range(DD_PASSES)], "clean_last", axis=0)
    keep_last("powers", SMOOTH_HOPS - 1, "powers_last")
    keep_last("inverses", MIN_WINDOW - 1, "inverses_last")
    keep_last("presences", GATE_WINDOW - 1, "presences_last")
    for name in ("clean_last", "powers_last", "inverses_last", "presences_last"):
        node("Reshape", [name, "flat"], f"{name}_flat")
    node("Concat", ["x_last", "tail_new", "clean_last_flat", "powers_last_flat", "inverses_last_flat",
                    "presences_last_flat", "padding"], "new_states", axis=0)

    # Only the constants some node reads (the runtime warns about the others).
    used = {name for n in nodes for name in n.input}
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
    # The loader runs many hops per call only for models that say they take them.
    helper.set_model_props(model, {HOPS_PER_RUN_KEY: "many"})
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_denoiser_model.py <output.onnx>")
    onnx.save(build(), sys.argv[1])
