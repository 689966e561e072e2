"""A stand-in for PyGObject with just what the file-manager extension uses."""


def require_version(namespace, version):
    if namespace == "Nautilus" and version not in ("3.0", "4.0"):
        raise ValueError(version)
