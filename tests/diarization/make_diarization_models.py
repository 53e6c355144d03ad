"""Writes tiny stand-in diarization models for the tests, laid out as models directories.

<out>/known/diarization/{segmentation,embedding}/model.onnx
    Answers are known: the segmentation marks frames whose mean sample is positive as local speaker 0
    alone, negative as local speaker 1 alone and silence as nobody; the embedding is
    [sum of positive samples, sum of magnitudes of negative samples], so the two kinds of speech lie at
    cosine distance 1 and each kind at distance 0 from itself.
<out>/random/diarization/{segmentation,embedding}/model.onnx
    Random weights with the right shapes, to prove the plumbing only.
<out>/badshape/diarization/{segmentation,embedding}/model.onnx
    A segmentation that gives 588 frames instead of 589.

Run with Debian's python3 (python3-onnx, python3-numpy).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
WINDOW = 160000
FRAMES = 589
STRIDE = 271  # (160000 - 652) / 271 + 1 = 589 frames
KERNEL = WINDOW - (FRAMES - 1) * STRIDE


def save(model_dir, kind, graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    folder = os.path.join(model_dir, "diarization", kind)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def segmentation(kernel_weights, frame_weights, frame_bias, kernel=KERNEL, relu=False):
    """x [1,1,160000] -> Conv -> [1,C,F] -> (Relu) -> [1,F,C] -> MatMul+Add -> LogSoftmax [1,F,7]."""
    nodes = [helper.make_node("Conv", ["x", "kw"], ["c"], strides=[STRIDE], kernel_shape=[kernel])]
    last = "c"
    if relu:
        nodes.append(helper.make_node("Relu", ["c"], ["r"]))
        last = "r"
    nodes += [
        helper.make_node("Transpose", [last], ["t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["t", "fw"], ["l0"]),
        helper.make_node("Add", ["l0", "fb"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["log_probabilities"], axis=-1),
    ]
    frames = (WINDOW - kernel) // STRIDE + 1
    return helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("log_probabilities", TensorProto.FLOAT, [1, frames, 7])],
        [init("kw", kernel_weights), init("fw", frame_weights), init("fb", frame_bias)])


def known_pair(out):
    kernel = np.full((1, 1, KERNEL), 1.0 / KERNEL)
    # Logits: nobody 5, speaker 0 alone 100*mean, speaker 1 alone -100*mean, the rest far below.
    weights = np.array([[0.0, 100.0, -100.0, 0.0, 0.0, 0.0, 0.0]])
    bias = np.array([5.0, 0.0, 0.0, -30.0, -30.0, -30.0, -30.0])
    save(out, "segmentation", segmentation(kernel, weights, bias))

    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    nodes = [
        helper.make_node("Relu", ["x"], ["pos"]),
        helper.make_node("Neg", ["x"], ["neg_x"]),
        helper.make_node("Relu", ["neg_x"], ["neg"]),
        helper.make_node("ReduceSum", ["pos", "axes"], ["pos_sum"], keepdims=1),
        helper.make_node("ReduceSum", ["neg", "axes"], ["neg_sum"], keepdims=1),
        helper.make_node("Concat", ["pos_sum", "neg_sum"], ["embedding"], axis=1),
    ]
    save(out, "embedding", helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, WINDOW])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2])],
        [axes]))


def random_pair(out, rng):
    save(out, "segmentation", segmentation(rng.normal(0, 0.05, (8, 1, KERNEL)), rng.normal(0, 1, (8, 7)),
                                           rng.normal(0, 1, (7,)), relu=True))
    shape = numpy_helper.from_array(np.array([1, 1, WINDOW], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("Reshape", ["x", "shape"], ["x3"]),
        helper.make_node("Conv", ["x3", "kw"], ["c"], strides=[160], kernel_shape=[400]),
        helper.make_node("Relu", ["c"], ["r"]),
        helper.make_node("ReduceMean", ["r"], ["pooled"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["pooled", "pw"], ["embedding"]),
    ]
    save(out, "embedding", helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, WINDOW])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 32])],
        [shape, init("kw", rng.normal(0, 0.1, (16, 1, 400))), init("pw", rng.normal(0, 1, (16, 32)))]))


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(11)
    known_pair(os.path.join(out, "known"))
    random_pair(os.path.join(out, "random"), rng)
    bad = os.path.join(out, "badshape")
    known_pair(bad)
    wide = KERNEL + STRIDE
    save(bad, "segmentation", segmentation(np.full((1, 1, wide), 1.0 / wide),
                                           np.zeros((1, 7)), np.zeros((7,)), kernel=wide))


if __name__ == "__main__":
    main()
