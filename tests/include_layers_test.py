#!/usr/bin/env python3
"""The includes of src/ run only down through the layers, without a circle.

  include_layers_test.py SOURCE_DIR

Each folder of src/ is a layer; LAYERS lists them lowest first. A file may
include the headers of its own folder and of the folders below it, and the
public header detag/detag.h from the C interface up. A folder of src/ not
in LAYERS is a fault, so that a new layer must be given its place. Exit
status 0 when every include is allowed, 1 with each fault named.
"""
import os
import re
import sys

LAYERS = ["core", "files", "warc", "trees", "archives", "capi", "programs"]
# The public header, and the lowest layer that may include it.
PUBLIC = {"detag/detag.h": "capi"}


def main():
    src = os.path.join(sys.argv[1], "src")
    faults = []
    layer = {}  # header name -> its folder
    files = []  # (folder, name)
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in LAYERS:
            faults.append(f"src/{folder}/: a folder in no layer (add it to LAYERS in {sys.argv[0]})")
            continue
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if name.endswith((".h", ".cc")):
                files.append((folder, name))
                if name.endswith(".h"):
                    if name in layer:
                        faults.append(f"src/{folder}/{name}: a second header of that name, in src/{layer[name]}/ too")
                    layer[name] = folder

    includes = {}
    for folder, name in files:
        with open(os.path.join(src, folder, name), encoding="utf-8") as f:
            text = f.read()
        # Quoted includes must be found in src/; of those in angle brackets
        # only the public header is checked (the rest are the system's).
        found = re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M)
        found += [i for i in re.findall(r'^\s*#\s*include\s+<([^>]+)>', text, re.M) if i in PUBLIC]
        here = LAYERS.index(folder)
        for inc in found:
            if inc in PUBLIC:
                if here < LAYERS.index(PUBLIC[inc]):
                    faults.append(f"src/{folder}/{name} includes the public {inc}, below the layer {PUBLIC[inc]}")
            elif inc not in layer:
                faults.append(f"src/{folder}/{name} includes {inc}, which is in no folder of src/")
            elif LAYERS.index(layer[inc]) > here:
                faults.append(f"src/{folder}/{name} ({folder}) includes {inc} of the higher layer {layer[inc]}")
        includes[name] = [i for i in found if i in layer]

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

    for _, name in files:
        if name not in state:
            walk(name, [name])

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
