#!/usr/bin/python3
"""make_tree.py FOLDER COUNT: a tree shaped like a source tree, the same on
every machine: COUNT files of mixed sizes (most of a few KiB, some of up to
2 MB; text that compresses, and some noise that does not) in nested folders."""
import os
import random
import sys

root = sys.argv[1]
count = int(sys.argv[2])
rng = random.Random(20261224)
words = ("int return static const void struct class namespace include define if else for while switch case "
         "break continue template typename auto std vector string map value index count size buffer file").split()
folders = [""]
made = 0
while made < count:
    if rng.random() < 0.08 or len(folders) < 20:
        parent = rng.choice(folders)
        if parent.count("/") < 6:
            folder = (parent + "/" if parent else "") + "d%d_%s" % (len(folders), rng.choice(words))
            folders.append(folder)
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        continue
    folder = rng.choice(folders)
    size = int(min(2000000, rng.lognormvariate(8.3, 1.3)))
    suffix = rng.choice([".c", ".h", ".cpp", ".py", ".txt", ".md", ".json", ".png"])
    if suffix == ".png":
        data = rng.randbytes(min(size, 50000))
    else:
        lines = []
        total = 0
        while total < size:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(2, 12))) + ";\n"
            lines.append(line)
            total += len(line)
        data = "".join(lines).encode()[:size]
    with open(os.path.join(root, folder, "f%d%s" % (made, suffix)), "wb") as file:
        file.write(data)
    made += 1
