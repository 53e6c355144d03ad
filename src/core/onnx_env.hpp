// The process's one ONNX Runtime environment. The runtime's own telemetry is off before the
// environment exists, so no run keeps or sends anything about the machine it ran on.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace veltrosan {

// The environment every model session of this process is created in, made on first use.
Ort::Env& onnx_env();

}  // namespace veltrosan
