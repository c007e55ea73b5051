#!/usr/bin/env python3
"""The includes of src/ run only downwards through the layers, without a circle.

  include_layers_test.py SOURCE_DIR

The layers, lowest first, are the libraries of CMakeLists.txt (detag_core,
detag_files, detag_batch), then the C interface, then the two programs. A
file with a .cc belongs to the layer that builds its .cc; a header without
one is placed in HEADER_ONLY below, so that a new header must be given a
layer. Exit status 0 when every include is allowed, 1 with each fault named.
"""
import os
import re
import sys

LAYERS = ["core", "files", "batch", "c_api", "programs"]

# Headers with no .cc of their own, and their layer.
HEADER_ONLY = {
    "byte_io.h": "core",
    "eintr.h": "core",
    "kernels_avx2.h": "core",
    "kernels_baseline.h": "core",
    "layout_limits.h": "core",
    "pass_state.h": "core",
    "simd.h": "core",
    "tunings.h": "core",
    "worker_thread.h": "core",
    "work_queue.h": "batch",
}


def layer_of_sources(cmake_text):
    """Each .cc of src/ and its layer, as the build lists them."""
    layers = {}
    listed = re.findall(r"add_library\(detag_(\w+?)(?:_objects)?\s+(?:OBJECT|STATIC)\s+([^)]*)\)", cmake_text)
    listed += re.findall(r"set\(detag_(\w+?)_sources\s+([^)]*)\)", cmake_text)
    for name, body in listed:
        if name in ("core", "files", "batch"):
            for source in re.findall(r"src/(\w+\.cc)", body):
                layers[source] = name
    layers["c_api.cc"] = "c_api"
    for source in re.findall(r"add_executable\(detag(?:-batch)?\s+src/(\w+\.cc)\)", cmake_text):
        layers[source] = "programs"
    return layers


def main():
    root = sys.argv[1]
    src = os.path.join(root, "src")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        cc_layers = layer_of_sources(f.read())
    files = sorted(n for n in os.listdir(src) if n.endswith((".h", ".cc")))
    faults = []
    layer = {}
    for name in files:
        stem, ext = os.path.splitext(name)
        if ext == ".cc":
            found = cc_layers.get(name)
        elif stem + ".cc" in files:
            found = cc_layers.get(stem + ".cc")
        else:
            found = HEADER_ONLY.get(name)
        if found is None:
            faults.append(f"src/{name}: in no layer (add it to the build, or to HEADER_ONLY in {sys.argv[0]})")
        else:
            layer[name] = found

    includes = {}
    for name in files:
        with open(os.path.join(src, name), encoding="utf-8") as f:
            includes[name] = [i for i in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M) if i in layer]
    for name in files:
        if name not in layer:
            continue
        for inc in includes[name]:
            if LAYERS.index(layer[inc]) > LAYERS.index(layer[name]):
                faults.append(f"src/{name} ({layer[name]}) includes {inc} of the higher layer {layer[inc]}")

    # A circle of includes, found by a walk that keeps the path it is on.
    state = {}  # name -> "on the path" or "done"

    def walk(name, path):
        state[name] = "on the path"
        for inc in includes.get(name, []):
            if state.get(inc) == "on the path":
                faults.append("a circle of includes: " + " -> ".join(path[path.index(inc):] + [inc]))
            elif inc not in state:
                walk(inc, path + [inc])
        state[name] = "done"

    for name in files:
        if name not in state:
            walk(name, [name])

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
