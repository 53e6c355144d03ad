#include "core/onnx_env.hpp"

#include <cstdlib>

namespace veltrosan {

Ort::Env& onnx_env() {
    static Ort::Env env = [] {
        // The runtime reads this variable when it creates its environment; only then does it keep
        // from starting its telemetry, which otherwise writes a device id and an event store under
        // the home folder and a debug log into the temporary folder, and uploads the events.
        // Whatever the caller's environment says, it is set to the one value that turns it off.
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
        Ort::Env created(ORT_LOGGING_LEVEL_ERROR, "veltrosan");
        // A runtime build that does not read the variable (another install chosen at build time)
        // still stops recording events from here on.
        created.DisableTelemetryEvents();
        return created;
    }();
    return env;
}

}  // namespace veltrosan
