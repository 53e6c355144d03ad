#!/usr/bin/python3
"""Writes small stand-in models in the layouts the program reads, so that a call can be processed
end to end where no real exported models are at hand. Their answers are placeholders:

  <models>/diarization/segmentation/model.onnx  every 10 s window: a frame whose mean magnitude
                                                exceeds 0.01 is speech of local speaker 0, any other
                                                frame nobody (so each channel has one speaker)
  <models>/diarization/embedding/model.onnx     [largest sample, largest magnitude of a negative
                                                one]: the same on every processor, whatever order
                                                the runtime works in
  <models>/whisper/small/small-*.onnx           every piece of audio reads "Hello there" in English
                                                (float and int8 file names, the same tiny graph)

  make_standin_models.py <models>

A model folder that already exists (<models>/diarization, <models>/whisper/small) is left alone, so
real models put there are never replaced.

Built with the generators the tests use (tests/diarization, tests/speech). Run with Debian's
python3 (python3-onnx, python3-numpy).
"""
import os
import shutil
import sys
import tempfile

import numpy as np
from onnx import TensorProto, helper

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(repo, "tests", "diarization"))
sys.path.insert(0, os.path.join(repo, "tests", "speech"))

import make_diarization_models as dia  # noqa: E402
import make_whisper_models as wsp  # noqa: E402


def energy_segmentation():
    """x [1,1,160000] -> |x| -> mean over each frame -> logits (nobody 10, speaker 0 1000 * mean)."""
    nodes = [
        helper.make_node("Abs", ["x"], ["ax"]),
        helper.make_node("Conv", ["ax", "kw"], ["c"], strides=[dia.STRIDE], kernel_shape=[dia.KERNEL]),
        helper.make_node("Transpose", ["c"], ["t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["t", "fw"], ["l0"]),
        helper.make_node("Add", ["l0", "fb"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["log_probabilities"], axis=-1),
    ]
    kernel = np.full((1, 1, dia.KERNEL), 1.0 / dia.KERNEL)
    weights = np.array([[0.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0]])
    bias = np.array([10.0, 0.0, -30.0, -30.0, -30.0, -30.0, -30.0])
    return helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, dia.WINDOW])],
        [helper.make_tensor_value_info("log_probabilities", TensorProto.FLOAT, [1, dia.FRAMES, 7])],
        [dia.init("kw", kernel), dia.init("fw", weights), dia.init("fb", bias)])


def peak_embedding():
    """x [1,160000] -> [max(x), max(-x)]."""
    nodes = [
        helper.make_node("ReduceMax", ["x"], ["pos"], axes=[1], keepdims=1),
        helper.make_node("Neg", ["x"], ["neg_x"]),
        helper.make_node("ReduceMax", ["neg_x"], ["neg"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["pos", "neg"], ["embedding"], axis=1),
    ]
    return helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, dia.WINDOW])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2])])


def diarization_pair(models):
    dia.save(models, "segmentation", energy_segmentation())
    dia.save(models, "embedding", peak_embedding())


def whisper_small(models):
    S = wsp.SPECIALS
    en = wsp.LANGUAGES[0][1]
    hello, there = 256, 261
    placeholder = {
        S["sot"]: [(en, 2.0), (S["no_speech"], 0.0)],
        S["transcribe"]: [(wsp.ts(0.0), 0.0)],
        S["no_timestamps"]: [(hello, 0.0)],
        wsp.ts(0.0): [(hello, 0.0)],
        hello: [(there, 0.0)],
        there: [(wsp.ts(1.0), 0.0)],
        wsp.ts(1.0): [(S["eot"], 0.0)],
    }
    folder = os.path.join(models, "whisper", "small")
    wsp.known_model(folder, "small", {0: placeholder, 1: placeholder})
    for part in ("encoder", "decoder"):
        shutil.copyfile(os.path.join(folder, "small-%s.onnx" % part), os.path.join(folder, "small-%s.int8.onnx" % part))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    models = sys.argv[1]
    os.makedirs(models, exist_ok=True)
    # Each folder is written beside its place and renamed into it, so an interrupted run leaves no
    # half folder that a later run would take for a finished one.
    for folder, write in (("diarization", diarization_pair), (os.path.join("whisper", "small"), whisper_small)):
        target = os.path.join(models, folder)
        if os.path.exists(target):
            continue
        with tempfile.TemporaryDirectory(dir=models) as scratch:
            write(scratch)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.rename(os.path.join(scratch, folder), target)


if __name__ == "__main__":
    main()
