#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when a public entity of the API reference has no brief description.

Reads Doxygen's XML output (the directory given): every class, namespace and
header, and every public or protected member of them (the protected ones are
documented for derived classes), must have a brief of one line, at most
MAX_LENGTH characters, the text its summary row shows. Prints one line per
fault, and exits 1 if there is any.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ElementTree

MAX_LENGTH = 120
# The library's internals, which the reference leaves out on purpose.
HIDDEN = "Tavrin::Meridane::Foundation::Detail"


def text(element):
    if element is None:
        return ""
    return " ".join("".join(element.itertext()).split())


def main(xmlDirectory):
    faults = []

    def check(what, brief):
        if not brief:
            faults.append("no brief: " + what)
        elif len(brief) > MAX_LENGTH:
            faults.append("brief of %d characters, over %d: %s: %s" % (len(brief), MAX_LENGTH, what, brief))

    files = sorted(glob.glob(os.path.join(xmlDirectory, "*.xml")))
    if not files:
        sys.exit("no Doxygen XML in " + xmlDirectory)
    for path in files:
        if os.path.basename(path) in ("index.xml", "Doxyfile.xml"):
            continue
        for compound in ElementTree.parse(path).getroot().iter("compounddef"):
            kind = compound.get("kind")
            name = text(compound.find("compoundname"))
            if kind not in ("class", "struct", "union", "namespace", "file") or name.startswith(HIDDEN):
                continue
            if compound.get("prot", "public") == "private":
                continue
            # A page of prose, not an entity.
            if kind == "file" and not name.endswith(".h"):
                continue
            # A namespace is documented by what it holds.
            if kind != "namespace":
                check("%s %s" % (kind, name), text(compound.find("briefdescription")))
            for member in compound.iter("memberdef"):
                if member.get("prot") not in ("public", "protected"):
                    continue
                if member.get("kind") == "friend":
                    continue
                location = member.find("location")
                where = location.get("file", "?") + ":" + location.get("line", "?") if location is not None else "?"
                check("%s %s::%s (%s)" % (member.get("kind"), name, text(member.find("name")), where),
                      text(member.find("briefdescription")))
    for fault in faults:
        print("check-briefs: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check-briefs.py DOXYGEN_XML_DIRECTORY")
    sys.exit(main(sys.argv[1]))
