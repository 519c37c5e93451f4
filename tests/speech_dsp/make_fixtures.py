"""Small denoiser models with the real interface and behaviour a test can predict.

Usage: make_fixtures.py <fixtures dir>

denoiser/scale_count.onnx   enhanced = 0.5 * frame, no delay;
                            new_states = states with [0] += 1 (hops run) and [1] = atten_lim_db
denoiser/missing_output.onnx  has no "new_states" output
denoiser/int_states.onnx      "new_states" is an int32 tensor
denoiser/short_state.onnx     as scale_count, but new_states is only [count, atten_lim_db]
denoiser/open_length.onnx     as scale_count with an "input_frame" of open length (counts runs)
denoiser/open_length_many.onnx  the same, saying in its metadata that a run takes many hops
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HOP = 480


def inputs(frame=HOP):
    return [helper.make_tensor_value_info("input_frame", TensorProto.FLOAT, [frame]),
            helper.make_tensor_value_info("states", TensorProto.FLOAT, ["state_len"]),
            helper.make_tensor_value_info("atten_lim_db", TensorProto.FLOAT, [1])]


def ints(name, v):
    return numpy_helper.from_array(np.asarray(v, dtype=np.int64), name)


def scale_count_nodes():
    inits = [numpy_helper.from_array(np.asarray([0.5], np.float32), "half"),
             numpy_helper.from_array(np.asarray([1.0], np.float32), "one"),
             ints("i0", [0]), ints("i1", [1]), ints("i2", [2]), ints("end", [2**62])]
    nodes = [
        helper.make_node("Slice", ["states", "i0", "i1", "i0"], ["count"]),
        helper.make_node("Slice", ["states", "i2", "end", "i0"], ["rest"]),
        helper.make_node("Mul", ["input_frame", "half"], ["scaled"]),
        helper.make_node("Identity", ["scaled"], ["enhanced_audio_frame"]),
        helper.make_node("Add", ["count", "one"], ["count_next"]),
        helper.make_node("Concat", ["count_next", "atten_lim_db", "rest"], ["new_states"], axis=0),
    ]
    return nodes, inits


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def model(nodes, inits, outputs, name, frame=HOP):
    graph = helper.make_graph(nodes, name, inputs(frame), outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="harkwell-tests")


def main(out):
    f = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, ["n"])
    nodes, inits = scale_count_nodes()
    save(model(nodes, inits, [f("enhanced_audio_frame"), f("new_states")], "scale_count"),
         os.path.join(out, "denoiser", "scale_count.onnx"))

    nodes, inits = scale_count_nodes()
    nodes[-1].output[0] = "other_states"
    save(model(nodes, inits, [f("enhanced_audio_frame"), f("other_states")], "missing_output"),
         os.path.join(out, "denoiser", "missing_output.onnx"))

    nodes, inits = scale_count_nodes()
    nodes[-1].output[0] = "float_states"
    nodes.append(helper.make_node("Cast", ["float_states"], ["new_states"], to=TensorProto.INT32))
    save(model(nodes, inits, [f("enhanced_audio_frame"),
                              helper.make_tensor_value_info("new_states", TensorProto.INT32, ["n"])],
               "int_states"),
         os.path.join(out, "denoiser", "int_states.onnx"))
    short_state(out)
    for name, props in (("open_length", None), ("open_length_many", {"harkwell.hops_per_run": "many"})):
        nodes, inits = scale_count_nodes()
        m = model(nodes, inits, [f("enhanced_audio_frame"), f("new_states")], name, frame="samples")
        if props:
            helper.set_model_props(m, props)
        save(m, os.path.join(out, "denoiser", name + ".onnx"))


def short_state(out):
    f = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, ["n"])
    nodes, inits = scale_count_nodes()
    nodes = [n for n in nodes if n.output[0] != "rest"]
    nodes[-1] = helper.make_node("Concat", ["count_next", "atten_lim_db"], ["new_states"], axis=0)
    inits = [i for i in inits if i.name not in ("i2", "end")]
    save(model(nodes, inits, [f("enhanced_audio_frame"), f("new_states")], "short_state"),
         os.path.join(out, "denoiser", "short_state.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
