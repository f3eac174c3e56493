"""Prints where the quenlix package goes below an install prefix: where that prefix's Python
finds it. Usage: install_dir.py PREFIX"""
import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
if "deb_system" in sysconfig.get_scheme_names():
    # Debian's Python: the system's packages in /usr, a local prefix's in its versioned
    # dist-packages (on sys.path for /usr/local).
    if prefix == "/usr":
        print("lib/python3/dist-packages")
    else:
        print("lib/python%d.%d/dist-packages" % sys.version_info[:2])
else:
    purelib = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(purelib, prefix))
