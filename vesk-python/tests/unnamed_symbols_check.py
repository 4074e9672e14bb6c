"""Fails when two object files of one module define the same weak or unique symbol of an unnamed namespace.

Such a symbol belongs to one file, yet the linker keeps a single copy of it for the whole module, so one file
would run another's code or read another's data (src/frame/decl.hpp, "One name per file"). Run by ctest with
the module's object files as arguments."""
import collections
import subprocess
import sys

WEAK_OR_UNIQUE = {"W", "V", "u", "i"}


def main(objects):
    owners = collections.defaultdict(list)
    for obj in objects:
        listing = subprocess.run(["nm", obj], check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in WEAK_OR_UNIQUE and "_GLOBAL__N_" in fields[2]:
                owners[fields[2]].append(obj)
    shared = {symbol: objs for symbol, objs in owners.items() if len(objs) > 1}
    for symbol, objs in sorted(shared.items()):
        names = subprocess.run(["c++filt", symbol], check=True, capture_output=True, text=True).stdout.strip()
        print(f"{names}\n    defined in: {', '.join(objs)}")
    print(f"{len(objects)} objects, {len(owners)} weak symbols of unnamed namespaces, {len(shared)} defined twice")
    return 1 if shared else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
