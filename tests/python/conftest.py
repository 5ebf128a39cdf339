"""Loads the built module: from TAMSORN_MODULE_DIR, else build/python."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = os.environ.get("TAMSORN_MODULE_DIR", str(ROOT / "build" / "python"))
sys.path.insert(0, MODULE_DIR)

from tamsorn import Tamsorn  # noqa: E402


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "vectors.db")


@pytest.fixture
def db(path):
    return Tamsorn(path)
