"""What several test files share: reading the file behind the module's back
and running Python code in another process."""

import json
import os
import sqlite3
import subprocess
import sys

from conftest import MODULE_DIR


def stored_records(path):
    """The stored form of every record, by id, read with SQLite itself. The
    database must be closed (every instance on it dropped)."""
    connection = sqlite3.connect(path)
    try:
        rows = connection.execute("SELECT key, value FROM records").fetchall()
    finally:
        connection.close()
    return {key: json.loads(value) for key, value in rows}


def module_environment():
    """The environment of a child process that imports the built module."""
    return dict(os.environ, PYTHONPATH=MODULE_DIR)


def run_python(code, *args, interpreter=sys.executable):
    """Runs `code` in a fresh interpreter that imports the built module."""
    return subprocess.run(
        [interpreter, "-c", code, *args], env=module_environment(),
        capture_output=True, text=True, timeout=120)
