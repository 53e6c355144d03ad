#!/usr/bin/env bash
# Processes the sample call that setup.sh made, with the models in the cache folder (stand-ins
# unless real models were put there), and shows where the result is. The configuration is the one
# of config/, pointed at those models, in a working folder of its own.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELTROSAN_BUILD_DIR:-$repo/build}
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/veltrosan
models=$cache_dir/models
sample=$cache_dir/sample
call=$sample/L01_A1234_C5678_2024-01-15.wav

if [ ! -e "$call" ] || [ ! -d "$models" ]; then
    echo "sample: run scripts/setup.sh first" >&2
    exit 1
fi

work=$sample/work
mkdir -p "$work" "$sample/results"
# The sample configuration with its models folder replaced by the cache's.
/usr/bin/python3 - "$repo/config" "$work" "$models" <<'EOF'
import os, sys
config, work, models = sys.argv[1:]
for name in ("veltrosan.yaml", "tag.yaml", "keys.yaml"):
    with open(os.path.join(config, name), encoding="utf-8") as f:
        text = f.read().replace("/var/opt/veltrosan/models", models)
    path = os.path.join(work, name)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o600)
EOF

cd "$work"
"$build_dir/brenvoll" "$call" "$sample/results"

# The result's name carries the call's date in the machine's time zone.
result=$(ls -t "$sample"/results/L01_A1234_C5678_*_0.bvx | head -n 1)
echo
echo "Result: $result"
/usr/bin/python3 - "$result" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    result = json.load(f)
for turn in result["dialog"][0]:
    print("  %6.2f-%6.2f  %s  %s" % (turn["start"], turn["end"], turn["speaker"], turn["text"]))
EOF
